# What Error() strata permute, by simulation: how often a test at 5%
# rejects an interaction without effect beside a main effect, with raw
# permutations and with residuals under the reduced model (the default
# under Error()) or the full one. 1. `g:A` in `y ~ g * A * B +
# Error(subject/(A * B))`, 8 subjects in two groups, A and B within them,
# an effect of A as large as the residual spread; 2. `A:B` in the split
# plot `y ~ A * B + Error(block/A)`, 6 blocks, an effect of B twice the
# residual spread. 3 response columns. Prints rates with their binomial
# standard error; asserts nothing. Run from the repository's root.
library(KaVRO)
source("bench/timing.R")

sets <- sized(400L, 3L)
permutations <- sized(199L, 19L)
methods <- c("raw", "reduced", "full")

rate <- function(p) {
  r <- mean(p <= 0.05)
  sprintf("%.3f (se %.3f)", r, sqrt(r * (1 - r) / length(p)))
}

within_subjects <- expand.grid(B = factor(1:2), A = factor(1:2),
                               subject = factor(1:8))
within_subjects$g <- factor(rep(c("a", "b"), each = 16L))
split_plot <- expand.grid(B = factor(1:3), A = factor(1:3),
                          block = factor(1:6))

designs <- list(
  list(name = "g:A in Error(subject/(A * B)), A effect",
       formula = y ~ g * A * B + Error(subject/(A * B)),
       data = within_subjects, row = "[subject:A] g:A",
       response = function(d) {
         matrix(rnorm(nrow(d) * 3L), ncol = 3L) +
           rnorm(8L, sd = 2)[d$subject] + (d$A == "2")
       }),
  list(name = "A:B in Error(block/A), B effect",
       formula = y ~ A * B + Error(block/A), data = split_plot,
       row = "[Within] A:B",
       response = function(d) {
         matrix(rnorm(nrow(d) * 3L), ncol = 3L) +
           rnorm(6L, sd = 2)[d$block] + 2 * (d$B == "2")
       }))

set.seed(2812)
cat(sprintf("%-42s %-16s %-16s %-16s\n", "rejected at 5% (null)", methods[1],
            methods[2], methods[3]))
for (design in designs) {
  p <- matrix(NA_real_, sets, length(methods), dimnames = list(NULL, methods))
  d <- design$data
  for (k in seq_len(sets)) {
    y <- design$response(d)
    for (method in methods) {
      test <- permanova_test(design$formula, data = d, by = "terms",
                             permutations = permutations, permute = method,
                             progress = FALSE)
      p[k, method] <- test[design$row, "Pr(>F)"]
    }
  }
  cat(sprintf("%-42s %-16s %-16s %-16s\n", design$name, rate(p[, 1L]),
              rate(p[, 2L]), rate(p[, 3L])))
}
