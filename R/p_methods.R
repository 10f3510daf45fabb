# How a test's p-values are obtained from its statistics (`p.method =`):
# counted among the permutations, the default; from a generalised Pareto
# tail fitted to the largest permuted statistics where too few of them
# reach the observed one (R/tail_p_values.R); from the exact permutation
# moments of the one-way statistic, without permutations
# (R/permutation_moments.R); or counted among permutations drawn until a
# number of them reach the observed one (R/sequential_stopping.R).

p_method_types <- c("permutation", "tail", "moments", "sequential")

#' How p-values are obtained: permutations, a fitted tail, exact moments or
#' sequential stopping
#'
#' `p_method()` makes the value of `p.method =` in [permanova_test()] and
#' [pairwise_permanova()] where the defaults of a way need changing; the way
#' alone may be given as a string, `p.method = "tail"`.
#'
#' With `"permutation"` (the default) a p-value is \eqn{(1 + k) / (1 + B)}
#' for \eqn{k} of the \eqn{B} permuted statistics at least the observed
#' one, so that it is never below \eqn{1 / (1 + B)}: 0.001 with 999
#' permutations. The other ways reach further.
#'
#' `"tail"`: where fewer than `hits` permuted statistics reach the observed
#' one, the p-value is that of a generalised Pareto distribution fitted to
#' the largest permuted statistics (Knijnenburg et al. 2009; Winkler et al.
#' 2016). The threshold lies halfway between the `exceedances`-th largest
#' permuted statistic and the next (at most a quarter of the permutations);
#' the shape and scale of the exceedances over it are estimated as Zhang and
#' Stephens (2009) do, and the fit is tested by the Anderson-Darling
#' statistic against the 5% point of Choulakian and Stephens (2001) for
#' that shape. Each failed test takes 10 fewer exceedances, down to 20;
#' where none passes, or where the observed statistic lies beyond the end
#' of a bounded fitted tail, the permutation p-value is kept, with a
#' message. The p-value is then \eqn{(N_e / B) (1 - F(x - t))}{(Ne / B) (1
#' - F(x - t))} for \eqn{N_e}{Ne} exceedances over the threshold \eqn{t},
#' \eqn{F} the fitted distribution and \eqn{x} the observed statistic. It
#' needs only the permutation distribution, so it applies to every term,
#' `by =`, `strata =`, [permute::how()] design, `Error()` stratum, random
#' factor and `statistic =`; a design enumerated in full, or a matrix of permutations,
#' keeps the permutation p-value. With 9,999 permutations a fitted tail
#' reaches p-values far below \eqn{10^{-4}}{1e-4}; `bench/bench-p-values.R`
#' prints its accuracy against complete enumeration. The fitting costs a
#' sort of the permuted statistics and a few fits of at most
#' `exceedances` values.
#'
#' Where the exact moments apply (see `"moments"`), the tail beyond the
#' threshold has the shape of their Pearson type III distribution instead
#' of a fitted one, and the permutations give its level at the threshold:
#' the p-value is \eqn{(N_e / B) S(x) / S(t)}{(Ne / B) S(x) / S(t)} for
#' \eqn{S} that distribution's upper tail probability, \eqn{t} halfway
#' between the `exceedances`-th largest permuted statistic and the next
#' (at most a quarter of the permutations, lower where they tie) and
#' \eqn{N_e}{Ne} the permuted statistics above it. A shape fitted to a few
#' hundred exceedances errs most when it is extrapolated decades beyond
#' \eqn{1 / B}{1 / B}; the moments' shape is as accurate there as the
#' moments themselves (see the benchmark), at their cost once for a test
#' whose tail is needed.
#'
#' `"moments"`: no permutations at all. A single effect tested against the
#' total (a one-way test, `by = NULL`, a model of one term) with the
#' pseudo-F has an F that increases with its sum of squares
#' \eqn{tr(H G)} under every permutation, since the total does not change;
#' that sum is a quadratic assignment statistic
#' \eqn{\sum_{i<j} a_{ij} b_{\pi(i)\pi(j)}}{sum_(i<j) a_ij b_pi(i)pi(j)} of
#' the squared dissimilarities \eqn{a} and the off-diagonal hat matrix
#' \eqn{b = -H}, whose first three moments under free permutation are
#' the exact ones of Kazi-Aoual et al. (1995), computed here as sums over
#' the eight ways three pairs of observations can share observations, and
#' the p-value is
#' that of a Pearson type III distribution with those moments. It costs a
#' few passes over the \eqn{n \times n}{n x n} squared dissimilarities
#' (formed from the data's cross-products on the data path), and for the
#' sum of their triangles one symmetric product of order \eqn{n}
#' (\eqn{O(n^3)}{O(n^3)}, of the features' cross-products on data with
#' fewer features than observations). On data with \eqn{p} features where
#' \eqn{p^2 < 6n}{p^2 < 6 n} it needs no \eqn{n \times n}{n x n} matrix:
#' the sum of the cubes of the inner products comes from the features'
#' third moments, \eqn{O(n p^3 / 6)}{O(n p^3 / 6)}, which no sum of
#' \eqn{p \times p}{p x p} cross-products gives. That is about the time of
#' 99 permutations at a few hundred observations, and more beyond:
#' permutations of data cost \eqn{O(n p)}{O(n p)} each, and on
#' dissimilarities the product is \eqn{O(n^3)}{O(n^3)}, where an optimised
#' BLAS pays (see the benchmark). It is refused, naming
#' the alternatives, for several effects, `permute = "full"`, another
#' statistic, `strata =`, a [permute::how()] design, a matrix of
#' permutations, `Error()` strata and random factors. The approximation is of the
#' distribution's shape beyond its third moment: accurate to a fraction
#' of a decade for moderate p-values, it can err by more in the far tail
#' (see the benchmark).
#'
#' `"sequential"`: permutations are drawn until `hits` of them reach the
#' observed statistic, at most `permutations` of them (Besag and Clifford
#' 1991). The p-value is \eqn{h / L} where the \eqn{h}-th reached it at the
#' \eqn{L}-th permutation, and \eqn{(1 + k) / (1 + B)} as usual where only
#' \eqn{k < h} of all \eqn{B} did; it is valid (exact under that rule) and
#' a test nowhere near significant costs a few dozen permutations. The
#' permutations are those the default draws after the same [set.seed()],
#' first ones first, so that the result is the same as a count among the
#' first \eqn{L}; with several effects each stops at its own \eqn{L}. They
#' run here, in pieces that double from 16, whatever the workers (a piece
#' is too short to share). A design enumerated in full, or a matrix of
#' permutations, is used whole.
#'
#' Permuted statistics that are not numbers (`NA`, of a stratum that a
#' permutation leaves empty) count as for the permutation p-value; a
#' fitted tail needs finite permuted and observed statistics, and keeps the
#' permutation p-value, with a message, where they are not.
#'
#' The heading of the table says which way each p-value was obtained, and
#' [tidy()][kavro_tidiers] gives it in the column `p.method`.
#' @param type `"permutation"`, `"tail"`, `"moments"` or `"sequential"`.
#' @param hits for `"tail"`, the number of permuted statistics at least the
#'   observed one below which the tail is fitted; for `"sequential"`, the
#'   number at which the permutations stop. 10 by default.
#' @param exceedances for `"tail"`, the largest number of permuted
#'   statistics the first fit takes (250 by default, as Knijnenburg et al.
#'   start), at least 20; where the moments shape the tail, the number
#'   above its threshold.
#' @return A `"kavro_p_method"` list of `type`, `hits` and `exceedances`.
#' @references
#' Besag, J. and Clifford, P. (1991). Sequential Monte Carlo p-values.
#' *Biometrika* 78, 301-304. \doi{10.1093/biomet/78.2.301}
#'
#' Choulakian, V. and Stephens, M. A. (2001). Goodness-of-fit tests for the
#' generalized Pareto distribution. *Technometrics* 43, 478-484.
#' \doi{10.1198/00401700152672573}
#'
#' Kazi-Aoual, F., Hitier, S., Sabatier, R. and Lebreton, J.-D. (1995).
#' Refined approximations to permutation tests for multivariate inference.
#' *Computational Statistics and Data Analysis* 20, 643-656.
#'
#' Knijnenburg, T. A., Wessels, L. F. A., Reinders, M. J. T. and
#' Shmulevich, I. (2009). Fewer permutations, more accurate P-values.
#' *Bioinformatics* 25, i161-i168. \doi{10.1093/bioinformatics/btp211}
#'
#' Winkler, A. M., Ridgway, G. R., Douaud, G., Nichols, T. E. and Smith,
#' S. M. (2016). Faster permutation inference in brain imaging.
#' *NeuroImage* 141, 502-516. \doi{10.1016/j.neuroimage.2016.05.068}
#'
#' Zhang, J. and Stephens, M. A. (2009). A new and efficient estimation
#' method for the generalized Pareto distribution. *Technometrics* 51,
#' 316-325. \doi{10.1198/tech.2009.08017}
#' @examples
#' # a strong effect: the permutation p-value stops at 1 / (1 + B)
#' set.seed(1)
#' x <- rbind(matrix(rnorm(60), 20), matrix(rnorm(60, 1.2), 20))
#' groups <- rep(c("a", "b"), each = 20)
#' permanova_test(x, groups, permutations = 999)$"Pr(>F)"[1]
#' set.seed(1)
#' permanova_test(x, groups, permutations = 999,
#'                p.method = "tail")$"Pr(>F)"[1]
#' permanova_test(x, groups, p.method = "moments")$"Pr(>F)"[1]
#'
#' # no effect: sequential stopping draws a few dozen permutations
#' set.seed(2)
#' test <- permanova_test(x, sample(groups), p.method = "sequential")
#' nrow(attr(test, "F.perm"))
#'
#' # the tail fitted only where fewer than 5 permuted F reach the observed
#' set.seed(1)
#' permanova_test(x, groups, permutations = 999,
#'                p.method = p_method("tail", hits = 5))
#' @export
p_method <- function(type = p_method_types, hits = 10, exceedances = 250) {
  call <- sys.call()
  type <- check_choice(type, p_method_types, "type", call = call)
  check_count(hits, "hits", 1L, call = call)
  check_count(exceedances, "exceedances", fewest_exceedances, call = call)
  structure(list(type = type, hits = as.integer(hits),
                 exceedances = as.integer(exceedances)),
            class = "kavro_p_method")
}

