# The result of a dispersion test as it is presented: the result itself,
# the table of its pairs, its table, print, summary and as.data.frame
# methods.

# The result of the test of the fitted dispersions `fit`, whose observed F,
# p-value, permuted statistics and pairs are `tested`.
dispersion_result <- function(fit, tested, design, grouping, settings) {
  codes <- fit$codes
  sizes <- fit$sizes
  groups <- fit$groups
  n <- length(codes)
  count <- permutation_count(design)
  permuted <- tested$permuted
  exponent <- fit$exponent
  distances <- scale_by_power_of_two(fit$distances, exponent)
  names(distances) <- observation_names(fit$input)
  group_means <- fit$group_means
  names(group_means) <- levels(groups)
  heading <- c(
    "Permutation test of homogeneity of multivariate dispersions",
    paste0(centre_distance_label(fit$input), " to the group ",
           if (fit$type == "median") "spatial medians" else "centroids",
           if (fit$bias_adjust) ", adjusted for the group sizes"),
    heading_of(design))
  structure(
    list(tab = dispersion_table(scale_by_power_of_two(fit$sums, 2 * exponent),
                                c(length(sizes) - 1L, n - length(sizes)),
                                tested$statistic, tested$p_value, count,
                                grouping),
         statistic = tested$statistic, p.value = tested$p_value,
         distances = distances,
         group.distances = scale_by_power_of_two(group_means, exponent),
         centres = fit$centres, response = tested_values(fit$input),
         group = groups, type = fit$type, bias.adjust = fit$bias_adjust,
         permuted = as.vector(permuted[, 1L]),
         pairwise = if (!is.null(tested$pairs)) {
           residuals <- fit$residuals
           pair_comparisons(group_means,
                            as.vector(rowsum(residuals * residuals, codes)),
                            as.vector(rowsum(fit$errors * fit$errors, codes)),
                            sizes, tested$pairs,
                            permuted[, -1L, drop = FALSE], fit$perfect,
                            levels(groups), count, settings$p_adjust,
                            grouping, settings$call)
         },
         heading = heading, call = settings$user_call),
    class = "kavro_dispersion")
}

# The pairs' table, as pairwise_permanova() shapes it. The observed t takes
# its within-group sums of squares from the residuals, which keep their
# digits; a pair whose residuals are rounding alone has no t, nor has a pair
# with a group of one.
pair_comparisons <- function(group_means, within, noise, sizes, pairs,
                             permuted, perfect, labels, count, p_adjust,
                             grouping, call) {
  first <- pairs[1L, ]
  second <- pairs[2L, ]
  df <- sizes[first] + sizes[second] - 2L
  statistic <- (group_means[first] - group_means[second]) /
    sqrt((within[first] + within[second]) / df *
           (1 / sizes[first] + 1 / sizes[second]))
  lone <- sizes[first] < 2L | sizes[second] < 2L
  flat <- !lone & !(within[first] + within[second] >
                      noise[first] + noise[second])
  names <- paste(labels[first], "vs", labels[second])
  if (!perfect && any(flat)) {
    warning(simpleWarning(paste0(
      "the distances do not vary within the groups of ",
      paste(names[flat], collapse = ", "), " beyond rounding: their t is ",
      "undefined and given as NA"), call = call))
  }
  statistic[lone | flat | perfect] <- NA
  p_values <- permutation_p_values(abs(statistic), abs(permuted),
                                   tolerance = tie_tolerance)
  colnames(permuted) <- names
  result <- data.frame(
    group1 = labels[first], group2 = labels[second],
    n = sizes[first] + sizes[second], Df = df, t = statistic,
    "Pr(>|t|)" = p_values, N.Perm = rep(count, length(first)),
    p.adjusted = stats::p.adjust(p_values, method = p_adjust),
    row.names = names, check.names = FALSE, stringsAsFactors = FALSE)
  structure(result,
            class = c("kavro_dispersion_pairs", "kavro_pairwise",
                      "data.frame"),
            permuted = permuted, p.adjust = p_adjust,
            heading = c(
              paste("Pairwise comparisons of dispersions: t of the",
                    "distances, permuted with the test"),
              paste0("Grouping: ", grouping, "; p-values adjusted: ",
                     p_adjust)))
}

dispersion_table <- function(sums, df, observed, p_value, count, label) {
  table <- data.frame(Df = df, "Sum Sq" = sums, "Mean Sq" = sums / df,
                      F = c(observed, NA), N.Perm = c(count, NA),
                      "Pr(>F)" = c(p_value, NA),
                      row.names = c(label, "Residuals"), check.names = FALSE)
  structure(table, class = c("anova", "data.frame"),
            heading = "Response: Distances")
}

#' @order 4
#' @rdname dispersion_test
#' @export
print.kavro_dispersion <- function(x, ...) {
  writeLines(c(x$heading, "", paste0("Average distance to ",
                                     x$type, ":")))
  print(signif(x$group.distances, 4L))
  cat("\n")
  print(x$tab, ...)
  if (!is.null(x$pairwise)) {
    cat("\n")
    print(x$pairwise, ...)
  }
  if (isTRUE(x$p.value <= 0.05)) writeLines(c("", robust_test_pointer))
  invisible(x)
}

# Where the spreads differ, the pseudo-F of unbalanced groups no longer tests
# their locations alone; these statistics do.
robust_test_pointer <- c(
  "The dispersions differ. To test the locations, use a statistic that allows for it:",
  "permanova_test(statistic = \"Wd\") or (statistic = \"modified-F\"); for pairs,",
  "pairwise_permanova(statistic = \"Tw2\").")

#' @order 5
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

#' @order 6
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
