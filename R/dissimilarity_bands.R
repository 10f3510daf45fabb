# A band: the block of dissimilarities between two sets of observations
# (rows) of the data, computed from the data themselves, so that no n x n
# matrix need ever exist in one place. The data are prepared once
# (band_data(): the transform `method =` implies, each observation's totals,
# norms and counts, each feature's non-zero observations), and any number of
# bands are then computed from them (band_dissimilarities()), by whoever
# holds the prepared data.
#
# The dissimilarities are vegan::vegdist()'s of the same name (the Euclidean
# distance as stats::dist()), through the cheapest formulation of each:
#   sums over features  Σ h(a_f, b_f) over the features where both
#                       observations are non-zero, a feature at a time, each
#                       an outer operation on that feature's non-zero entries
#                       among the two sets (pair_feature_sums()); what the
#                       other features add comes from each observation's own
#                       totals and counts. Bray-Curtis, Manhattan,
#                       quantitative Jaccard and Kulczynski through Σ min,
#                       Canberra and Clark through their own terms.
#   cross-products      of presence (binary data: shared features) or of the
#                       values (Euclidean and the transforms whose Euclidean
#                       distance a method is, Horn-Morisita, Morisita),
#                       through the BLAS.
#   a function          the user's own, of the two sets' rows, checked.

# The dissimilarities a band computes from data, by how.
band_methods <- function() {
  list(minimum = c("bray", "jaccard", "kulczynski", "manhattan", "gower",
                   "altGower"),
       terms = c("canberra", "clark"),
       products = c("horn", "morisita"),
       euclidean = c("euclidean", names(euclidean_transforms)))
}

# vegdist() sets dissimilarities below this to 0, so that coinciding
# observations are at 0 whatever the rounding of their sums.
vegdist_zero <- 1e-15

#' @noRd
# The data `x` (a matrix, a data frame or a sparse matrix of the Matrix
# package, one row per observation) prepared for bands of the
# dissimilarity `method` (a vegdist() name, or a function of two matrices
# of rows returning the matrix of their dissimilarities), after reduction
# to presence and absence with `binary`. A list of class kavro_band_data:
# `n`, `method`, `binary`, `kind` (one of names(band_methods) or
# "function"), `values` (the data as the band takes them: dense or sparse,
# transformed where the method implies it), and by kind each observation's
# `totals` (of absolute values), `counts` (of non-zero features), `squares`
# (squared norms), and each feature's non-zero observations (`features`:
# their rows and values).
band_data <- function(x, method = "bray", binary = FALSE, arg = "x",
                      call = sys.call(-1L)) {
  binary <- check_flag(binary, "binary", call = call)
  if (is.function(method)) return(function_band_data(x, method, arg, call))
  method <- check_method(method, call)
  kind <- band_kind(method, call)
  values <- band_values(x, arg, call)
  if (binary) values <- presence(values)
  if (kind != "euclidean" && method != "manhattan" &&
      method != "canberra" && min_value(values) < 0) {
    abort("`method = \"", method, "\"` is computed in bands for ",
          "non-negative data only, and `", arg, "` has negative entries",
          call = call)
  }
  if (method == "gower") values <- column_ranges_scaled(values)
  if (kind == "euclidean" && method != "euclidean") {
    values <- transformed_data(dense_values(values), method, arg, call)
    attributes(values) <- list(dim = dim(values))
  }
  data <- list(n = nrow(values), p = ncol(values), method = method,
               binary = binary, kind = kind, values = values,
               names = rownames(x), zap = method != "euclidean",
               zero_one = is_zero_one(values))
  prepared <- switch(kind,
    minimum = , terms = feature_prepared(data),
    products = products_prepared(data),
    euclidean = euclidean_prepared(data))
  structure(prepared, class = "kavro_band_data")
}

band_kind <- function(method, call) {
  methods <- band_methods()
  for (kind in names(methods)) {
    if (method %in% methods[[kind]]) return(kind)
  }
  abort("`method = \"", method, "\"` is not computed in bands; those that ",
        "are: ", paste0("\"", unlist(methods), "\"", collapse = ", "),
        ", or a function of two sets of rows", call = call)
}

