#' Permutation test of the homogeneity of multivariate dispersions
#'
#' Tests whether the groups differ in their spread rather than in their
#' location: each observation's distance to the centre of its group is
#' computed, Euclidean for data or in the space of any distances given, and
#' the one-way analysis-of-variance F of those distances is compared with
#' its permutation distribution. A significant
#' PERMANOVA (see [permanova_test()]) can come from groups that differ only
#' in dispersion; this test tells the two apart.
#'
#' The centre of a group is its spatial median (`type = "median"`, the
#' default), the point that minimises the sum of the Euclidean distances to
#' the group's observations, or its centroid (`type = "centroid"`). The
#' spatial median is found by Weiszfeld's iteration, started from the
#' coordinate-wise median, with the modification of Vardi and Zhang for an
#' iterate that lands on an observation; it stops once no centre moves by
#' more than `1e-10` times its group's mean distance, which leaves the
#' distances accurate to about that relative error.
#'
#' The test is the one of `vegan::permutest()` on `vegan::betadisper()`
#' with the Euclidean distance, which it reproduces: the residuals of the
#' distances from their group means are permuted (freely or as the design
#' says) and the F of each permuted set of residuals is compared with the F
#' of the distances themselves. The p-value is \eqn{(1 + k) / (1 + B)}{(1 +
#' k) / (1 + B)} where \eqn{k} of the \eqn{B} permuted statistics are at
#' least the observed one. For data, everything takes time proportional to
#' the size of `x` (times the iterations of the spatial median), and each
#' permutation time proportional to the number of observations: no distance
#' matrix is formed.
#'
#' Distances, a `dist` object (from [stats::dist()] or `vegan::vegdist()`,
#' say) or a square matrix, checked as [permanova_test()] checks them, are
#' placed as `vegan::betadisper()` places them: in the principal coordinates
#' of their Gower-centred matrix, where the axes of negative eigenvalue (of
#' a distance that is not Euclidean) count negatively. The squared distance
#' to a group's centroid is then the mean squared distance to the group's
#' members less half the group's mean squared distance between members,
#' which takes time proportional to \eqn{n^2}{n^2}; a spatial median needs
#' the coordinates, one eigendecomposition of an \eqn{n \times n}{n x n}
#' matrix, and is found on the positive and on the negative axes apart, as
#' betadisper does. A squared distance that comes out negative is taken as
#' zero, with a warning. The distances are scaled by a power of two for the
#' computation, so that no square overflows or underflows.
#'
#' @inheritParams permanova_test
#' @param x a numeric matrix or data frame with one row per observation, as
#'   for [permanova_f()]; or dissimilarities between the observations, a
#'   `dist` object or a square matrix, as [permanova_test()] takes them; for
#'   the methods, a result of `dispersion_test`.
#' @param groups the grouping of the rows of `x`: a factor, character,
#'   numeric or logical vector without missing values, with at least two
#'   groups of at least two observations each.
#' @param formula a formula `Y ~ group`: `Y` a numeric matrix or data frame
#'   of observations in rows, or distances as for `x`, found in `data` or in
#'   the formula's
#'   environment, and `group` a single grouping variable (or an expression
#'   such as `interaction(A, B)`). The form `group ~ features` of
#'   [permanova_test()], with every variable a column of `data`, is
#'   understood too.
#' @param type `"median"` for the distances to the groups' spatial medians,
#'   `"centroid"` for the distances to their centroids.
#' @param ... for `plot`, graphical parameters passed to
#'   [graphics::boxplot()]; for `print`, passed to the print method of the
#'   table. The test methods take no further arguments.
#' @return An object of class `"kavro_dispersion"`, a list with
#'   \item{tab}{the analysis-of-variance table of the distances, an
#'     `"anova"` data frame with rows for the groups and the residuals and
#'     columns `Df`, `Sum Sq`, `Mean Sq`, `F`, `N.Perm` and `Pr(>F)`.}
#'   \item{statistic}{the observed F.}
#'   \item{p.value}{its permutation p-value.}
#'   \item{distances}{each observation's distance to its group's centre.}
#'   \item{group.distances}{the average distance to the centre, by group.}
#'   \item{centres}{the groups' centres, one row per group, in the
#'     coordinates of `x`; `NULL` for distances.}
#'   \item{group}{the grouping, a factor.}
#'   \item{type}{`"median"` or `"centroid"`.}
#'   \item{permuted}{the permuted statistics.}
#'   \item{heading}{the lines that describe the test and its permutations.}
#'   \item{call}{the call.}
#'   `as.data.frame()` gives the table; `summary()` the size and the mean
#'   and standard deviation of the distances, by group; `plot()` draws the
#'   distances by group as box plots.
#' @seealso [pairwise_permanova()] for the groups that differ in location,
#'   [permanova_test()] for the test of all groups at once.
#' @examples
#' set.seed(1)
#' test <- dispersion_test(iris[1:4], iris$Species)
#' test
#' plot(test)
#'
#' # the same, with distances to the centroids, through a formula
#' measures <- as.matrix(iris[1:4])
#' set.seed(1)
#' dispersion_test(measures ~ Species, data = iris, type = "centroid")
#'
#' # any distance: Manhattan distances between the flowers
#' set.seed(1)
#' dispersion_test(dist(measures, "manhattan"), iris$Species)
#' @export
dispersion_test <- function(x, ...) UseMethod("dispersion_test")

