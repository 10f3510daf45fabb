# Effect sizes of the tested rows of a table, from its sums of squares,
# degrees of freedom and the residual mean square each row is tested
# against: omega-squared and partial omega-squared, and the adjusted R2
# where a single linear model of the whole variation is behind the table
# (NA elsewhere). One entry per row of the table, NA in rows not tested
# (residuals, total); `n` is the number of observations.
effect_sizes <- function(ss, df, residual_ms, total, n, adjusted_r2 = NULL) {
  excess <- ss - df * residual_ms
  data.frame(omega2 = excess / (total + residual_ms),
             omega2.partial = excess / (ss + (n - df) * residual_ms),
             R2.adj = adjusted_r2 %||% rep(NA_real_, length(ss)))
}

# The adjusted R2 (Ezekiel's: 1 - (1 - R2) (n - 1) / (n - 1 - k) for a model
# of k degrees of freedom) that each effect adds: for effects added one after
# the other (and for the whole model), the gain from the model before it to
# the model with it; for margins, the loss from the full model to the model
# without it.
adjusted_r2_gains <- function(ss, df, residual_ss, residual_df, total, n,
                              by) {
  adjusted <- function(r2, k) 1 - (1 - r2) * (n - 1) / (n - 1 - k)
  if (identical(by, "margin")) {
    full_r2 <- 1 - residual_ss / total
    full_df <- n - 1 - residual_df
    return(adjusted(full_r2, full_df) -
             adjusted(full_r2 - ss / total, full_df - df))
  }
  diff(c(0, adjusted(cumsum(ss) / total, cumsum(df))))
}

#' @name permanova_test
#' @rdname permanova_test
#' @order 11
#' @section Effect sizes:
#' `as.data.frame()` and `summary()` give, for each tested row with
#' \eqn{q} degrees of freedom and sum of squares \eqn{SS}, tested against
#' the residual mean square \eqn{MS_R} (that of its stratum with Error()
#' strata), with \eqn{SS_T} the total sum of squares of the \eqn{n}
#' observations:
#' \deqn{\omega^2 = \frac{SS - q\,MS_R}{SS_T + MS_R},}{omega2 = (SS - q MS_R) / (SS_T + MS_R),}
#' \deqn{\omega^2_p = \frac{SS - q\,MS_R}{SS + (n - q)\,MS_R}}{omega2.partial = (SS - q MS_R) / (SS + (n - q) MS_R)}
#' (`omega2` and `omega2.partial`: the share of the variation that the term
#' would explain in the population, in all of it and beside the residual
#' alone; negative where the term explains less than chance). `R2.adj` is
#' the adjusted \eqn{R^2} that the term adds, with \eqn{R^2_{adj} = 1 - (1
#' - R^2)(n - 1)/(n - 1 - k)}{R2adj = 1 - (1 - R2) (n - 1) / (n - 1 - k)}
#' for a model of \eqn{k} degrees of freedom: for terms added in turn
#' (and `by = NULL`), that of the model with the term less that of the
#' model before it, so that they add up to the whole model's; for
#' `"margin"`, that of the full model less that of the model without the
#' term (the fraction of the variation that only the term explains). It is
#' NA in Error() strata, where no single model of all the variation is
#' fitted.
NULL
