# The input of a test, in one of two classes that answer the same
# questions, so that nothing outside this file asks which kind it holds:
#   kavro_observations  observations in rows (a double matrix), as given or
#                       transformed so that their Euclidean distances are
#                       the dissimilarities `method =` names;
#   kavro_distance      dissimilarities, a `dist` object or a square
#                       symmetric matrix, checked.
# Each is a list of `values`, `n` (the number of observations) and `method`
# (the name of the dissimilarity, NULL for the Euclidean distance of data
# as given or for dissimilarities given without a name); `n` is read
# directly. Their methods give the dissimilarities of `method =`
# (with_method()), a subset of the observations (observations_of()), the
# names of the observations, the headings' labels, what a result keeps
# (tested_values()), the distances to the groups' centres (in
# dispersion_distances.R), the principal coordinates (in ordination.R) and
# the response of a test (as_response()).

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
# The largest entry comes from the extremes, which copy nothing, unless one
# is not finite: range() with `finite = TRUE` copies the matrix several times.
asymmetry <- function(x) {
  n <- nrow(x)
  extremes <- suppressWarnings(c(min(x, na.rm = TRUE), max(x, na.rm = TRUE)))
  if (!all(is.finite(extremes))) {
    extremes <- range(x, na.rm = TRUE, finite = TRUE)
  }
  slack <- 1e-12 * max(abs(extremes), 0)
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

# Observations in rows: a double matrix, whose "method" attribute names the
# transform that made it, if any.
observations <- function(values) {
  structure(list(values = values, n = nrow(values),
                 method = attr(values, "method")),
            class = "kavro_observations")
}

# Observations in rows turned into dissimilarities by vegan::vegdist(), for
# `method =` other than "euclidean".
vegan_distance <- function(y, method, binary, arg, call) {
  need_vegan(method, call)
  distance <- tryCatch(vegan::vegdist(y, method = method, binary = binary),
                       error = function(e) {
                         abort("vegan::vegdist() cannot compute `method = \"",
                               method, "\"` for `", arg, "`: ",
                               conditionMessage(e), call = call)
                       })
  as_distance(distance, arg, call)
}

# The warnings vegan::vegdist() gives of the data `y` for `method` (before
# it reduces them to presence), for dissimilarities of data that it does
# not compute itself (the workers' band kernel), so that they warn as the
# same test in one process does.
warn_as_vegdist <- function(y, method) {
  named <- dQuote(method)
  if (!method %in% c("manhattan", "euclidean", "gower", "mahalanobis",
                     "chisq") && any(rowSums(y) == 0)) {
    warning("you have empty rows: their dissimilarities may be\n",
            "                 meaningless in method ", named, call. = FALSE)
  }
  if (!method %in% c("manhattan", "euclidean", "canberra", "gower",
                     "mahalanobis", "chord", "hellinger") && any(y < 0)) {
    warning("results may be meaningless because data have negative ",
            "entries\n                 in method ", named, call. = FALSE)
  }
  if (method %in% c("morisita", "chao", "cao") &&
      !isTRUE(all.equal(y, round(y)))) {
    warning("results may be meaningless with non-integer data in method ",
            named, call. = FALSE)
  }
  invisible()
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

# The input of a test from what the user gave: dissimilarities, checked, or
# observations in rows (those of phyloseq's containers among them).
as_test_input <- function(x, arg, call) {
  if (inherits(x, c("kavro_observations", "kavro_distance"))) return(x)
  x <- phyloseq_observations(x, arg, call)
  if (is_distance_input(x)) return(as_distance(x, arg, call))
  observations(as_feature_matrix(x, arg = arg, call = call))
}

# The input a result keeps as its `response` (see tested_values()), as the
# input it was.
stored_input <- function(values) {
  if (inherits(values, "kavro_distance")) values else observations(values)
}

# What a result keeps of its input: the observations' matrix, or the
# checked dissimilarities.
tested_values <- function(input) UseMethod("tested_values")

#' @export
tested_values.kavro_observations <- function(input) input$values

#' @export
tested_values.kavro_distance <- function(input) input

# `method =`, `binary =`, `sqrt.dist =` and `add =` checked, as one setting
# of the dissimilarity that every test of a call shares.
dissimilarity_settings <- function(method, binary, sqrt.dist, add, call) {
  list(method = check_method(method, call),
       binary = check_flag(binary, "binary", call = call),
       sqrt_dist = check_flag(sqrt.dist, "sqrt.dist", call = call),
       add = check_add(add, call))
}

# The dissimilarities to test, as adonis2 makes them from `dissimilarity`
# (see dissimilarity_settings()): observations in rows are turned into those
# that `method` names (after reduction to presence and absence with
# `binary`), "euclidean" and the Euclidean distances of transforms keeping
# the data, from which the tests compute that distance; dissimilarities,
# computed or given, are then replaced by their square roots (`sqrt.dist`)
# and corrected by the Lingoes or Cailliez constant (`add`) so that they are
# Euclidean. Where `add` or `sqrt.dist` changes the dissimilarities, their
# name says so.
with_method <- function(input, dissimilarity, arg, call) {
  UseMethod("with_method")
}

#' @export
with_method.kavro_observations <- function(input, dissimilarity, arg, call) {
  method <- dissimilarity$method
  binary <- dissimilarity$binary
  if (!makes_dissimilarities(dissimilarity)) {
    return(observations(data_response(input$values, method, binary, arg,
                                      call)))
  }
  if (builds_in_bands(input, dissimilarity)) {
    return(band_input(input$values, dissimilarity, arg, call))
  }
  corrected_distance(data_distance(input$values, method, binary, arg, call),
                     dissimilarity, arg, call)
}

#' @export
with_method.kavro_distance <- function(input, dissimilarity, arg, call) {
  if (dissimilarity$binary) {
    abort("`binary = TRUE` reduces observations to presence and absence, ",
          "but `", arg, "` holds dissimilarities", call = call)
  }
  corrected_distance(input, dissimilarity, arg, call)
}

# TRUE where the dissimilarity turns observations in rows into
# dissimilarities rather than keeping (or transforming) the data.
makes_dissimilarities <- function(dissimilarity) {
  !dissimilarity$method %in% c("euclidean", names(euclidean_transforms)) ||
    dissimilarity$sqrt_dist || !is.null(dissimilarity$add)
}

# The dissimilarities' square roots with `sqrt.dist`, then corrected by the
# constant of `add`.
corrected_distance <- function(distance, dissimilarity, arg, call) {
  if (dissimilarity$sqrt_dist) {
    distance <- renamed_distance(sqrt(as_dist_object(distance)), "sqrt(",
                                 distance$method, ")", arg, call)
  }
  if (is.null(dissimilarity$add)) return(distance)
  euclidean_correction(distance, dissimilarity$add, arg, call)
}

# adonis2's `add`: FALSE for none, TRUE for "lingoes", or "lingoes" or
# "cailliez" (abbreviated as adonis2 allows); NULL for none.
check_add <- function(add, call) {
  if (identical(add, FALSE)) return(NULL)
  if (identical(add, TRUE)) return("lingoes")
  corrections <- c("lingoes", "cailliez")
  chosen <- if (is.character(add) && length(add) == 1L) {
    pmatch(add, corrections)
  }
  if (!length(chosen) || is.na(chosen)) {
    abort("`add` must be FALSE, TRUE, \"lingoes\" or \"cailliez\"",
          call = call)
  }
  corrections[chosen]
}

# Observations whose Euclidean distances are the dissimilarities `method`
# names, as data: themselves, or transformed, and with `binary` reduced to
# presence and absence before any transform, as vegdist() takes them since
# vegan 2.7 (2.6 took them after the transforms of "chisq", "aitchison" and
# "robust.aitchison").
data_response <- function(y, method, binary, arg, call) {
  if (binary) y[] <- as.double(y > 0)
  if (method != "euclidean") y <- transformed_data(y, method, arg, call)
  if (binary) attr(y, "method") <- paste("binary", method)
  y
}

# The dissimilarities of observations in rows: Euclidean by stats::dist(),
# the others by vegan::vegdist().
data_distance <- function(y, method, binary, arg, call) {
  if (method != "euclidean") return(vegan_distance(y, method, binary, arg,
                                                   call))
  distance <- stats::dist(y)
  attr(distance, "method") <- paste0(if (binary) "binary ", "euclidean")
  as_distance(distance, arg, call)
}

# The values of dissimilarities as a `dist` object (a square matrix is
# packed into one).
as_dist_object <- function(distance) {
  values <- distance$values
  if (inherits(values, "dist")) values else stats::as.dist(values)
}

renamed_distance <- function(values, before, method, after, arg, call) {
  attr(values, "method") <- paste0(before, method %||% "given", after)
  as_distance(values, arg, call)
}

# The smallest constant that makes the dissimilarities Euclidean: Lingoes
# adds 2c to every squared dissimilarity off the diagonal, for c the largest
# magnitude of a negative eigenvalue of the Gower matrix -1/2 J (D o D) J;
# Cailliez adds c to every dissimilarity, for c the largest real eigenvalue
# of [0, 2 B1; -I, -4 B2], where B1 is that Gower matrix and B2 the same of
# D itself (Cailliez 1983). Both are computed from the dissimilarities
# scaled by a power of two, so that no square overflows.
euclidean_correction <- function(distance, add, arg, call) {
  n <- distance$n
  # the Gower matrices and their eigenvalue problem, of order n for Lingoes
  # and 2n for Cailliez, with LAPACK's copies
  check_memory_fits(8 * n^2 * if (add == "lingoes") 8 else 16,
                    available_memory(), paste0(
                      "the ", add, " correction of the dissimilarities of ",
                      format_count(n), " observations in `", arg, "`"),
                    call)
  values <- as_dist_object(distance)
  exponent <- magnitude_exponent(max(values))
  scaled <- scale_by_power_of_two(as.matrix(values), -exponent)
  if (add == "lingoes") {
    smallest <- min(eigen(gower_of(scaled^2), symmetric = TRUE,
                          only.values = TRUE)$values)
    constant <- scale_by_power_of_two(max(-smallest, 0), 2 * exponent)
    values <- sqrt(values^2 + 2 * constant)
  } else {
    companion <- rbind(cbind(matrix(0, n, n), 2 * gower_of(scaled^2)),
                       cbind(-diag(n), -4 * gower_of(scaled)))
    rm(scaled)
    largest <- max(Re(eigen(companion, only.values = TRUE)$values))
    constant <- scale_by_power_of_two(max(largest, 0), exponent)
    values <- values + constant
  }
  renamed_distance(values, "", distance$method, paste0(" + ", add), arg,
                   call)
}

# -1/2 J A J, for J the centring matrix.
gower_of <- function(squares) {
  -0.5 * centred_columns(t(centred_columns(squares)))
}

# The observations `rows` (increasing) of an input, as data or as
# dissimilarities: the sub-matrix of the dissimilarities, taken from them
# rather than computed again, packed as a `dist` object. NULL keeps all.
observations_of <- function(input, rows) {
  if (is.null(rows)) return(input)
  UseMethod("observations_of")
}

#' @export
observations_of.kavro_observations <- function(input, rows) {
  # a transform keeps its name
  observations(structure(input$values[rows, , drop = FALSE],
                         method = input$method))
}

#' @export
observations_of.kavro_distance <- function(input, rows) {
  m <- length(rows)
  # filled in place, and its attributes set on it, so that the only copy of
  # the rows' dissimilarities is the one returned
  values <- numeric(m * (m - 1) / 2)
  end <- 0
  for (k in seq_len(max(m - 1L, 0L))) {
    taken <- seq.int(end + 1, length.out = m - k)
    values[taken] <- distances_from(input, rows[k], rows[seq.int(k + 1L, m)])
    end <- end + m - k
  }
  names <- observation_names(input)
  attr(values, "Size") <- m
  attr(values, "Labels") <- names[rows]
  attr(values, "Diag") <- FALSE
  attr(values, "Upper") <- FALSE
  attr(values, "method") <- input$method
  class(values) <- "dist"
  structure(list(values = values, n = m, method = input$method),
            class = "kavro_distance")
}

# The names of the observations, NULL where they have none.
observation_names <- function(input) UseMethod("observation_names")

#' @export
observation_names.kavro_observations <- function(input) {
  rownames(input$values)
}

#' @export
observation_names.kavro_distance <- function(input) {
  values <- input$values
  if (inherits(values, "dist")) attr(values, "Labels") else rownames(values)
}

# The dissimilarity of a test, as the headings of its tables name it (see
# response_label()), and its distances to the groups' centres, as the
# heading of a dispersion test names them: a named dissimilarity by its
# name (named_dissimilarity()), alike for both kinds of input, an unnamed
# one by the kind's own words (unnamed_labels()).
input_label <- function(input) {
  if (is.null(input$method)) return(unnamed_labels(input)[["test"]])
  paste("the dissimilarities", named_dissimilarity(input))
}

centre_distance_label <- function(input) {
  if (is.null(input$method)) return(unnamed_labels(input)[["centres"]])
  paste("Dissimilarities", named_dissimilarity(input))
}

unnamed_labels <- function(input) UseMethod("unnamed_labels")

#' @export
unnamed_labels.kavro_observations <- function(input) {
  c(test = "the Euclidean distance", centres = "Euclidean distances")
}

#' @export
unnamed_labels.kavro_distance <- function(input) {
  c(test = "the given dissimilarities", centres = "Distances")
}

# The name of the dissimilarity, quoted; for data, the transform that made
# them says so.
named_dissimilarity <- function(input) UseMethod("named_dissimilarity")

#' @export
named_dissimilarity.kavro_observations <- function(input) {
  paste0("\"", input$method, "\" (Euclidean distances of the transformed ",
         "data)")
}

#' @export
named_dissimilarity.kavro_distance <- function(input) {
  paste0("\"", input$method, "\"")
}

# The response of a test, whose heading names it by input_label().
as_response <- function(input, arg, call) UseMethod("as_response")

#' @export
as_response.kavro_observations <- function(input, arg, call) {
  response <- euclidean_response(input$values)
  response$label <- input_label(input)
  response
}

#' @export
as_response.kavro_distance <- function(input, arg, call) {
  response <- gower_response(input, arg, call)
  response$label <- input_label(input)
  response
}
