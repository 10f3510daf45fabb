# Timings of the tests users run after a PERMANOVA: dispersion_test() and
# pairwise_permanova(), on a large data set and against vegan on a moderate
# one (betadisper() + permutest(), and adonis2() on each pair's rows), all
# in this one process on one core. Prints figures only; asserts nothing.
library(KaVRO)

seconds <- function(expr) system.time(expr)[["elapsed"]]

# n observations of p standard normal features in four groups whose means
# differ by `shift` and whose spreads differ by `spread` in every feature.
grouped_data <- function(n, p, shift, spread) {
  groups <- factor(sample(rep_len(c("a", "b", "c", "d"), n)))
  level <- as.integer(groups) - 1L
  x <- matrix(rnorm(n * p), n) * (1 + spread * level) + shift * level
  list(x = x, groups = groups)
}

set.seed(20240611)
large <- grouped_data(100000L, 20L, 0.01, 0.005)
cat("n = 100000, p = 20, 4 groups, 999 permutations\n")
for (type in c("median", "centroid")) {
  time <- seconds(test <- dispersion_test(large$x, large$groups, type = type,
                                          progress = FALSE))
  cat(sprintf("  dispersion_test(type = \"%s\"): %6.1f s (F = %.3f, p = %.3f)\n",
              type, time, test$statistic, test$p.value))
}
time <- seconds(pairs <- pairwise_permanova(large$x, large$groups,
                                            progress = FALSE))
cat(sprintf("  pairwise_permanova(), 6 pairs: %6.1f s (p from %.3f to %.3f)\n",
            time, min(pairs[["Pr(>F)"]]), max(pairs[["Pr(>F)"]])))

if (!requireNamespace("vegan", quietly = TRUE)) {
  cat("\nvegan is not installed: no comparison with vegan\n")
  quit(save = "no")
}
set.seed(20240612)
moderate <- grouped_data(2000L, 20L, 0.05, 0.03)
x <- moderate$x
groups <- moderate$groups
cat("\nAgainst vegan ", as.character(utils::packageVersion("vegan")),
    ", n = 2000, p = 20, 4 groups\n", sep = "")

ours_time <- seconds(ours <- dispersion_test(x, groups, progress = FALSE))
vegan_time <- seconds({
  model <- vegan::betadisper(dist(x), groups)
  theirs <- vegan::permutest(model, permutations = 999, parallel = 1)
})
cat(sprintf("  dispersion_test(), 999 permutations:    %6.2f s, F = %.6f, p = %.3f\n",
            ours_time, ours$statistic, ours$p.value))
cat(sprintf("  betadisper() + permutest(), 999:        %6.2f s, F = %.6f, p = %.3f\n",
            vegan_time, theirs$tab$F[1L], theirs$tab[1L, "Pr(>F)"]))
cat(sprintf("  time ratio vegan / dispersion_test:     %6.0fx\n",
            vegan_time / ours_time))

# adonis2() on the 1000 rows of a pair takes some 18 s for 999 permutations:
# both sides run 99 permutations for the ratio, and ours 999 as well.
vegan_pairs <- function(permutations) {
  lapply(utils::combn(levels(groups), 2L, simplify = FALSE), function(pair) {
    rows <- which(groups %in% pair)
    frame <- data.frame(g = droplevels(groups[rows]))
    vegan::adonis2(dist(x[rows, ]) ~ g, data = frame,
                   permutations = permutations, parallel = 1)
  })
}
ours_99 <- seconds(pairs <- pairwise_permanova(x, groups, permutations = 99,
                                               progress = FALSE))
ours_999 <- seconds(pairwise_permanova(x, groups, progress = FALSE))
vegan_99 <- seconds(vegan_result <- vegan_pairs(99))
f_difference <- max(abs(pairs$F / vapply(vegan_result, function(t) t$F[1L],
                                         numeric(1)) - 1))
cat(sprintf("  pairwise_permanova(), 99 permutations:  %6.2f s\n", ours_99))
cat(sprintf("  pairwise_permanova(), 999 permutations: %6.2f s\n", ours_999))
cat(sprintf("  adonis2() on each pair, 99:             %6.2f s\n", vegan_99))
cat(sprintf("  time ratio vegan / pairwise_permanova at 99 permutations: %.0fx\n",
            vegan_99 / ours_99))
cat(sprintf("  largest relative difference of the pairs' F: %.1e\n",
            f_difference))
