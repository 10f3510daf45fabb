# A band of dissimilarities: those between two sets of observations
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
  if (method == "gower") values <- column_ranges_scaled(values)
  if (kind != "euclidean" && method != "manhattan" &&
      method != "canberra" && min_value(values) < 0) {
    abort("`method = \"", method, "\"` is computed in bands for ",
          "non-negative data only, and `", arg, "` has negative entries",
          call = call)
  }
  if (kind == "euclidean" && method != "euclidean") {
    values <- transformed_data(dense_values(values), method, arg, call)
    attributes(values) <- list(dim = dim(values))
  }
  data <- list(n = nrow(values), p = ncol(values), method = method,
               binary = binary, kind = kind, values = values,
               names = rownames(x), zap = method != "euclidean",
               zero_one = is_zero_one(values),
               negative = min_value(values) < 0)
  structure(kind_prepared(data), class = "kavro_band_data")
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

# Presence and absence as `binary` takes them (vegdist()'s: positive
# values), or the non-zero entries.
presence <- function(values, present = function(x) x > 0) {
  if (is_sparse(values)) {
    values@x <- as.double(present(values@x))
    return(Matrix::drop0(values))
  }
  values[] <- as.double(present(values))
  values
}

non_zero <- function(x) x != 0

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

# The prepared data of the observations `rows`, with what was prepared for
# all of them (a transform, a feature's range) kept.
band_data_rows <- function(data, rows) {
  data$values <- data$values[rows, , drop = FALSE]
  data$names <- data$names[rows]
  data$n <- length(rows)
  kind_prepared(data)
}

kind_prepared <- function(data) {
  switch(data$kind,
    minimum = , terms = feature_prepared(data),
    products = products_prepared(data),
    euclidean = euclidean_prepared(data),
    "function" = data)
}

function_band_data <- function(x, method, arg, call) {
  values <- if (inherits(x, "sparseMatrix")) x else
    as_feature_matrix(x, arg = arg, call = call)
  structure(list(n = nrow(values), p = ncol(values), method = method,
                 binary = FALSE, kind = "function", values = values,
                 names = rownames(x), zap = FALSE),
            class = "kavro_band_data")
}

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
  if (data$kind == "function") return(function_band(data, rows, cols, call))
  band <- pair_dissimilarities(data, band_sums(data, rows, cols),
                               list(rows = rows, cols = cols))
  dim(band) <- c(length(rows), length(cols))
  # an observation is at 0 from itself, where the formulas may give 0 / 0
  band[same_observations(rows, cols)] <- 0
  band
}

# The dissimilarities of the pairs of observations (a[k], b[k]) of the
# prepared data, a != b: their entries of a band, the same doubles where
# those come from sums over features.
paired_dissimilarities <- function(data, a, b) {
  if (data$kind == "function") {
    stop("a dissimilarity given as a function is computed in bands only")
  }
  out <- numeric(length(a))
  per_batch <- max(1L, floor(2^20 / data$p))
  for (batch in index_batches(length(a), per_batch)) {
    out[batch] <- pair_dissimilarities(
      data, paired_sums(data, a[batch], b[batch]),
      list(first = a[batch], second = b[batch]))
  }
  out
}

band_indices <- function(indices, n, arg, call) {
  if (!is.numeric(indices) || anyNA(indices) || any(indices < 1) ||
      any(indices > n) || any(indices != round(indices))) {
    abort("`", arg, "` must hold indices of observations, from 1 to ", n,
          call = call)
  }
  as.integer(indices)
}

# The positions in a |rows| x |cols| band of the pairs of an observation
# with itself (`rows` and `cols` each without repeats).
same_observations <- function(rows, cols) {
  at <- match(cols, rows)
  found <- which(!is.na(at))
  at[found] + (found - 1) * length(rows)
}

