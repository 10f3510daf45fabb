# p-values without permutations: the exact first three moments of a single
# effect's sum of squares under free permutation, and the Pearson type III
# distribution that has them.
#
# With orthonormal model columns W (hat matrix H = W W', centred) and the
# squared dissimilarities a (zero diagonal), the effect's sum of squares is
# tr(H G) = sum_(i<j) b_ij a_ij with b = -H off the diagonal. Permuting
# the model rows makes it the quadratic assignment statistic
# sum_(i<j) a_ij b_pi(i)pi(j): a sum over the pairs of observations, and
# its r-th power a sum over r pairs. Under a uniform permutation, the mean
# of a product of r entries of b depends only on how the r pairs share
# observations, and is the sum of such products in b over all r-tuples of
# pairs that share alike, divided by their number. So each moment is a sum,
# over the ways r pairs can share observations, of the products of those
# sums for a, for b and the reciprocal of the count, which is the same sum
# for the matrix of ones. Three pairs share in eight ways (a triple pair, a
# double pair beside or apart from a third, a triangle, a path, a star, a
# path of two and a pair apart, three pairs apart).

# Why the moments do not apply to the test of `model` under `design`, or
# NULL where they do.
moments_refusal <- function(settings, model, design) {
  if (length(model$effect_names) != 1L) {
    paste0("it tests ", length(model$effect_names), " effects (",
           paste(model$effect_names, collapse = ", "), "), each against ",
           "the residual of all")
  } else if (settings$statistic != "pseudo-F") {
    paste0("`statistic = \"", settings$statistic, "\"` is not a function ",
           "of one sum of squares")
  } else if (settings$permute == "full") {
    "`permute = \"full\"` permutes residuals rather than the observations"
  } else if (is_supplied(design)) {
    "the permutations are a matrix, not free ones"
  } else if (!is_free(control_of(design))) {
    "the permutations are restricted (`strata =` or a permute::how() design)"
  }
}

# Refused, before any permutation, where the statistic is not of that form.
check_moments_apply <- function(settings, model, design, call) {
  reason <- moments_refusal(settings, model, design)
  if (!is.null(reason)) {
    abort("`p.method = \"moments\"` applies to a single effect tested ",
          "against the total by the pseudo-F under free permutation, and ",
          "here ", reason, ": use `p.method = \"tail\"` or ",
          "`\"sequential\"`, which need only the permutations", call = call)
  }
}

# The exact moments of the sum of squares of the single effect of `model`
# under free permutations.
effect_moments <- function(model) {
  own <- model$membership[, 1L] > 0
  assignment_moments(squared_summary(inner_summary(model$response)),
                     hat_summary(model$columns[, own, drop = FALSE]))
}

# The p-value of the single effect of `model`, whose observed sum of
# squares is `observed`, from the exact moments under free permutations.
moment_p_value <- function(model, observed) {
  p <- pearson_upper_tail(observed, effect_moments(model))
  if (p == 0) say_beyond_the_moments()
  p
}

say_beyond_the_moments <- function() {
  message("the observed statistic lies beyond the end of the Pearson ",
          "type III distribution of the moments: the p-value given is ",
          "the smallest the arrangements of the model rows allow")
}

# log P(F >= f) for pseudo-F values `f` of the single effect of `model`,
# whose sums of squares total `total`, from the Pearson type III
# distribution of the exact moments: the shape a tail is given beyond the
# permutations where the moments apply. F = (s / q) / ((total - s) / r)
# increases with the effect's sum of squares s.
moment_log_tail <- function(model, total) {
  moments <- effect_moments(model)
  function(f) {
    ratio <- f * model$df[1L] / model$residual_df
    pearson_upper_tail(total * ratio / (1 + ratio), moments, log.p = TRUE)
  }
}

# What the moments need of the inner products G of the (centred, scaled)
# observations: the squared norms s = diag(G), G s, the row sums of the
# squares of G (the diagonal of G^2), the sum of the cubes of its entries,
# r'G r for a vector r, and tr(G^3).
inner_summary <- function(response) UseMethod("inner_summary")

#' @export
inner_summary.default <- function(response) {
  dense_inner_summary(inner_products(response))
}

# With few features (p^2 < 6 n), from the features alone, in O(n p^3 / 6)
# and no n x n matrix (see entry_cube_sum()).
#' @export
inner_summary.kavro_euclidean_response <- function(response) {
  values <- response$values
  p <- nrow(values)
  features <- tcrossprod(values)
  cube_trace <- sum(features * crossprod(features))
  if (p^2 >= 6 * ncol(values)) {
    return(dense_inner_summary(crossprod(values), cube_trace))
  }
  norms <- colSums(values * values)
  list(norms = norms, through_norms = crossprod(values, values %*% norms)[, 1L],
       square_norms = colSums(values * (features %*% values)),
       cubes = entry_cube_sum(values),
       quadratic = function(r) sum_of_squares(values %*% r),
       cube_trace = cube_trace)
}

