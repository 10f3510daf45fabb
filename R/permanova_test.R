#' One-way PERMANOVA permutation test with the Euclidean distance
#'
#' Tests whether the groups differ in their multivariate centroids: the
#' pseudo-F of the observed grouping (see [permanova_f()]) is compared with
#' its values when the group labels are randomly permuted among the
#' observations, optionally only within blocks. The result prints as the
#' familiar analysis-of-variance table.
#'
#' With the Euclidean distance the pseudo-F depends only on the group
#' centroids: with \eqn{\bar x} the overall and \eqn{\bar x_g} the group
#' means,
#' \deqn{SS_T = \sum_i \|x_i - \bar x\|^2, \qquad
#' SS_W = \sum_g \sum_{i \in g} \|x_i - \bar x_g\|^2,}{SS_T = sum_i ||x_i - xbar||^2,
#' SS_W = sum_g sum_(i in g) ||x_i - xbar_g||^2,}
#' so each permutation costs time proportional to the size of `x`, and no
#' distance matrix is ever formed. The data are centred once, before the
#' permutations, which keeps the sums accurate for data with a large mean.
#' The observed statistic is computed in the same way for the comparison, so
#' that permutations which reproduce the observed partition tie with it
#' exactly; the F reported in the table is the one of [permanova_f()], from
#' the pairwise distances, with which it agrees to within a relative 1e-10.
#' That one computation takes time growing with the square of the number of
#' observations: for large data (some tens of thousands of observations and
#' more) it takes longer than all the permutations together, and it runs
#' after them.
#'
#' The p-value is \eqn{(1 + k) / (1 + B)}, where \eqn{k} of the \eqn{B} =
#' `permutations` permuted statistics are at least the observed one.
#'
#' The permutations are drawn in chunks of 100, each from its own
#' L'Ecuyer-CMRG stream (see [parallel::nextRNGStream()]); the streams derive
#' from a single draw of the session's generator, whose kind is left as it
#' was. The result is therefore reproducible after [set.seed()], and the same
#' with or without `cl` and whatever the number of workers.
#'
#' @param x a numeric matrix or data frame with one row per observation, as
#'   for [permanova_f()]; for the methods of `print` and `plot`, a result of
#'   `permanova_test`.
#' @param groups the grouping of the rows of `x`: a factor, character,
#'   numeric or logical vector without missing values and with at least two
#'   distinct groups.
#' @param formula a formula `groups ~ features`, such as `Species ~ .`; every
#'   variable must be a column of `data`, and the features must be numeric.
#' @param data a data frame holding the variables of `formula`.
#' @param permutations the number of random permutations, a whole number of
#'   at least 1.
#' @param strata `NULL`, or a vector with one entry per observation whose
#'   values define blocks: labels are then permuted only among the
#'   observations of the same block.
#' @param cl `NULL`, or a cluster made by [parallel::makeCluster()] over which
#'   to spread the permutations. The workers must be able to load KaVRO,
#'   which they do from the library this session loaded it from.
#' @param progress whether to show a progress bar; it is shown only in
#'   interactive sessions, without `cl`, and only once the permutations have
#'   run for more than a second.
#' @param ... for `plot`, graphical parameters passed to
#'   [graphics::hist()]; for `print`, passed to the print method of the
#'   table. The test methods take no further arguments.
#' @return An object of class `"kavro_permanova"`, a list with
#'   \item{table}{the table of the test, an `"anova"` data frame with rows
#'     for the groups, the residual and the total, and columns `Df`,
#'     `SumOfSqs`, `R2` (the share of the total sum of squares), `F` and
#'     `Pr(>F)`.}
#'   \item{statistic}{the observed pseudo-F.}
#'   \item{p.value}{the permutation p-value.}
#'   \item{permuted}{the `permutations` pseudo-F values of the permuted
#'     groupings.}
#'   \item{permutations}{the number of permutations.}
#'   `plot` draws the histogram of the permuted statistics with the observed
#'   one marked.
#' @seealso [permanova_f()] for the statistic alone.
#' @examples
#' set.seed(1)
#' test <- permanova_test(Species ~ ., data = iris)
#' test
#' plot(test)
#'
#' # the same test through the matrix interface
#' set.seed(1)
#' permanova_test(iris[1:4], iris$Species)$p.value
#'
#' # no effect: labels permuted within two blocks of the data
#' block <- rep(1:2, each = 75)
#' set.seed(2)
#' permanova_test(iris[1:4], sample(iris$Species), permutations = 199,
#'                strata = block)
#' @export
permanova_test <- function(x, ...) UseMethod("permanova_test")

