centroid_statistic <- function(x, groups) {
  setup <- KaVRO:::centroid_setup(as.matrix(x), factor(groups))
  KaVRO:::centroid_f(setup, setup$codes)
}

test_that("the centroid form agrees with the pairwise pseudo-F", {
  set.seed(101)
  cases <- list(
    list(n = 30L, p = 3L, a = 3L, values = function(k) rnorm(k)),
    list(n = 40L, p = 5L, a = 4L, values = function(k) sample(0:3, k, TRUE)),
    list(n = 25L, p = 2L, a = 2L, values = function(k) 1e8 + runif(k)),
    list(n = 25L, p = 4L, a = 3L, values = function(k) -1e8 + rnorm(k) * 1e-3),
    list(n = 20L, p = 1L, a = 5L, values = function(k) rexp(k) * 1e-7),
    list(n = 60L, p = 6L, a = 6L, values = function(k) rnorm(k) * 1e6)
  )
  for (case in cases) {
    groups <- rep_len(seq_len(case$a), case$n)
    x <- matrix(case$values(case$n * case$p), case$n)
    for (shift in c(0, 3)) {
      shifted <- x + shift * sd(x) * groups
      expect_equal(centroid_statistic(shifted, groups),
                   permanova_f(shifted, groups), tolerance = 1e-10,
                   info = paste(case$n, case$p, case$a, shift))
    }
  }
})

test_that("the table adds up and holds the sums of squares about the means", {
  set.seed(102)
  x <- matrix(rnorm(60), 20L) + rep(c(0, 1), each = 10L)
  groups <- rep(c("a", "b"), each = 10L)
  test <- permanova_test(x, groups, permutations = 99)
  table <- test$table
  expect_identical(rownames(table), c("groups", "Residual", "Total"))
  expect_named(table, c("Df", "SumOfSqs", "R2", "F", "Pr(>F)"))
  expect_equal(table$SumOfSqs, unname(reference_sums_of_squares(x, groups)))
  expect_equal(table$SumOfSqs[1] + table$SumOfSqs[2], table$SumOfSqs[3])
  expect_equal(table$Df, c(1, 18, 19))
  expect_equal(table$R2, table$SumOfSqs / table$SumOfSqs[3])
  expect_identical(table$F[1], permanova_f(x, groups))
  expect_identical(test$statistic, table$F[1])
  expect_identical(test$p.value, table[["Pr(>F)"]][1])
})

test_that("the p-value counts the permuted statistics at least the observed", {
  set.seed(103)
  null <- permanova_test(matrix(rnorm(90), 30L), rep(1:3, 10L),
                         permutations = 199)
  expect_length(null$permuted, 199L)
  expect_identical(null$p.value,
                   (1 + sum(null$permuted >= null$statistic)) / 200)
  expect_gt(null$p.value, 1 / 200)
  expect_lte(null$p.value, 1)
  clear <- permanova_test(iris[1:4], iris$Species, permutations = 99)
  expect_identical(clear$p.value, 1 / 100)
})

test_that("permutations reproducing the observed partition tie with it", {
  # three well separated pairs: only the 6 of the 90 labellings that keep
  # the pairs together reach the observed F, and relabelling the pairs must
  # not change its last bit; the 719 other orders of 6 observations are
  # enumerated in full
  set.seed(104)
  x <- cbind(rep(c(0, 5, 10), each = 2L) + rnorm(6L) / 7,
             rnorm(6L) / 3)
  test <- permanova_test(x, rep(c("a", "b", "c"), each = 2L))
  top <- test$permuted == max(test$permuted)
  expect_lte(length(unique(test$permuted)), 15L)
  expect_gt(sum(top), 30L)
  expect_length(test$permuted, 719L)
  expect_identical(test$p.value, (1 + sum(top)) / 720)
})

test_that("strata keep every label within its block", {
  set.seed(105)
  x <- matrix(rnorm(16), 8L)
  groups <- rep(c("a", "a", "b", "b"), 2L)
  block <- rep(1:2, each = 4L)
  # every labelling that moves labels only within the blocks
  pairs <- combn(4L, 2L, simplify = FALSE)
  allowed <- unlist(lapply(pairs, function(first) {
    vapply(pairs, function(second) {
      labels <- rep("b", 8L)
      labels[c(first, 4L + second)] <- "a"
      permanova_f(x, labels)
    }, numeric(1))
  }))
  is_allowed <- function(f) any(abs(f - allowed) <= 1e-9 * abs(allowed))
  within <- permanova_test(x, groups, permutations = 199, strata = block)
  free <- permanova_test(x, groups, permutations = 199)
  expect_true(all(vapply(within$permuted, is_allowed, logical(1))))
  expect_false(all(vapply(free$permuted, is_allowed, logical(1))))

  # groups that coincide with the blocks can never be permuted
  fixed <- permanova_test(x, block, permutations = 99, strata = block)
  expect_identical(unique(fixed$permuted), centroid_statistic(x, block))
  expect_identical(fixed$p.value, 1)
})