#' @rdname dispersion_test
#' @export
dispersion_test.default <- function(x, groups, type = c("median", "centroid"),
                                    permutations = 999, strata = NULL,
                                    parallel = getOption("mc.cores"),
                                    cl = NULL, progress = TRUE, ...) {
  call <- sys.call(-1L)
  label <- grouping_label(substitute(groups))
  check_no_extra_arguments(..., call = call)
  parts <- dispersion_parts(x, groups, label, call = call)
  run_dispersion_test(parts, type, permutations, strata, parallel, cl,
                      progress, match.call(dispersion_test, call), call)
}

#' @rdname dispersion_test
#' @export
dispersion_test.formula <- function(formula, data = NULL,
                                    type = c("median", "centroid"),
                                    permutations = 999, strata = NULL,
                                    parallel = getOption("mc.cores"),
                                    cl = NULL, progress = TRUE, ...) {
  call <- sys.call(-1L)
  check_no_extra_arguments(..., call = call)
  parts <- grouping_formula_parts(formula, data, call,
                                  parts = dispersion_parts)
  run_dispersion_test(parts, type, permutations, strata, parallel, cl,
                      progress, match.call(dispersion_test, call), call)
}

# Dissimilarities, as permanova_test() takes them, or the observations'
# features.
dispersion_parts <- function(x, groups, label, arg = "groups", x_arg = "x",
                             call = sys.call(-1L)) {
  if (!is_distance_input(x)) {
    return(comparison_parts(x, groups, label, arg, x_arg, call))
  }
  distance <- as_distance(x, x_arg, call)
  list(distance = distance,
       groups = comparison_groups(groups, distance$n, arg, call),
       label = label)
}