# A double matrix, or a sparse column matrix of the Matrix package, with one
# row per observation and only finite values.
band_values <- function(x, arg, call) {
  if (inherits(x, "sparseMatrix")) {
    x <- methods::as(methods::as(x, "CsparseMatrix"), "generalMatrix")
    x <- methods::as(x, "dMatrix")
    if (!all(is.finite(x@x))) {
      abort("`", arg, "` must contain only finite values; it has missing, ",
            "NaN or infinite entries", call = call)
    }
    return(x)
  }
  as_feature_matrix(x, arg = arg, call = call)
}

is_sparse <- function(values) inherits(values, "sparseMatrix")

dense_values <- function(values) {
  if (is_sparse(values)) as.matrix(values) else values
}

min_value <- function(values) {
  if (is_sparse(values)) min(0, values@x) else min(values)
}

is_zero_one <- function(values) {
  entries <- if (is_sparse(values)) values@x else values
  all(entries == 0 | entries == 1)
}

presence <- function(values) {
  if (is_sparse(values)) {
    values@x <- as.double(values@x != 0)
    return(Matrix::drop0(values))
  }
  values[] <- as.double(values > 0)
  values
}

# vegdist()'s "gower": each feature scaled to the range 0 to 1 (by
# vegan::decostand(), as vegdist() does), then the mean absolute difference
# over the features that vary (vegdist() skips the others, undefined once
# scaled).
column_ranges_scaled <- function(values) {
  need_vegan("gower", sys.call(-1L))
  scaled <- vegan::decostand(dense_values(values), "range", 2)
  scaled[, is.finite(colSums(scaled)), drop = FALSE]
}

# Each observation's totals and counts, accumulated a feature at a time in
# the order the bands accumulate their sums, so that an observation and its
# copy meet with sums that cancel exactly; and each feature's non-zero
# observations.
feature_prepared <- function(data) {
  values <- data$values
  if (is_sparse(values)) {
    owner <- rep.int(seq_len(data$p), diff(values@p))
    rows <- values@i + 1L
    entries <- values@x
  } else {
    at <- which(values != 0)
    owner <- (at - 1L) %/% data$n + 1L
    rows <- as.integer((at - 1L) %% data$n + 1L)
    entries <- values[at]
  }
  keep <- entries != 0
  owner <- factor(owner[keep], levels = seq_len(data$p))
  data$features <- list(rows = split(rows[keep], owner),
                        values = split(entries[keep], owner))
  totals <- numeric(data$n)
  counts <- numeric(data$n)
  for (f in seq_len(data$p)) {
    observed <- data$features$rows[[f]]
    totals[observed] <- totals[observed] + abs(data$features$values[[f]])
    counts[observed] <- counts[observed] + 1
  }
  data$totals <- totals
  data$counts <- counts
  data
}

products_prepared <- function(data) {
  values <- data$values
  data$totals <- row_sums(values)
  data$squares <- row_sums(values^2)
  if (data$method == "morisita") data$lambdas <- row_sums(values * (values - 1))
  data
}

euclidean_prepared <- function(data) {
  data$squares <- row_sums(data$values^2)
  data
}

row_sums <- function(values) {
  if (is_sparse(values)) Matrix::rowSums(values) else rowSums(values)
}

function_band_data <- function(x, method, arg, call) {
  values <- if (inherits(x, "sparseMatrix")) x else
    as_feature_matrix(x, arg = arg, call = call)
  structure(list(n = nrow(values), p = ncol(values), method = method,
                 binary = FALSE, kind = "function", values = values,
                 names = rownames(x), zap = FALSE),
            class = "kavro_band_data")
}

#' @noRd
# The |rows| x |cols| matrix of the dissimilarities between the
# observations `rows` and `cols` (any indices, in any order, repeated or
# not) of the prepared data `data` (band_data()).
band_dissimilarities <- function(data, rows, cols, call = sys.call(-1L)) {
  rows <- band_indices(rows, data$n, "rows", call)
  cols <- band_indices(cols, data$n, "cols", call)
  if (anyDuplicated(rows) || anyDuplicated(cols)) {
    taken_rows <- unique(rows)
    taken_cols <- unique(cols)
    band <- band_dissimilarities(data, taken_rows, taken_cols, call)
    return(band[match(rows, taken_rows), match(cols, taken_cols),
                drop = FALSE])
  }
  band <- switch(data$kind,
    minimum = minimum_band(data, rows, cols),
    terms = terms_band(data, rows, cols),
    products = products_band(data, rows, cols),
    euclidean = euclidean_band(data, rows, cols),
    "function" = function_band(data, rows, cols, call))
  if (data$zap) band[band < vegdist_zero] <- 0
  # an observation is at 0 from itself, where the formulas may give 0 / 0
  band[outer(rows, cols, "==")] <- 0
  band
}