test_that("set.seed() reproduces a test and the generator kind is kept", {
  old <- RNGkind("Knuth-TAOCP-2002")
  on.exit(RNGkind(old[1L]))
  x <- matrix(rnorm(40), 20L)
  groups <- rep(1:2, 10L)
  set.seed(106)
  first <- permanova_test(x, groups, permutations = 150)
  expect_identical(RNGkind()[1L], "Knuth-TAOCP-2002")
  set.seed(106)
  expect_identical(permanova_test(x, groups, permutations = 150), first)
  expect_false(identical(permanova_test(x, groups, permutations = 150)$permuted,
                         first$permuted))
})

test_that("the formula and matrix interfaces give the same results", {
  block <- rep(1:3, 50L)
  cases <- list(
    list(formula = Species ~ ., x = iris[1:4]),
    list(formula = Species ~ Petal.Length + Petal.Width, x = iris[3:4])
  )
  for (case in cases) {
    set.seed(107)
    by_formula <- permanova_test(case$formula, iris, permutations = 99,
                                 strata = block)
    set.seed(107)
    by_matrix <- permanova_test(case$x, iris$Species, permutations = 99,
                                strata = block)
    expect_identical(by_formula, by_matrix)
    set.seed(108)
    by_formula <- learn_weights(case$formula, iris, n_iterations = 100)
    set.seed(108)
    expect_identical(by_formula,
                     learn_weights(case$x, iris$Species, n_iterations = 100))
  }
})

test_that("a cluster gives the serial results whatever its size", {
  # valgrind computes R's long double sums in double precision, so its serial
  # run cannot match workers that run without it
  skip_if(runs_under("vgpreload"), "valgrind is running this R")
  cl <- tryCatch(parallel::makePSOCKcluster(2L), error = function(e) NULL)
  skip_if(is.null(cl), "no PSOCK cluster could be started")
  on.exit(parallel::stopCluster(cl))
  x <- matrix(rnorm(60), 30L)
  groups <- rep(1:3, 10L)
  block <- rep(1:2, 15L)
  run <- function(cl) {
    set.seed(109)
    permanova_test(x, groups, permutations = 250, strata = block, cl = cl)
  }
  serial <- run(NULL)
  expect_identical(run(cl), serial)
  expect_identical(run(cl[1L]), serial)
})

test_that("permanova_test() names the argument that is wrong", {
  x <- matrix(rnorm(20), 10L)
  g <- rep(1:2, 5L)
  cases <- list(
    list(args = list(x, g[-1]), message = "`groups` has 9 entries but `x` has 10 rows"),
    list(args = list(x, rep(1, 10)), message = "`groups` must contain at least two distinct groups"),
    list(args = list(x, replace(g, 2, NA)), message = "`groups` must not contain missing values"),
    list(args = list(replace(x, 2, NA), g), message = "`x` must contain only finite values"),
    list(args = list(x[1:2, ], 1:2), message = "there must be more observations than groups"),
    list(args = list(x * 0, g), message = "`x` does not vary"),
    list(args = list(x, g, permutations = 0), message = "`permutations` must be a single whole number from 1"),
    list(args = list(x, g, permutations = "99"), message = "`permutations` must be a single whole number"),
    list(args = list(x, g, strata = 1:3), message = "`strata` has 3 entries but `x` has 10 rows"),
    list(args = list(x, g, strata = replace(g, 1, NA)), message = "`strata` must not contain missing values"),
    list(args = list(x, g, cl = 2), message = "`cl` must be NULL or a cluster"),
    list(args = list(x, g, progress = NA), message = "`progress` must be TRUE or FALSE"),
    list(args = list(x, g, permutaions = 9), message = "unknown argument: permutaions"),
    list(args = list(Species ~ Petal.Lenght, iris), message = "`formula` names columns that `data` does not have: Petal.Lenght"),
    list(args = list(~ Petal.Length, iris), message = "`formula` must be a two-sided formula"),
    list(args = list(Species ~ ., as.matrix(iris)), message = "`data` must be a data frame"),
    list(args = list(Petal.Width ~ Species, iris), message = "`data` must have only numeric columns; not numeric: Species"),
    list(args = list(Species ~ ., transform(iris, Species = replace(Species, 3, NA))),
         message = "`Species` must not contain missing values; found 1")
  )
  for (case in cases) {
    e <- expect_error(do.call("permanova_test", case$args), case$message,
                      fixed = TRUE)
    expect_match(deparse(conditionCall(e))[1L], "^permanova_test\\(")
  }
})

test_that("a test prints as an anova table and plots", {
  set.seed(2)
  test <- permanova_test(Species ~ ., iris, permutations = 19)
  expect_output(print(test), paste0(
    "Df SumOfSqs +R2 +F Pr\\(>F\\).*\nSpecies +2 .*\nResidual +147 .*\n",
    "Total +149 "))
  pdf(NULL)
  on.exit(dev.off())
  expect_identical(plot(test, main = "iris"), test)
})
