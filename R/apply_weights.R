#' Apply feature weights to data
#'
#' Scales each weighted column of `x` by the square root of its weight, so
#' that plain Euclidean distances between the rows of the result are the
#' weighted distances. The result can be given to any distance-based method,
#' such as [stats::dist()], clustering or nearest neighbours.
#'
#' Weights learned on standardised features (the default of
#' [learn_weights()]) carry the centre and scale of each feature over the
#' rows of the two classes in the training data; these are applied first, so
#' that new data are put on the scale the weights were learned on.
#'
#' @param x a numeric matrix, or a data frame whose weighted columns are
#'   numeric.
#' @param weights non-negative finite weights, typically the result of
#'   [learn_weights()]. Named weights apply to the columns of those names,
#'   and the other columns of `x` are left as they are; unnamed weights (or a
#'   matrix without column names) need one weight per column, in order.
#'   Names must be given to all weights or to none, each name once.
#' @param standardise whether to centre and scale the weighted columns as the
#'   features were when the weights were learned, before weighting them. It
#'   has an effect only for weights from [learn_weights()] with
#'   `standardise = TRUE`; other weights are applied to `x` as it is.
#' @return `x` with its weighted columns scaled: a data frame for a data
#'   frame, otherwise a double matrix.
#' @seealso [learn_weights()]
#' @examples
#' set.seed(1)
#' w <- learn_weights(Species ~ ., data = iris,
#'                    classes = c("versicolor", "virginica"))
#' weighted <- apply_weights(iris, w)
#' head(weighted)
#'
#' # the weighted data are the data standardised over the two classes,
#' # scaled by the weights
#' classes <- iris[iris$Species != "setosa", 1:4]
#' standardised <- scale(iris[1:4], colMeans(classes), apply(classes, 2, sd))
#' all.equal(as.matrix(weighted[1:4]), sweep(standardised, 2, sqrt(w), "*"),
#'           check.attributes = FALSE)
#'
#' # new observations are standardised as the training data were
#' identical(apply_weights(iris[1:3, ], w), weighted[1:3, ])
#'
#' # see example(learn_weights) for weights that help a clustering
#' @export
apply_weights <- function(x, weights, standardise = TRUE) {
  call <- sys.call()
  standardise <- check_flag(standardise, "standardise", call = call)
  scaling <- if (standardise) attr(weights, "scaling")
  weights <- check_weights(weights, call)
  if (is.data.frame(x)) {
    columns <- weighted_columns(x, weights, call)
    x[columns] <- as.data.frame(weigh_features(
      as_feature_matrix(x[columns], call = call), weights, scaling, call))
    return(x)
  }
  x <- as_feature_matrix(x, call = call)
  columns <- weighted_columns(x, weights, call)
  x[, columns] <- weigh_features(x[, columns, drop = FALSE], weights, scaling,
                                 call)
  x
}

check_weights <- function(weights, call) {
  if (!is.numeric(weights) || length(weights) == 0L ||
      !all(is.finite(weights)) || any(weights < 0)) {
    abort("`weights` must be a vector of finite non-negative numbers, such ",
          "as the result of learn_weights()", call = call)
  }
  labels <- names(weights)
  if (is.null(labels)) return(weights)
  check_names(labels, "`weights`", "entry", "entries", call)
  weights
}

# Named weights go to the columns of those names, the other columns are left
# as they are; unnamed weights go to the columns in order, one each.
weighted_columns <- function(x, weights, call) {
  column_names <- colnames(x)
  if (is.null(names(weights)) || is.null(column_names)) {
    if (length(weights) != ncol(x)) {
      abort("`weights` has ", length(weights), " entries for the ", ncol(x),
            " columns of `x`", call = call)
    }
    return(seq_along(weights))
  }
  unknown <- setdiff(names(weights), column_names)
  if (length(unknown)) {
    abort("`weights` names columns that `x` does not have: ",
          paste(unknown, collapse = ", "), call = call)
  }
  match(names(weights), column_names)
}

# The learner's own standardisation, so that weighted data are the data it
# saw, scaled by the weights.
weigh_features <- function(x, weights, scaling, call) {
  scale_columns(standardise_features(x, scaling, call), weights)
}

scale_columns <- function(x, weights) {
  x * rep(sqrt(as.numeric(weights)), each = nrow(x))
}
