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
  w <- learn_weights(iris[1:4], iris$Species, n_iterations = 40, standardise = FALSE)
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
    list(weights = "1", message = "`weights` must be a vector of finite non-negative numbers"),
    list(weights = c(b = 4, b = 9), message = "`weights` must name each column once; named more than once: b"),
    list(weights = c(a = 1, c = 2, a = 3, c = 4), message = "`weights` must name each column once; named more than once: a, c"),
    list(weights = c(4, b = 9, 1), message = "`weights` must name all its entries or none; entries 1, 3 of 3 have no name"),
    list(weights = setNames(1:3, c("a", NA, "c")), message = "`weights` must name all its entries or none; entry 2 of 3 has no name")
  )
  for (case in cases) {
    expect_error(apply_weights(x, case$weights), case$message, fixed = TRUE)
  }
  expect_error(apply_weights(x, c(a = 1), standardise = "yes"),
               "`standardise` must be TRUE or FALSE", fixed = TRUE)
  expect_error(apply_weights(iris, c(Species = 2)),
               "`x` must have only numeric columns; not numeric: Species",
               fixed = TRUE)
})

test_that("weights learned on standardised features bring their scaling with them", {
  set.seed(5)
  x <- as.matrix(iris[1:4]) * c(1, 10, 100, 1000)[col(iris[1:4])]
  w <- learn_weights(x, iris$Species, n_iterations = 200)
  scaling <- attr(w, "scaling")
  standardised <- sweep(sweep(x, 2L, scaling$center), 2L, scaling$scale, "/")
  weighted <- apply_weights(x, w)
  expect_equal(weighted, sweep(standardised, 2L, sqrt(as.numeric(w)), "*"),
               tolerance = 1e-15)
  # the centres and scales are those of the two classes' rows
  classes <- iris$Species != "virginica"
  expect_equal(weighted, sweep(scale(x, colMeans(x[classes, ]),
                                     apply(x[classes, ], 2L, sd)),
                               2L, sqrt(as.numeric(w)), "*"),
               tolerance = 1e-12, ignore_attr = TRUE)
  # new rows take the training scaling, not their own, in any column order
  expect_identical(apply_weights(x[1:3, 4:1], w), weighted[1:3, 4:1])
  expect_identical(apply_weights(as.data.frame(x)[1:3, ], w),
                   as.data.frame(weighted)[1:3, ])
  # the round trip: the learner's weighted pseudo-F of the two classes
  two <- iris$Species != "virginica"
  expect_identical(permanova_f(weighted[two, ], iris$Species[two]),
                   attr(w, "pseudo_f")[["weighted"]])
  # without the scaling, or with plain numbers, the weights alone
  expect_identical(apply_weights(x, w, standardise = FALSE),
                   sweep(x, 2L, sqrt(as.numeric(w)), "*"))
  expect_identical(apply_weights(x, setNames(as.numeric(w), names(w))),
                   apply_weights(x, w, standardise = FALSE))
})
