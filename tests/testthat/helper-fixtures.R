# The design of the model tests: two crossed factors, a covariate and four
# blocks of n / 4 rows, the covariate drawn from the current seed.
model_design <- function(n) {
  data.frame(A = factor(rep(c("a", "b", "c"), length.out = n)),
             B = factor(rep(c("u", "v"), each = n / 2)),
             x = rnorm(n), block = factor(rep(1:4, each = n / 4)))
}

# Each case's `args` given to the function named `name` fail with the case's
# message, raised from the user's call of that function.
expect_refusals <- function(name, cases) {
  for (case in cases) {
    e <- expect_error(do.call(name, case$args), case$message, fixed = TRUE)
    expect_match(deparse(conditionCall(e))[1L], paste0("^", name, "\\("))
  }
}

`%||%` <- function(x, y) if (is.null(x)) y else x
