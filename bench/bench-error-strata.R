# Error() strata against the plain test of the same data: repeated
# measures, `y ~ trt * time + Error(subject/time)` with 3 times per subject
# and 2 response columns, against `y ~ trt * time` without strata, and
# against the same with `strata = subject`, whose draws of permutations
# within subjects are those of the Within stratum. The strata project unit
# by unit, so the ratios should stay flat as the subjects grow. Prints
# seconds (best of bench_repeats() runs each) with no permutation (the
# set-up alone) and with 99. Run from the repository's root.
library(KaVRO)
source("bench/timing.R")

subjects <- sized(c(250L, 500L, 1000L, 2000L, 10000L), c(20L, 40L))
times <- 3L

visits <- function(count) {
  d <- expand.grid(time = factor(seq_len(times)),
                   subject = factor(seq_len(count)))
  d$trt <- factor(rep(c("a", "b"), length.out = count))[d$subject]
  d
}

cat(sprintf("%8s %6s %6s %10s %9s %7s %14s %7s\n", "subjects", "n", "perms",
            "Error() s", "plain s", "ratio", "strata = s", "ratio"))
for (count in subjects) {
  d <- visits(count)
  set.seed(count)
  y <- matrix(rnorm(nrow(d) * 2L), ncol = 2L) +
    rnorm(count, sd = 2)[d$subject]
  for (permutations in c(0L, sized(99L, 9L))) {
    timed <- function(formula, ...) {
      best_seconds(function() {
        permanova_test(formula, data = d, by = "terms",
                       permutations = permutations, progress = FALSE, ...)
      })
    }
    strata <- timed(y ~ trt * time + Error(subject/time))
    plain <- timed(y ~ trt * time)
    blocked <- timed(y ~ trt * time, strata = d$subject)
    cat(sprintf("%8d %6d %6d %10.3f %9.3f %7.2f %14.3f %7.2f\n", count,
                nrow(d), permutations, strata, plain, strata / plain,
                blocked, strata / blocked))
  }
}

# The same on dissimilarities (Bray-Curtis, given as a `dist` object), the
# model as a whole: the strata follow their units (the subjects' own Gower
# matrix between them, the treatment model's cells within them), so the
# ratio should stay near that of one more pass over G per permutation.
if (requireNamespace("vegan", quietly = TRUE)) {
  cat(sprintf("\n%8s %6s %6s %10s %9s %7s   (Bray-Curtis as a dist)\n",
              "subjects", "n", "perms", "Error() s", "plain s", "ratio"))
  permutations <- sized(199L, 9L)
  for (count in sized(c(667L, 1667L), 20L)) {
    d <- visits(count)
    set.seed(count)
    counts <- matrix(rexp(nrow(d) * 20L), ncol = 20L) *
      exp(rnorm(count, sd = 0.5))[d$subject]
    D <- vegan::vegdist(counts, "bray")
    timed <- function(formula) {
      best_seconds(function() {
        permanova_test(formula, data = d, permutations = permutations,
                       progress = FALSE)
      })
    }
    strata <- timed(D ~ trt * time + Error(subject/time))
    plain <- timed(D ~ trt * time)
    cat(sprintf("%8d %6d %6d %10.3f %9.3f %7.2f\n", count, nrow(d),
                permutations, strata, plain, strata / plain))
  }
}