run_dispersion_test <- function(parts, type, permutations, strata, parallel,
                                cl, progress, user_call, call) {
  type <- check_choice(type, c("median", "centroid"), "type", call = call)
  groups <- parts$groups
  codes <- as.integer(groups)
  sizes <- tabulate(codes, nlevels(groups))
  n <- length(codes)
  design <- permutation_design(permutations, strata, n = n, call = call)
  # a cluster in `parallel` is taken as `cl`, as by permanova_test()
  if (is.null(cl) && inherits(parallel, "cluster")) cl <- parallel
  parallel <- check_parallel(parallel, cl, call)
  progress <- check_flag(progress, "progress", call = call)

  found <- if (is.null(parts$x)) {
    distances_in_principal_coordinates(parts$distance, type, codes, sizes)
  } else {
    distances_in_data(parts$x, type, codes, sizes)
  }
  distances <- found$distances
  if (!is.null(found$centres)) rownames(found$centres) <- levels(groups)
  # The analysis of the distances scaled by a power of two that brings the
  # largest near 1, so that no square overflows; only the sums of squares of
  # the table are scaled back. The residual sum is summed from the residuals
  # themselves, so that it keeps its digits when the groups explain nearly
  # everything.
  exponent <- magnitude_exponent(distances)
  scaled <- scale_by_power_of_two(distances, -exponent)
  group_means <- as.vector(rowsum(scaled, codes)) / sizes
  residuals <- scaled - group_means[codes]
  sums <- c(sum(sizes * (group_means - sum(scaled) / n)^2),
            sum(residuals * residuals))
  if (!(sums[2L] > 0)) {
    abort("the distances to the group ", type, "s do not vary within the ",
          "groups, so their F is undefined", call = call)
  }

  statistics <- dispersion_statistics(residuals, codes, sizes)
  permuted <- permutation_distribution(statistics, design, cl = cl,
                                       parallel = parallel,
                                       progress = progress, call = call)
  observed <- f_ratio(sums[1L], length(sizes) - 1L, sums[2L],
                      n - length(sizes))
  df <- c(length(sizes) - 1L, n - length(sizes))
  p_value <- permutation_p_values(observed, permuted)

  names(distances) <- if (is.null(parts$x)) {
    distance_labels(parts$distance$values)
  } else {
    rownames(parts$x)
  }
  names(group_means) <- levels(groups)
  heading <- c(
    "Permutation test of homogeneity of multivariate dispersions",
    paste0(if (is.null(parts$x)) "Distances" else "Euclidean distances",
           " to the group ",
           if (type == "median") "spatial medians" else "centroids"),
    design$heading)
  structure(
    list(tab = dispersion_table(scale_by_power_of_two(sums, 2 * exponent),
                                df, observed, p_value, design$count,
                                parts$label),
         statistic = observed, p.value = p_value, distances = distances,
         group.distances = scale_by_power_of_two(group_means, exponent),
         centres = found$centres,
         group = groups,
         type = type, permuted = as.vector(permuted), heading = heading,
         call = user_call),
    class = "kavro_dispersion")
}

# The data are centred first, so that no distance loses digits to a large
# mean; the centres are reported in the coordinates of the data.
distances_in_data <- function(x, type, codes, sizes) {
  centred <- centred_columns(x)
  centres <- switch(type,
                    centroid = rowsum(centred, codes) / sizes,
                    median = spatial_medians(centred, codes, sizes))
  distances <- distances_to_centres(centred, centres, codes)
  centres <- centres + rep(colMeans(x - centred), each = nrow(centres))
  colnames(centres) <- colnames(x)
  list(distances = distances, centres = centres)
}

# Any distances, in the space of their principal coordinates, where axes of
# negative eigenvalue count negatively. The squared distance to a group's
# centroid needs no coordinates: with D2 the squared distances,
#   z_i^2 = mean_{j in g} D2_ij - mean_{j, k in g} D2_jk / 2,
# from distances within the group alone, which keeps its digits however far
# apart the groups lie. The spatial median does: one on the axes of
# positive eigenvalue, one on the others, as vegan's betadisper() takes
# them. The distances are scaled by a power of two that brings the largest
# near 1, so that no square overflows or underflows, and scaled back.
distances_in_principal_coordinates <- function(distance, type, codes, sizes) {
  exponent <- magnitude_exponent(distance$values)
  squares <- if (type == "centroid") {
    squared <- scale_by_power_of_two(as.matrix(distance$values),
                                     -exponent)^2
    to_members <- (rowsum(squared, codes) / sizes)[cbind(codes,
                                                         seq_along(codes))]
    to_members - (as.vector(rowsum(to_members, codes)) / sizes / 2)[codes]
  } else {
    squares_to_signed_medians(gower_matrix(distance, exponent), codes, sizes)
  }
  list(distances = scale_by_power_of_two(real_distances(squares), exponent),
       centres = NULL)
}

