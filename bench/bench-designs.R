# The designs researchers run, by simulation: how often each test rejects at
# 5% when the tested term has no effect (and, for the repeated measures,
# how often when it has one), over 400 data sets each. Prints rates with
# their binomial standard error; asserts nothing. 199 permutations per test
# keep the whole run to a few minutes on one core.
library(KaVRO)
source("bench/timing.R")

sets <- sized(400L, 2L)
permutations <- sized(199L, 9L)

rate <- function(p) {
  r <- mean(p <= 0.05)
  sprintf("%.3f (se %.3f)", r, sqrt(r * (1 - r) / length(p)))
}
have_vegan <- requireNamespace("vegan", quietly = TRUE)

# 1. Repeated measures: 12 subjects, six per group, measured at 4 times, 3
# response columns; each subject's own level (the same shift in every
# column) has 4 times the residual variance. The group is a between-subject
# factor: adonis2 tests it against the residual within subjects.
visits <- expand.grid(time = factor(1:4), subject = factor(1:12))
visits$group <- factor(rep(c("a", "b"), each = 24L))
repeated <- function(shift) {
  subject <- rnorm(12L, sd = 2)[visits$subject]
  matrix(rnorm(48L * 3L), 48L) + subject + shift * (visits$group == "b")
}
p_values <- function(shift) {
  ours <- theirs <- numeric(sets)
  for (k in seq_len(sets)) {
    y <- repeated(shift)
    test <- permanova_test(y ~ group * time + Error(subject/time),
                           data = visits, by = "terms",
                           permutations = permutations, progress = FALSE)
    ours[k] <- test["[subject] group", "Pr(>F)"]
    if (have_vegan) {
      theirs[k] <- vegan::adonis2(y ~ group * time, data = visits,
                                  by = "terms", method = "euclidean",
                                  permutations = permutations)["group",
                                                               "Pr(>F)"]
    }
  }
  list(ours = ours, theirs = if (have_vegan) theirs)
}
set.seed(20240801)
cat("Repeated measures, 12 subjects x 4 times, subject variance 4x the ",
    "residual's,\n", sets, " data sets, ", permutations,
    " permutations: rejection rate of the group at 5%\n", sep = "")
started <- proc.time()[["elapsed"]]
for (shift in c(0, 2)) {
  p <- p_values(shift)
  cat(sprintf("  %-22s permanova_test + Error(subject/time): %s\n",
              if (shift == 0) "no effect (size):" else "shift of 2 (power):",
              rate(p$ours)))
  if (have_vegan) {
    cat(sprintf("  %-22s adonis2, same formula, no strata:     %s\n", "",
                rate(p$theirs)))
  }
}
cat(sprintf("  (%.0f s)\n", proc.time()[["elapsed"]] - started))

# 2. Permutation methods: x has no effect; z, correlated with it (r = 0.7),
# and the unbalanced factor A (groups of 12, 6 and 3) have strong ones; the
# errors are skewed. x is tested given z and A (by = "margin").
n <- 21L
A <- factor(rep(c("a", "b", "c"), c(12L, 6L, 3L)))
partial <- function() {
  x <- rnorm(n)
  z <- 0.7 * x + sqrt(1 - 0.7^2) * rnorm(n)
  errors <- matrix(rexp(n * 2L) - 1, n)
  y <- errors + 3 * z + 2 * as.integer(A)
  list(y = y, env = data.frame(z = z, A = A, x = x))
}
set.seed(20240802)
cat("\nA term without effect beside a correlated covariate (r = 0.7) and an",
    "\nunbalanced factor, n = ", n, ", skewed errors, ", sets, " data sets, ",
    permutations, " permutations:\nrejection rate of x at 5%\n", sep = "")
started <- proc.time()[["elapsed"]]
methods <- c("raw", "reduced", "full")
p <- matrix(0, sets, length(methods), dimnames = list(NULL, methods))
for (k in seq_len(sets)) {
  data <- partial()
  y <- data$y
  for (method in methods) {
    p[k, method] <- permanova_test(y ~ z + A + x, data = data$env,
                                   by = "margin", permute = method,
                                   permutations = permutations,
                                   progress = FALSE)["x", "Pr(>F)"]
  }
}
labels <- c(raw = "raw data (adonis2's)",
            reduced = "residuals, reduced model (Freedman-Lane)",
            full = "residuals, full model (ter Braak)")
for (method in methods) {
  cat(sprintf("  %-42s %s\n", labels[[method]], rate(p[, method])))
}
cat(sprintf("  (%.0f s)\n", proc.time()[["elapsed"]] - started))
