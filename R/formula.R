# The formula interfaces. Two readings of a two-sided formula:
# - `groups ~ features` (`Species ~ .` on iris), when the left side is a
#   single factor, character or logical vector: a one-way design whose
#   features are the columns stats::model.matrix() makes of the right side
#   (products for interactions, `-` and `.` as in any model formula);
# - `response ~ model` as in a linear model, when the left side is a numeric
#   matrix, data frame or vector of observations in rows.

# `groups ~ features`, every variable a column of `data`. Returns the
# feature matrix, the grouping and the grouping's label.
formula_parts <- function(formula, data, call = sys.call(-1L)) {
  check_two_sided(formula, "groups ~ features", call)
  if (!is.data.frame(data)) {
    abort("`data` must be a data frame holding the variables of `formula`, ",
          "not ", describe_object(data), call = call)
  }
  unknown <- setdiff(all.vars(formula), c(".", names(data)))
  if (length(unknown)) {
    abort("`formula` names columns that `data` does not have: ",
          paste(unknown, collapse = ", "), call = call)
  }
  terms <- model_terms(formula, data, call)
  if (length(attr(terms, "term.labels")) == 0L) {
    abort("`formula` has no features on its right side", call = call)
  }
  # Missing values are kept, to be refused by name below, rather than
  # silently dropped with their rows.
  frame <- model.frame(terms, data, na.action = na.pass)
  label <- paste(deparse(formula[[2L]]), collapse = " ")
  groups <- as_groups(frame[[1L]], nrow(frame), arg = label, call = call)
  variables <- as_feature_matrix(frame[-1L], arg = "data", call = call)
  # Logical features stay one column under their own name.
  frame[-1L] <- as.data.frame(variables)
  features <- model.matrix(delete.response(terms), frame)
  features <- features[, attr(features, "assign") > 0L, drop = FALSE]
  attr(features, "assign") <- NULL
  attr(features, "contrasts") <- NULL
  list(x = features, groups = groups, label = label)
}

# TRUE when the left side of `formula` is a grouping of the observations
# rather than a response; `data` may be NULL (variables from the formula's
# environment).
has_grouping_response <- function(formula, data, call = sys.call(-1L)) {
  check_two_sided(formula, "response ~ model", call)
  check_model_data(data, call)
  left <- formula_response(formula, data, call)
  (is.factor(left) || is.character(left) || is.logical(left)) &&
    is.null(dim(left))
}

formula_response <- function(formula, data, call = sys.call(-1L)) {
  tryCatch(eval(formula[[2L]], if (is.data.frame(data)) data,
                environment(formula)),
           error = function(e) {
             abort("the left side of `formula` cannot be evaluated: ",
                   conditionMessage(e), call = call)
           })
}

# `response ~ model`: the response matrix, the model's terms and frame (from
# which unnamed_model_matrix() makes the model matrix) and the term labels.
# Variables come from `data`, or, where `data` lacks them or is NULL, from
# the formula's environment, as in stats::lm().
model_formula_parts <- function(formula, data, call = sys.call(-1L)) {
  check_model_data(data, call)
  label <- paste(deparse(formula[[2L]]), collapse = " ")
  response <- as_response_input(formula_response(formula, data, call),
                                label, call)
  model <- formula[-2L]
  known <- function(name) {
    name %in% names(data) || exists(name, envir = environment(formula))
  }
  unknown <- Filter(Negate(known), setdiff(all.vars(model), "."))
  if (length(unknown)) {
    abort("`formula` names variables found neither in `data` nor where ",
          "the formula was made: ", paste(unknown, collapse = ", "),
          call = call)
  }
  if ("." %in% all.vars(model) && is.null(data)) {
    abort("`formula` uses `.`, which needs `data`", call = call)
  }
  terms <- model_terms(model, data, call)
  frame <- model.frame(terms, data, na.action = na.pass)
  incomplete <- names(frame)[vapply(frame, anyNA, logical(1))]
  if (length(incomplete)) {
    abort("the model's variables must not contain missing values; found ",
          "some in: ", paste(incomplete, collapse = ", "), call = call)
  }
  if (nrow(frame) != observation_count(response)) {
    abort("`", label, "` has ", observation_count(response), " rows but ",
          "the model's variables have ", nrow(frame), ": give one row per ",
          "observation",
          call = call)
  }
  list(y = response, terms = terms, frame = frame,
       labels = attr(terms, "term.labels"), droppable = drop.scope(terms),
       label = label)
}

check_model_data <- function(data, call) {
  if (!is.null(data) && !is.data.frame(data)) {
    abort("`data` must be NULL or a data frame holding the variables of ",
          "`formula`, not ", describe_object(data), call = call)
  }
}

check_two_sided <- function(formula, form, call) {
  if (!inherits(formula, "formula") || length(formula) != 3L) {
    abort("`formula` must be a two-sided formula `", form, "`, not ",
          describe_object(formula), call = call)
  }
}

# Terms as stats::terms() reads them (`.` expanded, `-` honoured); an offset
# has no meaning for these tests and is refused.
model_terms <- function(formula, data, call) {
  terms <- terms(formula, data = data)
  if (!is.null(attr(terms, "offset"))) {
    abort("`formula` must not contain offset(): a fixed part of the ",
          "response has no meaning here", call = call)
  }
  terms
}

# The name under which a grouping given as a vector appears in results:
# `g` for `g`, `Species` for `iris$Species`.
grouping_label <- function(expr) {
  if (is.name(expr)) return(as.character(expr))
  if (is.call(expr) && identical(expr[[1L]], as.name("$"))) {
    return(as.character(expr[[3L]]))
  }
  "Groups"
}

# stats::model.matrix() without its row names: for a million observations
# they are a million strings, which take more memory than the matrix.
unnamed_model_matrix <- function(object, ...) {
  matrix <- model.matrix(object, ...)
  rownames(matrix) <- NULL
  matrix
}