band_indices <- function(indices, n, arg, call) {
  if (!is.numeric(indices) || anyNA(indices) || any(indices < 1) ||
      any(indices > n) || any(indices != round(indices))) {
    abort("`", arg, "` must hold indices of observations, from 1 to ", n,
          call = call)
  }
  as.integer(indices)
}

# Per pair of observations (rows[r], cols[c]), the sum of h(a, b) over the
# features where both are non-zero, as a |rows| x |cols| matrix: for each
# feature, the outer operation of its non-zero entries among `rows` with
# those among `cols`, added where they fall. The sums accumulate feature by
# feature, in feature order.
pair_feature_sums <- function(data, rows, cols, h) {
  nr <- length(rows)
  nc <- length(cols)
  row_at <- integer(data$n)
  row_at[rows] <- seq_len(nr)
  col_at <- integer(data$n)
  col_at[cols] <- seq_len(nc)
  sums <- numeric(nr * nc)
  features <- data$features
  for (f in seq_len(data$p)) {
    observed <- features$rows[[f]]
    r <- row_at[observed]
    in_rows <- r > 0L
    if (!any(in_rows)) next
    c <- col_at[observed]
    in_cols <- c > 0L
    if (!any(in_cols)) next
    values <- features$values[[f]]
    r <- r[in_rows]
    c <- c[in_cols]
    a <- values[in_rows]
    b <- values[in_cols]
    m <- length(r)
    k <- length(c)
    at <- rep.int(r, k) + rep(c * nr - nr, each = m)
    sums[at] <- sums[at] + h(rep.int(a, k), rep(b, each = m))
  }
  dim(sums) <- c(nr, nc)
  sums
}

# The number of features where both are non-zero, for every pair: the
# cross-product of their presences.
shared_counts <- function(data, rows, cols) {
  if (data$zero_one) return(value_products(data$values, rows, cols))
  present <- presence(data$values)
  value_products(present, rows, cols)
}

value_products <- function(values, rows, cols) {
  if (!is_sparse(values)) {
    return(tcrossprod(values[rows, , drop = FALSE],
                      values[cols, , drop = FALSE]))
  }
  as.matrix(Matrix::tcrossprod(values[rows, , drop = FALSE],
                               values[cols, , drop = FALSE]))
}

# Σ min(a, b) over all features (non-negative data): those of presence and
# absence are the features they share.
minimum_sums <- function(data, rows, cols) {
  if (data$zero_one) return(value_products(data$values, rows, cols))
  pair_feature_sums(data, rows, cols, pmin)
}

# Σ |a - b| over all features: the totals less what the shared features
# do not differ by, |a - b| - |a| - |b| (-2 min(a, b) for non-negative
# data).
absolute_differences <- function(data, rows, cols) {
  totals <- outer(data$totals[rows], data$totals[cols], "+")
  if (data$method != "manhattan" || min_value(data$values) >= 0) {
    return(totals - 2 * minimum_sums(data, rows, cols))
  }
  totals + pair_feature_sums(data, rows, cols, function(a, b) {
    abs(a - b) - abs(a) - abs(b)
  })
}

minimum_band <- function(data, rows, cols) {
  switch(data$method,
    manhattan = absolute_differences(data, rows, cols),
    bray = bray_curtis(data, rows, cols),
    jaccard = {
      bray <- bray_curtis(data, rows, cols)
      2 * bray / (1 + bray)
    },
    kulczynski = {
      # vegdist() takes the later observation's total first
      shared <- minimum_sums(data, rows, cols)
      later <- outer(rows, cols, pmax)
      earlier <- outer(rows, cols, pmin)
      band <- 1 - shared / data$totals[later] / 2 -
        shared / data$totals[earlier] / 2
      band[band < 0] <- 0
      band
    },
    gower = absolute_differences(data, rows, cols) / data$p,
    altGower = absolute_differences(data, rows, cols) /
      either_counts(data, rows, cols))
}

bray_curtis <- function(data, rows, cols) {
  absolute_differences(data, rows, cols) /
    outer(data$totals[rows], data$totals[cols], "+")
}

