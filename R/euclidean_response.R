# Observations in Euclidean coordinates: every sum of squares of an effect
# with orthonormal model columns W is ||W' y||^2, computed from the data
# themselves in O(n p) per model column, with no n x n matrix.

# The response, centred, transposed (one column per observation) and scaled
# by a power of two that brings its largest magnitude near 1. With more
# features than observations, the sums of squares go through the n x n
# matrix of the observations' cross-products instead, half of which serves
# each model column (see quadratic_form_sums()).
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
  # the data as given, for residuals that keep every digit
  response <- list(values = centred, total = total, exponent = exponent,
                   n = n, data = y)
  if (nrow(centred) <= n) {
    return(structure(response, class = c("kavro_euclidean_response",
                                         "kavro_response")))
  }
  response$cross_products <- observation_cross_products(centred)
  structure(response, class = c("kavro_wide_response",
                                "kavro_euclidean_response", "kavro_response"))
}

# The bytes of the response of n observations of p features: the centred
# transpose, and with more features than observations the cross-products
# and the transpose they are made from.
euclidean_bytes <- function(n, p) {
  8 * n * p + if (p > n) 8 * n^2 + 8 * n * p else 0
}

# The n x n cross-products of the observations (the columns of `values`).
# The reference BLAS forms them from the transpose, a row of observations
# per feature, in about 60% of the time it takes from `values` itself (its
# loop then runs down contiguous columns of the result, not a dot product
# at a time), and in the same order of the features, hence the same bits.
observation_cross_products <- function(values) {
  tcrossprod(t(values))
}

#' @export
projection_sums.kavro_wide_response <- function(response, stacked) {
  quadratic_form_sums(response$cross_products, stacked)
}

# With more features than observations, the cross-products serve whole
# gathered model columns.
#' @export
permuted_projection_sums.kavro_wide_response <- function(response, columns,
                                                         orders) {
  permuted_projection_sums.default(response, columns, orders)
}

# The observations go in batches, the projections of a batch of
# permutations summed over them: the model columns gathered for a batch of
# observations (2^17 values, 1 MB) and the data of its observations (2^16
# values) stay in the core's own cache from the gather to the product, where
# whole columns would be written to and read back from memory, and the
# temporaries stay small enough that the allocator reuses them. The batches
# of observations depend on the size of the data alone, so that a
# permutation's sums do not depend on the others computed with it.
#' @export
permuted_projection_sums.kavro_euclidean_response <- function(response,
                                                              columns,
                                                              orders) {
  squares <- function(projections) colSums(projections * projections)
  by_observation_batches(response$values, columns, orders, squares)
}

# The residuals Y (I - B B') of a reduced model with orthonormal columns B
# project on gathered model columns W as Y W - (Y B)(B' W): the columns of
# every B go with the data as features of their own, into one product for
# all the reduced models, each then taking r products per column for its r
# columns; cheaper wherever those are fewer than the data's features.
#' @export
reduced_projection_sums.kavro_euclidean_response <- function(response,
                                                             columns,
                                                             orders, bases,
                                                             leading = NULL) {
  values <- response$values
  ranks <- vapply(bases, NCOL, integer(1)) * !vapply(bases, is.null, TRUE)
  if (sum(ranks) >= nrow(values)) return(NULL)
  fitted <- lapply(bases, function(basis) {
    if (!is.null(basis)) values %*% basis
  })
  features <- nrow(values)
  ends <- features + cumsum(ranks)
  augmented <- do.call(rbind, c(list(values),
                                lapply(Filter(Negate(is.null), bases), t)))
  reduced_sums <- function(projections) {
    observed <- projections[seq_len(features), , drop = FALSE]
    unlist(lapply(seq_along(bases), function(k) {
      reduced <- if (is.null(bases[[k]])) observed
                 else observed - fitted[[k]] %*%
                   projections[(ends[k] - ranks[k] + 1L):ends[k], ,
                               drop = FALSE]
      colSums(reduced * reduced)
    }))
  }
  sums <- by_observation_batches(augmented, columns, orders, reduced_sums,
                                 length(bases))
  width <- ncol(columns)
  lapply(seq_along(bases), function(k) {
    sums[, (k - 1L) * width + seq_len(width), drop = FALSE]
  })
}

# With more features than observations, the cross-products are cheaper for
# each reduced model on its own.
#' @export
reduced_projection_sums.kavro_wide_response <- function(response, columns,
                                                        orders, bases,
                                                        leading = NULL) {
  NULL
}

# values %*% (the rows of the model columns `columns` gathered in each
# order of `order`, one band of columns per model column), summed over
# batches of `batch` observations.
summed_projections <- function(values, columns, order, batch) {
  n <- ncol(values)
  projections <- 0
  for (start in seq.int(1L, n, by = batch)) {
    part <- start:min(n, start + batch - 1L)
    stacked <- gathered_rows(columns, if (length(part) == n) order
                                      else order[part, , drop = FALSE])
    dim(stacked) <- c(length(part), ncol(order) * ncol(columns))
    projections <- projections + values[, part, drop = FALSE] %*% stacked
  }
  projections
}

