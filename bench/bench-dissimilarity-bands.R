# The band kernel (R/dissimilarity_bands.R) against vegan::vegdist(), in this
# one process on one core, the best of the same number of runs for both:
#   1. pairs per second of a band of 128 observations against all, for each
#      method, against vegdist() on the whole matrix, on counts with 90%
#      zeros and 200 or 2000 features;
#   2. how far the bands are from vegdist(), over all pairs;
#   3. the Gower matrix made from the data in bands against vegdist() and
#      the Gower matrix made from its `dist` object, by the number of
#      observations and the share of non-zero values, which set the rule of
#      builds_in_bands();
#   4. that build at n = 2000 and 5000, and the test it is part of.
# Prints figures only; asserts nothing.
#   Rscript bench/bench-dissimilarity-bands.R   (KAVRO_BENCH_N=... for 1.,
#   KAVRO_BENCH_PARTS=3,4 for some of the parts)
library(KaVRO)
source("bench/timing.R")

if (!requireNamespace("vegan", quietly = TRUE)) {
  cat("bench-dissimilarity-bands: vegan is not installed; nothing to ",
      "compare with\n", sep = "")
  quit(save = "no")
}
k <- asNamespace("KaVRO")
rule <- k$builds_in_bands
part <- function(number) {
  chosen <- Sys.getenv("KAVRO_BENCH_PARTS")
  !nzchar(chosen) || number %in% as.integer(strsplit(chosen, ",")[[1L]])
}

# Counts of `p` features, a share `density` of them non-zero, none of the
# observations empty.
counts <- function(n, p, density) {
  x <- matrix(rpois(n * p, 5) * rbinom(n * p, 1, density), n, p)
  x[rowSums(x) == 0, 1L] <- 1
  x
}

methods <- unlist(k$band_methods())
# the log-ratios of "aitchison" take the counts plus 1
taken <- function(x, method) if (method == "aitchison") x + 1 else x
transforms <- names(k$euclidean_transforms)
cat("vegan ", as.character(utils::packageVersion("vegan")), ", BLAS ",
    basename(extSoftVersion()[["BLAS"]]), "\n", sep = "")

n <- bench_setting("KAVRO_BENCH_N", 4000L, 60L)
width <- min(n, 128L)
for (p in if (part(1L)) sized(c(200L, 2000L), 20L)) {
  set.seed(20270105)
  x <- counts(n, p, 0.1)
  cat(sprintf(paste0("1. Pairs per second, n = %d, %d features, 90%% zeros: ",
                     "a band of %d against all; vegdist() on all pairs\n"),
              n, p, width))
  for (method in if (p > 200L) c("bray", "jaccard", "euclidean") else methods) {
    data <- k$band_data(taken(x, method), method)
    band <- best_seconds(function() k$band_dissimilarities(data, seq_len(n),
                                                           seq_len(width)))
    whole <- best_seconds(function() suppressWarnings(
      vegan::vegdist(taken(x, method), method)))
    ours <- n * width / band
    theirs <- n * (n - 1) / 2 / whole
    cat(sprintf("  %-16s band %6.2f M/s  vegdist %6.2f M/s  ratio %5.2f\n",
                method, ours / 1e6, theirs / 1e6, ours / theirs))
  }
  binary <- k$band_data(x, "jaccard", binary = TRUE)
  band <- best_seconds(function() k$band_dissimilarities(binary, seq_len(n),
                                                         seq_len(width)))
  whole <- best_seconds(function() vegan::vegdist(x, "jaccard", binary = TRUE))
  cat(sprintf("  %-16s band %6.2f M/s  vegdist %6.2f M/s  ratio %5.2f\n",
              "binary jaccard", n * width / band / 1e6,
              n * (n - 1) / 2 / whole / 1e6,
              (n * width / band) / (n * (n - 1) / 2 / whole)))
}