distance_labels <- function(values) {
  if (inherits(values, "dist")) attr(values, "Labels") else rownames(values)
}

squares_to_signed_medians <- function(gower, codes, sizes) {
  coordinates <- principal_coordinates(gower)
  positive <- attr(coordinates, "positive")
  if (!any(positive)) return(numeric(length(codes)))
  squares_to_median <- function(axes) {
    on_axes <- coordinates[, axes, drop = FALSE]
    distances_to_centres(on_axes, spatial_medians(on_axes, codes, sizes),
                         codes)^2
  }
  squares <- squares_to_median(positive)
  if (!all(positive)) squares <- squares - squares_to_median(!positive)
  squares
}

# The principal coordinates of a Gower matrix, each axis scaled by the root
# of its eigenvalue's size, without the axes whose eigenvalues are zero to
# rounding; attribute "positive" marks the axes of positive eigenvalue.
principal_coordinates <- function(gower) {
  decomposition <- eigen(gower, symmetric = TRUE)
  values <- decomposition$values
  tolerance <- sqrt(.Machine$double.eps)
  kept <- abs(values) > max(tolerance, tolerance * values[1L])
  coordinates <- decomposition$vectors[, kept, drop = FALSE] *
    rep(sqrt(abs(values[kept])), each = nrow(gower))
  structure(coordinates, positive = values[kept] > 0)
}

# Where the negative axes outweigh the positive ones the squared distance is
# negative and no real distance exists: it is taken as zero, with a warning
# unless it is only rounding below zero.
real_distances <- function(squares) {
  rounding <- sqrt(.Machine$double.eps) * max(abs(squares))
  if (any(squares < -rounding)) {
    warning("some squared distances to the group centres are negative and ",
            "are taken as zero", call. = FALSE)
  }
  sqrt(pmax(squares, 0))
}

# The F of permutation `perm` is the F of the residuals taken in the order
# `perm`, residuals[perm], as vegan's permutest() does; the closure holds
# only what the workers need. A permutation leaves the residuals' total sum
# of squares as it is, so only the explained part is summed, from the group
# sums: residuals whose group means are zero, permuted, explain little of
# it, and the total less the explained part keeps its digits.
dispersion_statistics <- function(residuals, codes, sizes) {
  n <- length(residuals)
  centred <- residuals - sum(residuals) / n
  total <- sum(centred * centred)
  function(perms) {
    sums <- rowsum(matrix(centred[perms], nrow = n), codes)
    explained <- pmax(colSums(sums * sums / sizes) - colSums(sums)^2 / n, 0)
    matrix(f_ratio(explained, length(sizes) - 1L, total - explained,
                   n - length(sizes)), ncol = 1L)
  }
}

distances_to_centres <- function(x, centres, codes) {
  gaps <- x - centres[codes, , drop = FALSE]
  sqrt(rowSums(gaps * gaps))
}

# Weiszfeld's iteration for every group at once, from the coordinate-wise
# medians (where a group of two, or any group on a line, is already at a
# minimum and stays). Where the median is an observation, as it often is for
# data with repeated rows, the iteration only creeps towards it: every tenth
# step each group's nearest observation is tried, and taken when it is the
# one median (not merely one of many, as either end of a group of two is).
spatial_medians <- function(x, codes, sizes, tolerance = 1e-10,
                            max_iterations = 1000L) {
  centres <- do.call(rbind, lapply(split(seq_len(nrow(x)), codes),
                                   function(rows) {
    apply(x[rows, , drop = FALSE], 2L, stats::median)
  }))
  for (iteration in seq_len(max_iterations)) {
    move <- weiszfeld_step(x, codes, centres)
    if (iteration %% 10L == 0L) {
      nearest <- vapply(split(seq_len(nrow(x)), codes), function(rows) {
        rows[which.min(move$lengths[rows])]
      }, integer(1))
      candidates <- x[nearest, , drop = FALSE]
      there <- weiszfeld_step(x, codes, candidates)
      at_median <- there$held > there$strength + 1e-8 * there$held
      centres[at_median, ] <- candidates[at_median, ]
      move$step[at_median, ] <- 0
    }
    centres <- centres + move$step
    spread <- as.vector(rowsum(move$lengths, codes)) / sizes
    if (all(sqrt(rowSums(move$step * move$step)) <= tolerance * spread)) {
      return(centres)
    }
  }
  warning("the spatial medians did not converge in ", max_iterations,
          " iterations; the distances to them are approximate", call. = FALSE)
  centres
}

