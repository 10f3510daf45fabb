# The linear model behind a PERMANOVA with the Euclidean distance. Each
# tested effect (a term, a contrast, the whole model) owns some orthonormal
# columns W of the centred model space; its sum of squares with the model
# rows taken in the order `perm` is ||W[perm, ]' y||^2, that of the data in
# the inverse order. A chunk of permutations thus becomes one gather of the
# rows of W and one matrix product with the data, O(n p q) for q columns and
# no n x n matrix.

# `model_matrix` from stats::model.matrix() (its "assign" attribute kept);
# `term_labels` the terms' labels; `by` as in permanova_test(); `droppable` the
# terms that a margin test may take out of the model without breaking its
# hierarchy (not a main effect that an interaction contains).
permanova_model <- function(response, model_matrix, term_labels, by,
                            droppable = term_labels, call = sys.call(-1L)) {
  n <- response$n
  assign <- attr(model_matrix, "assign")
  keep <- assign > 0L
  columns <- model_matrix[, keep, drop = FALSE]
  # Given as a call, the model matrix is referenced from here alone: at a
  # million observations it is worth freeing before the cells are hashed and
  # the decompositions made. The intercept it drops is the same in every
  # row, so that the columns left tell the same cells.
  model_matrix <- NULL
  cells <- model_cells(columns)
  # unnamed, so that qr() need not copy the matrix to name its factor
  column_names <- colnames(columns)
  dimnames(columns) <- NULL
  for (j in seq_len(ncol(columns))) {
    columns[, j] <- columns[, j] - mean(columns[, j])
  }
  assign <- assign[keep]
  fit <- qr(columns, tol = 1e-7)
  rank <- fit$rank
  if (rank == 0L) {
    abort("the model has no column that varies among the observations: ",
          "there is nothing to test", call = call)
  }
  residual_df <- n - 1L - rank
  if (residual_df < 1L) {
    abort("there must be more observations than model columns: ", n,
          " observations for ", rank + 1L, " columns (with the mean)",
          call = call)
  }
  pivoted <- fit$pivot[seq_len(rank)]
  triangle <- fit$qr[seq_len(rank), seq_len(rank), drop = FALSE]
  rm(fit)
  effects <- switch(
    by %||% "model",
    # a model of one term is that term, named as the grouping names it
    model = list(basis = NULL, owner = rep(1L, rank),
                 names = if (length(term_labels) == 1L) term_labels
                         else "Model"),
    terms = {
      terms <- assign[pivoted]
      list(basis = NULL, owner = match(terms, unique(terms)),
           names = term_labels[unique(terms)])
    },
    onedf = list(basis = NULL, owner = seq_len(rank),
                 names = column_names[pivoted]),
    margin = marginal_effects(columns, assign, term_labels,
                              which(term_labels %in% droppable)))
  basis <- orthonormal_basis(columns, pivoted, triangle)
  leading <- leading_cells(columns, pivoted, assign, effects$owner,
                           is.null(effects$basis))
  rm(columns)
  model_columns <- if (is.null(effects$basis)) basis
                   else cbind(basis, effects$basis)
  owner <- c(if (is.null(effects$basis)) effects$owner else rep(0L, rank),
             if (!is.null(effects$basis)) effects$owner)
  membership <- outer(owner, seq_along(effects$names), "==") + 0
  # The fitted values are the means of the cells of identical model rows
  # only when there are as many cells as model columns (factors with all
  # their interactions, a one-way design among them).
  if (is.null(cells) || max(cells) != rank + 1L) cells <- NULL
  model_columns <- with_cell_rows(model_columns, cells)
  list(response = response, basis = basis, columns = model_columns,
       membership = membership, effect_names = effects$names,
       df = colSums(membership), residual_df = residual_df, n = n,
       cells = cells, leading_cells = leading)
}

