# The ordination beside a test, and the figures of the results: what they
# draw is checked against cmdscale() and the tests; that they draw, on a
# null device, without warnings.

measures <- as.matrix(iris[1:4])

# the same axes but for the sign of each
expect_same_axes <- function(ours, theirs) {
  signs <- sign(colSums(ours * theirs))
  expect_equal(unname(ours), unname(theirs) * rep(signs, each = nrow(ours)),
               tolerance = 1e-8)
}

test_that("the principal coordinates and their shares are cmdscale()'s, on data and dissimilarities", {
  bray <- with_fixed_seed(5, {
    counts <- matrix(rpois(30 * 8, 4), 30)
    dist(counts, method = "manhattan")^0.7  # not Euclidean
  })
  groups <- rep(c("a", "b", "c"), each = 10)
  for (x in list(measures[1:30, ], bray)) {
    ours <- ordination(x, groups)
    reference <- cmdscale(if (is.matrix(x)) dist(x) else x, k = 2L,
                          eig = TRUE)
    expect_same_axes(ours$points, reference$points)
    # shares of the trace of G, which the negative eigenvalues lower
    expect_equal(ours$explained, reference$eig[1:2] / sum(reference$eig),
                 tolerance = 1e-8)
    expect_equal(unname(ours$centres),
                 unname(rowsum(ours$points, groups) / 10), tolerance = 1e-10)
    expect_identical(levels(ours$group), c("a", "b", "c"))
  }
})

test_that("the ordination of a dispersion test shows its centres and test", {
  set.seed(1)
  test <- dispersion_test(measures, iris$Species, permutations = 19)
  shown <- ordination(test)
  expect_identical(shown$centre, "median")
  expect_identical(shown$label, "Species")
  # the spatial medians found by the test, rotated onto the same axes
  centred <- scale(measures, scale = FALSE)
  axes <- svd(centred)$v[, 1:2]
  expected <- (test$centres - rep(attr(centred, "scaled:center"),
                                  each = 3L)) %*% axes
  expect_equal(unname(shown$centres), unname(expected), tolerance = 1e-6)
  expect_match(shown$caption, sprintf("F = %s, p = %s",
                                      signif(test$statistic, 3L),
                                      signif(test$p.value, 2L)),
               fixed = TRUE)

  # the test of any result in the caption, a line per tested row
  set.seed(1)
  model <- permanova_test(measures ~ Species + Sepal.Width, data = iris,
                          by = "terms", permutations = 19)
  caption <- ordination(measures, iris$Species, test = model)$caption
  expect_length(caption, 2L)
  expect_match(caption[2L], "^PERMANOVA, Sepal.Width: F = ")
  set.seed(1)
  pairs <- pairwise_permanova(measures, iris$Species, permutations = 19)
  expect_match(ordination(measures, iris$Species, test = pairs)$caption,
               "vs .*adjusted p = ")
  expect_error(ordination(measures, iris$Species, test = lm(1 ~ 1)),
               "`test` must be a result of permanova_test()", fixed = TRUE)
  expect_error(ordination(measures, iris$Species, centre = "mean"),
               "`centre` must be one of", fixed = TRUE)
})

test_that("the figures draw on any device size without warnings", {
  set.seed(1)
  test <- dispersion_test(measures, iris$Species, permutations = 19)
  set.seed(1)
  model <- permanova_test(measures ~ Species * Sepal.Width, data = iris,
                          by = "terms", permutations = 19)
  file <- tempfile(fileext = ".pdf")
  on.exit(unlink(file))
  for (size in list(c(3.5, 3.5), c(10, 5.63))) {
    pdf(file, width = size[1L], height = size[2L])
    expect_no_warning({
      expect_identical(plot(test), test)
      for (spread in c("hull", "ellipse", "none")) {
        plot(ordination(measures, iris$Species, test = model),
             spread = spread)
      }
      plot(test, which = "distances")
      plot(model)
    })
    dev.off()
  }
  pdf(NULL)
  on.exit(dev.off(), add = TRUE)
  expect_error(plot(test, which = "boxes"), "`which` must be one of",
               fixed = TRUE)
})

test_that("null-distribution panels are laid out for the device's shape", {
  cases <- list(
    list(count = 1L, size = c(7, 7), grid = c(1L, 1L)),
    list(count = 3L, size = c(3.5, 3.5), grid = c(2L, 2L)),
    list(count = 3L, size = c(12, 3), grid = c(1L, 3L)),
    list(count = 3L, size = c(3.5, 9), grid = c(3L, 1L)),
    list(count = 4L, size = c(10, 5.63), grid = c(2L, 2L)))
  for (case in cases) {
    expect_identical(KaVRO:::panel_grid(case$count, case$size), case$grid,
                     info = paste(case$count, "panels"))
  }
})

test_that("autoplot() gives ggplots of the ordination and the null distributions", {
  skip_if_not_installed("ggplot2")
  set.seed(1)
  test <- dispersion_test(measures, iris$Species, permutations = 19)
  # a clear effect, whose F lies beyond its permuted ones, and a weak one
  set.seed(1)
  model <- permanova_test(measures ~ Species + Sepal.Width, data = iris,
                          by = "terms", permutations = 19)
  figures <- list(ggplot2::autoplot(test),
                  ggplot2::autoplot(ordination(test), spread = "ellipse"),
                  ggplot2::autoplot(ordination(test), spread = "none"),
                  ggplot2::autoplot(model))
  for (figure in figures) {
    expect_s3_class(figure, "ggplot")
    expect_no_warning(ggplot2::ggplot_build(figure))
  }
  expect_identical(figures[[1L]]$labels$x,
                   sprintf("PCo1 (%.1f%%)", 100 * ordination(test)$explained[1L]))
  expect_match(figures[[1L]]$labels$caption, "Dispersion (spatial medians)",
               fixed = TRUE)
  panels <- levels(figures[[4L]]$data$panel)
  expect_match(panels, "^(Species|Sepal.Width)\nF = ")
})
