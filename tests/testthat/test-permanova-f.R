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
