# Numerics shared by the tests: scaling by powers of two, so that no square
# overflows or underflows and no digit is lost to the scaling itself;
# centring; the F ratio.

`%||%` <- function(x, y) if (is.null(x)) y else x

# Through the Frobenius norm (scaled sums, no copy of the matrix).
sum_of_squares <- function(x) {
  norm(x, "F")^2
}

# The power of two nearest above the largest magnitude of `x`.
magnitude_exponent <- function(x) {
  # not range(), which copies the data to combine its arguments
  largest <- max(-min(x), max(x))
  if (!(largest > 0) || !is.finite(largest)) return(0)
  floor(log2(largest)) + 1
}

# x * 2^k, exactly wherever the result is representable: the factor is
# applied in two halves, since 2^k alone may overflow where x * 2^k does not.
scale_by_power_of_two <- function(x, k) {
  factors <- power_of_two_factors(k)
  x * factors[1L] * factors[2L]
}

power_of_two_factors <- function(k) {
  first <- k %/% 2
  c(2^first, 2^(k - first))
}

# The indices 1, ..., count in consecutive blocks of `size`.
index_blocks <- function(count, size) {
  split(seq_len(count), (seq_len(count) - 1L) %/% size)
}

# A large mean cannot be subtracted exactly, as it is itself rounded: a
# second pass removes what the first left, which is then small.
centred_columns <- function(x) {
  once <- x - rep(colMeans(x), each = nrow(x))
  once - rep(colMeans(once), each = nrow(x))
}

# The mean square of an effect over the residual mean square; `ss` and `df`
# recycle alike, as do `residual_ss` and `residual_df`.
f_ratio <- function(ss, df, residual_ss, residual_df) {
  (ss / df) / (residual_ss / residual_df)
}