# `p.method =` as a p_method(): a string names the way with its defaults.
as_p_method <- function(p.method, call) {
  if (inherits(p.method, "kavro_p_method")) return(p.method)
  if (!is.character(p.method) || length(p.method) != 1L ||
      !(p.method %in% p_method_types)) {
    abort("`p.method` must be one of ",
          paste0("\"", p_method_types, "\"", collapse = ", "),
          ", or made by p_method()", call = call)
  }
  p_method(p.method)
}

p_method_of <- function(settings) settings$p_method %||% p_method()

# The p-values of a test's observed statistics `observed` under `design`,
# with `statistics` the engine's closure and `moments()` the p-values from
# the exact moments (NULL where they do not apply: that is refused first,
# by check_moments_apply()), `moment_tail()` the shape they give a tail
# (NULL where they do not apply; see tail_p_values()); `counted_rows()`
# takes the permuted statistics that count (a stratum's informative rows),
# `names` name the effects, and
# `smallest()` is the smallest p-value the arrangements of the model rows
# allow, below which neither a fitted tail nor the moments go. A list of
# the permuted statistics, the p-values, the design (of no permutations
# for the moments), the way each p-value was obtained and, for sequential
# stopping, the number of permutations each one counted.
obtained_p_values <- function(observed, statistics, design, settings,
                              moments = NULL, moment_tail = NULL,
                              counted_rows = identity, names = NULL,
                              smallest = function() 0) {
  way <- p_method_of(settings)
  call <- settings$call
  run <- function(design) {
    permutation_distribution(statistics, design, workers = settings$workers,
                             progress = settings$progress, call = call)
  }
  counted <- function(permuted) {
    permutation_p_values(observed, counted_rows(permuted),
                         tolerance = tie_tolerance)
  }
  k <- length(observed)
  switch(way$type,
    permutation = {
      permuted <- run(design)
      list(permuted = permuted, p_values = counted(permuted),
           design = design, ways = rep("permutation", k))
    },
    tail = {
      permuted <- run(design)
      p_values <- counted(permuted)
      fitted <- if (is.null(held_perms(design))) {
        tail_p_values(observed, counted_rows(permuted), p_values, way,
                      names, moment_tail)
      } else {
        list(p_values = p_values, ways = rep("permutation", k))
      }
      tailed <- fitted$ways == "tail"
      if (any(tailed)) {
        fitted$p_values[tailed] <- pmax(fitted$p_values[tailed], smallest())
      }
      list(permuted = permuted, p_values = fitted$p_values, design = design,
           ways = fitted$ways, shaped_by_moments = !is.null(moment_tail))
    },
    moments = {
      list(permuted = matrix(numeric(), 0L, k),
           p_values = max(moments(), smallest()),
           design = permutation_design(0L, NULL, design_size(design),
                                       call = call),
           ways = rep("moments", k))
    },
    sequential = {
      if (!is.null(held_perms(design))) {
        permuted <- run(design)
        return(list(permuted = permuted, p_values = counted(permuted),
                    design = design, ways = rep("permutation", k),
                    used = rep(as.integer(permutation_count(design)), k)))
      }
      stopped <- sequential_distribution(statistics, design, observed,
                                         way$hits, settings$progress)
      list(permuted = stopped$permuted, p_values = stopped$p_values,
           design = design, ways = rep("sequential", k),
           used = stopped$used)
    })
}

