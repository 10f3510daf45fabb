# Argument checks shared by the user-facing functions. Each error names the
# argument and says what was expected, and is raised from the user's call.

abort <- function(..., call = sys.call(-1L)) {
  stop(simpleError(paste0(...), call = call))
}

# A double matrix with one row per observation, from a numeric or logical
# matrix, data frame or vector (a vector is one feature).
as_feature_matrix <- function(x, arg = "x", call = sys.call(-1L)) {
  if (is.data.frame(x)) {
    usable <- vapply(x, function(column) {
      (is.numeric(column) || is.logical(column)) && is.null(dim(column))
    }, logical(1))
    if (!all(usable)) {
      abort("`", arg, "` must have only numeric columns; not numeric: ",
            paste(names(x)[!usable], collapse = ", "), call = call)
    }
    x <- as.matrix(x)
  } else if (is.atomic(x) && is.null(dim(x)) && !is.null(x)) {
    x <- matrix(x, ncol = 1L)
  }
  if (!is.matrix(x) || !(is.numeric(x) || is.logical(x))) {
    abort("`", arg, "` must be a numeric matrix or data frame with one row ",
          "per observation, not ", describe_object(x), call = call)
  }
  if (ncol(x) == 0L) {
    abort("`", arg, "` has no columns: at least one feature is needed",
          call = call)
  }
  if (!all(is.finite(x))) {
    abort("`", arg, "` must contain only finite values; it has missing, ",
          "NaN or infinite entries", call = call)
  }
  storage.mode(x) <- "double"
  x
}

# The grouping as a factor without unused levels, one entry per observation.
as_groups <- function(groups, n, arg = "groups", call = sys.call(-1L)) {
  if (!(is.factor(groups) || is.character(groups) || is.numeric(groups) ||
        is.logical(groups)) || !is.null(dim(groups))) {
    abort("`", arg, "` must be a factor, character, numeric or logical ",
          "vector, not ", describe_object(groups), call = call)
  }
  if (length(groups) != n) {
    abort("`", arg, "` has ", length(groups), " entries but `x` has ", n,
          " rows: give one group per observation", call = call)
  }
  if (anyNA(groups)) {
    abort("`", arg, "` must not contain missing values; found ",
          sum(is.na(groups)), call = call)
  }
  groups <- droplevels(as.factor(groups))
  if (nlevels(groups) < 2L) {
    abort("`", arg, "` must contain at least two distinct groups; found ",
          nlevels(groups), call = call)
  }
  groups
}

# 0-based codes for the native routines.
group_codes <- function(groups) as.integer(groups) - 1L

check_count <- function(value, arg, minimum, call = sys.call(-1L)) {
  if (!is.numeric(value) || length(value) != 1L || is.na(value) ||
      value != trunc(value) || value < minimum ||
      value > .Machine$integer.max) {
    abort("`", arg, "` must be a single whole number from ", minimum, " to ",
          .Machine$integer.max, call = call)
  }
  as.integer(value)
}

check_number <- function(value, arg, call = sys.call(-1L)) {
  if (!is.numeric(value) || length(value) != 1L || !is.finite(value)) {
    abort("`", arg, "` must be a single finite number", call = call)
  }
  as.double(value)
}

describe_object <- function(x) {
  if (is.null(x)) return("NULL")
  shape <- if (is.null(dim(x))) paste("length", length(x))
           else paste("dimensions", paste(dim(x), collapse = " x "))
  paste0("an object of class \"", class(x)[1L], "\" with ", shape)
}
