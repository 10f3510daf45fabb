# Observations in Euclidean coordinates: every sum of squares of an effect
# with orthonormal model columns W is ||W' y||^2, computed from the data
# themselves in O(n p) per model column, with no n x n matrix.

# The response, centred, transposed (one column per observation) and scaled
# by a power of two that brings its largest magnitude near 1. With more
# features than observations, the coordinates in an orthonormal basis of the
# centred data take their place: every distance is kept.
euclidean_response <- function(y) {
  n <- nrow(y)
  exponent <- magnitude_exponent(y)
  factors <- power_of_two_factors(-exponent)
  # one expression, so that each step may reuse the memory of the one before
  centred <- t(y) * factors[1L] * factors[2L] -
    colMeans(y) * factors[1L] * factors[2L]
  # A large mean cannot be subtracted exactly, as it is itself rounded: a
  # second pass removes what the first left, where that shows in the sums.
  left <- rowMeans(centred)
  total <- sum_of_squares(centred)
  if (n * sum(left * left) > 1e-17 * total) {
    centred <- centred - left
    total <- sum_of_squares(centred)
  }
  if (nrow(centred) > n) {
    basis <- qr(centred)
    centred <- qr.R(basis)[, order(basis$pivot), drop = FALSE]
  }
  structure(list(values = centred, total = total, exponent = exponent,
                 n = n),
            class = c("kavro_euclidean_response", "kavro_response"))
}

#' @export
projection_sums.kavro_euclidean_response <- function(response, stacked) {
  projections <- response$values %*% stacked
  colSums(projections * projections)
}

# The residual sum of squares is the total less the model's only where that
# loses no digit (the model takes less than half the total); elsewhere, as
# for a strong effect, the residuals are formed and summed.
#' @export
residual_sums.kavro_euclidean_response <- function(response, model, orders,
                                                   model_ss) {
  total <- response$total
  residual <- total - model_ss
  close <- which(residual < total / 2)
  n <- model$n
  # Each residual is formed with an error of about n (rank + 1) units in the
  # last place of the largest value; a residual sum below that error squared
  # is rounding alone. It is taken as zero, so that observations coinciding
  # within their groups give F = Inf in every order that reproduces the
  # groups, and those orders tie with the observed one as they should.
  rounding <- (n * (ncol(model$basis) + 1) * .Machine$double.eps)^2 * total
  for (k in close) {
    basis <- model$basis[orders[(k - 1L) * n + seq_len(n)], , drop = FALSE]
    values <- response$values
    residuals <- values - (values %*% basis) %*% t(basis)
    residual[k] <- sum(residuals * residuals)
    if (residual[k] < rounding) residual[k] <- 0
  }
  residual
}

#' @export
response_label.kavro_euclidean_response <- function(response) {
  "the Euclidean distance"
}
