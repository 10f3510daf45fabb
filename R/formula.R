# The formula interface: `groups ~ features`, every variable a column of
# `data` (`Species ~ .` on iris). Returns the feature matrix, the grouping
# and the grouping's label.
formula_parts <- function(formula, data, call = sys.call(-1L)) {
  if (!inherits(formula, "formula") || length(formula) != 3L) {
    abort("`formula` must be a two-sided formula `groups ~ features`, not ",
          describe_object(formula), call = call)
  }
  if (!is.data.frame(data)) {
    abort("`data` must be a data frame holding the variables of `formula`, ",
          "not ", describe_object(data), call = call)
  }
  unknown <- setdiff(all.vars(formula), c(".", names(data)))
  if (length(unknown)) {
    abort("`formula` names columns that `data` does not have: ",
          paste(unknown, collapse = ", "), call = call)
  }
  # Missing values are kept, to be refused by name below, rather than
  # silently dropped with their rows.
  frame <- model.frame(formula, data, na.action = na.pass)
  label <- paste(deparse(formula[[2L]]), collapse = " ")
  list(x = as_feature_matrix(frame[-1L], arg = "data", call = call),
       groups = as_groups(frame[[1L]], nrow(frame), arg = label, call = call),
       label = label)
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
