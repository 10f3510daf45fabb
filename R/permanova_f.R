#' One-way PERMANOVA pseudo-F statistic with the Euclidean distance
#'
#' Computes the pseudo-F statistic of a one-way permutational multivariate
#' analysis of variance (PERMANOVA) of the rows of `x` under the grouping
#' `groups`, from the squared Euclidean distances between all pairs of
#' observations. No distance matrix is formed: memory stays proportional to
#' the size of `x`.
#'
#' With \eqn{d^2_{ij}}{d2(i, j)} the squared Euclidean distance between
#' observations \eqn{i < j}, \eqn{n} observations and \eqn{a} groups of sizes
#' \eqn{n_g},
#' \deqn{SS_T = \frac{1}{n}\sum_{i<j} d^2_{ij}, \qquad
#' SS_W = \sum_g \frac{1}{n_g}\sum_{i<j;\ i,j \in g} d^2_{ij},}{SS_T = sum(d2) / n,
#' SS_W = sum over groups g of sum(d2 within g) / n_g,}
#' \deqn{F = \frac{(SS_T - SS_W)/(a - 1)}{SS_W/(n - a)}.}{F = ((SS_T - SS_W) / (a - 1)) / (SS_W / (n - a)).}
#' The sums are accumulated in a fixed order, so the result is the same bit
#' for bit on every machine. The data are first multiplied by the power of
#' two that brings their largest magnitude near 1, which changes no bit of
#' the result wherever the sums neither overflow nor underflow, and gives the
#' right F for data near the limits of the double format. Degenerate data give the value of the formula:
#' `Inf` when every group's observations coincide but the groups differ,
#' `NaN`, with a warning that says why, when \eqn{n = a} (two observations,
#' or every group a single one) or when every observation is the same.
#'
#' The statistic is Euclidean on observations in rows, as the exact pairwise
#' computation requires; a `dist` object is refused. For a PERMANOVA on other
#' dissimilarities (Bray-Curtis, Jaccard, UniFrac, ...) give them to
#' [permanova_test()], which tests them by permutation and reports the same
#' pseudo-F in its table.
#'
#' @param x a numeric (or logical) matrix or data frame with one row per
#'   observation and one column per feature, or a numeric vector for a single
#'   feature. Missing and infinite values are not allowed.
#' @param groups a factor, character, numeric or logical vector with one entry
#'   per row of `x`, without missing values, holding at least two distinct
#'   groups. Unused factor levels are dropped.
#' @return The pseudo-F statistic, a single number.
#' @seealso [learn_weights()] for feature weights that increase the
#'   separation of two groups.
#' @examples
#' permanova_f(iris[1:4], iris$Species)
#'
#' # a single feature
#' permanova_f(iris$Petal.Length, iris$Species)
#' @export
permanova_f <- function(x, groups) {
  if (inherits(x, "dist")) {
    abort("`x` is a `dist` object, but permanova_f() computes the Euclidean ",
          "pseudo-F from observations in rows; for a PERMANOVA on ",
          "dissimilarities use permanova_test(x, groups)")
  }
  x <- as_feature_matrix(x)
  groups <- as_groups(groups, nrow(x))
  # F does not change when all data are multiplied by one constant; a power
  # of two changes no bit of any sum that stays within range, and one that
  # brings the largest magnitude near 1 keeps the squared distances of data
  # near the limits of the double format within range.
  scaled <- scale_by_power_of_two(t(x), -magnitude_exponent(x))
  f <- .Call(`_KaVRO_kavro_permanova_f`, scaled, native_codes(groups),
             nlevels(groups))
  if (is.nan(f)) warn_undefined_f(x, groups)
  f
}

# Why the pseudo-F is NaN, in the words permanova_test() refuses such data
# with.
warn_undefined_f <- function(x, groups, call = sys.call(-1L)) {
  n <- nrow(x)
  reason <- if (n == nlevels(groups)) {
    paste0("there must be more observations than groups: ", n,
           " observations in ", n, " groups")
  } else if (all(x == rep(x[1L, ], each = n))) {
    "`x` does not vary: every observation is the same"
  } else {
    "the sums of squares are 0 / 0"
  }
  warning(simpleWarning(paste0(reason, ", so the pseudo-F is undefined ",
                               "(NaN)"), call = call))
}
