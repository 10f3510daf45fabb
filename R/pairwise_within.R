# The comparisons of pairwise_permanova(): every pair of groups, or, with
# `within`, every pair of the groups present in each level of `within`
# (`Y ~ treatment | time`); the cells of an interaction (`Y ~ A:B`) are
# groups like any others.

# The formula of the grouping alone, with `|` and `:` read: `within` is the
# expression after `|` (NULL without one), `label` the grouping's name.
pairwise_formula <- function(formula, call) {
  if (!inherits(formula, "formula") || length(formula) != 3L) {
    return(list(formula = formula, within = NULL, label = NULL))
  }
  right <- formula[[3L]]
  within <- NULL
  if (is.call(right) && identical(right[[1L]], as.name("|"))) {
    within <- right[[3L]]
    right <- right[[2L]]
  }
  label <- NULL
  if (is.call(right) && identical(right[[1L]], as.name(":"))) {
    label <- deparse1(right)
    right <- as.call(c(quote(interaction), interaction_factors(right),
                       list(sep = ":", drop = TRUE, lex.order = TRUE)))
  }
  formula[[3L]] <- right
  list(formula = formula, within = within, label = label)
}

# a:b:c as the list of a, b and c
interaction_factors <- function(expr) {
  if (is.call(expr) && identical(expr[[1L]], as.name(":"))) {
    return(c(interaction_factors(expr[[2L]]), interaction_factors(expr[[3L]])))
  }
  list(expr)
}

# The levels within which the groups are compared, from the data or where
# the formula was made, one per observation.
within_levels <- function(expr, formula, data, n, call) {
  if (is.null(expr)) return(NULL)
  values <- tryCatch(eval(expr, if (is.data.frame(data)) data,
                          environment(formula)),
                     error = function(e) {
                       abort("the right side of `formula` after `|` cannot ",
                             "be evaluated: ", conditionMessage(e),
                             call = call)
                     })
  as_grouping(values, n, arg = deparse1(expr), call = call)
}

# The name of `within` as given: `time` for `time` or `d$time`, else the
# argument's.
within_name <- function(expr) {
  named <- is.name(expr) ||
    (is.call(expr) && identical(expr[[1L]], as.name("$")))
  if (named) grouping_label(expr) else "within"
}

# Each comparison: its two groups, the level of `within` (NA without one),
# its rows and its name; `dropped` the levels of `within` that hold fewer
# than two groups.
comparison_sets <- function(groups, within, within_label) {
  if (is.null(within)) {
    pairs <- utils::combn(levels(groups), 2L)
    return(list(group1 = pairs[1L, ], group2 = pairs[2L, ],
                within = NULL,
                rows = lapply(seq_len(ncol(pairs)), function(k) {
                  which(groups %in% pairs[, k])
                }),
                names = paste(pairs[1L, ], "vs", pairs[2L, ])))
  }
  sets <- lapply(levels(within), function(level) {
    present <- levels(droplevels(groups[within == level]))
    if (length(present) < 2L) return(NULL)
    pairs <- utils::combn(present, 2L)
    list(group1 = pairs[1L, ], group2 = pairs[2L, ],
         within = rep(level, ncol(pairs)),
         rows = lapply(seq_len(ncol(pairs)), function(k) {
           which(within == level & groups %in% pairs[, k])
         }))
  })
  dropped <- levels(within)[vapply(sets, is.null, logical(1))]
  sets <- Filter(Negate(is.null), sets)
  joined <- lapply(c(group1 = "group1", group2 = "group2", within = "within",
                     rows = "rows"), function(name) {
    do.call(c, lapply(sets, `[[`, name))
  })
  joined$names <- paste0(joined$group1, " vs ", joined$group2, ", ",
                         within_label, " ", joined$within)
  joined$dropped <- dropped
  joined
}

#' @name pairwise_permanova
#' @rdname pairwise_permanova
#' @section Within levels and cells:
#' `pairwise_permanova(Y ~ treatment | time, data)` (or `within = time`)
#' compares the treatments within each time: every pair of the groups
#' present at that time, on the rows of the pair at that time, each row
#' named `"a vs b, time 1"` with the level in column `within`.
#' `pairwise_permanova(Y ~ treatment:time, data)` compares every pair of
#' the cells of the interaction, named `"a:1 vs b:1"`; both combine, as in
#' `Y ~ A:B | time`. Either way each row is what [permanova_test()] gives on
#' its rows and the p-values are adjusted over all the rows. The effect
#' sizes of each row (`omega2`, `omega2.partial`, `R2.adj`, as
#' [permanova_test()] gives them) are columns of the result, not printed.
#' Levels of `within` that hold fewer than two groups have no pair to
#' compare and are named in a message; a pair of a level with too few
#' observations is a row of `NA` with its reason (see Details). Covariates
#' and `Error()` strata combine with `within` in the same way: `Y ~ x +
#' treatment | time`.
#' @param within `NULL`, or a grouping of the observations within each level
#'   of which the groups are compared (see Within levels and cells); for
#'   the formula method, a variable of `data` or an expression of them
#'   (`within = time`), the same as `| time` in `formula`.
NULL
