#' PERMANOVA between every pair of groups
#'
#' Tells which groups differ once a PERMANOVA of all groups (see
#' [permanova_test()]) has found that some do: every pair of groups is
#' tested on its own rows, by [permanova_test()] exactly as if it were
#' called on them, and the p-values are adjusted for the number of pairs
#' with [stats::p.adjust()].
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
#' @param x a numeric matrix or data frame with one row per observation, as
#'   for [permanova_f()]; for `print`, a result of `pairwise_permanova`.
#' @param p.adjust the method of adjustment of the p-values for the number
#'   of pairs, one of [stats::p.adjust.methods]: `"holm"` by default,
#'   `"none"` for none.
#' @param permutations the permutations of each pair, as for
#'   [permanova_test()]: a number of random permutations or a
#'   [permute::how()] design. A matrix of permutations, which would be of
#'   all the rows, is refused.
#' @return A data frame of class `"kavro_pairwise"` with one row per pair of
#'   groups, named `"a vs b"`, and the columns `group1` and `group2` (the
#'   two groups), `n` (their number of observations), `Df`, `SumOfSqs`,
#'   `R2`, `F` and `Pr(>F)` (the first row of the pair's [permanova_test()]
#'   table), `N.Perm` (the number of its permutations) and `p.adjusted`;
#'   its attribute `p.adjust` names the method of adjustment.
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
#' @export
pairwise_permanova <- function(x, ...) UseMethod("pairwise_permanova")

#' @rdname pairwise_permanova
#' @export
pairwise_permanova.default <- function(x, groups, p.adjust = "holm",
                                       permutations = 999, strata = NULL,
                                       parallel = getOption("mc.cores"),
                                       cl = NULL, progress = TRUE, ...) {
  call <- sys.call(-1L)
  label <- grouping_label(substitute(groups))
  check_no_extra_arguments(..., call = call)
  parts <- comparison_parts(x, groups, label, call = call)
  run_pairwise_permanova(parts, p.adjust, permutations, strata, parallel, cl,
                         progress, call)
}

#' @rdname pairwise_permanova
#' @export
pairwise_permanova.formula <- function(formula, data = NULL,
                                       p.adjust = "holm", permutations = 999,
                                       strata = NULL,
                                       parallel = getOption("mc.cores"),
                                       cl = NULL, progress = TRUE, ...) {
  call <- sys.call(-1L)
  check_no_extra_arguments(..., call = call)
  parts <- grouping_formula_parts(formula, data, call)
  run_pairwise_permanova(parts, p.adjust, permutations, strata, parallel, cl,
                         progress, call)
}

run_pairwise_permanova <- function(parts, p.adjust, permutations, strata,
                                   parallel, cl, progress, call) {
  method <- check_choice(p.adjust, stats::p.adjust.methods, "p.adjust",
                         call = call)
  groups <- parts$groups
  n <- length(groups)
  if (!is.null(strata)) strata <- as_grouping(strata, n, "strata", call)
  check_pair_permutations(permutations, call)
  # one cluster serves every pair; one in `parallel` is taken as `cl`
  if (is.null(cl) && inherits(parallel, "cluster")) cl <- parallel
  workers <- check_parallel(parallel, cl, call)
  if (!is.null(workers) && workers > 1L) {
    cl <- start_cluster(workers)
    on.exit(parallel::stopCluster(cl))
  }
  pairs <- utils::combn(levels(groups), 2L)
  rows <- lapply(seq_len(ncol(pairs)), function(k) {
    which(groups %in% pairs[, k])
  })
  tests <- Map(function(pair_rows, pair) {
    test_pair(parts$x[pair_rows, , drop = FALSE], droplevels(groups[pair_rows]),
              pair, pair_permutations(permutations, pair_rows),
              strata[pair_rows], cl, progress, call)
  }, rows, split(pairs, col(pairs)))
  first_row <- function(column) {
    vapply(tests, function(test) as.double(test[[column]][1L]), numeric(1))
  }
  p_values <- first_row("Pr(>F)")
  result <- data.frame(
    group1 = pairs[1L, ], group2 = pairs[2L, ], n = lengths(rows),
    Df = first_row("Df"), SumOfSqs = first_row("SumOfSqs"),
    R2 = first_row("R2"), F = first_row("F"), "Pr(>F)" = p_values,
    N.Perm = vapply(tests, function(test) attr(test, "design")$count,
                    integer(1)),
    p.adjusted = stats::p.adjust(p_values, method = method),
    row.names = paste(pairs[1L, ], "vs", pairs[2L, ]),
    check.names = FALSE, stringsAsFactors = FALSE)
  structure(result, class = c("kavro_pairwise", "data.frame"),
            p.adjust = method,
            heading = c(
              "Pairwise PERMANOVA (Euclidean distance), each pair on its rows",
              paste0("Grouping: ", parts$label, "; p-values adjusted: ",
                     method)))
}

# Errors of a pair's test say which pair and come from the user's call.
test_pair <- function(x, groups, pair, permutations, strata, cl, progress,
                      call) {
  tryCatch(
    permanova_test(x, groups, permutations = permutations, strata = strata,
                   parallel = NULL, cl = cl, progress = progress),
    error = function(e) {
      abort("in the pair ", pair[1L], " vs ", pair[2L], ": ",
            conditionMessage(e), call = call)
    })
}

check_pair_permutations <- function(permutations, call) {
  if (is.matrix(permutations)) {
    abort("`permutations` must be a count or a permute::how() design: a ",
          "matrix of permutations of all the rows does not apply to the ",
          "rows of a pair", call = call)
  }
  if (inherits(permutations, "how")) {
    types <- c(permute::getType(permutations, which = "within"),
               permute::getType(permutations, which = "plots"))
    if (any(types %in% c("series", "grid"))) {
      abort("`permutations` permutes series or grids, which the rows of a ",
            "pair do not form; give free permutations within blocks or ",
            "plots", call = call)
    }
  }
}

# A design of all the rows restricted to the rows of a pair.
pair_permutations <- function(permutations, rows) {
  if (!inherits(permutations, "how")) return(permutations)
  blocks <- permute::getBlocks(permutations)
  if (!is.null(blocks)) permute::setBlocks(permutations) <- blocks[rows]
  plots <- permute::getStrata(permutations, which = "plots")
  if (!is.null(plots)) {
    permute::setStrata(permutations) <- droplevels(plots[rows])
  }
  permutations
}

#' @rdname pairwise_permanova
#' @param digits the number of significant digits to print.
#' @export
print.kavro_pairwise <- function(x, digits = max(3L, getOption("digits") - 3L),
                                 ...) {
  writeLines(c(attr(x, "heading"), ""))
  # the row names already name the two groups
  table <- x[setdiff(names(x), c("group1", "group2"))]
  class(table) <- "data.frame"
  print(table, digits = digits, ...)
  invisible(x)
}
