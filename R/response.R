# The response of a PERMANOVA, as the model and the permutation engine see
# it: observations in Euclidean coordinates (euclidean_response()) or the
# Gower matrix of any dissimilarities (gower_response()). Either carries
#   total     its total sum of squares, scaled by 2^(-2 exponent);
#   exponent  the power of two by which its values were scaled, so that no
#             square overflows or underflows (the statistics are unchanged);
#   n         the number of observations;
#   label     the dissimilarity, as the heading of a table names it;
# and answers the generics below. Nothing else asks which kind it is.
# as_response() makes it of a test's input (see dissimilarity_input.R).

# Per column w of `stacked` (the gathered model columns of a batch of
# permutations), the sum of squares that w projects out of the response.
projection_sums <- function(response, stacked) UseMethod("projection_sums")

# The same sums for the model columns `columns` with their rows in the order
# of each column of `orders` (one permutation each): a matrix of one row per
# permutation and one column per column of `columns`.
permuted_projection_sums <- function(response, columns, orders) {
  UseMethod("permuted_projection_sums")
}

# The sums that `batch_sums` gives for each batch of `per_batch`
# permutations (consecutive columns of `orders`), one row per permutation
# and one column per model column; `after_batch()`, where given, is called
# after each batch, once nothing of the batch is left but its sums.
sums_by_batches <- function(orders, width, per_batch, batch_sums,
                            after_batch = NULL) {
  count <- ncol(orders)
  squares <- matrix(0, count, width)
  for (rows in index_batches(count, per_batch)) {
    # a matrix as a row index is its columns one after another, uncopied
    order <- if (length(rows) == count) orders
             else orders[, rows, drop = FALSE]
    squares[rows, ] <- batch_sums(order)
    if (!is.null(after_batch)) {
      rm(order)
      after_batch()
    }
  }
  squares
}

# The sums of squares of a model of cell means (factors with all their
# interactions) for the cells `cells` of the observations with the model
# rows in the order of each column of `orders`, one per permutation; NULL
# where the response has no faster way than the model's columns.
cell_model_sums <- function(response, cells, orders) {
  UseMethod("cell_model_sums")
}

#' @export
cell_model_sums.default <- function(response, cells, orders) NULL

# For the statistics of location: per permutation (the cells `cells` of the
# observations with the model rows in the order of each column of
# `orders`), the sums 1_a' G 1_b of the response's inner products over
# every pair of cells (a row of g^2, column-major) and each cell's sum of
# the observations' squared norms; NULL where the response has no faster
# way than the model's columns.
cell_gram_sums <- function(response, cells, orders) {
  UseMethod("cell_gram_sums")
}

#' @export
cell_gram_sums.default <- function(response, cells, orders) NULL

# The sums of permuted_projection_sums() for the response residualised on
# each of the orthonormal `bases` (NULL: the response itself), a matrix
# for each, where the response can share the work among them (the reduced
# models of residual permutation); NULL where it cannot. `leading` is the
# model's leading cells (see leading_cells()), NULL where it has none: a
# response that takes those columns' sums from the cells at once gives
# their sum in the first of them and 0 in the others.
reduced_projection_sums <- function(response, columns, orders, bases,
                                    leading = NULL) {
  UseMethod("reduced_projection_sums")
}

#' @export
reduced_projection_sums.default <- function(response, columns, orders,
                                            bases, leading = NULL) {
  NULL
}

# The residual sums of squares formed from the residuals themselves, for the
# permutations whose model rows are in the orders of the columns of
# `orders`; NULL where the response has no better way than the total less
# the model's sum of squares.
direct_residual_sums <- function(response, model, orders) {
  UseMethod("direct_residual_sums")
}

# The dissimilarity as the heading of a table names it.
response_label <- function(response) response$label

# The part of the response orthogonal to the span of the orthonormal columns
# `basis` (the residuals under a model whose fitted values lie there), and
# the part within a space that `project` gives the projection into (of the
# columns of a matrix of one row per observation: a stratum of the
# observations): responses in turn, with their own total and the exponent
# of the response they came from.
residualised <- function(response, basis) UseMethod("residualised")

# `...`: what a kind of response may take beside (the gower one, the
# stratum's total where it is known).
projected <- function(response, project, ...) UseMethod("projected")

# The part of `response` in a stratum whose permutations leave the strata
# before it in place (see error_strata()), as projected() makes it, where
# the response can follow the stratum's units, which move as wholes, in
# place of the observations; `cells` are those of the treatment model
# (NULL: none).
projected_by_units <- function(response, stratum, cells) {
  UseMethod("projected_by_units")
}

#' @export
projected_by_units.default <- function(response, stratum, cells) {
  projected(response, stratum$space$project)
}
