#' PERMANOVA between every pair of groups
#'
#' Tells which groups differ once a PERMANOVA of all groups (see
#' [permanova_test()]) has found that some do: every pair of groups is
#' tested on its own rows, by [permanova_test()] exactly as if it were
#' called on them, and the p-values are adjusted for the number of pairs
#' with [stats::p.adjust()].
#'
#' `pairwise_permanova()` takes what [permanova_test()] takes: observations
#' in rows, whose Euclidean distance is computed from the data themselves,
#' or dissimilarities, a `dist` object or a square symmetric matrix (taken
#' as dissimilarities, as adonis2 takes it), or observations with `method =`
#' any dissimilarity of [vegan::vegdist()]. The dissimilarities are made of
#' all the observations, with `binary`, `sqrt.dist` and `add` as for
#' [permanova_test()], and each pair is tested on its own sub-matrix of
#' them (not on dissimilarities computed again from its rows alone): its row
#' is the table of `vegan::adonis2()` on that sub-matrix. The heading names
#' the distance. With `na.action = na.omit` (or `na.exclude`), observations
#' whose group is missing are left out.
#'
#' The pairs are tested one after the other, in the order of the rows of
#' the result, each drawing its permutations from the session's generator
#' as a call of [permanova_test()] would: after [set.seed()], the result is
#' reproducible, and its row for a pair is what [permanova_test()] gives on
#' that pair's rows when called in the same order after the same seed.
#' `strata` and the blocks and plots of a [permute::how()] design are taken
#' on each pair's rows; a design that permutes series or grids is refused,
#' since the rows of a pair do not form one.
#'
#' @inheritParams dispersion_test
#' @inheritParams permanova_test
#' @param x a numeric matrix or data frame with one row per observation, as
#'   for [permanova_f()], or dissimilarities: a `dist` object or a square
#'   symmetric matrix, as for [permanova_test()]; for `print`, a result of
#'   `pairwise_permanova`.
#' @param p.adjust the method of adjustment of the p-values for the number
#'   of pairs, one of [stats::p.adjust.methods]: `"holm"` by default,
#'   `"none"` for none.
#' @param permutations the permutations of each pair, as for
#'   [permanova_test()]: a number of random permutations or a
#'   [permute::how()] design. A matrix of permutations, which would be of
#'   all the rows, is refused.
#' @param statistic `"pseudo-F"` (the default), or `"Tw2"`, Welch's t
#'   squared of the distances (Alekseyenko 2016), for pairs whose spreads
#'   may differ (see Unequal dispersions in [permanova_test()]); the column
#'   `F` then holds it.
#' @return A data frame of class `"kavro_pairwise"` with one row per pair of
#'   groups, named `"a vs b"`, and the columns `group1` and `group2` (the
#'   two groups), `n` (their number of observations), `Df`, `SumOfSqs`,
#'   `R2`, `F` and `Pr(>F)` (the first row of the pair's [permanova_test()]
#'   table), `N.Perm` (the number of its permutations), `p.adjusted` and
#'   the effect sizes `omega2`, `omega2.partial` and `R2.adj`, with `within`
#'   after the groups where they are compared within levels; its attribute
#'   `p.adjust` names the method of adjustment.
#' @seealso [dispersion_test()] for whether the groups differ in spread
#'   rather than in location.
#' @examples
#' set.seed(1)
#' pairwise_permanova(iris[1:4], iris$Species, permutations = 199)
#'
#' # the same pairs through a formula, without adjustment
#' measures <- as.matrix(iris[1:4])
#' set.seed(1)
#' pairwise_permanova(measures ~ Species, data = iris, p.adjust = "none",
#'                    permutations = 199)
#'
#' # Bray-Curtis dissimilarities between vegan's dune meadows
#' if (requireNamespace("vegan", quietly = TRUE)) {
#'   data(dune, dune.env, package = "vegan")
#'   set.seed(1)
#'   print(pairwise_permanova(dune ~ Management, data = dune.env,
#'                            method = "bray", permutations = 199))
#' }
#' @export
pairwise_permanova <- function(x, ...) UseMethod("pairwise_permanova")

