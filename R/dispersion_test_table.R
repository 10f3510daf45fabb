# The result of a dispersion test as it is presented: its table, print,
# summary and as.data.frame methods.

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