# A stratum's permutations that leave nothing in it give no statistic (NA
# in the first column), and do not count.
informative_rows <- function(permuted) {
  permuted[!is.na(permuted[, 1L]), , drop = FALSE]
}

# The heading's line on how the p-values were obtained, NULL for the
# default's; `names` name the effects.
p_method_heading <- function(obtained, way, names) {
  ways <- obtained$ways
  if (way$type == "permutation") return(NULL)
  described <- function(type) {
    switch(type,
      permutation = "counted among the permutations",
      tail = if (isTRUE(obtained$shaped_by_moments)) {
        paste0("from the permutations' tail, shaped by the exact ",
               "permutation moments (Pearson type III)")
      } else {
        paste0("from a generalised Pareto tail fitted to the largest ",
               "permuted statistics")
      },
      moments = paste0("from the exact permutation moments (Pearson type ",
                       "III), without permutations"),
      sequential = paste0("by sequential stopping (Besag-Clifford) at ",
                          way$hits, " permuted statistics at least the ",
                          "observed"))
  }
  lines <- vapply(unique(ways), function(type) {
    which <- ways == type
    effects <- if (length(unique(ways)) > 1L || length(ways) > 1L &&
                   type == "sequential") {
      paste0(" (", paste(names[which], collapse = ", "), ")")
    }
    used <- if (type == "sequential") {
      paste0("; permutations used: ",
             paste(obtained$used[which], collapse = ", "))
    }
    paste0("P-values ", described(type), effects, used)
  }, "")
  if (way$type == "tail" && all(ways == "permutation")) {
    lines <- "P-values counted among the permutations: no tail fitted"
  }
  paste(lines, collapse = "\n")
}