#' @rdname pairwise_permanova
#' @export
pairwise_permanova.default <- function(x, groups, p.adjust = "holm",
                                       permutations = 999, strata = NULL,
                                       parallel = getOption("mc.cores"),
                                       cl = NULL, progress = TRUE,
                                       method = "euclidean", binary = FALSE,
                                       sqrt.dist = FALSE, add = FALSE,
                                       within = NULL, statistic = "pseudo-F",
                                       ...) {
  call <- sys.call(-1L)
  label <- grouping_label(substitute(groups))
  within_label <- within_name(substitute(within))
  check_no_extra_arguments(..., call = call)
  parts <- pairwise_parts(x, groups, label, call = call,
                          dissimilarities = function(y, arg) {
                            with_method(y, method, arg, call, binary,
                                        sqrt.dist, add)
                          })
  if (!is.null(within)) {
    within <- as_grouping(within, parts$n, arg = "within", call = call)
  }
  run_pairwise_permanova(parts, p.adjust, permutations, strata, parallel, cl,
                         progress, call, within, within_label, statistic)
}

#' @rdname pairwise_permanova
#' @export
pairwise_permanova.formula <- function(formula, data = NULL,
                                       p.adjust = "holm", permutations = 999,
                                       strata = NULL,
                                       parallel = getOption("mc.cores"),
                                       cl = NULL, progress = TRUE,
                                       method = "euclidean", binary = FALSE,
                                       sqrt.dist = FALSE, add = FALSE,
                                       na.action = na.fail,
                                       statistic = "pseudo-F", ...) {
  call <- sys.call(-1L)
  check_no_extra_arguments(..., call = call)
  # `Y ~ group | within` and the cells of `Y ~ A:B`
  parsed <- pairwise_formula(formula, call)
  parts <- grouping_formula_parts(
    parsed$formula, data, call, na.action = na.action,
    parts = function(x, groups, label, arg, x_arg = "x", call) {
      pairwise_parts(x, groups, label, arg, x_arg, call, na.action,
                     function(y, arg) {
                       with_method(y, method, arg, call, binary, sqrt.dist,
                                   add)
                     })
    })
  if (!is.null(parsed$label)) parts$label <- parsed$label
  within <- within_levels(parsed$within, formula, data, parts$n, call)
  if (!is.null(within) && !is.null(parts$rows)) {
    within <- droplevels(within[parts$rows])
  }
  run_pairwise_permanova(parts, p.adjust, permutations, strata, parallel, cl,
                         progress, call, within, deparse1(parsed$within),
                         statistic)
}

# The response of all the observations, as data or as the dissimilarities
# to test (made of all of them, as permanova_test() makes them), then the
# rows whose group `na.action` keeps; `rows` are those rows, NULL for all.
pairwise_parts <- function(x, groups, label, arg = "groups", x_arg = "x",
                           call, na.action = na.fail, dissimilarities) {
  y <- dissimilarities(as_response_input(x, x_arg, call), x_arg)
  n <- observation_count(y)
  rows <- if (length(groups) == n) {
    kept_rows(data.frame(groups), na.action, call)
  }
  if (!is.null(rows)) groups <- groups[rows]
  y <- observations_of(y, rows)
  list(y = y, groups = comparison_groups(groups, observation_count(y), arg,
                                         call),
       label = label, rows = rows, n = n)
}