# The cells of the model's first terms where their columns are those of a
# model of cell means (as many cells as columns, and one more) and every
# effect owns all of the model columns they span or none (a factor before
# a covariate, tested as one model, by terms or by margin): their sum of
# squares then comes from the cells at once, and the other columns, few,
# go on their own. The most columns that qualify; NULL where none do, or
# where they are the whole model of one effect (the model's own cells).
leading_cells <- function(columns, pivoted, assign, owner, owns_basis) {
  terms <- assign[pivoted]
  rank <- length(pivoted)
  for (width in rev(seq_len(rank - 1L))) {
    if (terms[width] == terms[width + 1L] ||
        max(terms[seq_len(width)]) >= min(terms[-seq_len(width)])) next
    if (owns_basis && any(owner[seq_len(width)] != owner[1L])) next
    cells <- model_cells(columns[, pivoted[seq_len(width)], drop = FALSE])
    if (!is.null(cells) && max(cells) == width + 1L) {
      return(list(cells = cells, width = width))
    }
  }
  NULL
}

# The orthonormal columns of the decomposition, from its triangular factor
# (two matrix products rather than the n x n work of applying the
# reflections): X R^-1, then once more through the Cholesky factor of its
# cross-products, which restores the orthogonality that the conditioning of
# X took.
orthonormal_basis <- function(columns, pivoted, triangle) {
  rank <- length(pivoted)
  triangle[lower.tri(triangle)] <- 0
  if (!identical(pivoted, seq_len(ncol(columns)))) {
    columns <- columns[, pivoted, drop = FALSE]
  }
  basis <- columns %*% backsolve(triangle, diag(rank))
  basis %*% backsolve(chol(crossprod(basis)), diag(rank))
}

# The part of each term that the other terms do not explain: the columns of
# the term taken after all others in one decomposition span it.
marginal_effects <- function(columns, assign, term_labels, terms) {
  pieces <- lapply(terms, function(term) {
    own <- assign == term
    fit <- qr(cbind(columns[, !own, drop = FALSE], columns[, own, drop = FALSE]),
              tol = 1e-7)
    used <- fit$pivot[seq_len(fit$rank)]
    fit_basis <- qr.Q(fit)[, seq_len(fit$rank), drop = FALSE]
    fit_basis[, used > sum(!own), drop = FALSE]
  })
  widths <- vapply(pieces, ncol, integer(1))
  present <- widths > 0L
  list(basis = do.call(cbind, pieces[present]),
       owner = rep(seq_len(sum(present)), widths[present]),
       names = term_labels[terms[present]])
}

# Sums of squares of every effect and the residual sum of squares, with the
# model rows in the order of each column of `perms` (the data fixed), one
# row of the results per permutation.
model_sums_of_squares <- function(model, perms) {
  if (tests_cells(model)) {
    cell_sums <- cell_model_sums(model$response, model$cells, perms)
    if (!is.null(cell_sums)) {
      return(list(effects = matrix(cell_sums),
                  residual = residual_sums(model, perms, cell_sums)))
    }
  }
  leading <- model$leading_cells
  if (!is.null(leading)) {
    cell_sums <- cell_model_sums(model$response, leading$cells, perms)
    if (!is.null(cell_sums)) return(leading_cell_sums(model, perms, cell_sums))
  }
  squares <- permuted_projection_sums(model$response, model$columns, perms)
  rank <- ncol(model$basis)
  list(effects = squares %*% model$membership,
       residual = residual_sums(model, perms,
                                rowSums(squares[, seq_len(rank),
                                                drop = FALSE])))
}

# The sums of squares where the leading cells give those of the first
# model columns together (`cell_sums`) and the other columns their own.
leading_cell_sums <- function(model, perms, cell_sums) {
  spanned <- seq_len(model$leading_cells$width)
  rank <- ncol(model$basis)
  rest <- permuted_projection_sums(model$response,
                                   model$columns[, -spanned, drop = FALSE],
                                   perms)
  squares <- cbind(cell_sums, rest)
  # the block's first row stands for all of its columns (a block of one
  # column drops none: a negative empty index would drop every row)
  membership <- model$membership[setdiff(seq_len(nrow(model$membership)),
                                         spanned[-1L]), , drop = FALSE]
  basis_sums <- squares[, seq_len(rank - length(spanned) + 1L), drop = FALSE]
  list(effects = squares %*% membership,
       residual = residual_sums(model, perms, rowSums(basis_sums)))
}

# A model of cell means tested as one effect: the effect's sum of squares
# is the model's, which the cells give.
tests_cells <- function(model) {
  !is.null(model$cells) && length(model$df) == 1L &&
    model$df == ncol(model$basis)
}

