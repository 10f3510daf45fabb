test_that("the worked example and its edge cases give the defined values", {
  same_points <- matrix(c(0, 0, 0, 0, 1, 1, 1, 1), nrow = 2L)
  cases <- list(
    list(X = example_X, labels = c(0L, 0L, 1L, 1L), a = 2L, f = 18),
    list(X = example_X, labels = c(1L, 1L, 0L, 0L), a = 2L, f = 18),
    list(X = example_X, labels = c(0L, 1L, 0L, 1L), a = 2L, f = 2 / 9),
    list(X = example_X, labels = c(0L, 0L, 2L, 2L), a = 3L, f = 4.5),
    list(X = example_X, labels = c(0L, 0L, 0L, 0L), a = 1L, f = NaN),
    list(X = example_X, labels = 0:3, a = 4L, f = NaN),
    list(X = example_X, labels = c(0L, 0L, 1L, 1L), a = 4L, f = 0),
    list(X = example_X, labels = c(0L, 0L, 1L, 1L), a = 5L, f = -2.25),
    list(X = same_points, labels = c(0L, 0L, 1L, 1L), a = 2L, f = Inf),
    list(X = example_X[, 1L, drop = FALSE], labels = 0L, a = 1L, f = NaN),
    list(X = example_X[, 1L, drop = FALSE], labels = 0L, a = 3L, f = NaN),
    list(X = example_X, labels = c(0L, 0L, 1L, 1L, 7L, -1L, NA), a = 2L,
         f = 18)
  )
  for (case in cases) {
    f <- native_pseudo_f(case$X, case$labels, case$a)
    expect_identical(f, case$f, info = deparse(case[-1L]))
    expect_identical(f, reference_pseudo_f(case$X, case$labels, case$a))
  }
})

test_that("empty data warn once and give NaN", {
  empty_cases <- list(
    list(X = matrix(0, 2L, 0L), labels = integer(0), a = 0L),
    list(X = matrix(0, 2L, 0L), labels = integer(0), a = 3L),
    list(X = matrix(0, 0L, 4L), labels = c(0L, 0L, 1L, 1L), a = 2L)
  )
  for (case in empty_cases) {
    warnings <- capture_warnings(
      f <- native_pseudo_f(case$X, case$labels, case$a))
    expect_identical(f, NaN)
    expect_identical(warnings,
                     "subscript out of bounds (index 0 >= vector size 0)")
  }
})

test_that("random data match the reference bit for bit", {
  set.seed(20261220)
  shapes <- list(
    list(p = 3L, n = 17L, a = 3L, values = function(k) rnorm(k)),
    list(p = 5L, n = 24L, a = 4L, values = function(k) sample(0:2, k, TRUE)),
    list(p = 2L, n = 13L, a = 3L, values = function(k) rnorm(k) * 1e150),
    list(p = 4L, n = 15L, a = 2L, values = function(k) rnorm(k) * 1e-160),
    list(p = 3L, n = 20L, a = 3L, values = function(k) 1e8 + runif(k)),
    list(p = 7L, n = 9L, a = 6L, values = function(k) rexp(k)),
    list(p = 1L, n = 30L, a = 5L, values = function(k) round(rnorm(k), 1)),
    list(p = 2L, n = 4L, a = 7L, values = function(k) rnorm(k)),
    list(p = 6L, n = 2L, a = 2L, values = function(k) rnorm(k)),
    list(p = 9L, n = 3L, a = 2L, values = function(k) rnorm(k))
  )
  for (shape in shapes) {
    X <- matrix(shape$values(shape$p * shape$n), shape$p)
    # codes drawn from every other group, so some groups stay empty
    labels <- sample(seq(0L, shape$a - 1L, by = 2L), shape$n, TRUE)
    expect_identical(native_pseudo_f(X, labels, shape$a),
                     reference_pseudo_f(X, labels, shape$a),
                     info = paste(shape$p, shape$n, shape$a))
  }
})

test_that("one group holding every observation gives SS_B of exactly zero", {
  set.seed(3)
  X <- matrix(rnorm(60) * 1e5, 3L)
  expect_identical(native_pseudo_f(X, integer(20), 1L), NaN)
  expect_identical(native_pseudo_f(X, integer(20), 2L), 0)
})

test_that("every shape of the vectorised pass matches the reference", {
  # n around the tile sizes (4 rows by 4 to 24 columns) and p from 1 up, so
  # that every partial tile is met; n beyond a few panels, so that the build
  # with tiny units takes rows two at a time, and one at a time in several
  # stretches
  set.seed(8)
  for (n in c(2L, 3L, 4L, 5L, 7L, 9L, 16L, 23L, 25L, 26L, 49L, 50L, 97L,
              145L)) {
    for (p in c(1L, 2L, 3L, 7L, 9L, 33L)) {
      X <- matrix(round(rnorm(p * n), 2), p, n)
      labels <- sample(0:2, n, TRUE)
      expect_identical(native_pseudo_f(X, labels, 3L),
                       reference_pseudo_f(X, labels, 3L),
                       info = paste("n =", n, "p =", p))
    }
  }
})

test_that("non-finite distances stay out of the other groups' sums", {
  X <- rbind(c(0, 1, 3, 4, Inf, 6, 7), c(1, 1, 2, 0, 5, NaN, 2))
  cases <- list(list(X = X, labels = c(0L, 0L, 1L, 1L, 2L, 2L, 1L)),
                list(X = X[, -6], labels = c(0L, 0L, 1L, 1L, 2L, 1L)),
                list(X = X[, -5], labels = c(0L, 0L, 1L, 1L, 2L, 1L)))
  for (case in cases) {
    expect_identical(native_pseudo_f(case$X, case$labels, 3L),
                     reference_pseudo_f(case$X, case$labels, 3L))
  }
})

test_that("data too large for the caches keep their bits", {
  # 8 MB of data, far beyond a core's own caches, in few observations
  set.seed(9)
  n <- 45L
  p <- 24000L
  X <- matrix(rnorm(p * n), p, n)
  labels <- sample(0:3, n, TRUE)
  expect_identical(native_pseudo_f(X, labels, 4L),
                   reference_pseudo_f(X, labels, 4L))
})