# sum_(i,j) (v_i'v_j)^3 over the columns v_i of `values`: the sum of the
# squares of the entries of their third moments T = sum_i v_i (x) v_i (x)
# v_i, a symmetric array, each of whose entries T_abc with a <= b <= c
# stands for its 6, 3 or 1 distinct orders. For each middle index b, the
# entries T_abc (a <= b <= c) are one product of the pairs v_a v_b with the
# v_c, about a sixth of the work of all p^3 entries.
entry_cube_sum <- function(values) {
  p <- nrow(values)
  total <- 0
  for (b in seq_len(p)) {
    low <- seq_len(b)
    high <- b:p
    third <- tcrossprod(values[low, , drop = FALSE] *
                          rep(values[b, ], each = b),
                        values[high, , drop = FALSE])
    orders <- 6 - 3 * outer(low == b, high == b, "|") -
      2 * outer(low == b, high == b, "&")
    total <- total + sum(orders * third * third)
  }
  total
}

#' @export
inner_summary.kavro_wide_response <- function(response) {
  dense_inner_summary(response$cross_products)
}

# symmetric: G G = G'G, which the BLAS forms in half the time of a product
dense_inner_summary <- function(inner,
                                cube_trace = sum(inner * crossprod(inner))) {
  norms <- diag(inner)
  squares <- inner * inner
  list(norms = norms, through_norms = (inner %*% norms)[, 1L],
       square_norms = colSums(squares), cubes = sum(squares * inner),
       quadratic = function(r) sum(r * (inner %*% r)),
       cube_trace = cube_trace)
}

# The n x n inner products of the (centred, scaled) observations.
inner_products <- function(response) UseMethod("inner_products")

#' @export
inner_products.kavro_euclidean_response <- function(response) {
  crossprod(response$values)
}

#' @export
inner_products.kavro_gower_response <- function(response) {
  whole_gower(response)
}

# The pair summary of the squared dissimilarities
# a_ij = s_i + s_j - 2 G_ij, from that of G, which sums to 0 by rows: the
# row sums of a are n s + sum(s), and its squares and cubes expand in s and
# G. With B = [s 1] and C = [1 s], a = B C' - 2 G and
# tr(a^3) = tr((C'B)^3) - 6 n s'G s - 8 tr(G^3).
squared_summary <- function(inner) {
  s <- inner$norms
  n <- length(s)
  total <- sum(s)
  through <- sum(s * inner$through_norms)
  rows <- n * s + total
  cubes <- 2 * n * sum(s^3) + 6 * sum(s^2) * total - 12 * through +
    24 * sum(s * inner$square_norms) - 8 * inner$cubes
  small <- matrix(c(total, sum(s^2), n, total), 2L)
  list(rows = rows,
       square_rows = n * s^2 + sum(s^2) + 4 * inner$square_norms +
         2 * s * total - 4 * inner$through_norms,
       cube_total = cubes / 2,
       rows_through = 2 * sum(rows * s) * sum(rows) -
         2 * inner$quadratic(rows),
       cube_trace = sum(diag(small %*% small %*% small)) - 6 * n * through -
         8 * inner$cube_trace)
}

# The pair summary of b = -H off the diagonal, for the hat matrix H = W W'
# of the orthonormal, centred model columns W, from W alone in O(n q^3):
# b's row sums are the leverages h (as H sums to 0 by rows), the row sums
# of its squares h - h^2 (as H^2 = H), and tr(b^3) = -(q - 3 sum(h^2) + 2
# sum(h^3)).
hat_summary <- function(columns) {
  q <- ncol(columns)
  leverages <- rowSums(columns * columns)
  list(rows = leverages, square_rows = leverages - leverages^2,
       cube_total = -(entry_cube_sum(t(columns)) - sum(leverages^3)) / 2,
       rows_through = -(sum_of_squares(crossprod(columns, leverages)) -
                          sum(leverages^3)),
       cube_trace = -(q - 3 * sum(leverages^2) + 2 * sum(leverages^3)))
}

# A pair summary is what the pair sums below need of a symmetric matrix
# with zero diagonal: its row sums (`rows`), the row sums of its squares
# (`square_rows`), the sum of its cubes over the pairs (`cube_total`), r'a r
# for its row sums r (`rows_through`) and tr(a^3) (`cube_trace`).

# The pair summary of K, the n x n matrix of ones with zero diagonal (eigenvalues
# n - 1 once and -1), whose pair sums count the tuples of each way.
ones_summary <- function(n) {
  list(rows = rep(n - 1, n), square_rows = rep(n - 1, n),
       cube_total = n * (n - 1) / 2, rows_through = n * (n - 1)^3,
       cube_trace = (n - 1)^3 - (n - 1))
}

