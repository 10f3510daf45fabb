# Feature weights that pull two classes apart.
learn_weights <- function(x, groups, classes = NULL, n_iterations = 1000L,
                          learning_rate = 0.1) {
  x <- as_feature_matrix(x)
  groups <- as_groups(groups, nrow(x))
  groups <- order_classes_first(groups, classes)
  n_iterations <- check_count(n_iterations, "n_iterations", 1L)
  learning_rate <- check_number(learning_rate, "learning_rate")
  weights <- .Call(`_KaVRO_kavro_opt_weak_learner`, x, group_codes(groups),
                   nlevels(groups), n_iterations, learning_rate)
  names(weights) <- feature_names(x)
  weights
}

# Puts the two classes first, so that they take the codes 0 and 1; the other
# groups follow in their own order and count in the evaluations.
order_classes_first <- function(groups, classes, call = sys.call(-1L)) {
  if (is.null(classes)) classes <- levels(groups)[1:2]
  classes <- as.character(classes)
  if (length(classes) != 2L || anyNA(classes) || classes[1L] == classes[2L]) {
    abort("`classes` must name two different groups", call = call)
  }
  unknown <- setdiff(classes, levels(groups))
  if (length(unknown)) {
    abort("`classes` names groups that `groups` does not contain: ",
          paste(unknown, collapse = ", "), "; groups are ",
          paste(levels(groups), collapse = ", "), call = call)
  }
  small <- classes[table(groups)[classes] < 2L]
  if (length(small)) {
    abort("each class needs at least two observations; too few in: ",
          paste(small, collapse = ", "), call = call)
  }
  factor(groups, levels = c(classes, setdiff(levels(groups), classes)))
}

feature_names <- function(x) {
  if (is.null(colnames(x))) paste0("V", seq_len(ncol(x))) else colnames(x)
}
