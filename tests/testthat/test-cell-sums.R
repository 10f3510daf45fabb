# The sums of squares of a model of cell means on dissimilarities, from the
# sparse pass over the Gower matrix, against the definition: per cell, the
# sum of its block of G over its size.
reference_cell_sums <- function(gower, cells) {
  apply(cells, 2L, function(cell) {
    sum(vapply(unique(cell), function(c) {
      own <- cell == c
      sum(gower[own, own]) / sum(own)
    }, numeric(1)))
  })
}

test_that("the sparse pass gives every permutation's cell sums alone or in a block", {
  skip_if_not_installed("Matrix")
  cases <- list(c(n = 7, k = 3, band = 8), c(n = 50, k = 4, band = 8),
                c(n = 61, k = 9, band = 16), c(n = 30, k = 2, band = 30))
  for (case in cases) {
    with_fixed_seed(case[["n"]], {
      n <- case[["n"]]
      x <- matrix(rnorm(n * 3), n)
      gower <- tcrossprod(sweep(x, 2L, colMeans(x)))
      cells <- matrix(sample(rep_len(seq_len(case[["k"]]), n))[
        replicate(5L, sample.int(n))], n)
    })
    shares <- 1 / tabulate(cells[, 1L], case[["k"]])
    sums <- KaVRO:::cell_pass_sums(gower, cells, case[["k"]], shares,
                                   case[["band"]])
    expect_equal(sums, reference_cell_sums(gower, cells), tolerance = 1e-12)
    alone <- vapply(seq_len(ncol(cells)), function(j) {
      KaVRO:::cell_pass_sums(gower, cells[, j, drop = FALSE], case[["k"]],
                             shares, case[["band"]])
    }, numeric(1))
    expect_identical(alone, sums)
  }
})

test_that("the statistics of cell models are those of the model columns whichever way the sums go", {
  skip_if_not_installed("Matrix")
  with_fixed_seed(3, {
    env <- data.frame(g = gl(5, 8), h = gl(2, 1, 40))
    y <- matrix(rnorm(120), 40)
    perms <- replicate(30L, sample.int(40L))
  })
  distance <- KaVRO:::as_distance(dist(y), "x", NULL)
  for (rhs in c("~ g", "~ g * h", "~ h")) {
    statistics <- vapply(c(2, Inf), function(fewest) {
      response <- KaVRO:::gower_response(distance)
      response$fewest_cells_for_pass <- fewest
      model <- KaVRO:::permanova_model(response,
                                       model.matrix(as.formula(rhs), env),
                                       "Model", NULL)
      KaVRO:::model_statistics(model, perms)[, 1L]
    }, numeric(30L))
    expect_equal(statistics[, 1L], statistics[, 2L], tolerance = 1e-12)
  }
})