run_pairwise_permanova <- function(parts, p.adjust, permutations, strata,
                                   parallel, cl, progress, call,
                                   within = NULL, within_label = NULL,
                                   statistic = "pseudo-F") {
  method <- check_choice(p.adjust, stats::p.adjust.methods, "p.adjust",
                         call = call)
  statistic <- check_choice(statistic, c("pseudo-F", "Tw2"), "statistic",
                            call = call)
  groups <- parts$groups
  n <- length(groups)
  if (is.matrix(permutations) || is.data.frame(permutations)) {
    abort("`permutations` must be a count or a permute::how() design: a ",
          "matrix of permutations of all the rows does not apply to the ",
          "rows of a pair", call = call)
  }
  # every pair is one statistic, each row of the result a few numbers
  check_permutations_fit(requested_permutations(permutations, call), 1, 0,
                         available_memory(), call)
  kept <- design_on_rows(permutations, strata, parts$rows, parts$n, call)
  permutations <- kept$permutations
  strata <- kept$strata
  check_restrictable(permutations, n, "the rows of a pair", call)
  if (!is.null(strata)) strata <- as_grouping(strata, n, "strata", call)
  # the workers are settled once, and each pair's test takes them as `cl`
  cl <- as_workers(parallel, cl, call)
  sets <- comparison_sets(groups, within, within_label)
  if (!length(sets$rows)) {
    abort("no level of `", within_label, "` holds two groups to compare",
          call = call)
  }
  rows <- sets$rows
  tests <- Map(function(pair_rows, first, second) {
    test_pair(observations_of(parts$y, pair_rows),
              droplevels(groups[pair_rows]), c(first, second),
              permutations_on_rows(permutations, pair_rows),
              strata[pair_rows], cl, progress, call, statistic)
  }, rows, sets$group1, sets$group2)
  column <- function(name) {
    vapply(tests, function(test) test[[name]], numeric(1))
  }
  p_values <- column("Pr(>F)")
  result <- data.frame(
    group1 = sets$group1, group2 = sets$group2, n = lengths(rows),
    Df = column("Df"), SumOfSqs = column("SumOfSqs"), R2 = column("R2"),
    F = column("F"), "Pr(>F)" = p_values,
    N.Perm = as.integer(column("N.Perm")),
    p.adjusted = stats::p.adjust(p_values, method = method),
    omega2 = column("omega2"), omega2.partial = column("omega2.partial"),
    R2.adj = column("R2.adj"),
    row.names = sets$names, check.names = FALSE, stringsAsFactors = FALSE)
  if (!is.null(within)) {
    result <- cbind(result[1:2], within = sets$within, result[-(1:2)])
  }
  structure(result, class = c("kavro_pairwise", "data.frame"),
            p.adjust = method,
            heading = c(
              paste0("Pairwise PERMANOVA with ", distance_label(parts$y),
                     ", each pair on its own rows",
                     if (statistic != "pseudo-F") paste0(", by ", statistic)),
              paste0("Grouping: ", parts$label,
                     if (!is.null(within)) paste0(", within ", within_label),
                     "; p-values adjusted: ", method)))
}

# A pair's test, by permanova_test() on its data or its dissimilarities; of
# the result only the first row and the number of permutations are kept.
# Errors say which pair and come from the user's call.
test_pair <- function(y, groups, pair, permutations, strata, cl, progress,
                      call, statistic) {
  x <- if (inherits(y, "kavro_distance")) y$values else y
  tryCatch({
    test <- permanova_test(x, groups, permutations = permutations,
                           strata = strata, parallel = NULL, cl = cl,
                           progress = progress, statistic = statistic)
    c(vapply(as.data.frame(test)[c("Df", "SumOfSqs", "R2", "F", "Pr(>F)",
                                   "omega2", "omega2.partial", "R2.adj")],
             function(values) as.double(values[1L]), numeric(1)),
      N.Perm = attr(test, "design")$count)
  }, error = function(e) {
    abort("in the pair ", pair[1L], " vs ", pair[2L], ": ",
          conditionMessage(e), call = call)
  })
}

#' @rdname pairwise_permanova
#' @param digits the number of significant digits to print.
#' @export
print.kavro_pairwise <- function(x, digits = max(3L, getOption("digits") - 3L),
                                 ...) {
  writeLines(c(attr(x, "heading"), ""))
  # the row names already name the two groups (and the level within which
  # they are compared); the effect sizes are read by name
  table <- x[setdiff(names(x), c("group1", "group2", "within", "omega2",
                                 "omega2.partial", "R2.adj"))]
  class(table) <- "data.frame"
  print(table, digits = digits, ...)
  invisible(x)
}
