# Feature weights that pull two classes apart.
learn_weights <- function(x, ...) UseMethod("learn_weights")

learn_weights.default <- function(x, groups, classes = NULL,
                                  n_iterations = 1000L, learning_rate = 0.1,
                                  ...) {
  # Errors name the call as the user wrote it, through the generic.
  call <- sys.call(-1L)
  check_no_extra_arguments(..., call = call)
  x <- as_feature_matrix(x, call = call)
  groups <- as_groups(groups, nrow(x), call = call)
  run_learner(x, groups, classes, n_iterations, learning_rate, call)
}

learn_weights.formula <- function(formula, data, classes = NULL,
                                  n_iterations = 1000L, learning_rate = 0.1,
                                  ...) {
  call <- sys.call(-1L)
  check_no_extra_arguments(..., call = call)
  parts <- formula_parts(formula, data, call)
  run_learner(parts$x, parts$groups, classes, n_iterations, learning_rate,
              call)
}

run_learner <- function(x, groups, classes, n_iterations, learning_rate,
                        call) {
  groups <- order_classes_first(groups, classes, call = call)
  n_iterations <- check_count(n_iterations, "n_iterations", 1L, call = call)
  learning_rate <- check_number(learning_rate, "learning_rate", call = call)
  weights <- .Call(`_KaVRO_kavro_opt_weak_learner`, x, group_codes(groups),
                   nlevels(groups), n_iterations, learning_rate)
  structure(weights, names = feature_names(x),
            classes = levels(groups)[1:2], class = "kavro_weights")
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

print.kavro_weights <- function(x, ...) {
  cat("Feature weights pulling apart ",
      paste(attr(x, "classes"), collapse = " and "), ":\n", sep = "")
  print(setNames(as.numeric(x), names(x)), ...)
  invisible(x)
}

# A bar per feature, the heaviest on top, labelled by the feature names.
plot.kavro_weights <- function(x, ...) {
  sorted <- sort(setNames(as.numeric(x), names(x)))
  label_width <- max(strwidth(names(sorted), units = "inches"))
  old <- par(mai = pmax(par("mai"), c(0, label_width + 0.3, 0, 0)))
  on.exit(par(old))
  defaults <- list(horiz = TRUE, las = 1, col = "steelblue", border = NA,
                   main = paste("Feature weights:",
                                paste(attr(x, "classes"), collapse = " vs ")),
                   xlab = "weight")
  do.call(barplot, c(list(sorted), modifyList(defaults, list(...))))
  invisible(x)
}
