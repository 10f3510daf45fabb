# tidy() and glance() through generics, the generics broom re-exports; the
# methods are registered when generics is loaded.
skip_if_not_installed("generics")
tidy <- generics::tidy
glance <- generics::glance

# A tibble as the tibble package would make it: its classes, no row names.
expect_tidy_frame <- function(frame, columns) {
  expect_s3_class(frame, c("tbl_df", "tbl", "data.frame"), exact = TRUE)
  expect_named(frame, columns)
  expect_lt(.row_names_info(frame), 0L)
}

measures <- as.matrix(iris[1:4])
# the same columns for every PERMANOVA, with or without strata
glance_columns <- c("r.squared", "statistic", "p.value", "df", "df.residual",
                    "nobs", "nperm", "statistic.name")

test_that("tidy() of a PERMANOVA is its table with one row per row, glance() the model", {
  set.seed(1)
  flowers <- iris
  flowers$size <- ifelse(flowers$Sepal.Length > 5.8, "large", "small")
  test <- permanova_test(measures ~ Species + size, data = flowers,
                         by = "margin", permutations = 99)
  tidied <- tidy(test)
  expect_tidy_frame(tidied, c("term", "df", "sumsq", "meansq", "r.squared",
                              "statistic", "p.value", "statistic.name",
                              "p.method"))
  expect_identical(tidied$term, c("Species", "size", "Residuals", "Total"))
  expect_identical(tidied$p.method, c("permutation", "permutation", NA, NA))
  expect_identical(tidied$df, as.integer(test$Df))
  expect_identical(tidied$meansq[4L], NA_real_)
  expect_identical(tidied$sumsq, test$SumOfSqs)
  expect_identical(tidied$p.value, test$"Pr(>F)")
  # each term's F is its mean square over the residual one
  residual <- tidied$meansq[3L]
  expect_equal(tidied$statistic[1:2], tidied$meansq[1:2] / residual)

  # the whole model's R2, which the marginal terms' do not add up to
  set.seed(1)
  model <- permanova_test(measures ~ Species + size, data = flowers,
                          by = NULL, permutations = 0)
  glanced <- glance(test)
  expect_tidy_frame(glanced, glance_columns)
  expect_equal(glanced$r.squared, model$R2[1L])
  expect_false(isTRUE(all.equal(glanced$r.squared, sum(test$R2[1:2]))))
  expect_identical(unlist(glanced[c("df", "df.residual", "nobs", "nperm")]),
                   c(df = 3L, df.residual = 146L, nobs = 150L, nperm = 99L))
  # two tests: no single statistic; the whole model is one
  expect_identical(unlist(glanced[c("statistic", "p.value")]),
                   c(statistic = NA_real_, p.value = NA_real_))
  expect_identical(unlist(glance(model)[c("statistic", "p.value")]),
                   c(statistic = model$F[1L], p.value = model$"Pr(>F)"[1L]))
})

test_that("tidy() of Error() strata has broom's columns for aov(), glance() one row", {
  set.seed(1)
  visits <- expand.grid(time = factor(1:4), subject = factor(1:12))
  visits$treatment <- rep(c("control", "drug"), each = 24)
  y <- rnorm(48) + rnorm(12, sd = 2)[visits$subject]
  formula <- cbind(y) ~ treatment * time + Error(subject/time)
  test <- permanova_test(formula, data = visits, by = "terms",
                         permutations = 19)
  tidied <- tidy(test)
  expect_tidy_frame(tidied, c("stratum", "term", "df", "sumsq", "meansq",
                              "r.squared", "statistic", "p.value",
                              "statistic.name", "p.method"))
  expect_type(tidied$df, "integer")
  expect_identical(tidied$stratum[6L], NA_character_)
  expect_identical(tidied$term[6L], "Total")
  skip_if_not_installed("broom")
  theirs <- broom::tidy(aov(y ~ treatment * time + Error(subject/time),
                            data = visits))
  # the same columns in the same order, the same rows and values, then
  # the total of adonis2's table
  shared <- intersect(names(tidied), names(theirs))
  expect_identical(shared, names(theirs))
  rows <- seq_len(nrow(theirs))
  expect_identical(tidied$stratum[rows], theirs$stratum)
  expect_identical(tidied$term[rows], theirs$term)
  for (column in c("df", "sumsq", "meansq", "statistic")) {
    expect_equal(tidied[[column]][rows], theirs[[column]], tolerance = 1e-9)
  }

  # one row, of the same columns as without strata, so that a list of
  # fits binds into one frame
  plain <- permanova_test(cbind(y) ~ treatment, data = visits,
                          permutations = 19)
  glanced <- do.call(rbind, lapply(list(test, plain), glance))
  expect_tidy_frame(glanced, glance_columns)
  expect_identical(glanced$nobs, c(48L, 48L))
  expect_identical(glanced$nperm, c(19L, 19L))
  expect_identical(is.na(unlist(glanced[1L, c("r.squared", "statistic",
                                              "df", "df.residual")])),
                   c(r.squared = TRUE, statistic = TRUE, df = TRUE,
                     df.residual = TRUE))
  expect_identical(glanced$statistic[2L], plain$F[1L])
})

