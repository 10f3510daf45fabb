# A PERMANOVA on any dissimilarity. With A the squared dissimilarities and J
# the centring matrix, the Gower matrix G = -1/2 J A J holds every sum of
# squares: an effect with orthonormal columns W has tr(W' G W), the total is
# tr(G). Permuting the observations permutes the rows and columns of G,
# which is the same as gathering the rows of W by the inverse permutation,
# so a chunk of permutations is one product of G with the gathered columns
# and no permuted copy of G is ever made.

#' @name permanova_test
#' @rdname permanova_test
#' @section Dissimilarities:
#' Any dissimilarity can take the place of the data, as in
#' [vegan::adonis2()]: `permanova_test(d ~ A + B, data = env)` or
#' `permanova_test(d, groups)`, with `d` a `dist` object (from [stats::dist()],
#' [vegan::vegdist()], a UniFrac computation, ...) or a square symmetric
#' matrix. The table is that of adonis2 on the same dissimilarities: with
#' \eqn{A} the squared dissimilarities and \eqn{J} the centring matrix, the
#' Gower matrix \eqn{G = -\frac{1}{2} J A J}{G = -1/2 J A J} gives every sum
#' of squares as a trace, \eqn{tr(W' G W)} for an effect whose orthonormal
#' model columns are \eqn{W}, and the total as \eqn{tr(G)}; semimetric
#' dissimilarities, whose \eqn{G} has negative eigenvalues, are used as they
#' are (no correction is added). The designs, `by`, the parallel runs and the
#' result are those of the Euclidean test, and the permutations drawn after
#' the same [set.seed()] are the same. Each chunk of permutations costs one
#' product of \eqn{G} with the model columns of all its permutations,
#' \eqn{O(n^2 q)}{O(n^2 q)} per permutation for \eqn{q} model columns; no
#' permuted copy of \eqn{G} is made. For models of factors with all their
#' interactions (a one-way design among them), where the model explains more
#' than half of the total, the residual sum of squares is summed from the
#' dissimilarities within cells rather than taken as the total less the
#' model's: groups whose members coincide give a residual of 0.
#'
#' A square matrix is taken as dissimilarities when it is symmetric or has a
#' zero diagonal; it must then be symmetric (to a relative 1e-12), have a
#' zero diagonal and hold only finite, non-negative values, as a `dist`
#' object must, or it is refused with an error that says which. (To test
#' the rows of such a matrix as observations instead, give it as a data
#' frame.) With `method =` other than `"euclidean"`, observations in rows
#' are first turned into the dissimilarities that [vegan::vegdist()]
#' computes by that name (`"bray"` is adonis2's default); the vegan package
#' is then needed. Dissimilarities given as such are used as they are,
#' whatever `method` says.
#'
#' Memory: besides the dissimilarities themselves, the test holds \eqn{G},
#' one \eqn{n \times n}{n x n} matrix of doubles (\eqn{8 n^2} bytes), and a
#' chunk of about 100 MB. That is 0.75 GiB at \eqn{n = 10,000}, 3 GiB at
#' 20,000 and 18.6 GiB at 50,000: the largest \eqn{n} is about
#' \eqn{\sqrt{M / 8}}{sqrt(M / 8)} for \eqn{M} bytes of free memory, some
#' 46,000 with 16 GiB free and 92,000 with 64 GiB. Where the free memory the
#' system reports (Linux) cannot hold \eqn{G}, or its allocation fails, the
#' test stops at once with an error that says what it needs. A `dist`
#' object takes half as much again; the data themselves, with the
#' Euclidean distance, need no \eqn{n \times n}{n x n} matrix at all.
#' @param method for observations in rows, the dissimilarity to test them
#'   with: `"euclidean"` (the default, computed from the data themselves) or
#'   any other method of [vegan::vegdist()], such as `"bray"` or
#'   `"jaccard"`; ignored for dissimilarities given as such.
#' @examples
#'
#' # dissimilarities: Bray-Curtis on vegan's dune meadows
#' if (requireNamespace("vegan", quietly = TRUE)) {
#'   data(dune, dune.env, package = "vegan")
#'   bray <- vegan::vegdist(dune)
#'   set.seed(1)
#'   print(permanova_test(bray ~ Management + A1, data = dune.env,
#'                        permutations = 199))
#'   set.seed(1)
#'   print(permanova_test(dune ~ Management, data = dune.env,
#'                        method = "jaccard", permutations = 199))
#' }
NULL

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

# The dissimilarities between observation j and the observations `others`
# (all after j when NULL), from a `dist` object's packed lower triangle or
# from a matrix's lower triangle.
distances_from <- function(distance, j, others = NULL) {
  n <- distance$n
  if (is.null(others)) others <- seq.int(j + 1L, length.out = n - j)
  if (is.matrix(distance$values)) return(distance$values[others, j])
  # column j of the lower triangle starts after the j - 1 columns before it
  distance$values[(j - 1) * n - (j - 1) * j / 2 + others - j]
}

# The Gower matrix of the dissimilarities scaled by a power of two that
# brings the largest near 1 (so that squares neither overflow nor
# underflow; the statistics are unchanged). It is the only n x n matrix the
# test makes. Where the memory the system reports free cannot hold it, or
# the allocation fails, the error says what it needs: checked beforehand,
# since an allocation beyond the free memory may succeed and then drive the
# machine into swap.
distance_response <- function(distance, arg = "x", call = sys.call(-1L)) {
  n <- distance$n
  exponent <- magnitude_exponent(max(distance$values))
  check_square_fits(n, available_memory(), arg, call)
  gower <- withCallingHandlers(
    gower_matrix(distance, exponent),
    error = function(e) {
      if (grepl("cannot allocate", conditionMessage(e))) {
        abort(square_needs(n, arg), "which cannot be allocated: ",
              conditionMessage(e), call = call)
      }
    })
  list(gower = gower, total = sum(diag(gower)), exponent = exponent, n = n,
       distance = distance)
}