# The summary of a - c K, for c the mean of a off the diagonal, from that
# of a: the statistic moves by a constant, and its moments about the mean
# become raw ones, without the cancellation of large raw moments.
centred_summary <- function(summary) {
  rows <- summary$rows
  n <- length(rows)
  total <- sum(rows)
  shift <- total / (n * (n - 1))
  square_total <- sum(summary$square_rows)
  pairs <- n * (n - 1) / 2
  centred_rows <- rows - shift * (n - 1)
  # (a - c K) r' for r' = r - c (n - 1) 1, through a r' = a r - c (n - 1) r
  # and K r' = sum(r') - r'
  through_a <- summary$rows_through - 2 * shift * (n - 1) * sum(rows^2) +
    (shift * (n - 1))^2 * total
  through_k <- sum(centred_rows)^2 - sum(centred_rows^2)
  # tr((a - c K)^3) = tr(a^3) - 3 c tr(a^2 K) + 3 c^2 tr(a K^2) - c^3 tr(K^3)
  # with K^2 = (n - 2) J + I
  list(rows = centred_rows,
       square_rows = summary$square_rows - 2 * shift * rows +
         shift^2 * (n - 1),
       cube_total = summary$cube_total - 3 * shift * square_total / 2 +
         3 * shift^2 * total / 2 - shift^3 * pairs,
       rows_through = through_a - shift * through_k,
       cube_trace = summary$cube_trace -
         3 * shift * (sum(rows^2) - square_total) +
         3 * shift^2 * (n - 2) * total - shift^3 * ((n - 1)^3 - (n - 1)))
}

# The sums, over the ordered r-tuples of pairs of observations that share
# observations in each way, of the products of the matrix's entries, for
# r = 1, 2, 3, from its summary. Every sum is over distinct observations.
pair_sums <- function(summary) {
  rows <- summary$rows
  square_rows <- summary$square_rows
  cube_total <- summary$cube_total
  cube_trace <- summary$cube_trace
  rows_through <- summary$rows_through
  total <- sum(rows) / 2
  square_total <- sum(square_rows) / 2
  square_by_row <- sum(square_rows * rows)
  adjacent <- sum(rows^2 - square_rows)
  triple <- cube_total
  double_adjacent <- 3 * (square_by_row - 2 * cube_total)
  double_apart <- 3 * (total * square_total - square_by_row + cube_total)
  triangle <- cube_trace
  path <- 3 * (rows_through - 2 * square_by_row + 2 * cube_total -
                 cube_trace)
  star <- sum(rows^3) - 3 * square_by_row + 4 * cube_total
  path_apart <- 3 * total * adjacent -
    3 * (sum(rows * (rows^2 - square_rows)) +
           2 * (rows_through - square_by_row) -
           2 * (square_by_row - 2 * cube_total) - cube_trace)
  apart <- total^3 - (triple + double_adjacent + double_apart + triangle +
                        path + star + path_apart)
  list(first = total,
       second = c(square_total, adjacent,
                  total^2 - square_total - adjacent),
       third = c(triple, double_adjacent, double_apart, triangle, path,
                 star, path_apart, apart))
}

# The mean, variance and third central moment of sum_(i<j) a_ij
# b_pi(i)pi(j) under uniform permutations of n observations, from the
# summaries of a and b.
assignment_moments <- function(a, b) {
  n <- length(a$rows)
  counts <- pair_sums(ones_summary(n))
  centred_a <- pair_sums(centred_summary(a))
  centred_b <- pair_sums(centred_summary(b))
  ratio <- function(x, y, count) sum(ifelse(count > 0, x * y / count, 0))
  list(mean = sum(a$rows) * sum(b$rows) / 4 / (n * (n - 1) / 2),
       variance = ratio(centred_a$second, centred_b$second, counts$second),
       third = ratio(centred_a$third, centred_b$third, counts$third))
}

# P(X >= x) (its log with `log.p`) for X of Pearson type III (a shifted
# gamma, or its mirror for a negative skewness) with the given mean,
# variance and third central moment; the normal where the skewness is
# negligible.
pearson_upper_tail <- function(x, moments, log.p = FALSE) {
  sd <- sqrt(moments$variance)
  z <- (x - moments$mean) / sd
  skewness <- moments$third / sd^3
  if (!is.finite(skewness) || abs(skewness) < 1e-8) {
    return(stats::pnorm(z, lower.tail = FALSE, log.p = log.p))
  }
  shape <- 4 / skewness^2
  if (skewness > 0) {
    stats::pgamma(shape + z * sqrt(shape), shape, lower.tail = FALSE,
                  log.p = log.p)
  } else {
    stats::pgamma(shape - z * sqrt(shape), shape, log.p = log.p)
  }
}
