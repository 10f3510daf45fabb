# Scales each weighted column of x by the square root of its weight, so that
# plain Euclidean distances of the result are the weighted distances.
#' Apply feature weights to data
#'
#' Scales each weighted column of `x` by the square root of its weight, so
#' that plain Euclidean distances between the rows of the result are the
#' weighted distances. The result can be given to any distance-based method,
#' such as [stats::dist()], clustering or nearest neighbours.
#'
#' @param x a numeric matrix, or a data frame whose weighted columns are
#'   numeric.
#' @param weights non-negative finite weights, typically the result of
#'   [learn_weights()]. Named weights apply to the columns of those names,
#'   and the other columns of `x` are left as they are; unnamed weights (or a
#'   matrix without column names) need one weight per column, in order.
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
#' # hierarchical clustering of the two species in the learned metric
#' two <- iris$Species != "setosa"
#' clusters <- cutree(hclust(dist(weighted[two, 1:4])), k = 2)
#' table(clusters, droplevels(iris$Species[two]))
#' @export
apply_weights <- function(x, weights) {
  call <- sys.call()
  weights <- check_weights(weights, call)
  if (is.data.frame(x)) {
    columns <- weighted_columns(x, weights, call)
    x[columns] <- as.data.frame(
      scale_columns(as_feature_matrix(x[columns], call = call), weights))
    return(x)
  }
  x <- as_feature_matrix(x, call = call)
  columns <- weighted_columns(x, weights, call)
  x[, columns] <- scale_columns(x[, columns, drop = FALSE], weights)
  x
}

check_weights <- function(weights, call) {
  if (!is.numeric(weights) || length(weights) == 0L ||
      !all(is.finite(weights)) || any(weights < 0)) {
    abort("`weights` must be a vector of finite non-negative numbers, such ",
          "as the result of learn_weights()", call = call)
  }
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

scale_columns <- function(x, weights) {
  x * rep(sqrt(as.numeric(weights)), each = nrow(x))
}
