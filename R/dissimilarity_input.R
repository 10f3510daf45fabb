# Dissimilarities as the tests take them: a `dist` object or a square
# symmetric matrix, checked, or observations in rows turned into the
# dissimilarities that `method =` names.

# TRUE for what the tests take as dissimilarities rather than observations:
# a `dist` object, or a square numeric matrix that is symmetric or has a
# zero diagonal (the second so that a distance matrix with a fault is
# refused for that fault rather than analysed as data).
is_distance_input <- function(x) {
  if (inherits(x, "dist")) return(TRUE)
  if (!is.matrix(x) || !is.numeric(x) || nrow(x) != ncol(x) ||
      nrow(x) < 2L) {
    return(FALSE)
  }
  diagonal <- diag(x)
  all(diagonal[!is.na(diagonal)] == 0) || asymmetry(x) == 0
}

# The largest difference between x[i, j] and x[j, i] beyond rounding (a
# relative 1e-12 of the largest entry), or 0; computed a column at a time,
# so that no transposed copy is made, and stopped at the first fault found.
asymmetry <- function(x) {
  n <- nrow(x)
  slack <- 1e-12 * max(abs(range(x, na.rm = TRUE, finite = TRUE)), 0)
  for (j in seq_len(n - 1L)) {
    below <- (j + 1L):n
    gap <- abs(x[below, j] - x[j, below])
    worst <- suppressWarnings(max(gap, na.rm = TRUE))
    if (worst > slack) return(worst)
  }
  0
}

# The dissimilarities checked, as a `dist` object or the user's own square
# matrix (not copied; its lower triangle is what is used).
as_distance <- function(x, arg = "x", call = sys.call(-1L)) {
  if (inherits(x, "dist")) {
    n <- attr(x, "Size")
    if (is.null(n) || length(x) != n * (n - 1) / 2) {
      abort("`", arg, "` is a `dist` object whose size does not match its ",
            "length", call = call)
    }
  } else {
    n <- nrow(x)
  }
  if (n < 2L) {
    abort("`", arg, "` holds the dissimilarities of fewer than two ",
          "observations", call = call)
  }
  # the extremes (NA and NaN propagate to them) rather than elementwise
  # tests, which would allocate a vector as long as the dissimilarities
  if (!is.numeric(x) || !is.finite(max(x)) || !is.finite(min(x))) {
    abort("`", arg, "` must contain only finite dissimilarities; it has ",
          "missing, NaN or infinite entries", call = call)
  }
  if (is.matrix(x)) {
    if (any(diag(x) != 0)) {
      abort("`", arg, "` is taken as a dissimilarity matrix, whose diagonal ",
            "must be zero, but ", sum(diag(x) != 0), " diagonal entries are ",
            "not; to test the rows as observations, give it as a data frame",
            call = call)
    }
    worst <- asymmetry(x)
    if (worst > 0) {
      abort("`", arg, "` is taken as a dissimilarity matrix but it is not ",
            "symmetric: entries [i, j] and [j, i] differ by up to ",
            signif(worst, 3), "; to test the rows as observations, give it ",
            "as a data frame", call = call)
    }
  }
  if (min(x) < 0) {
    abort("`", arg, "` must contain only non-negative dissimilarities; ",
          "the smallest is ", signif(min(x), 3), call = call)
  }
  structure(list(values = x, n = n, method = attr(x, "method")),
            class = "kavro_distance")
}

observation_count <- function(x) {
  if (inherits(x, "kavro_distance")) x$n else nrow(x)
}

# Observations in rows turned into dissimilarities by vegan::vegdist(), for
# `method =` other than "euclidean".
vegan_distance <- function(y, method, arg, call) {
  need_vegan(method, call)
  distance <- tryCatch(vegan::vegdist(y, method = method),
                       error = function(e) {
                         abort("vegan::vegdist() cannot compute `method = \"",
                               method, "\"` for `", arg, "`: ",
                               conditionMessage(e), call = call)
                       })
  as_distance(distance, arg, call)
}

need_vegan <- function(method, call) {
  if (!requireNamespace("vegan", quietly = TRUE)) {
    abort("`method = \"", method, "\"` computes the dissimilarities with ",
          "vegan, and the vegan package is not installed", call = call)
  }
}

# `method` as given: one string.
check_method <- function(method, call) {
  if (!is.character(method) || length(method) != 1L || is.na(method)) {
    abort("`method` must be a single string naming a dissimilarity, such ",
          "as \"euclidean\" or \"bray\"", call = call)
  }
  method
}

# The response of a test: dissimilarities, checked, or observations in rows.
as_response_input <- function(x, arg, call) {
  if (is_distance_input(x)) return(as_distance(x, arg, call))
  as_feature_matrix(x, arg = arg, call = call)
}

# Observations turned into the dissimilarities `method` names; "euclidean"
# keeps them, since the tests compute that distance from the data
# themselves. Dissimilarities given as such are used as they are.
with_method <- function(y, method, arg, call) {
  method <- check_method(method, call)
  if (inherits(y, "kavro_distance") || method == "euclidean") return(y)
  if (method %in% names(euclidean_transforms)) {
    return(transformed_data(y, method, arg, call))
  }
  vegan_distance(y, method, arg, call)
}
