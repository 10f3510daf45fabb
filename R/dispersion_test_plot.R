# The figures of a dispersion test.

#' @order 7
#' @rdname dispersion_test
#' @param which `"ordination"` for the [ordination()] of the test,
#'   `"distances"` for box plots of the distances by group.
#' @export
plot.kavro_dispersion <- function(x, which = c("ordination", "distances"),
                                  ...) {
  which <- check_choice(which, c("ordination", "distances"), "which",
                        call = sys.call(-1L))
  if (which == "ordination") {
    plot(ordination(x), ...)
    return(invisible(x))
  }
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
