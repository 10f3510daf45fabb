# Timings of what adonis2 users bring from adonis2: pairwise_permanova() on
# Bray-Curtis dissimilarities against adonis2() on each pair's sub-matrix,
# and the Lingoes and Cailliez corrections (`add =`) against adonis2's, in
# this one process on one core, both given the same dissimilarities and the
# best of the same number of runs. Prints figures only; asserts nothing.
library(KaVRO)
source("bench/timing.R")

if (!requireNamespace("vegan", quietly = TRUE)) {
  cat("bench-dissimilarity-input: vegan is not installed; nothing to ",
      "compare with\n", sep = "")
  quit(save = "no")
}

community <- function(n, species = 40L) {
  env <- data.frame(g = factor(sample(rep_len(c("a", "b", "c", "d"), n))),
                    x = rnorm(n))
  rates <- outer(exp(0.3 * as.integer(env$g) + 0.2 * env$x),
                 rgamma(species, 0.5))
  counts <- matrix(rpois(length(rates), rates), n)
  counts[rowSums(counts) == 0, 1L] <- 1
  list(d = vegan::vegdist(counts, "bray"), env = env)
}

cat("vegan ", as.character(utils::packageVersion("vegan")), "\n", sep = "")
set.seed(20240701)
n <- sized(1000L, 40L)
permutations <- sized(99, 9)
data <- community(n)
groups <- data$env$g
cat("Pairs of Bray-Curtis dissimilarities, n = ", n, ", 4 groups, ",
    permutations, " permutations\n", sep = "")
ours_time <- best_seconds(function() {
  ours <<- pairwise_permanova(data$d, groups, permutations = permutations,
                              progress = FALSE)
})
square <- as.matrix(data$d)
vegan_time <- best_seconds(function() theirs <<- vapply(
  utils::combn(levels(groups), 2L, simplify = FALSE), function(pair) {
    rows <- which(groups %in% pair)
    frame <- data.frame(g = droplevels(groups[rows]))
    sub <- square[rows, rows]
    vegan::adonis2(sub ~ g, frame, permutations = permutations,
                   by = "terms", parallel = 1)$F[1L]
  }, numeric(1)))
cat(sprintf("  pairwise_permanova(): %6.2f s; adonis2() on each pair: %6.2f s; ratio %.1fx\n",
            ours_time, vegan_time, vegan_time / ours_time))
cat(sprintf("  largest relative difference of the pairs' F: %.1e\n",
            max(abs(ours$F / theirs - 1))))

for (n in sized(c(300L, 600L), c(30L, 60L))) {
  set.seed(20240702)
  data <- community(n)
  d <- data$d
  env <- data$env
  cat(sprintf("add =, n = %d, d ~ g + x, no permutations\n", n))
  for (add in c("lingoes", "cailliez")) {
    ours_time <- best_seconds(function() {
      ours <<- permanova_test(d ~ g + x, env, add = add, by = "terms",
                              permutations = 0)
    })
    vegan_time <- best_seconds(function() {
      theirs <<- vegan::adonis2(d ~ g + x, env, add = add, by = "terms",
                                permutations = 0)
    })
    cat(sprintf("  %-8s permanova_test(): %6.2f s; adonis2(): %6.2f s; ratio %.1fx; largest relative difference of F %.1e\n",
                add, ours_time, vegan_time, vegan_time / ours_time,
                max(abs(ours$F / theirs$F - 1), na.rm = TRUE)))
  }
}
