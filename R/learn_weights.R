#' Learn feature weights that pull two classes apart
#'
#' Learns one non-negative weight per feature (a diagonal metric) under which
#' the observations of two classes lie further apart than the observations
#' within each class. Starting from weights of 1, each iteration draws two
#' distinct observations of each class and moves every weight by how much
#' more its feature separates the classes than it varies within them, with a
#' step that shrinks as the iterations go on and a floor of 0.01. Every 20th
#' iteration the pseudo-F of all groups in the weighted data (see
#' [permanova_f()]) is computed; the learner stops early once it has failed
#' to rise at five evaluations in a row.
#'
#' The random draws come from R's generator, so results are reproducible, bit
#' for bit, after [set.seed()]. The weights returned are those of the last
#' iteration run.
#'
#' @param x a numeric matrix or data frame with one row per observation, as
#'   for [permanova_f()]; for the methods of `print` and `plot`, a result of
#'   `learn_weights`.
#' @param groups the grouping of the rows of `x`, as for [permanova_f()].
#' @param formula a formula `groups ~ features`, such as `Species ~ .`; every
#'   variable must be a column of `data`, and the features must be numeric.
#' @param data a data frame holding the variables of `formula`.
#' @param classes the two groups to pull apart, by name; by default the first
#'   two levels of `groups`. Each needs at least two observations. Any other
#'   groups are never drawn but count as groups of their own in the pseudo-F
#'   evaluations.
#' @param n_iterations the iteration budget, a whole number of at least 1.
#' @param learning_rate the base step size. Updates are in the squared units
#'   of the features, so a suitable rate depends on their scale; the default
#'   suits features of unit order (standardise features of very different
#'   scales first).
#' @param ... for `plot`, graphical parameters passed to
#'   [graphics::barplot()]; for `print`, passed to the print method of numeric
#'   vectors. The learning methods take no further arguments.
#' @return An object of class `"kavro_weights"`: a numeric vector of weights,
#'   one per column of `x` (or feature of `formula`), named by the columns,
#'   with the two classes in the attribute `"classes"`. `as.numeric()` gives
#'   the bare weights; [apply_weights()] applies them to data. `plot` draws
#'   them as a bar chart, the heaviest on top.
#' @seealso [apply_weights()], [permanova_f()]
#' @examples
#' set.seed(1)
#' w <- learn_weights(Species ~ ., data = iris,
#'                    classes = c("versicolor", "virginica"))
#' w
#' plot(w)
#'
#' # the weighted data separate the two species more clearly
#' two <- iris$Species != "setosa"
#' permanova_f(iris[two, 1:4], iris$Species[two])
#' permanova_f(apply_weights(iris[two, 1:4], w), iris$Species[two])
#' @export
learn_weights <- function(x, ...) UseMethod("learn_weights")

#' @rdname learn_weights
#' @export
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

#' @rdname learn_weights
#' @export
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
  weights <- .Call(`_KaVRO_kavro_opt_weak_learner`, x,
                   native_labels(groups), nlevels(groups), n_iterations,
                   learning_rate)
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

#' @rdname learn_weights
#' @export
print.kavro_weights <- function(x, ...) {
  cat("Feature weights pulling apart ",
      paste(attr(x, "classes"), collapse = " and "), ":\n", sep = "")
  print(setNames(as.numeric(x), names(x)), ...)
  invisible(x)
}

# A bar per feature, the heaviest on top, labelled by the feature names.
#' @rdname learn_weights
#' @export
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