# Responses that have only the sums of whole columns gather the rows of the
# model columns for a batch of permutations at once: about 16 MB (`entries`
# doubles), in few enough products for large n.
#' @export
permuted_projection_sums.default <- function(response, columns, orders,
                                             entries = 2^21) {
  n <- nrow(orders)
  width <- ncol(columns)
  per_batch <- max(1L, floor(entries / (n * width)))
  sums_by_batches(orders, width, per_batch, function(order) {
    stacked <- gathered_rows(columns, order)
    dim(stacked) <- c(n, ncol(order) * width)
    projection_sums(response, stacked)
  })
}

# The model columns of a model of cell means, with the table of each cell's
# row where every cell's rows are the same to the bit (as the products that
# made them round equal rows alike): a permutation's rows are then gathered
# through the cells' codes, 4 bytes per observation, from a table that stays
# in the core's cache, where whole rows would be read at random from memory.
# The values gathered, hence the sums, are those of the columns themselves.
# Taking columns or binding others drops the table with the attribute.
with_cell_rows <- function(columns, cells) {
  if (is.null(cells)) return(columns)
  table <- columns[match(seq_len(max(cells)), cells), , drop = FALSE]
  if (!identical(table[cells, , drop = FALSE], columns, num.eq = FALSE)) {
    return(columns)
  }
  attr(columns, "cell_rows") <- list(cells = cells, table = table)
  columns
}

# The rows `rows` (a vector, or a matrix read as one) of the model columns.
gathered_rows <- function(columns, rows) {
  cell_rows <- attr(columns, "cell_rows")
  if (is.null(cell_rows)) return(columns[rows, , drop = FALSE])
  cell_rows$table[cell_rows$cells[rows], , drop = FALSE]
}

# The inverse of each column of `perms`: the model rows in the order of one
# give the statistic of the data in the order of the other.
inverse_permutations <- function(perms) {
  n <- nrow(perms)
  offsets <- rep((seq_len(ncol(perms)) - 1L) * n, each = n)
  inverse <- integer(length(perms))
  inverse[perms + offsets] <- rep(seq_len(n), ncol(perms))
  matrix(inverse, n)
}

# The residual sum of squares is the total less the model's wherever that
# keeps enough digits; below a millionth of the total (a strong effect, a
# near-perfect separation) it loses more than six of them, and the
# response forms those residuals directly, where it can. `orders` holds the
# model rows of one permutation per column.
residual_sums <- function(model, orders, model_ss) {
  total <- model$response$total
  residual <- total - model_ss
  close <- which(residual < direct_residual_share * total)
  if (!length(close)) return(residual)
  direct <- direct_residual_sums(model$response, model,
                                 orders[, close, drop = FALSE])
  if (!is.null(direct)) residual[close] <- direct
  residual
}

direct_residual_share <- 1e-6

model_statistics <- function(model, perms) {
  sums <- model_sums_of_squares(model, perms)
  pseudo_f(model, sums)
}

pseudo_f <- function(model, sums) {
  f_ratio(sums$effects, rep(model$df, each = nrow(sums$effects)),
          sums$residual, model$residual_df)
}

# The cell of each observation under each permutation of the model rows in
# `orders`, one permutation per column.
cell_codes <- function(cells, orders) {
  matrix(cells[orders], nrow(orders))
}

# Codes of the cells of identical rows of the model matrix, numbered in the
# order in which they first appear; the rows are compared exactly, a column
# at a time through hashing, in time linear in the size of the matrix. NULL
# as soon as there are more cells than columns, which no model of cell
# means has (one more than the columns without the intercept): a covariate
# is then given up after its first hashing, which is what weighs at a
# million observations.
model_cells <- function(model_matrix) {
  limit <- ncol(model_matrix) + 1L
  cells <- rep(1, nrow(model_matrix))
  for (j in seq_len(ncol(model_matrix))) {
    column <- model_matrix[, j]
    levels <- unique(column)
    if (length(levels) > limit) return(NULL)
    combined <- (cells - 1) * length(levels) + match(column, levels)
    cells <- match(combined, unique(combined))
    if (max(cells) > limit) return(NULL)
  }
  as.integer(cells)
}