# The dissimilarities of `pairs` from the sums over features of each pair
# (`sums`, by kind: see band_sums()) and each observation's own totals and
# counts, by vegdist()'s formulas and in its order of operations where that
# order rounds. `pairs` are those of a band (`rows` and `cols`: every pair
# of the two, in the band's order) or a list of them (`first[k]` and
# `second[k]`); first_of() and second_of() give each pair's values of its
# two observations, those of a band's rows recycled down its columns.
pair_dissimilarities <- function(data, sums, pairs) {
  totals <- data$totals
  values <- switch(data$method,
    manhattan = absolute_differences(data, sums, pairs),
    bray = bray_curtis(data, sums, pairs),
    jaccard = {
      bray <- bray_curtis(data, sums, pairs)
      2 * bray / (1 + bray)
    },
    kulczynski = {
      # vegdist() takes the later observation's total first
      by_first <- sums$minimum / first_of(totals, pairs) / 2
      by_second <- sums$minimum / second_of(totals, pairs) / 2
      values <- 1 - by_first - by_second
      earlier <- which(first_of(seq_len(data$n), pairs) <
                         second_of(seq_len(data$n), pairs))
      values[earlier] <- 1 - by_second[earlier] - by_first[earlier]
      clamped(values)
    },
    gower = absolute_differences(data, sums, pairs) / data$p,
    altGower = absolute_differences(data, sums, pairs) /
      (paired_totals(data$counts, pairs) - sums$shared),
    canberra = ,
    clark = {
      # each feature where one alone is non-zero adds 1, each where both
      # are their own term
      either <- paired_totals(data$counts, pairs) - sums$shared
      mean_term <- (either - sums$shared + sums$terms) / either
      if (data$method == "clark") sqrt(mean_term) else mean_term
    },
    horn = {
      t1 <- first_of(totals, pairs)
      t2 <- second_of(totals, pairs)
      clamped(1 - 2 * sums$products /
                (first_of(data$squares, pairs) / t1 / t1 +
                   second_of(data$squares, pairs) / t2 / t2) / t1 / t2)
    },
    morisita = {
      t1 <- first_of(totals, pairs)
      t2 <- second_of(totals, pairs)
      clamped(1 - 2 * sums$products /
                (first_of(data$lambdas, pairs) / t1 / (t1 - 1) +
                   second_of(data$lambdas, pairs) / t2 / (t2 - 1)) /
                t1 / t2)
    },
    sqrt(pmax(sums$squares, 0)))
  if (data$zap) values[values < vegdist_zero] <- 0
  values
}

first_of <- function(values, pairs) {
  if (is.null(pairs$first)) values[pairs$rows] else values[pairs$first]
}

second_of <- function(values, pairs) {
  if (is.null(pairs$first)) {
    return(rep(values[pairs$cols], each = length(pairs$rows)))
  }
  values[pairs$second]
}

# Per pair, the sum of its two observations' `values`.
paired_totals <- function(values, pairs) {
  first_of(values, pairs) + second_of(values, pairs)
}

clamped <- function(values) {
  values[values < 0] <- 0
  values
}

# Σ |a - b| over all features: the totals less what the shared features do
# not differ by (2 min(a, b) for non-negative data).
absolute_differences <- function(data, sums, pairs,
                                 totals = paired_totals(data$totals, pairs)) {
  if (is.null(sums$minimum)) totals + sums$unshared else
    totals - 2 * sums$minimum
}

bray_curtis <- function(data, sums, pairs) {
  totals <- paired_totals(data$totals, pairs)
  absolute_differences(data, sums, pairs, totals) / totals
}