# The table with the way each p-value was obtained: a line of its heading
# and the attribute `p.method` (one entry per row, NA beyond the tested
# ones); with sequential stopping, the permutations each row used in the
# attribute `permutations.used` (alike).
with_p_ways <- function(table, obtained, way, names) {
  line <- p_method_heading(obtained, way, names)
  tested <- match(names, rownames(table))
  ways <- rep(NA_character_, nrow(table))
  ways[tested] <- obtained$ways
  attr(table, "p.method") <- ways
  if (way$type == "sequential") {
    used <- rep(NA_integer_, nrow(table))
    used[tested] <- obtained$used
    attr(table, "permutations.used") <- used
  }
  if (!is.null(line)) {
    heading <- attr(table, "heading")
    heading[1L] <- paste0(heading[1L], line, "\n")
    attr(table, "heading") <- heading
  }
  table
}

# The same for the table of Error() strata, from its tested strata.
with_stratum_p_ways <- function(table, tests, settings) {
  pieces <- function(name) unlist(lapply(tests, function(test) {
    test$obtained[[name]]
  }))
  names <- unlist(lapply(tests, function(test) {
    paste0("[", test$label, "] ", test$model$effect_names)
  }))
  with_p_ways(table, list(ways = pieces("ways"), used = pieces("used")),
              p_method_of(settings), names)
}

# TRUE where the p-values are counted among the permutations, so that
# their number bounds the smallest.
counts_permutations <- function(settings) {
  p_method_of(settings)$type %in% c("permutation", "sequential")
}

# The largest number of permutations any row used where the p-values were
# obtained by sequential stopping, NULL otherwise: the nperm of glance().
permutations_used <- function(table) {
  if (!any(p_ways(table) == "sequential", na.rm = TRUE)) return(NULL)
  max(attr(table, "permutations.used"), na.rm = TRUE)
}

# How each row's p-value was obtained, as tidy() gives it, of a test or of
# its pairs: a table made before the choice existed counted them all among
# the permutations.
p_ways <- function(table) {
  attr(table, "p.method") %||%
    ifelse(is.na(table[["Pr(>F)"]]), NA_character_, "permutation")
}

#' @name permanova_test
#' @rdname permanova_test
#' @order 12
#' @param p.method how the p-values are obtained: `"permutation"` (the
#'   default), counted among the permutations; `"tail"`, where fewer than
#'   10 permuted statistics reach the observed one, from a tail beyond them
#'   (of the exact permutation moments' shape where those apply, a
#'   generalised Pareto one fitted to the largest permuted statistics
#'   elsewhere); `"moments"`, without permutations, from the
#'   exact permutation moments of a one-way test; `"sequential"`,
#'   permutations drawn until 10 reach the observed statistic; or a
#'   [p_method()] with other numbers than 10. See [p_method()].
NULL

# The line of a pairwise result's heading on how its p-values were
# obtained, NULL for the default's; each pair's own way is that of its
# test.
pairwise_p_line <- function(way) {
  switch(way$type,
    permutation = NULL,
    tail = paste0("p-values from a tail beyond the permutations where ",
                  "fewer than ", way$hits, " permuted F reach the observed ",
                  "one (of the exact permutation moments' shape where they ",
                  "apply, a fitted generalised Pareto one elsewhere)"),
    moments = "p-values from the exact permutation moments, without permutations",
    sequential = paste0("p-values by sequential stopping at ", way$hits,
                        " permuted F at least the observed one"))
}
