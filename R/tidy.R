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
#'   the tibble package is loaded) without row names; `glance()` gives one
#'   row, with the same columns, for every result of a kind, so that the
#'   rows of many results bind together:
#'
#'   * from [permanova_test()], `tidy()` has one row per row of the table
#'     (each tested term, `Residuals` and `Total`) and the columns `term`,
#'     `df` (an integer), `sumsq`, `meansq` (`sumsq / df`, `NA` for
#'     `Total`), `r.squared`, `statistic`, `p.value` (`NA` beyond the
#'     tested terms), `statistic.name` (the test's statistic:
#'     `"pseudo-F"`, `"W*d"`, `"modified F"` or `"Tw2"`, see `statistic` of
#'     [permanova_test()]) and `p.method` (how each p-value was obtained:
#'     `"permutation"`, `"tail"`, `"moments"` or `"sequential"`, see
#'     [p_method()]; `NA` beyond the tested terms); with Error() strata,
#'     the column `stratum` comes
#'     first and `term` is the term alone, as broom's tidier of
#'     [stats::aov()] has them (`NA` for `Total`). `glance()` has
#'     `r.squared` (of all the terms together), `statistic` and `p.value`
#'     (where the table holds a single test, such as the whole model of `by
#'     = NULL`; `NA` otherwise), `df` (of the terms together),
#'     `df.residual`, `nobs`, `nperm` and `statistic.name`; with strata,
#'     whose terms are tested against residuals of their own, `r.squared`,
#'     `df` and `df.residual` are `NA`, and `nperm` is `NA` where the strata
#'     were permuted differently often. With `p.method = "sequential"`,
#'     `nperm` is the number of permutations used: the largest number any
#'     term used before it stopped (the design's for a term whose
#'     permutations were enumerated).
#'   * from [permanova_test()] with `random =` (class `"kavro_mixed"`),
#'     `tidy()` has the columns above but `stratum`, with `den.df` (the
#'     denominator's degrees of freedom, Satterthwaite's where it combines
#'     mean squares) and `denominator` (the term or combination each term
#'     is tested against; `NA` beyond the tested terms);
#'     `tidy(x, what = "components")` has one row per term and the
#'     residual, with `term`, `type` (`"fixed"` or `"random"`), `estimate`
#'     (its component of variation) and `sqrt.estimate` (its signed square
#'     root). `glance()`
#'     has the columns of a test without random factors, with `statistic`
#'     and `p.value` `NA`.
#'   * from [dispersion_test()], `tidy()` has the rows of the groups and the
#'     `Residuals` of the analysis of the distances, with `term`, `df`,
#'     `sumsq`, `meansq`, `statistic` and `p.value`; `glance()` has
#'     `statistic`, `p.value`, `df`, `df.residual`, `nobs` and `nperm`.
#'     The pairs of `pairwise = TRUE` have the columns of
#'     [pairwise_permanova()]'s but `sumsq`, `r.squared` and `p.method`
#'     (their p-values are counted among the permutations), with their t
#'     as `statistic`.
#'   * from [pairwise_permanova()], `tidy()` has one row per pair, with
#'     `group1`, `group2` (and `within`, for the pairs within levels of
#'     another factor), `nobs` (the pair's observations), `df`, `sumsq`,
#'     `r.squared`, `statistic`, `p.value`, `nperm`, `adj.p.value` and
#'     `p.method` (how the pair's p-value was obtained, as for
#'     [permanova_test()]: a pair may keep its count where the way asked
#'     for does not apply to it; `NA` for a pair not tested);
#'     `glance()` has the number of `groups` and `pairs`, `statistic` and
#'     `p.value` where there is a single pair (`NA` otherwise), `nobs`
#'     (the observations compared), `nperm` and the method of adjustment,
#'     `p.adjust`.
#'   * from [learn_weights()], `tidy()` has one row per feature, in the
#'     order of the features, with `term` (the feature), `estimate` (its
#'     weight) and `std.error`, the standard error of the mean weight over
#'     the runs (their standard deviation over the root of `repeats`; `NA`
#'     for a single run); `glance()` has the two classes, `class1` and
#'     `class2`, their pseudo-F `f.unweighted` and `f.weighted`,
#'     `repeats` and `nobs` (the observations the learner saw).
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
  stratum_terms <- attr(x, "strata")
  term <- if (is.null(stratum_terms)) rownames(x) else stratum_terms$Term
  df <- as.integer(x$Df)
  meansq <- x$SumOfSqs / df
  meansq[term == "Total"] <- NA
  columns <- list(term = broom_term(term), df = df, sumsq = x$SumOfSqs,
                  meansq = meansq, r.squared = x$R2, statistic = x$F,
                  p.value = x[["Pr(>F)"]],
                  statistic.name = statistic_name(x),
                  p.method = p_ways(x))
  if (!is.null(stratum_terms)) {
    columns <- c(list(stratum = stratum_terms$Stratum), columns)
  }
  do.call(tidy_frame, columns)
}