# The sums over features that the method's formula takes, for every pair of
# a band, each as a |rows| x |cols| matrix:
#   minimum   Σ min(a, b) (and `shared`, the features where both are
#             non-zero, for "altGower"); for "manhattan" with negative
#             values `unshared`, Σ |a - b| - |a| - |b| instead;
#   terms     `shared`, and `terms`, the method's terms summed over the
#             features where both are non-zero;
#   products  Σ a b;
#   euclidean `squares`, Σ (a - b)^2.
band_sums <- function(data, rows, cols) {
  switch(data$kind,
    minimum = {
      sums <- if (has_negative_values(data)) {
        list(unshared = pair_feature_sums(data, rows, cols, unshared_term))
      } else {
        list(minimum = minimum_sums(data, rows, cols))
      }
      if (data$method == "altGower") {
        sums$shared <- shared_counts(data, rows, cols)
      }
      sums
    },
    terms = list(shared = shared_counts(data, rows, cols),
                 terms = pair_feature_sums(data, rows, cols,
                                           feature_terms[[data$method]])),
    products = list(products = value_products(data$values, rows, cols)),
    euclidean = list(squares = euclidean_squares(data, rows, cols)))
}

# The same sums for the pairs (a[k], b[k]), each from the two rows whole, a
# feature at a time in feature order as in a band, so that a pair's sums
# over features round as its band's do.
paired_sums <- function(data, a, b) {
  first <- dense_values(data$values[a, , drop = FALSE])
  second <- dense_values(data$values[b, , drop = FALSE])
  accumulated <- function(term) {
    sums <- numeric(length(a))
    for (f in seq_len(data$p)) {
      both <- first[, f] != 0 & second[, f] != 0
      sums[both] <- sums[both] + term(first[both, f], second[both, f])
    }
    sums
  }
  shared <- function() rowSums(first != 0 & second != 0)
  switch(data$kind,
    minimum = {
      sums <- if (has_negative_values(data)) {
        list(unshared = accumulated(unshared_term))
      } else {
        list(minimum = accumulated(pmin))
      }
      if (data$method == "altGower") sums$shared <- shared()
      sums
    },
    terms = list(shared = shared(),
                 terms = accumulated(feature_terms[[data$method]])),
    products = list(products = rowSums(first * second)),
    euclidean = list(squares = rowSums((first - second)^2)))
}

has_negative_values <- function(data) {
  data$method == "manhattan" && data$negative
}

unshared_term <- function(a, b) abs(a - b) - abs(a) - abs(b)

feature_terms <- list(
  canberra = function(a, b) abs(a - b) / (abs(a) + abs(b)),
  clark = function(a, b) ((a - b) / (a + b))^2)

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
    # the entries of `r` and `a` recycle down each of the k columns
    at <- r + rep(c * nr - nr, each = m)
    sums[at] <- sums[at] + h(a, rep(b, each = m))
  }
  dim(sums) <- c(nr, nc)
  sums
}

# The number of features where both are non-zero, for every pair: the
# cross-product of their presences.
shared_counts <- function(data, rows, cols) {
  if (data$zero_one) return(value_products(data$values, rows, cols))
  value_products(presence(data$values, non_zero), rows, cols)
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

# ||a||^2 + ||b||^2 - 2 a'b, whose rounding is of the order of the squared
# norms: the pairs whose squared distance is within a small share of them
# (coinciding observations among them) are summed from their differences.
euclidean_squares <- function(data, rows, cols) {
  norms <- paired_totals(data$squares, list(rows = rows, cols = cols))
  squares <- norms - 2 * value_products(data$values, rows, cols)
  close <- which(squares <= euclidean_close_share * norms)
  if (length(close)) {
    nr <- length(rows)
    squares[close] <- paired_sums(data, rows[(close - 1L) %% nr + 1L],
                                  cols[(close - 1L) %/% nr + 1L])$squares
  }
  squares
}

euclidean_close_share <- 2^-8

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
  same <- same_observations(rows, cols)
  if (length(same) && any(band[same] != 0)) {
    abort("`method` must return 0 for an observation with itself; it ",
          "returned up to ", signif(max(band[same]), 3), call = call)
  }
  storage.mode(band) <- "double"
  dimnames(band) <- NULL
  band
}