#' @rdname permanova_test
#' @export
permanova_test.default <- function(x, groups, permutations = 999,
                                   strata = NULL, cl = NULL, progress = TRUE,
                                   ...) {
  # Errors name the call as the user wrote it, through the generic.
  call <- sys.call(-1L)
  label <- grouping_label(substitute(groups))
  check_no_extra_arguments(..., call = call)
  x <- as_feature_matrix(x, call = call)
  groups <- as_groups(groups, nrow(x), call = call)
  run_permanova_test(x, groups, label, permutations, strata, cl, progress,
                     call)
}

#' @rdname permanova_test
#' @export
permanova_test.formula <- function(formula, data, permutations = 999,
                                   strata = NULL, cl = NULL, progress = TRUE,
                                   ...) {
  call <- sys.call(-1L)
  check_no_extra_arguments(..., call = call)
  parts <- formula_parts(formula, data, call)
  run_permanova_test(parts$x, parts$groups, parts$label, permutations, strata,
                     cl, progress, call)
}

run_permanova_test <- function(x, groups, label, permutations, strata, cl,
                               progress, call) {
  n <- nrow(x)
  if (n <= nlevels(groups)) {
    abort("there must be more observations than groups: ", n,
          " observations in ", nlevels(groups), " groups", call = call)
  }
  design <- permutation_design(permutations, strata, n, call = call)
  progress <- check_flag(progress, "progress", call = call)

  setup <- centroid_setup(x, groups)
  if (!(setup$total > 0)) {
    abort("`x` does not vary: every observation is the same, so the ",
          "pseudo-F is undefined", call = call)
  }
  statistics <- function(perms) centroid_statistics(setup, perms)
  permuted <- permutation_distribution(statistics, design, cl = cl,
                                       progress = progress, call = call)[, 1L]
  # The observed statistic is compared in the same form as the permuted
  # ones, so that a permutation giving the observed partition ties with it.
  observed <- statistics(matrix(seq_len(n), 1L))
  p_value <- permutation_p_values(observed, permuted)
  statistic <- permanova_f(x, groups)
  structure(
    list(table = anova_table(setup, statistic, p_value, label, design),
         statistic = statistic, p.value = p_value, permuted = permuted,
         permutations = design$count),
    class = "kavro_permanova")
}

anova_table <- function(setup, statistic, p_value, label, design) {
  n <- length(setup$codes)
  n_groups <- length(setup$sizes)
  between <- between_ss(setup, setup$codes)
  sums <- c(between, setup$total - between, setup$total)
  table <- data.frame(
    Df = c(n_groups - 1L, n - n_groups, n - 1L), SumOfSqs = sums,
    R2 = sums / setup$total, F = c(statistic, NA, NA),
    "Pr(>F)" = c(p_value, NA, NA),
    row.names = c(label, "Residual", "Total"), check.names = FALSE)
  structure(table, class = c("anova", "data.frame"), heading = c(
    "Permutation test of a one-way PERMANOVA (Euclidean distance)",
    design$heading, ""))
}

#' @rdname permanova_test
#' @export
print.kavro_permanova <- function(x, ...) {
  print(x$table, ...)
  invisible(x)
}

# The histogram of the permuted statistics with the observed one marked: by a
# line, or, when it lies far beyond them (as it does for a clear effect), by
# an arrow at the right edge, so that the histogram keeps a readable scale.
#' @rdname permanova_test
#' @export
plot.kavro_permanova <- function(x, ...) {
  largest <- max(x$permuted[is.finite(x$permuted)])
  off_scale <- !(x$statistic <= 1.5 * largest)
  right_edge <- 1.05 * max(largest, if (!off_scale) x$statistic)
  defaults <- list(main = "Permutation distribution of the pseudo-F",
                   xlab = "pseudo-F", col = "grey80", border = "white",
                   breaks = 30, xlim = c(0, right_edge))
  do.call(hist, c(list(x$permuted), modifyList(defaults, list(...))))
  label <- sprintf("observed F = %.4g, p = %.3g", x$statistic, x$p.value)
  if (off_scale) {
    height <- mean(par("usr")[3:4])
    arrows(0.8 * right_edge, height, right_edge, height, col = "firebrick",
           lwd = 2, length = 0.1)
    label <- paste(label, "(off the scale, to the right)")
  } else {
    abline(v = x$statistic, col = "firebrick", lwd = 2)
  }
  mtext(label, side = 3, line = 0.3, col = "firebrick", cex = 0.9)
  invisible(x)
}
