test_that("learn_weights() runs the learner on codes with the classes first", {
  x <- as.matrix(iris[1:4])
  set.seed(7)
  w <- learn_weights(iris[1:4], iris$Species, classes = c("virginica", "versicolor"),
                     n_iterations = 300)
  codes <- c(setosa = 2L, versicolor = 1L, virginica = 0L)[as.character(iris$Species)]
  set.seed(7)
  expect_identical(setNames(as.numeric(w), names(w)),
                   setNames(reference_learner(x, unname(codes), 3L, 300L, 0.1),
                            colnames(x)))
  set.seed(7)
  expect_identical(learn_weights(x, iris$Species, c("virginica", "versicolor"),
                                 n_iterations = 300), w)
})

test_that("learn_weights() defaults to the first two levels and is reproducible", {
  set.seed(1)
  w1 <- learn_weights(iris[1:4], iris$Species)
  set.seed(1)
  w2 <- learn_weights(iris[1:4], iris$Species, classes = c("setosa", "versicolor"))
  expect_identical(w1, w2)
  expect_named(w1, names(iris)[1:4])
  expect_true(all(w1 >= 0.01))
  expect_named(learn_weights(unname(as.matrix(iris[1:4])), iris$Species,
                             n_iterations = 5), paste0("V", 1:4))
})

test_that("learn_weights() names the argument that is wrong", {
  x <- iris[1:4]
  g <- iris$Species
  cases <- list(
    list(args = list(x, g, classes = "setosa"), message = "`classes` must name two different groups"),
    list(args = list(x, g, classes = c("setosa", "setosa")), message = "`classes` must name two different groups"),
    list(args = list(x, g, classes = c("setosa", "rosa")), message = "`classes` names groups that `groups` does not contain: rosa"),
    list(args = list(x[1:51, ], g[1:51]), message = "each class needs at least two observations; too few in: versicolor"),
    list(args = list(x, g, n_iterations = 0), message = "`n_iterations` must be a single whole number from 1"),
    list(args = list(x, g, n_iterations = 2.5), message = "`n_iterations` must be a single whole number"),
    list(args = list(x, g, n_iterations = 3e9), message = "`n_iterations` must be a single whole number"),
    list(args = list(x, g, learning_rate = NA), message = "`learning_rate` must be a single finite number"),
    list(args = list(x, g, learning_rate = c(1, 2)), message = "`learning_rate` must be a single finite number"),
    list(args = list(x, g[-1]), message = "`groups` has 149 entries but `x` has 150 rows"),
    list(args = list(x, g, iterations = 5), message = "unknown argument: iterations"),
    list(args = list(Species ~ Sepal.Lenght, iris), message = "`formula` names columns that `data` does not have: Sepal.Lenght"),
    list(args = list(Species ~ ., iris, classes = c("setosa", "rosa")), message = "`classes` names groups that `groups` does not contain: rosa")
  )
  for (case in cases) {
    expect_error(do.call(learn_weights, case$args), case$message, fixed = TRUE)
  }
})

test_that("weights print with their classes and plot", {
  set.seed(2)
  w <- learn_weights(Species ~ ., iris, classes = c("versicolor", "virginica"),
                     n_iterations = 100)
  expect_output(print(w), "pulling apart versicolor and virginica:\nSepal.Length")
  pdf(NULL)
  on.exit(dev.off())
  expect_identical(plot(w), w)
})
