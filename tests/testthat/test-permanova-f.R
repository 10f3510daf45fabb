test_that("permanova_f() computes the pseudo-F of the rows of x", {
  x <- as.matrix(iris[1:4])
  codes <- as.integer(iris$Species) - 1L
  expected <- reference_pseudo_f(t(x), codes, 3L)
  expect_identical(permanova_f(x, iris$Species), expected)
  expect_identical(permanova_f(iris[1:4], iris$Species), expected)
  expect_equal(expected, 487.33, tolerance = 1e-4)
})

test_that("every kind of grouping vector gives the same statistic", {
  x <- t(example_X)
  groupings <- list(
    factor(c("a", "a", "b", "b")),
    factor(c("a", "a", "b", "b"), levels = c("z", "b", "a")),
    c("a", "a", "b", "b"),
    c(5L, 5L, 2L, 2L),
    c(0.5, 0.5, 1.5, 1.5),
    c(TRUE, TRUE, FALSE, FALSE)
  )
  for (groups in groupings) {
    expect_identical(permanova_f(x, groups), 18, info = deparse(groups))
  }
  expect_identical(permanova_f(c(0, 1, 5, 6), c(1, 1, 2, 2)),
                   reference_pseudo_f(matrix(c(0, 1, 5, 6), 1L), c(0L, 0L, 1L, 1L), 2L))
})

test_that("permanova_f() names the argument that is wrong", {
  x <- t(example_X)
  cases <- list(
    list(x = x, groups = c("a", "a", "b"), message = "`groups` has 3 entries but `x` has 4 rows"),
    list(x = x, groups = c("a", NA, "b", "b"), message = "`groups` must not contain missing values"),
    list(x = x, groups = rep("a", 4), message = "`groups` must contain at least two distinct groups"),
    list(x = x, groups = list(1, 1, 2, 2), message = "`groups` must be a factor"),
    list(x = data.frame(a = 1:4, b = letters[1:4]), groups = c(1, 1, 2, 2),
         message = "`x` must have only numeric columns; not numeric: b"),
    list(x = matrix(letters[1:4], 2), groups = 1:2, message = "`x` must be a numeric matrix"),
    list(x = list(1, 2), groups = 1:2, message = "`x` must be a numeric matrix"),
    list(x = replace(x, 3, NA), groups = c(1, 1, 2, 2), message = "`x` must contain only finite values"),
    list(x = replace(x, 3, Inf), groups = c(1, 1, 2, 2), message = "`x` must contain only finite values"),
    list(x = x[, 0], groups = c(1, 1, 2, 2), message = "`x` has no columns")
  )
  for (case in cases) {
    e <- expect_error(permanova_f(case$x, case$groups), case$message, fixed = TRUE)
    expect_match(deparse(conditionCall(e)), "^permanova_f\\(")
  }
})

test_that("the pseudo-F is free of the scale of the data", {
  set.seed(401)
  x <- matrix(rnorm(120), 40L) + rep(1:4, 10L)
  groups <- rep(1:4, 10L)
  base <- permanova_f(x, groups)
  # a power of two changes no bit wherever nothing overflows or underflows
  for (k in c(-400, -30, -1, 1, 7, 60, 400)) {
    expect_identical(permanova_f(x * 2^k, groups), base, info = k)
  }
  # data near the limits of the double format give the right F
  for (scale in c(1e-300, 1e-310, 1e160, 1e300)) {
    expect_equal(permanova_f(x * scale, groups), base, tolerance = 1e-12,
                 info = scale)
  }
  expect_equal(permanova_f(iris[1:4] * 1e-300, iris$Species), 487.3309,
               tolerance = 1e-6)
})

test_that("an undefined pseudo-F comes with the reason permanova_test() gives", {
  x <- matrix(c(1, 2, 4, 7, 3, 5, 8, 1), 4L)
  cases <- list(
    list(x = x[1:2, ], groups = 1:2,
         message = "more observations than groups: 2 observations in 2 groups"),
    list(x = x, groups = 1:4,
         message = "more observations than groups: 4 observations in 4 groups"),
    list(x = matrix(3, 4L, 2L), groups = c(1, 1, 2, 2),
         message = "`x` does not vary: every observation is the same"))
  for (case in cases) {
    expect_warning(f <- permanova_f(case$x, case$groups),
                   paste0(case$message, ", so the pseudo-F is undefined (NaN)"),
                   fixed = TRUE)
    expect_identical(f, NaN)
  }
})
