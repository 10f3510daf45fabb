# Timings of the tests users run after a PERMANOVA: dispersion_test() and
# pairwise_permanova(), on a large data set and against vegan on a moderate
# one (betadisper() + permutest(), and adonis2() on each pair's rows), all
# in this one process on one core, each party the best of the same number
# of runs (the large data set's runs once). Prints figures only; asserts
# nothing.
library(KaVRO)
source("bench/timing.R")

permutations <- sized(999, 9)

# n observations of p standard normal features in four groups whose means
# differ by `shift` and whose spreads differ by `spread` in every feature.
grouped_data <- function(n, p, shift, spread) {
  groups <- factor(sample(rep_len(c("a", "b", "c", "d"), n)))
  level <- as.integer(groups) - 1L
  x <- matrix(rnorm(n * p), n) * (1 + spread * level) + shift * level
  list(x = x, groups = groups)
}

set.seed(20240611)
large_n <- sized(100000L, 200L)
large <- grouped_data(large_n, 20L, 0.01, 0.005)
cat("n = ", large_n, ", p = 20, 4 groups, ", permutations, " permutations\n",
    sep = "")
for (type in c("median", "centroid")) {
  time <- seconds(test <- dispersion_test(large$x, large$groups, type = type,
                                          permutations = permutations,
                                          progress = FALSE))
  cat(sprintf("  dispersion_test(type = \"%s\"): %6.1f s (F = %.3f, p = %.3f)\n",
              type, time, test$statistic, test$p.value))
}
time <- seconds(pairs <- pairwise_permanova(large$x, large$groups,
                                            permutations = permutations,
                                            progress = FALSE))
cat(sprintf("  pairwise_permanova(), 6 pairs: %6.1f s (p from %.3f to %.3f)\n",
            time, min(pairs[["Pr(>F)"]]), max(pairs[["Pr(>F)"]])))

if (!requireNamespace("vegan", quietly = TRUE)) {
  cat("\nvegan is not installed: no comparison with vegan\n")
  quit(save = "no")
}
set.seed(20240612)
moderate_n <- sized(2000L, 80L)
moderate <- grouped_data(moderate_n, 20L, 0.05, 0.03)
x <- moderate$x
groups <- moderate$groups
cat("\nAgainst vegan ", as.character(utils::packageVersion("vegan")),
    ", n = ", moderate_n, ", p = 20, 4 groups\n", sep = "")

ours_time <- best_seconds(function() {
  ours <<- dispersion_test(x, groups, permutations = permutations,
                           progress = FALSE)
})
vegan_time <- best_seconds(function() {
  model <- vegan::betadisper(dist(x), groups)
  theirs <<- vegan::permutest(model, permutations = permutations,
                              parallel = 1)
})
cat(sprintf("  dispersion_test(), %d permutations:    %6.2f s, F = %.6f, p = %.3f\n",
            permutations, ours_time, ours$statistic, ours$p.value))
cat(sprintf("  betadisper() + permutest(), %d:        %6.2f s, F = %.6f, p = %.3f\n",
            permutations, vegan_time, theirs$tab$F[1L],
            theirs$tab[1L, "Pr(>F)"]))
cat(sprintf("  time ratio vegan / dispersion_test:     %6.0fx\n",
            vegan_time / ours_time))

# adonis2() on the 1000 rows of a pair takes some 18 s for 999 permutations:
# both sides run 99 permutations for the ratio, and ours 999 as well (9 and
# 99 in the smoke run).
vegan_pairs <- function(permutations) {
  lapply(utils::combn(levels(groups), 2L, simplify = FALSE), function(pair) {
    rows <- which(groups %in% pair)
    frame <- data.frame(g = droplevels(groups[rows]))
    vegan::adonis2(dist(x[rows, ]) ~ g, data = frame,
                   permutations = permutations, parallel = 1)
  })
}
few <- sized(99, 9)
ours_99 <- best_seconds(function() {
  pairs <<- pairwise_permanova(x, groups, permutations = few,
                               progress = FALSE)
})
ours_999 <- best_seconds(function() {
  pairwise_permanova(x, groups, permutations = sized(999, 99),
                     progress = FALSE)
})
vegan_99 <- best_seconds(function() vegan_result <<- vegan_pairs(few))
f_difference <- max(abs(pairs$F / vapply(vegan_result, function(t) t$F[1L],
                                         numeric(1)) - 1))
cat(sprintf("  pairwise_permanova(), %d permutations:  %6.2f s\n", few, ours_99))
cat(sprintf("  pairwise_permanova(), %d permutations: %6.2f s\n",
            sized(999, 99), ours_999))
cat(sprintf("  adonis2() on each pair, %d:             %6.2f s\n", few,
            vegan_99))
cat(sprintf("  time ratio vegan / pairwise_permanova at %d permutations: %.0fx\n",
            few, vegan_99 / ours_99))
cat(sprintf("  largest relative difference of the pairs' F: %.1e\n",
            f_difference))
