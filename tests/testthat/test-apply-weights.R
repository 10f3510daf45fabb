test_that("distances of weighted data are the weighted distances", {
  set.seed(3)
  x <- matrix(rnorm(15), 5L, dimnames = list(NULL, c("a", "b", "c")))
  w <- c(a = 4, b = 0.25, c = 0)
  weighted <- apply_weights(x, w)
  for (i in 1:4) {
    expect_equal(sqrt(sum((weighted[i, ] - weighted[i + 1L, ])^2)),
                 sqrt(sum(w * (x[i, ] - x[i + 1L, ])^2)))
  }
  expect_identical(apply_weights(unname(x), unname(w)), unname(weighted))
  # named weights reach their columns in any order
  expect_identical(apply_weights(x, rev(w)), weighted)
})

test_that("a data frame keeps its unweighted columns", {
  set.seed(4)
  w <- learn_weights(iris[1:4], iris$Species, n_iterations = 40)
  weighted <- apply_weights(iris, w)
  expect_identical(weighted$Species, iris$Species)
  expect_equal(as.matrix(weighted[1:4]),
               sweep(as.matrix(iris[1:4]), 2L, sqrt(as.numeric(w)), `*`))
  expect_identical(apply_weights(iris, w["Petal.Width"])[-4L], iris[-4L])
})

test_that("apply_weights() names the argument that is wrong", {
  x <- matrix(1:6, 2L, dimnames = list(NULL, c("a", "b", "c")))
  cases <- list(
    list(weights = c(a = 1, d = 2), message = "`weights` names columns that `x` does not have: d"),
    list(weights = c(1, 2), message = "`weights` has 2 entries for the 3 columns of `x`"),
    list(weights = c(a = -1), message = "`weights` must be a vector of finite non-negative numbers"),
    list(weights = c(a = NA), message = "`weights` must be a vector of finite non-negative numbers"),
    list(weights = "1", message = "`weights` must be a vector of finite non-negative numbers")
  )
  for (case in cases) {
    expect_error(apply_weights(x, case$weights), case$message, fixed = TRUE)
  }
  expect_error(apply_weights(iris, c(Species = 2)),
               "`x` must have only numeric columns; not numeric: Species",
               fixed = TRUE)
})