test_that("the one-way test is labelled alike in the grouping and formula forms", {
  forms <- list(
    function() permanova_test(iris[1:4], iris$Species, permutations = 19),
    function() permanova_test(measures ~ Species, data = iris,
                              permutations = 19),
    function() permanova_test(Species ~ ., data = iris, permutations = 19))
  tidied <- lapply(forms, function(form) {
    set.seed(1)
    result <- form()
    expect_identical(rownames(result), c("Species", "Residual", "Total"))
    tidy(result)
  })
  expect_identical(tidied[[2L]], tidied[[1L]])
  expect_identical(tidied[[3L]], tidied[[1L]])
})

test_that("tidy() and glance() of a dispersion test give its table and test", {
  set.seed(1)
  test <- dispersion_test(measures ~ Species, data = iris, permutations = 99)
  tidied <- tidy(test)
  expect_tidy_frame(tidied, c("term", "df", "sumsq", "meansq", "statistic",
                              "p.value"))
  expect_identical(tidied$term, c("Species", "Residuals"))
  expect_identical(tidied$sumsq, test$tab$"Sum Sq")
  expect_identical(tidied$statistic, c(test$statistic, NA))
  glanced <- glance(test)
  expect_tidy_frame(glanced, c("statistic", "p.value", "df", "df.residual",
                               "nobs", "nperm"))
  expect_identical(glanced$p.value, test$p.value)
  expect_equal(unlist(glanced[c("df", "df.residual", "nobs", "nperm")]),
               c(df = 2, df.residual = 147, nobs = 150, nperm = 99))
})