# broom, as aov() and anova() print it, names the residual row "Residuals";
# the table keeps adonis2's "Residual".
broom_term <- function(term) {
  term[term == "Residual"] <- "Residuals"
  term
}

#' @rdname kavro_tidiers
#' @order 3
#' @exportS3Method generics::glance
glance.kavro_permanova <- function(x, ...) {
  stratum_terms <- attr(x, "strata")
  tested <- which(!is.na(x$F))
  one_test <- length(tested) == 1L
  nobs <- as.integer(x$Df[rownames(x) == "Total"]) + 1L
  # the terms' own rows do not add up to the model under `by = "margin"`,
  # and with strata no single model holds all the variation
  residual <- rownames(x) == "Residual"
  df_residual <- if (any(residual)) as.integer(x$Df[residual]) else NA
  tidy_frame(
    r.squared = if (any(residual)) 1 - x$R2[residual] else NA_real_,
    statistic = if (one_test) x$F[tested] else NA_real_,
    p.value = if (one_test) x[["Pr(>F)"]][tested] else NA_real_,
    df = nobs - 1L - df_residual, df.residual = df_residual, nobs = nobs,
    nperm = permutations_used(x) %||%
      shared_permutation_count(attr(x, "design"), stratum_terms),
    statistic.name = statistic_name(x))
}

# The number of permutations of a test, or with Error() strata (where
# `stratum_terms` are given) the one that all its strata share (NA where a
# small stratum was enumerated in full).
shared_permutation_count <- function(design, stratum_terms) {
  if (is.null(stratum_terms)) return(as.integer(permutation_count(design)))
  counts <- unique(vapply(design, function(d) {
    as.integer(permutation_count(d))
  }, 0L))
  if (length(counts) == 1L) counts else NA_integer_
}

#' @rdname kavro_tidiers
#' @order 3
#' @param what for a test with random factors, `"terms"` (the table) or
#'   `"components"` (the components of variation).
#' @exportS3Method generics::tidy
tidy.kavro_mixed <- function(x, what = c("terms", "components"), ...) {
  what <- check_choice(what, c("terms", "components"), "what")
  if (what == "components") {
    components <- attr(x, "components")
    return(tidy_frame(term = broom_term(rownames(components)),
                      type = components$Type,
                      estimate = components$Estimate,
                      sqrt.estimate = components$Sq.root))
  }
  denominators <- attr(x, "denominators")
  tidy_frame(term = broom_term(rownames(x)), df = as.integer(x$Df),
             sumsq = x$SumOfSqs, meansq = x$MeanSqs, r.squared = x$R2,
             statistic = x$F, den.df = x$Den.Df,
             denominator = c(broom_term(unname(denominators)),
                             rep(NA_character_,
                                 nrow(x) - length(denominators))),
             p.value = x[["Pr(>F)"]], statistic.name = "pseudo-F",
             p.method = p_ways(x))
}

#' @rdname kavro_tidiers
#' @order 3
#' @exportS3Method generics::glance
glance.kavro_mixed <- function(x, ...) {
  residual <- rownames(x) == "Residual"
  nobs <- as.integer(x$Df[rownames(x) == "Total"]) + 1L
  df_residual <- as.integer(x$Df[residual])
  tidy_frame(r.squared = 1 - x$R2[residual], statistic = NA_real_,
             p.value = NA_real_, df = nobs - 1L - df_residual,
             df.residual = df_residual, nobs = nobs,
             nperm = permutations_used(x) %||%
               as.integer(nrow(attr(x, "F.perm"))),
             statistic.name = "pseudo-F")
}

