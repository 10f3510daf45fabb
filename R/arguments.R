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
  # through the range, which holds NA, NaN or an infinity wherever x does,
  # rather than a logical copy as large as x
  if (length(x) && !all(is.finite(range(x)))) {
    abort("`", arg, "` must contain only finite values; it has missing, ",
          "NaN or infinite entries", call = call)
  }
  if (!is.double(x)) storage.mode(x) <- "double"
  x
}

# The grouping as a factor without unused levels, one entry per observation.
as_groups <- function(groups, n, arg = "groups", call = sys.call(-1L)) {
  groups <- as_grouping(groups, n, arg, call)
  if (nlevels(groups) < 2L) {
    abort("`", arg, "` must contain at least two distinct groups; found ",
          nlevels(groups), call = call)
  }
  groups
}

# Any factor-like labelling of the observations, also one of a single level
# (strata may be a single block).
as_grouping <- function(values, n, arg, call = sys.call(-1L)) {
  if (!(is.factor(values) || is.character(values) || is.numeric(values) ||
        is.logical(values)) || !is.null(dim(values))) {
    abort("`", arg, "` must be a factor, character, numeric or logical ",
          "vector, not ", describe_object(values), call = call)
  }
  if (length(values) != n) {
    abort("`", arg, "` has ", length(values), " entries but `x` has ", n,
          " rows: give one group per observation", call = call)
  }
  if (anyNA(values)) {
    abort("`", arg, "` must not contain missing values; found ",
          sum(is.na(values)), call = call)
  }
  if (is.numeric(values) && !all(is.finite(range(values)))) {
    abort("`", arg, "` must not contain infinite values; found ",
          sum(is.infinite(values)), call = call)
  }
  droplevels(as.factor(values))
}

# The group codes of the native routines: 0-based.
native_codes <- function(groups) as.integer(groups) - 1L

check_count <- function(value, arg, minimum, call = sys.call(-1L)) {
  if (!is.numeric(value) || length(value) != 1L || is.na(value) ||
      value != trunc(value) || value < minimum ||
      value > .Machine$integer.max) {
    abort("`", arg, "` must be a single whole number from ", minimum, " to ",
          .Machine$integer.max, call = call)
  }
  as.integer(value)
}

check_flag <- function(value, arg, call = sys.call(-1L)) {
  if (!is.logical(value) || length(value) != 1L || is.na(value)) {
    abort("`", arg, "` must be TRUE or FALSE", call = call)
  }
  value
}

# Methods take `...` because their generic does; anything that lands there
# is a misspelt or unknown argument, not something to ignore.
check_no_extra_arguments <- function(..., call = sys.call(-1L)) {
  if (...length() == 0L) return(invisible())
  labels <- names(substitute(list(...)))[-1L]
  if (is.null(labels)) labels <- character(...length())
  labels[labels == ""] <- "(unnamed)"
  abort("unknown argument", if (length(labels) > 1L) "s", ": ",
        paste(labels, collapse = ", "), call = call)
}

describe_object <- function(x) {
  if (is.null(x)) return("NULL")
  shape <- if (is.null(dim(x))) paste("length", length(x))
           else paste("dimensions", paste(dim(x), collapse = " x "))
  paste0("an object of class \"", class(x)[1L], "\" with ", shape)
}

check_choice <- function(value, choices, arg, call = sys.call(-1L)) {
  if (identical(value, choices)) return(choices[1L])
  if (!is.character(value) || length(value) != 1L || !(value %in% choices)) {
    abort("`", arg, "` must be one of ",
          paste0("\"", choices, "\"", collapse = ", "), call = call)
  }
  value
}

check_by <- function(by, call) {
  if (is.null(by)) return(NULL)
  choices <- c("terms", "margin", "onedf")
  if (!is.character(by) || length(by) != 1L || !by %in% choices) {
    abort("`by` must be NULL or one of \"terms\", \"margin\", \"onedf\"",
          call = call)
  }
  by
}
