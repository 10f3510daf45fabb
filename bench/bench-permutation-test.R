# Timings of permanova_test(): on a large data set, and against
# vegan::adonis2() on a moderate one, all in this one process on one core.
# Prints figures only; asserts nothing.
library(KaVRO)

seconds <- function(expr) system.time(expr)[["elapsed"]]

# n observations of p standard normal features in three groups whose means
# differ by `shift` in every feature.
grouped_data <- function(n, p, shift) {
  groups <- factor(sample(rep_len(c("a", "b", "c"), n)))
  x <- matrix(rnorm(n * p), n) + shift * (as.integer(groups) - 1L)
  list(x = x, groups = groups)
}

monte_carlo_error <- function(p_value, permutations) {
  sqrt(p_value * (1 - p_value) / permutations)
}

set.seed(20240601)
large <- grouped_data(100000L, 20L, 0.01)
cat("permanova_test(), n = 100000, p = 20, 999 permutations\n")
test_time <- seconds(
  test <- permanova_test(large$x, large$groups, progress = FALSE))
# The two parts of the test, each timed on its own: the permutation
# distribution (through the package's internal routine, as the test runs
# it) and the pairwise pseudo-F reported in the table.
setup <- KaVRO:::centroid_setup(large$x, large$groups)
permutation_time <- seconds(KaVRO:::permuted_statistics(
  setup, list(seq_len(100000L)), 999L, cl = NULL, progress = FALSE))
f_time <- seconds(permanova_f(large$x, large$groups))
cat(sprintf("  whole test:             %7.1f s (p = %.3f)\n",
            test_time, test$p.value))
cat(sprintf("  999 permutations alone: %7.1f s\n", permutation_time))
cat(sprintf("  pairwise F alone:       %7.1f s\n", f_time))

if (!requireNamespace("vegan", quietly = TRUE)) {
  cat("\nvegan is not installed: no comparison with vegan::adonis2()\n")
} else {
  set.seed(20240602)
  moderate <- grouped_data(2000L, 20L, 0.02)
  groups <- moderate$groups
  x <- moderate$x
  cat("\npermanova_test() against vegan::adonis2() ", as.character(
        utils::packageVersion("vegan")), ", n = 2000, p = 20, 999 ",
      "permutations\n", sep = "")
  ours_time <- seconds(ours <- permanova_test(x, groups, progress = FALSE))
  vegan_time <- seconds(theirs <- vegan::adonis2(
    x ~ groups, data = data.frame(groups = groups), permutations = 999,
    method = "euclidean", parallel = 1))
  their_p <- theirs[["Pr(>F)"]][1L]
  error <- sqrt(monte_carlo_error(ours$p.value, 999)^2 +
                monte_carlo_error(their_p, 999)^2)
  cat(sprintf("  permanova_test():  %7.2f s, F = %.6f, p = %.3f\n",
              ours_time, ours$statistic, ours$p.value))
  cat(sprintf("  vegan::adonis2():  %7.2f s, F = %.6f, p = %.3f\n",
              vegan_time, theirs$F[1L], their_p))
  cat(sprintf("  time ratio adonis2 / permanova_test: %.0fx\n",
              vegan_time / ours_time))
  cat(sprintf(paste("  p-values differ by %.3f, %.1f times the Monte-Carlo",
                    "standard error of the difference (%.3f)\n"),
              abs(ours$p.value - their_p),
              abs(ours$p.value - their_p) / error, error))
}