# The products of `values` (one column per observation) with the model
# columns `columns` gathered by each column of `orders`, a batch of
# permutations at a time in batches of observations, and `sums` of each
# batch's products: `sets` sums per model column, one after another.
by_observation_batches <- function(values, columns, orders, sums, sets = 1L) {
  n <- ncol(values)
  width <- ncol(columns)
  per_batch <- max(20L, floor(2^17 / (n * width)))
  batch <- max(256L, min(floor(2^17 / (per_batch * width)),
                         floor(2^16 / nrow(values))))
  # the values are finite: the product need not look for NaN first
  if (identical(getOption("matprod"), "default")) {
    saved <- options(matprod = "blas")
    on.exit(options(saved))
  }
  sums_by_batches(orders, width * sets, per_batch, function(order) {
    sums(summed_projections(values, columns, order, batch))
  })
}

# Models of cell means (factors with all their interactions) take the
# deviations of the observations from their cells' means; other models the
# residuals of the projection.
#' @export
direct_residual_sums.kavro_euclidean_response <- function(response, model,
                                                          orders) {
  if (!is.null(model$cells)) {
    return(cell_deviation_sums(response, cell_codes(model$cells, orders)))
  }
  projection_residual_sums(response, model, orders)
}

# Per column of `cells` (the cell of each observation under one
# permutation), the sum of squared deviations of the observations from their
# cell's mean. They are formed from the data as given, each observation less
# its cell's first member before the mean is taken: that difference is exact
# wherever the two are close, so that no digit of the spread within the
# cells is lost to their distance from one another or from the origin.
# Permutations go in batches of about a million entries, features in bands
# of about two million values.
cell_deviation_sums <- function(response, cells) {
  data <- response$data
  n <- nrow(data)
  per_batch <- max(1L, floor(2^20 / n))
  width <- max(1L, floor(2^21 / (n * min(per_batch, ncol(cells)))))
  sums <- numeric(ncol(cells))
  for (batch in index_batches(ncol(cells), per_batch)) {
    # cells of different permutations apart: codes are at most n
    codes <- as.vector(cells[, batch]) +
      rep((seq_along(batch) - 1L) * n, each = n)
    leaders <- which(!duplicated(codes))
    group <- match(codes, codes[leaders])
    rows <- rep_len(seq_len(n), length(codes))
    leader_rows <- rows[leaders][group]
    sizes <- tabulate(group)
    squares <- numeric(length(codes))
    for (features in index_batches(ncol(data), width)) {
      shifted <- scale_by_power_of_two(
        data[rows, features, drop = FALSE] -
          data[leader_rows, features, drop = FALSE], -response$exponent)
      means <- rowsum(shifted, group, reorder = FALSE) / sizes
      deviations <- shifted - means[group, , drop = FALSE]
      squares <- squares + rowSums(deviations * deviations)
    }
    sums[batch] <- colSums(matrix(squares, n))
  }
  sums
}

# Per column of `orders`, the sum of squares of the data less their
# projection on the model columns taken in that order, a model column at a
# time for a batch of permutations.
projection_residual_sums <- function(response, model, orders) {
  values <- response$values
  n <- model$n
  rank <- ncol(model$basis)
  per_batch <- max(1L, floor(2^20 / length(values)))
  sums <- numeric(ncol(orders))
  for (batch in index_batches(ncol(orders), per_batch)) {
    m <- length(batch)
    basis <- model$basis[orders[, batch], , drop = FALSE]
    residuals <- values[, rep(seq_len(n), m), drop = FALSE]
    for (j in seq_len(rank)) {
      column <- matrix(basis[, j], n, m)
      coordinates <- values %*% column
      residuals <- residuals -
        coordinates[, rep(seq_len(m), each = n), drop = FALSE] *
        rep(as.vector(column), each = nrow(values))
    }
    sums[batch] <- colSums(matrix(colSums(residuals * residuals), n))
  }
  # Each residual is formed with an error of about n (rank + 1) units in the
  # last place of the largest value; a residual sum below that error squared
  # is rounding alone. It is taken as zero, so that observations coinciding
  # within their groups give F = Inf in every order that reproduces the
  # groups, and those orders tie with the observed one as they should.
  rounding <- (n * (rank + 1) * .Machine$double.eps)^2 * model$response$total
  sums[sums < rounding] <- 0
  sums
}

#' @export
residualised.kavro_euclidean_response <- function(response, basis) {
  values <- response$values
  with_values(response, values - (values %*% basis) %*% t(basis))
}

#' @export
projected.kavro_euclidean_response <- function(response, project, ...) {
  with_values(response, t(project(t(response$values))))
}

# The response with other coordinates: the residuals stand in for the data
# as given wherever the sums are formed from those.
with_values <- function(response, values) {
  response$values <- values
  response$total <- sum_of_squares(values)
  response$data <- scale_by_power_of_two(t(values), response$exponent)
  if (!is.null(response$cross_products)) {
    response$cross_products <- observation_cross_products(values)
  }
  response
}
