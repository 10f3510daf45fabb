# What the tests that compare groups with one another share: the data and a
# grouping whose every group has at least two observations, from the matrix
# interface or from a formula.

comparison_parts <- function(x, groups, label, arg = "groups", x_arg = "x",
                             call = sys.call(-1L)) {
  if (inherits(x, "dist")) {
    abort("`", x_arg, "` is a dist object; give the observations, one row ",
          "each, whose Euclidean distances are meant", call = call)
  }
  x <- as_feature_matrix(x, arg = x_arg, call = call)
  list(x = x, groups = comparison_groups(groups, nrow(x), arg, call),
       label = label)
}

# `smallest` the fewest observations a group may hold.
comparison_groups <- function(groups, n, arg, call, smallest = 2L) {
  groups <- as_groups(groups, n, arg = arg, call = call)
  lone <- levels(groups)[tabulate(groups, nlevels(groups)) < smallest]
  if (length(lone)) {
    abort("every group needs at least two observations; ",
          "a single one in: ", paste(lone, collapse = ", "), call = call)
  }
  groups
}

# `Y ~ group`, with Y a matrix or data frame of observations in rows, from
# `data` or the formula's environment; or `group ~ features` with every
# variable a column of `data`, the form of permanova_test(). `parts` makes
# the parts of Y and the grouping.
grouping_formula_parts <- function(formula, data, call = sys.call(-1L),
                                   parts = comparison_parts) {
  if (has_grouping_response(formula, data, call)) {
    features <- formula_parts(formula, data, call)
    return(parts(features$x, features$groups, features$label,
                 arg = features$label, call = call))
  }
  response <- formula_response(formula, data, call)
  frame <- tryCatch(
    model.frame(model_terms(formula[-2L], data, call), data = data,
                na.action = na.pass),
    error = function(e) {
      abort("the right side of `formula` cannot be evaluated: ",
            conditionMessage(e), call = call)
    })
  if (ncol(frame) != 1L) {
    abort("the right side of `formula` must be a single grouping, as in ",
          "`Y ~ group`, not ", deparse1(formula[[3L]]), call = call)
  }
  parts(response, frame[[1L]], names(frame), arg = names(frame),
        x_arg = deparse1(formula[[2L]]), call = call)
}

check_choice <- function(value, choices, arg, call = sys.call(-1L)) {
  if (identical(value, choices)) return(choices[1L])
  if (!is.character(value) || length(value) != 1L || !(value %in% choices)) {
    abort("`", arg, "` must be one of ",
          paste0("\"", choices, "\"", collapse = ", "), call = call)
  }
  value
}