# The move of each centre to the weighted mean of its group, with weights
# the inverse distances. An observation on which a centre lies exerts no
# pull of its own but holds the centre back (Vardi and Zhang): the centre
# stays when the others pull less hard than the observations it lies on.
weiszfeld_step <- function(x, codes, centres) {
  gaps <- x - centres[codes, , drop = FALSE]
  lengths <- sqrt(rowSums(gaps * gaps))
  on_centre <- lengths == 0
  weights <- 1 / lengths
  weights[on_centre] <- 0
  pull <- rowsum(gaps * weights, codes)
  total_weight <- as.vector(rowsum(weights, codes))
  held <- as.vector(rowsum(as.numeric(on_centre), codes))
  strength <- sqrt(rowSums(pull * pull))
  damping <- ifelse(held > 0, pmax(0, 1 - held / strength), 1)
  damping[total_weight == 0] <- 0
  list(step = pull * (damping / ifelse(total_weight > 0, total_weight, 1)),
       lengths = lengths, held = held, strength = strength)
}

dispersion_table <- function(sums, df, observed, p_value, count, label) {
  table <- data.frame(Df = df, "Sum Sq" = sums, "Mean Sq" = sums / df,
                      F = c(observed, NA), N.Perm = c(count, NA),
                      "Pr(>F)" = c(p_value, NA),
                      row.names = c(label, "Residuals"), check.names = FALSE)
  structure(table, class = c("anova", "data.frame"),
            heading = "Response: Distances")
}

#' @rdname dispersion_test
#' @export
print.kavro_dispersion <- function(x, ...) {
  writeLines(c(x$heading, "", paste0("Average distance to ",
                                     x$type, ":")))
  print(signif(x$group.distances, 4L))
  cat("\n")
  print(x$tab, ...)
  invisible(x)
}

#' @rdname dispersion_test
#' @param object a result of `dispersion_test`.
#' @export
summary.kavro_dispersion <- function(object, ...) {
  check_no_extra_arguments(...)
  by_group <- split(object$distances, object$group)
  data.frame(n = lengths(by_group, use.names = FALSE),
             mean = vapply(by_group, mean, numeric(1)),
             sd = vapply(by_group, stats::sd, numeric(1)),
             row.names = levels(object$group))
}

#' @rdname dispersion_test
#' @param row.names,optional not used; the table has its own row names.
#' @export
as.data.frame.kavro_dispersion <- function(x, row.names = NULL,
                                           optional = FALSE, ...) {
  table <- x$tab
  class(table) <- "data.frame"
  attr(table, "heading") <- NULL
  table
}

#' @rdname dispersion_test
#' @export
plot.kavro_dispersion <- function(x, ...) {
  centre <- if (x$type == "median") "spatial median" else "centroid"
  defaults <- list(xlab = "", ylab = paste("Distance to", centre),
                   main = "Distances to the group centres",
                   col = "grey85")
  do.call(graphics::boxplot,
          c(list(split(unname(x$distances), x$group)),
            utils::modifyList(defaults, list(...))))
  graphics::mtext(sprintf("F = %.4g, p = %.3g", x$statistic, x$p.value),
                  side = 3, line = 0.3, col = "firebrick", cex = 0.9)
  invisible(x)
}
