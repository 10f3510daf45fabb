# dispersion_test() on dissimilarities: how its time grows from n = 2000 to
# 4000 with spatial medians, against vegan's betadisper() + permutest() at
# n = 2000 (999 permutations each), and its rejection rate under the null
# hypothesis for small groups, with and without bias.adjust. All in this one
# process on one core. Prints figures only; asserts nothing.
library(KaVRO)

seconds <- function(expr) system.time(expr)[["elapsed"]]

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
data <- list("2000" = sites(2000L), "4000" = sites(4000L))
cat("Spatial medians on dissimilarities, 4 groups, 999 permutations\n")
for (name in names(dissimilarities)) {
  make <- dissimilarities[[name]]
  if (is.null(make(data[[1L]]$counts[1:3, ]))) next
  times <- vapply(data, function(set) {
    d <- make(set$counts)
    seconds(dispersion_test(d, set$groups, progress = FALSE))
  }, numeric(1))
  cat(sprintf("  %-22s n = 2000: %6.2f s, n = 4000: %6.2f s, ratio %4.1fx\n",
              name, times[[1L]], times[[2L]], times[[2L]] / times[[1L]]))
}

if (requireNamespace("vegan", quietly = TRUE)) {
  cat("\nAgainst vegan ", as.character(utils::packageVersion("vegan")),
      ", n = 2000, spatial medians, 999 permutations\n", sep = "")
  set <- data[["2000"]]
  for (name in names(dissimilarities)) {
    d <- dissimilarities[[name]](set$counts)
    set.seed(1)
    ours_time <- seconds(ours <- dispersion_test(d, set$groups,
                                                 progress = FALSE))
    set.seed(1)
    vegan_time <- seconds({
      model <- vegan::betadisper(d, set$groups)
      theirs <- vegan::permutest(model, permutations = 999, parallel = 1)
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
rejection_rate <- function(sizes, type, bias.adjust, sets = 1000L) {
  groups <- factor(rep(seq_along(sizes), sizes))
  p <- vapply(seq_len(sets), function(k) {
    x <- matrix(rexp(length(groups) * 5L), length(groups))
    dispersion_test(x, groups, type = type, bias.adjust = bias.adjust,
                    permutations = 199, progress = FALSE)$p.value
  }, numeric(1))
  mean(p <= 0.05)
}
cat("\nRejection rate at the 5% level under the null, exponential data,",
    "1000 data sets, 199 permutations each\n")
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