test_that("tidy() of pairwise tests has one row per pair, glance() the family", {
  # four groups of unequal sizes, so that the count of observations is
  # not that of one pair times anything
  groups <- rep(c("a", "b", "c", "d"), c(5, 6, 7, 8))
  x <- with_fixed_seed(3, matrix(rnorm(52), 26)) + 2 * (groups == "a")
  for (method in c("holm", "none")) {
    set.seed(1)
    pairs <- pairwise_permanova(x, groups, p.adjust = method,
                                permutations = 49)
    tidied <- tidy(pairs)
    expect_tidy_frame(tidied, c("group1", "group2", "nobs", "df", "sumsq",
                                "r.squared", "statistic", "p.value", "nperm",
                                "adj.p.value", "p.method"))
    expect_identical(tidied$p.method, rep("permutation", 6L))
    expect_identical(paste(tidied$group1, tidied$group2),
                     c("a b", "a c", "a d", "b c", "b d", "c d"))
    expect_identical(tidied$statistic, pairs$F)
    expect_identical(tidied$adj.p.value, p.adjust(tidied$p.value, method))
    expect_identical(as.list(glance(pairs)),
                     list(groups = 4L, pairs = 6L, statistic = NA_real_,
                          p.value = NA_real_, nobs = 26L, nperm = 49L,
                          p.adjust = method))
  }
  # a single pair is a single test
  set.seed(1)
  pair <- pairwise_permanova(x[groups %in% c("a", "b"), ],
                             groups[groups %in% c("a", "b")],
                             permutations = 49)
  expect_identical(unlist(glance(pair)[c("statistic", "p.value")]),
                   c(statistic = pair$F, p.value = pair$"Pr(>F)"))

  # each pair's own way, not the one asked for: a tail where few permuted
  # statistics reach the observed one and a tail passes its fit, the count
  # otherwise (Welch's Tw2, whose tail is fitted: the moments shape the
  # pseudo-F's)
  shifted <- x + 5 * (groups == "a")
  set.seed(1)
  expect_message(tailed <- pairwise_permanova(shifted, groups,
                                              permutations = 199,
                                              p.method = "tail",
                                              statistic = "Tw2"),
                 "no generalised Pareto tail")
  ways <- tidy(tailed)$p.method
  expect_identical(ways, c("tail", "permutation", "tail",
                           rep("permutation", 3L)))
  # the pair whose tail was refused: no permuted F reached its observed one
  expect_identical(tailed$"Pr(>F)"[2L], 1 / 200)
  expect_true(all(tailed$"Pr(>F)"[ways == "tail"] < 1 / 200))
  # by the pseudo-F, the moments' shape gives every pair beyond its
  # permutations a tail
  set.seed(1)
  shaped <- pairwise_permanova(shifted, groups, permutations = 199,
                               p.method = "tail")
  expect_identical(tidy(shaped)$p.method,
                   rep(c("tail", "permutation"), each = 3L))
  expect_true(all(shaped$"Pr(>F)"[1:3] < 1 / 200))

  # within levels: every observation of the levels compared, once
  visits <- expand.grid(time = factor(1:3), subject = factor(1:8))
  visits$treatment <- rep(c("a", "b"), each = 12)
  scores <- with_fixed_seed(4, matrix(rnorm(48), 24))
  set.seed(1)
  within <- pairwise_permanova(scores ~ treatment | time, data = visits,
                               permutations = 19)
  expect_identical(glance(within)$nobs, 24L)
  expect_identical(names(tidy(within))[1:3], c("group1", "group2", "within"))

  # the dispersions' pairs: their t, and the family's glance
  set.seed(1)
  dispersion <- dispersion_test(x, groups, pairwise = TRUE, permutations = 49)
  tidied <- tidy(dispersion$pairwise)
  expect_tidy_frame(tidied, c("group1", "group2", "nobs", "df", "statistic",
                              "p.value", "nperm", "adj.p.value"))
  expect_identical(tidied$statistic, dispersion$pairwise$t)
  expect_identical(tidied$df, as.integer(dispersion$pairwise$Df))
  expect_identical(glance(dispersion$pairwise)$nobs, 26L)
})

test_that("tidy() of weights has one row per feature, in order; glance() the classes", {
  set.seed(1)
  one <- learn_weights(iris[1:4], iris$Species, n_iterations = 100)
  set.seed(1)
  runs <- learn_weights(iris[1:4], iris$Species, n_iterations = 100,
                        repeats = 4)
  tidied <- tidy(runs)
  expect_tidy_frame(tidied, c("term", "estimate", "std.error"))
  expect_identical(tidied$term, names(iris)[1:4])
  expect_identical(tidied$estimate, as.numeric(runs))
  expect_equal(tidied$std.error,
               unname(apply(attr(runs, "runs"), 2L, sd)) / 2)
  expect_identical(tidy(one)$std.error, rep(NA_real_, 4L))
  glanced <- glance(runs)
  expect_identical(as.list(glanced[c("class1", "class2", "repeats",
                                     "nobs")]),
                   list(class1 = "setosa", class2 = "versicolor",
                        repeats = 4L, nobs = 150L))
  expect_identical(unlist(glanced[c("f.unweighted", "f.weighted")]),
                   setNames(attr(runs, "pseudo_f"),
                            c("f.unweighted", "f.weighted")))
})

test_that("broom's tidy() and glance() take these methods, without warnings", {
  skip_if_not_installed("broom")
  set.seed(1)
  test <- permanova_test(measures ~ Species, data = iris, by = "terms",
                         permutations = 19)
  set.seed(1)
  pairs <- pairwise_permanova(measures ~ Species, data = iris,
                              permutations = 19)
  for (result in list(test, pairs)) {
    expect_no_warning(tidied <- broom::tidy(result))
    expect_identical(tidied, tidy(result))
    expect_no_warning(glanced <- broom::glance(result))
    expect_identical(glanced, glance(result))
  }
  # a valid tibble: tibble's own conversion leaves it as it is
  skip_if_not_installed("tibble")
  expect_identical(tibble::as_tibble(tidy(pairs)), tidy(pairs))
})