#' @rdname kavro_tidiers
#' @order 4
#' @exportS3Method generics::tidy
tidy.kavro_dispersion <- function(x, ...) {
  table <- x$tab
  tidy_frame(term = rownames(table), df = as.integer(table$Df),
             sumsq = table$"Sum Sq",
             meansq = table$"Mean Sq", statistic = table$F,
             p.value = table[["Pr(>F)"]])
}

#' @rdname kavro_tidiers
#' @order 5
#' @exportS3Method generics::glance
glance.kavro_dispersion <- function(x, ...) {
  df <- x$tab$Df
  tidy_frame(statistic = x$statistic, p.value = x$p.value,
             df = as.integer(df[1L]), df.residual = as.integer(df[2L]),
             nobs = length(x$distances),
             nperm = as.integer(x$tab$N.Perm[1L]))
}

#' @rdname kavro_tidiers
#' @order 7
#' @exportS3Method generics::tidy
tidy.kavro_pairwise <- function(x, ...) {
  # the level within which each pair is compared, where there is one
  within <- if (!is.null(x$within)) list(within = x$within)
  do.call(tidy_frame, c(
    list(group1 = x$group1, group2 = x$group2), within,
    list(nobs = as.integer(x$n), df = as.integer(x$Df), sumsq = x$SumOfSqs,
         r.squared = x$R2, statistic = x$F, p.value = x[["Pr(>F)"]],
         nperm = as.integer(x$N.Perm), adj.p.value = x$p.adjusted,
         p.method = p_ways(x))))
}

# A pair's statistic is its t, where pairwise_permanova()'s is an F.
#' @rdname kavro_tidiers
#' @order 6
#' @exportS3Method generics::tidy
tidy.kavro_dispersion_pairs <- function(x, ...) {
  tidy_frame(group1 = x$group1, group2 = x$group2, nobs = as.integer(x$n),
             df = as.integer(x$Df), statistic = x$t,
             p.value = x[["Pr(>|t|)"]], nperm = as.integer(x$N.Perm),
             adj.p.value = x$p.adjusted)
}

#' @rdname kavro_tidiers
#' @order 8
#' @exportS3Method generics::glance
glance.kavro_pairwise <- function(x, ...) {
  statistic <- if ("t" %in% names(x)) x$t else x$F
  p_value <- if ("t" %in% names(x)) x[["Pr(>|t|)"]] else x[["Pr(>F)"]]
  one_test <- nrow(x) == 1L
  nperm <- unique(as.integer(x$N.Perm))
  tidy_frame(groups = length(unique(c(x$group1, x$group2))),
             pairs = nrow(x),
             statistic = if (one_test) statistic else NA_real_,
             p.value = if (one_test) p_value else NA_real_,
             nobs = compared_observations(x),
             nperm = if (length(nperm) == 1L) nperm else NA_integer_,
             p.adjust = attr(x, "p.adjust"))
}

# Within a level (or among all the observations, without levels), every
# group present is in a pair with each of the others, so the pairs count
# each of the level's observations once per other group.
compared_observations <- function(x) {
  level <- if (is.null(x$within)) rep(1L, nrow(x)) else x$within
  sum(vapply(split(x, level), function(pairs) {
    groups <- length(unique(c(pairs$group1, pairs$group2)))
    as.integer(sum(pairs$n) %/% (groups - 1L))
  }, 0L))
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
             repeats = attr(x, "settings")$repeats,
             nobs = attr(x, "nobs"))
}

# A tibble without depending on the tibble package: a data frame with its
# classes and no row names is one.
tidy_frame <- function(...) {
  frame <- data.frame(..., stringsAsFactors = FALSE, check.names = FALSE)
  rownames(frame) <- NULL
  class(frame) <- c("tbl_df", "tbl", "data.frame")
  frame
}
