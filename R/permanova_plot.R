# The permutation distributions of a PERMANOVA's tested terms as figures.

# Each term's permutation distribution with its observed F marked: by a
# line, or, when it lies far beyond them (as it does for a clear effect), by
# an arrow at the right edge, so that the histogram keeps a readable scale.
#' @rdname permanova_test
#' @order 7
#' @export
plot.kavro_permanova <- function(x, ...) {
  tested <- tested_distributions(x, "x", sys.call(-1L))
  permuted <- tested$permuted
  terms <- tested$terms
  rows <- tested$rows
  if (length(terms) > 1L) {
    old <- par(mfrow = panel_grid(length(terms), par("din")),
               mar = c(3.6, 4.1, 2.9, 0.8), mgp = c(2.5, 0.6, 0))
    on.exit(par(old))
  }
  for (k in seq_along(terms)) {
    plot_null_distribution(permuted[, k], x$F[rows[k]],
                           x[["Pr(>F)"]][rows[k]], terms[k],
                           tested$statistic, ...)
  }
  invisible(x)
}

# The permuted statistics of the tested terms, their names, their rows in
# the table and the statistic's name, for the figures; there are none after
# `permutations = 0`.
tested_distributions <- function(x, arg, call) {
  permuted <- attr(x, "F.perm")
  if (!nrow(permuted)) {
    abort("`", arg, "` has no permutation distribution to plot: it was ",
          "tested with `permutations = 0`", call = call)
  }
  terms <- colnames(permuted)
  list(permuted = permuted, terms = terms, rows = match(terms, rownames(x)),
       statistic = statistic_name(x))
}

# The rows and columns of panels that make the smallest panel largest on a
# device of `size` inches, for panels about 1.4 times as wide as high: three
# panels side by side on a wide device, in a column on a tall one, two by two
# on a square one.
panel_grid <- function(count, size) {
  rows <- seq_len(count)
  columns <- as.integer(ceiling(count / rows))
  scale <- pmin(size[1L] / columns / 1.4, size[2L] / rows)
  best <- which.max(scale - 1e-9 * rows * columns)
  c(rows[best], columns[best])
}

# Where the observed F is marked: on the scale of the permuted ones, or
# beyond it, when it lies far to their right, by an arrow at the right edge.
null_marks <- function(permuted, statistic) {
  finite <- permuted[is.finite(permuted)]
  largest <- if (length(finite)) max(finite) else 1
  off_scale <- !(statistic <= 1.5 * largest)
  list(finite = finite, off_scale = off_scale,
       right_edge = 1.05 * max(largest, if (!off_scale) statistic))
}

plot_null_distribution <- function(permuted, statistic, p_value, term,
                                   name = "pseudo-F", ...) {
  marks <- null_marks(permuted, statistic)
  off_scale <- marks$off_scale
  right_edge <- marks$right_edge
  defaults <- list(main = term, xlab = name, col = "grey80",
                   border = "white", breaks = 30, xlim = c(0, right_edge),
                   las = 1L)
  arguments <- modifyList(defaults, list(...))
  # the title a line above the observed F, which takes the line below it
  title <- arguments$main
  arguments$main <- NULL
  do.call(hist, c(list(marks$finite), arguments, main = ""))
  graphics::title(main = title, line = 1.3, cex.main = 1)
  label <- sprintf("%s = %.4g, p = %.3g", observed_symbol(name), statistic,
                   p_value)
  if (off_scale) {
    height <- mean(par("usr")[3:4])
    arrows(0.8 * right_edge, height, right_edge, height, col = "firebrick",
           lwd = 2, length = 0.1)
    label <- paste(label, "(off scale)")
  } else {
    abline(v = statistic, col = "firebrick", lwd = 2)
  }
  mtext(label, side = 3, line = 0.2, col = "firebrick", cex = 0.8 * par("cex"))
}

# How the observed statistic is written on a figure: F for the pseudo-F, as
# adonis2's tables write it, the statistic's own name otherwise.
observed_symbol <- function(name) if (name == "pseudo-F") "F" else name