check_square_fits <- function(n, free, arg, call) {
  if (!is.na(free) && 8 * n^2 > free) {
    abort(square_needs(n, arg), "but only ", format_bytes(free),
          " of memory is free", call = call)
  }
}

square_needs <- function(n, arg) {
  paste0("the dissimilarities of ", format(n, big.mark = ",",
                                           scientific = FALSE),
         " observations in `", arg, "` need an n x n matrix of ",
         format_bytes(8 * n^2), ", ")
}

# Filled and centred in place, a column at a time, so that no second n x n
# matrix exists at any moment.
gower_matrix <- function(distance, exponent) {
  n <- distance$n
  gower <- matrix(0, n, n)
  for (j in seq_len(n - 1L)) {
    below <- (j + 1L):n
    squares <- scale_by_power_of_two(distances_from(distance, j), -exponent)^2
    gower[below, j] <- squares
    gower[j, below] <- squares
  }
  means <- rowMeans(gower)
  grand_mean <- mean(means)
  for (j in seq_len(n)) {
    gower[, j] <- -0.5 * (gower[, j] - means - means[j] + grand_mean)
  }
  gower
}

is_distance_response <- function(response) !is.null(response$gower)

# Bytes of memory available to new allocations, where the system says
# (Linux), else NA.
available_memory <- function() {
  info <- tryCatch(suppressWarnings(readLines("/proc/meminfo")),
                   error = function(e) character())
  line <- grep("^MemAvailable:", info, value = TRUE)
  if (length(line) != 1L) return(NA_real_)
  1024 * as.numeric(gsub("[^0-9]", "", line))
}

format_bytes <- function(bytes) {
  paste(format(signif(bytes / 2^30, 3), big.mark = ","), "GiB")
}

# Per column of `stacked` (the gathered effect columns of a chunk of
# permutations), its quadratic form with G. The product goes through G in
# bands of rows of about 4 MB: a band stays in the caches while every column
# of the chunk passes it, where all of G would be read from memory once for
# each column (twice as slow at n = 5000).
distance_projection_sums <- function(response, stacked) {
  gower <- response$gower
  n <- nrow(gower)
  band <- max(8L, floor(2^19 / n))
  if (band >= n) return(colSums(stacked * (gower %*% stacked)))
  sums <- numeric(ncol(stacked))
  for (first in seq(1L, n, by = band)) {
    rows <- first:min(n, first + band - 1L)
    sums <- sums + colSums(stacked[rows, , drop = FALSE] *
                             (gower[rows, , drop = FALSE] %*% stacked))
  }
  sums
}

# The residual sum of squares, the total less the model's. When the model's
# fitted values are the means of cells of identical model rows (factors with
# all their interactions, a one-way design among them), the residual is the
# sum of squared dissimilarities within cells, each divided by its cell's
# size: that is summed directly wherever the subtraction would lose digits,
# so that groups whose members coincide give a residual of exactly 0.
distance_residual_sums <- function(model, order, model_ss) {
  total <- model$response$total
  residual <- total - model_ss
  cells <- model$cells
  if (is.null(cells) || max(cells) != ncol(model$basis) + 1L) {
    return(residual)
  }
  n <- model$n
  for (k in which(residual < total / 2)) {
    # observation i takes model row order[i]
    observation_cells <- cells[order[(k - 1L) * n + seq_len(n)]]
    residual[k] <- within_cell_sum(model$response, observation_cells)
  }
  residual
}

within_cell_sum <- function(response, cells) {
  distance <- response$distance
  scale <- -response$exponent
  members <- split(seq_along(cells), cells)
  sum(vapply(members, function(cell) {
    pairs <- 0
    for (i in seq_len(length(cell) - 1L)) {
      others <- cell[seq.int(i + 1L, length(cell))]
      pairs <- pairs + sum(scale_by_power_of_two(
        distances_from(distance, cell[i], others), scale)^2)
    }
    pairs / length(cell)
  }, numeric(1)))
}

# Codes of the cells of identical rows of the model matrix, the rows
# compared in full precision.
model_cells <- function(model_matrix) {
  keys <- matrix(sprintf("%a", model_matrix), nrow(model_matrix))
  keys <- do.call(paste, c(as.data.frame(keys), sep = "|"))
  match(keys, unique(keys))
}

# The dissimilarity named in the heading.
distance_label <- function(response) {
  if (!is_distance_response(response)) return("the Euclidean distance")
  method <- response$distance$method
  if (is.null(method)) return("the given dissimilarities")
  paste0("the dissimilarities \"", method, "\"")
}

# Observations in rows turned into dissimilarities by vegan::vegdist(), for
# `method =` other than "euclidean".
vegan_distance <- function(y, method, arg, call) {
  if (!requireNamespace("vegan", quietly = TRUE)) {
    abort("`method = \"", method, "\"` computes the dissimilarities with ",
          "vegan::vegdist(), and the vegan package is not installed",
          call = call)
  }
  distance <- tryCatch(vegan::vegdist(y, method = method),
                       error = function(e) {
                         abort("vegan::vegdist() cannot compute `method = \"",
                               method, "\"` for `", arg, "`: ",
                               conditionMessage(e), call = call)
                       })
  as_distance(distance, arg, call)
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
  vegan_distance(y, method, arg, call)
}