# The number of features where either is non-zero.
either_counts <- function(data, rows, cols) {
  outer(data$counts[rows], data$counts[cols], "+") -
    shared_counts(data, rows, cols)
}

# Canberra and Clark: each feature where one alone is non-zero adds 1, each
# where both are their own term; divided by the features where either is.
terms_band <- function(data, rows, cols) {
  term <- switch(data$method,
    canberra = function(a, b) abs(a - b) / (abs(a) + abs(b)),
    clark = function(a, b) ((a - b) / (a + b))^2)
  shared <- shared_counts(data, rows, cols)
  either <- outer(data$counts[rows], data$counts[cols], "+") - shared
  band <- (either - shared + pair_feature_sums(data, rows, cols, term)) /
    either
  if (data$method == "clark") sqrt(band) else band
}

products_band <- function(data, rows, cols) {
  products <- value_products(data$values, rows, cols)
  t1 <- data$totals[rows]
  t2 <- rep(data$totals[cols], each = length(rows))
  band <- switch(data$method,
    horn = {
      sq1 <- data$squares[rows]
      sq2 <- rep(data$squares[cols], each = length(rows))
      1 - 2 * products / (sq1 / t1 / t1 + sq2 / t2 / t2) / t1 / t2
    },
    morisita = {
      l1 <- data$lambdas[rows]
      l2 <- rep(data$lambdas[cols], each = length(rows))
      1 - 2 * products / (l1 / t1 / (t1 - 1) + l2 / t2 / (t2 - 1)) / t1 / t2
    })
  band[band < 0] <- 0
  band
}

# ||a||^2 + ||b||^2 - 2 a'b, whose rounding is of the order of the squared
# norms: the pairs whose squared distance is within a small share of them
# (coinciding observations among them) are summed from their differences.
euclidean_band <- function(data, rows, cols) {
  norms <- outer(data$squares[rows], data$squares[cols], "+")
  squares <- norms - 2 * value_products(data$values, rows, cols)
  close <- which(squares <= euclidean_close_share * norms)
  if (length(close)) {
    nr <- length(rows)
    squares[close] <- paired_squares(data$values, rows[(close - 1L) %% nr + 1L],
                                     cols[(close - 1L) %/% nr + 1L])
  }
  sqrt(pmax(squares, 0))
}

euclidean_close_share <- 2^-8

# Σ (a - b)^2 for the pairs (a[k], b[k]), in batches of about a million
# values.
paired_squares <- function(values, a, b) {
  out <- numeric(length(a))
  per_batch <- max(1L, floor(2^20 / ncol(values)))
  for (batch in index_batches(length(a), per_batch)) {
    differences <- values[a[batch], , drop = FALSE] -
      values[b[batch], , drop = FALSE]
    out[batch] <- row_sums(differences^2)
  }
  out
}

# The user's function of the two sets' rows, whose result is checked: its
# shape, finite and non-negative values, and 0 for an observation with
# itself.
function_band <- function(data, rows, cols, call) {
  values <- data$values
  band <- data$method(values[rows, , drop = FALSE],
                      values[cols, , drop = FALSE])
  if (is.data.frame(band)) band <- as.matrix(band)
  if (inherits(band, "Matrix")) band <- as.matrix(band)
  wanted <- c(length(rows), length(cols))
  if (!(is.numeric(band) || is.logical(band)) ||
      !identical(as.integer(dim(band)), wanted)) {
    abort("`method` must return a numeric matrix of ", wanted[1L], " x ",
          wanted[2L], " dissimilarities for ", wanted[1L], " and ",
          wanted[2L], " observations; it returned ", describe_object(band),
          call = call)
  }
  if (!all(is.finite(band))) {
    abort("`method` must return only finite dissimilarities; it returned ",
          sum(!is.finite(band)), " missing, NaN or infinite", call = call)
  }
  if (any(band < 0)) {
    abort("`method` must return only non-negative dissimilarities; the ",
          "smallest it returned is ", signif(min(band), 3), call = call)
  }
  same <- which(outer(rows, cols, "=="))
  if (length(same) && any(band[same] != 0)) {
    abort("`method` must return 0 for an observation with itself; it ",
          "returned up to ", signif(max(band[same]), 3), call = call)
  }
  storage.mode(band) <- "double"
  dimnames(band) <- NULL
  band
}
