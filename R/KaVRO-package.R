#' PERMANOVA pseudo-F and stochastic feature-weight learning
#'
#' KaVRO computes the one-way PERMANOVA pseudo-F statistic with the Euclidean
#' distance ([permanova_f()]) without forming a distance matrix, tests it by
#' permutation ([permanova_test()]), and learns feature weights that pull two
#' labelled classes apart ([learn_weights()]), which [apply_weights()] applies
#' to data. The pseudo-F and the weights are the same bit for bit on every
#' machine, and all random draws are reproducible after [set.seed()].
#'
#' @seealso [permanova_f()], [permanova_test()], [learn_weights()],
#'   [apply_weights()]
#' @keywords internal
#' @useDynLib KaVRO, .registration = TRUE
#' @importFrom Rcpp evalCpp
#' @importFrom graphics abline arrows barplot hist mtext par strwidth
#' @importFrom stats delete.response drop.scope model.matrix terms
#' @importFrom stats model.frame na.pass setNames
#' @importFrom utils modifyList setTxtProgressBar txtProgressBar
"_PACKAGE"
