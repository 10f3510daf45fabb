#' Tidy and glance at KaVRO results
#'
#' Methods for the [generics::tidy()] and [generics::glance()] generics that
#' the broom package and the rest of the tidyverse use: `tidy()` gives a
#' result's table with one row per term (or pair, or feature) and broom's
#' column names, `glance()` one row that summarises the whole test. They are
#' available once broom or generics is loaded; KaVRO itself needs neither.
#'
#' The column names follow broom's tidiers of analysis-of-variance tables:
#' `term`, `df`, `sumsq`, `meansq`, `statistic` (the pseudo-F or F) and
#' `p.value`, with `r.squared` for the share of the total sum of squares;
#' those of the pairwise tests follow its pairwise tests, with `group1`,
#' `group2` and `adj.p.value`. `nperm` is the number of permutations, as in
#' [permute::how()], and `nobs` the number of observations.
#'
#' @param x a result of [permanova_test()], [dispersion_test()],
#'   [pairwise_permanova()] or [learn_weights()].
#' @param ... not used, as by broom's tidiers: misspelled arguments are
#'   ignored.
#' @return A data frame of class `"tbl_df"` (a tibble, printed as one where
#'   the tibble package is loaded) without row names:
#'
#'   * from [permanova_test()], `tidy()` has one row per row of the table
#'     (each tested term, `Residual` and `Total`) and the columns `term`,
#'     `df`, `sumsq`, `meansq` (`sumsq / df`), `r.squared`, `statistic` and
#'     `p.value` (`NA` beyond the tested terms); `glance()` has `r.squared`
#'     (of all the terms together), `df` (theirs), `df.residual`, `nobs` and
#'     `nperm`.
#'   * from [dispersion_test()], `tidy()` has the rows of the groups and the
#'     residuals of the analysis of the distances, with `term`, `df`,
#'     `sumsq`, `meansq`, `statistic` and `p.value`; `glance()` has
#'     `statistic`, `p.value`, `df`, `df.residual`, `nobs` and `nperm`.
#'   * from [pairwise_permanova()], `tidy()` has one row per pair, with
#'     `group1`, `group2` (and `within`, for the pairs within levels of
#'     another factor), `nobs` (the pair's observations), `df`, `sumsq`,
#'     `r.squared`, `statistic`, `p.value`, `nperm` and `adj.p.value`;
#'     `glance()` has the number of `groups` and `pairs`, `nobs` and the
#'     method of adjustment, `p.adjust`.
#'   * from [learn_weights()], `tidy()` has one row per feature, in the
#'     order of the features, with `term` (the feature), `estimate` (its
#'     weight) and `std.error`, the standard error of the mean weight over
#'     the runs (their standard deviation over the root of `repeats`; `NA`
#'     for a single run); `glance()` has the two classes, `class1` and
#'     `class2`, their pseudo-F `f.unweighted` and `f.weighted`, and
#'     `repeats`.
#' @examples
#' if (requireNamespace("generics", quietly = TRUE)) {
#'   set.seed(1)
#'   test <- permanova_test(as.matrix(iris[1:4]) ~ Species, data = iris,
#'                          permutations = 99)
#'   generics::tidy(test)
#'   generics::glance(test)
#'
#'   set.seed(1)
#'   pairs <- pairwise_permanova(iris[1:4], iris$Species, permutations = 99)
#'   generics::tidy(pairs)
#' }
#' @name kavro_tidiers
#' @order 1
NULL

#' @rdname kavro_tidiers
#' @order 2
#' @exportS3Method generics::tidy
tidy.kavro_permanova <- function(x, ...) {
  tidy_frame(term = rownames(x), df = x$Df, sumsq = x$SumOfSqs,
             meansq = x$SumOfSqs / x$Df, r.squared = x$R2,
             statistic = x$F, p.value = x[["Pr(>F)"]])
}