# 2. The largest relative difference from vegdist() over all pairs, and
# whether every value is the same double, on integer counts and on the same
# counts times positive reals.
if (part(2L)) {
  m <- sized(400L, 30L)
  set.seed(20270106)
  x <- counts(m, 50L, 0.3)
  x[2L, ] <- x[1L, ]
  cat(sprintf(paste0("2. Bands against vegdist(), n = %d, 50 features, ",
                     "70%% zeros, two coinciding observations: largest ",
                     "relative difference (identical)\n"), m))
  real <- x * rexp(length(x))
  for (method in methods) {
    figures <- vapply(list(x, real), function(values) {
      values <- taken(values, method)
      data <- k$band_data(values, method)
      ours <- k$band_dissimilarities(data, seq_len(m), seq_len(m))
      theirs <- as.matrix(suppressWarnings(vegan::vegdist(values, method)))
      dimnames(theirs) <- NULL
      gap <- max(abs(ours - theirs) / pmax(theirs, .Machine$double.xmin))
      sprintf("%8.1e (%s)", gap, if (identical(ours, theirs)) "yes" else "no")
    }, character(1))
    cat(sprintf("  %-16s counts %s   reals %s\n", method, figures[1L],
                figures[2L]))
  }
}

# The Gower matrix as a test makes it: from vegdist()'s `dist` object, or
# from the data in bands (forced, whatever the rule says).
gower_from_dist <- function(x, method, binary = FALSE) {
  d <- k$as_distance(vegan::vegdist(x, method, binary = binary), "x", NULL)
  k$gower_response(d, "x", NULL)
}
gower_from_bands <- function(x, method, binary = FALSE) {
  settings <- k$dissimilarity_settings(method, binary, FALSE, FALSE, NULL)
  k$gower_response(k$band_input(x, settings, "x", NULL), "x", NULL)
}
build_ratio <- function(x, method, binary = FALSE) {
  before <- best_seconds(function() gower_from_dist(x, method, binary))
  after <- best_seconds(function() gower_from_bands(x, method, binary))
  c(before = before, after = after)
}

shares <- c(0.05, 0.1, 0.15, 0.2, 0.25, 0.35, 0.5, 1)
if (part(3L)) {
  cat(paste0("3. The Gower matrix from vegdist() / in bands (time of the ",
             "first over the second), by the number of observations and ",
             "the share of non-zero values of each feature\n"))
  cat(sprintf("  %-24s", "method, n, features"),
      sprintf("%6.2f", shares), "\n", sep = "")
}
for (m in if (part(3L)) sized(c(100L, 300L, 1000L), 30L)) {
  for (case in list(list("bray", 200L), list("bray", 2000L),
                    list("canberra", 200L), list("horn", 200L),
                    list("jaccard", 200L, TRUE))) {
    p <- sized(case[[2L]], 20L)
    # many features: at the largest size, up to a third of them non-zero
    if (p > 200L && m < 1000L) next
    binary <- length(case) > 2L
    ratios <- vapply(shares, function(share) {
      if (p > 200L && share > 0.35) return(NA_real_)
      set.seed(20270107)
      times <- build_ratio(counts(m, p, share), case[[1L]], binary)
      times[["before"]] / times[["after"]]
    }, numeric(1))
    cat(sprintf("  %-24s", paste0(if (binary) "binary ", case[[1L]], ", ", m,
                                  ", ", p)),
        sprintf("%6.2f", ratios), "\n", sep = "")
  }
}

if (part(4L)) cat(paste0("4. The Gower matrix and a one-way test (4 groups, 99 ",
           "permutations), Bray-Curtis, 200 features, 90% zeros: seconds ",
           "from vegdist() / in bands\n"))
for (m in if (part(4L)) sized(c(2000L, 5000L), 40L)) {
  set.seed(20270108)
  x <- counts(m, 200L, 0.1)
  times <- build_ratio(x, "bray")
  groups <- factor(rep_len(1:4, m))
  test <- function() permanova_test(x, groups, method = "bray",
                                    permutations = sized(99, 9),
                                    progress = FALSE)
  with_bands <- best_seconds(test)
  without <- best_seconds(function() {
    utils::assignInNamespace("builds_in_bands", function(...) FALSE, "KaVRO")
    on.exit(utils::assignInNamespace("builds_in_bands", rule, "KaVRO"))
    test()
  })
  cat(sprintf(paste0("  n = %5d: G %6.2f / %6.2f s (%.2fx); the test ",
                     "%6.2f / %6.2f s (%.2fx)\n"), m, times[["before"]],
              times[["after"]], times[["before"]] / times[["after"]],
              without, with_bands, without / with_bands))
}
