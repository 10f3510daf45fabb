# dispersion_test() on dissimilarities: how its time grows from n = 2000 to
# 4000 with spatial medians, against vegan's betadisper() + permutest() at
# n = 2000 (999 permutations each), and its rejection rate under the null
# hypothesis for small groups, with and without bias.adjust. All in this one
# process on one core, each party the best of the same number of runs.
# Prints figures only; asserts nothing.
library(KaVRO)
source("bench/timing.R")

permutations <- sized(999, 9)

# Counts of 30 species at n sites in four groups; Bray-Curtis dissimilarities
# are not Euclidean (their Gower matrix has negative eigenvalues), the
# Hellinger distances (Euclidean distances of the square roots of the
# relative abundances) are.
sites <- function(n) {
  counts <- matrix(rpois(n * 30L, 2), n)
  counts[rowSums(counts) == 0, 1L] <- 1
  list(counts = counts, groups = factor(sample(rep_len(letters[1:4], n))))
}
dissimilarities <- list(
  "Hellinger (Euclidean)" = function(counts) dist(sqrt(counts / rowSums(counts))),
  "Bray-Curtis" = function(counts) {
    if (requireNamespace("vegan", quietly = TRUE)) vegan::vegdist(counts)
  })

set.seed(20240701)
sizes <- sized(c(2000L, 4000L), c(40L, 80L))
data <- list(sites(sizes[1L]), sites(sizes[2L]))
cat("Spatial medians on dissimilarities, 4 groups, ", permutations,
    " permutations\n", sep = "")
for (name in names(dissimilarities)) {
  make <- dissimilarities[[name]]
  if (is.null(make(data[[1L]]$counts[1:3, ]))) next
  times <- vapply(data, function(set) {
    d <- make(set$counts)
    best_seconds(function() {
      dispersion_test(d, set$groups, permutations = permutations,
                      progress = FALSE)
    })
  }, numeric(1))
  cat(sprintf("  %-22s n = %d: %6.2f s, n = %d: %6.2f s, ratio %4.1fx\n",
              name, sizes[1L], times[[1L]], sizes[2L], times[[2L]],
              times[[2L]] / times[[1L]]))
}

if (requireNamespace("vegan", quietly = TRUE)) {
  cat("\nAgainst vegan ", as.character(utils::packageVersion("vegan")),
      ", n = ", sizes[1L], ", spatial medians, ", permutations,
      " permutations\n", sep = "")
  set <- data[[1L]]
  for (name in names(dissimilarities)) {
    d <- dissimilarities[[name]](set$counts)
    ours_time <- best_seconds(function() {
      set.seed(1)
      ours <<- dispersion_test(d, set$groups, permutations = permutations,
                               progress = FALSE)
    })
    vegan_time <- best_seconds(function() {
      set.seed(1)
      model <- vegan::betadisper(d, set$groups)
      theirs <<- vegan::permutest(model, permutations = permutations,
                                  parallel = 1)
    })
    cat(sprintf(paste0("  %-22s dispersion_test() %6.2f s, betadisper() + ",
                       "permutest() %6.2f s: %5.1fx (F %.6f and %.6f)\n"),
                name, ours_time, vegan_time, vegan_time / ours_time,
                ours$statistic, theirs$tab$F[1L]))
  }
}

# Under the null hypothesis: every group drawn from the same exponential
# distribution, in 5 dimensions; the share of data sets whose p-value is at
# most 0.05 (Monte Carlo standard error about 0.007 at 0.05).
rejection_rate <- function(sizes, type, bias.adjust, sets = sized(1000L, 2L)) {
  groups <- factor(rep(seq_along(sizes), sizes))
  p <- vapply(seq_len(sets), function(k) {
    x <- matrix(rexp(length(groups) * 5L), length(groups))
    dispersion_test(x, groups, type = type, bias.adjust = bias.adjust,
                    permutations = sized(199, 9), progress = FALSE)$p.value
  }, numeric(1))
  mean(p <= 0.05)
}
cat("\nRejection rate at the 5% level under the null, exponential data,",
    sized(1000L, 2L), "data sets,", sized(199, 9), "permutations each\n")
for (sizes in list(c(10L, 10L, 10L), c(5L, 10L, 15L))) {
  for (type in c("centroid", "median")) {
    rates <- vapply(c(FALSE, TRUE), function(adjust) {
      set.seed(20240702)
      rejection_rate(sizes, type, adjust)
    }, numeric(1))
    cat(sprintf("  groups of %-9s %-8s  %5.3f, with bias.adjust %5.3f\n",
                paste(sizes, collapse = ", "), type, rates[1L], rates[2L]))
  }
}