#' @rdname kavro_tidiers
#' @order 3
#' @exportS3Method generics::glance
glance.kavro_permanova <- function(x, ...) {
  if (!is.null(attr(x, "strata"))) {
    abort("`x` was tested in Error() strata, each with a model and a ",
          "residual of its own, which no one row summarises: see tidy(x)",
          call = sys.call(-1L))
  }
  residual <- rownames(x) == "Residual"
  total <- rownames(x) == "Total"
  # the terms' own rows do not add up to the model under `by = "margin"`
  df <- as.integer(x$Df[residual | total])
  tidy_frame(r.squared = 1 - x$R2[residual], df = df[2L] - df[1L],
             df.residual = df[1L], nobs = df[2L] + 1L,
             nperm = attr(x, "design")$count)
}

#' @rdname kavro_tidiers
#' @order 4
#' @exportS3Method generics::tidy
tidy.kavro_dispersion <- function(x, ...) {
  table <- x$tab
  tidy_frame(term = rownames(table), df = table$Df, sumsq = table$"Sum Sq",
             meansq = table$"Mean Sq", statistic = table$F,
             p.value = table[["Pr(>F)"]])
}

#' @rdname kavro_tidiers
#' @order 5
#' @exportS3Method generics::glance
glance.kavro_dispersion <- function(x, ...) {
  df <- x$tab$Df
  tidy_frame(statistic = x$statistic, p.value = x$p.value, df = df[1L],
             df.residual = df[2L], nobs = length(x$distances),
             nperm = x$tab$N.Perm[1L])
}

#' @rdname kavro_tidiers
#' @order 7
#' @exportS3Method generics::tidy
tidy.kavro_pairwise <- function(x, ...) {
  # the level within which each pair is compared, where there is one
  within <- if (!is.null(x$within)) list(within = x$within)
  do.call(tidy_frame, c(
    list(group1 = x$group1, group2 = x$group2), within,
    list(nobs = x$n, df = x$Df, sumsq = x$SumOfSqs, r.squared = x$R2,
         statistic = x$F, p.value = x[["Pr(>F)"]], nperm = x$N.Perm,
         adj.p.value = x$p.adjusted)))
}

#' @rdname kavro_tidiers
#' @order 8
#' @exportS3Method generics::glance
glance.kavro_pairwise <- function(x, ...) {
  groups <- length(unique(c(x$group1, x$group2)))
  # every group is in a pair with each of the others, so the pairs count
  # each observation once per other group (not so within levels)
  tidy_frame(groups = groups, pairs = nrow(x),
             nobs = if (is.null(x$within)) sum(x$n) %/% (groups - 1L)
                    else NA_integer_,
             p.adjust = attr(x, "p.adjust"))
}

#' @rdname kavro_tidiers
#' @order 9
#' @exportS3Method generics::tidy
tidy.kavro_weights <- function(x, ...) {
  repeats <- attr(x, "settings")$repeats
  spread <- attr(x, "spread") %||% rep(NA_real_, length(x))
  tidy_frame(term = names(x), estimate = as.numeric(x),
             std.error = as.numeric(spread) / sqrt(repeats))
}

#' @rdname kavro_tidiers
#' @order 10
#' @exportS3Method generics::glance
glance.kavro_weights <- function(x, ...) {
  classes <- attr(x, "classes")
  pseudo_f <- attr(x, "pseudo_f")
  tidy_frame(class1 = classes[1L], class2 = classes[2L],
             f.unweighted = pseudo_f[["unweighted"]],
             f.weighted = pseudo_f[["weighted"]],
             repeats = attr(x, "settings")$repeats)
}

# A tibble without depending on the tibble package: a data frame with its
# classes and no row names is one.
tidy_frame <- function(...) {
  frame <- data.frame(..., stringsAsFactors = FALSE, check.names = FALSE)
  rownames(frame) <- NULL
  class(frame) <- c("tbl_df", "tbl", "data.frame")
  frame
}
