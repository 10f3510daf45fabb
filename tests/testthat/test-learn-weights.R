test_that("learn_weights() runs the learner on codes with the classes first", {
  x <- as.matrix(iris[1:4])
  set.seed(7)
  w <- learn_weights(iris[1:4], iris$Species, classes = c("virginica", "versicolor"),
                     n_iterations = 300, standardise = FALSE)
  codes <- c(setosa = 2L, versicolor = 1L, virginica = 0L)[as.character(iris$Species)]
  set.seed(7)
  expect_identical(setNames(as.numeric(w), names(w)),
                   setNames(reference_learner(x, unname(codes), 3L, 300L, 0.1),
                            colnames(x)))
  set.seed(7)
  expect_identical(learn_weights(x, iris$Species, c("virginica", "versicolor"),
                                 n_iterations = 300, standardise = FALSE), w)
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
    list(args = list(x, g, learning_rate = NA), message = "`learning_rate` must be a single positive finite number"),
    list(args = list(x, g, learning_rate = c(1, 2)), message = "`learning_rate` must be a single positive finite number"),
    list(args = list(x, g[-1]), message = "`groups` has 149 entries but `x` has 150 rows"),
    list(args = list(x, g, iterations = 5), message = "unknown argument: iterations"),
    list(args = list(Species ~ Sepal.Lenght, iris), message = "`formula` names columns that `data` does not have: Sepal.Lenght"),
    list(args = list(Species ~ ., iris, classes = c("setosa", "rosa")), message = "`classes` names groups that `groups` does not contain: rosa"),
    list(args = list(dist(x), g), message = "`x` is a dist object; learn_weights() needs the observations, one row each"),
    list(args = list(setNames(x, c("a", "b", NA, "d")), g), message = "`x` must name all its columns or none; column 3 of 4 has no name"),
    list(args = list(setNames(x, c("a", "", "", "d")), g), message = "columns 2, 3 of 4 have no name"),
    list(args = list(setNames(x, c("a", "b", "a", "b")), g), message = "`x` must name each column once; named more than once: a, b"),
    list(args = list(`colnames<-`(as.matrix(x), c("a", "a", "b", "c")), g), message = "named more than once: a"),
    list(args = list(x * 5e-324, g), message = "whose standard deviation within the classes is below the smallest normal double")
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

test_that("standardised features give the learner's weights on x scaled over the classes, whatever the units", {
  x <- as.matrix(iris[1:4])
  labels <- c(setosa = 2L, versicolor = 0L, virginica = 1L)[as.character(iris$Species)]
  two <- iris$Species != "setosa"
  center <- colMeans(x[two, ])
  spread <- apply(x[two, ], 2L, sd)
  set.seed(11)
  w <- learn_weights(x, iris$Species, classes = c("versicolor", "virginica"),
                     n_iterations = 300)
  set.seed(11)
  expect_equal(as.numeric(w),
               unname(reference_learner(scale(x, center, spread), unname(labels), 3L, 300L, 0.1)),
               tolerance = 1e-12)
  scaling <- attr(w, "scaling")
  expect_equal(scaling$center, center, tolerance = 1e-14)
  expect_equal(scaling$scale, spread, tolerance = 1e-14)
  for (units in list(c(10, 0), c(1e-3, 50), c(1e150, -1e150))) {
    set.seed(11)
    rescaled <- learn_weights(x * units[1] + units[2], iris$Species,
                              classes = c("versicolor", "virginica"), n_iterations = 300)
    expect_equal(as.numeric(rescaled), as.numeric(w), tolerance = 1e-9)
  }
})

test_that("the result records the classes, the settings, the scaling and the pseudo-F", {
  set.seed(12)
  w <- learn_weights(Species ~ ., iris, classes = c("virginica", "versicolor"),
                     n_iterations = 200, learning_rate = 0.2)
  expect_identical(attr(w, "classes"), c("virginica", "versicolor"))
  expect_identical(attr(w, "settings"), list(n_iterations = 200L, learning_rate = 0.2,
                                             standardise = TRUE, repeats = 1L))
  expect_null(attr(w, "spread"))
  expect_identical(attr(w, "runs"), matrix(as.numeric(w), 1L, dimnames = list(NULL, names(w))))
  # the weighted pseudo-F is that of the classes in apply_weights(), bit for bit
  two <- iris$Species != "setosa"
  pseudo_f <- attr(w, "pseudo_f")
  expect_identical(pseudo_f[["weighted"]],
                   permanova_f(apply_weights(iris[two, 1:4], w), iris$Species[two]))
  # standardised over the two classes' rows
  expect_equal(pseudo_f[["unweighted"]],
               permanova_f(scale(iris[two, 1:4]), iris$Species[two]))
  expect_gt(pseudo_f[["weighted"]], pseudo_f[["unweighted"]])
  expect_identical(as.numeric(w), unname(unclass(w)[1:4]))
  frame <- as.data.frame(w)
  expect_identical(names(frame), c("feature", "weight"))
  expect_identical(frame$weight, sort(as.numeric(w), decreasing = TRUE))
  expect_identical(frame$feature, names(sort(setNames(as.numeric(w), names(w)), decreasing = TRUE)))
  expect_output(print(w), paste0(
    "Learned on standardised features: at most 200 iterations, learning rate 0.2\n",
    "Pseudo-F of virginica vs versicolor: ", format(pseudo_f[["unweighted"]], digits = 4),
    " unweighted, ", format(pseudo_f[["weighted"]], digits = 4), " weighted"), fixed = TRUE)
  set.seed(12)
  raw <- learn_weights(Species ~ ., iris, n_iterations = 30, standardise = FALSE)
  expect_null(attr(raw, "scaling"))
  expect_output(print(raw), "Learned on unscaled features", fixed = TRUE)
})

test_that("a constant feature is reported and gets weight 0, the others as without it", {
  x <- cbind(iris[1:2], flat = 7, iris[3:4])
  set.seed(13)
  expect_warning(w <- learn_weights(x, iris$Species, n_iterations = 300, repeats = 2),
                 "constant features cannot separate the classes and get weight 0: flat",
                 fixed = TRUE)
  set.seed(13)
  without <- learn_weights(iris[1:4], iris$Species, n_iterations = 300, repeats = 2)
  expect_identical(w[["flat"]], 0)
  expect_identical(attr(w, "runs")[, "flat"], c(0, 0))
  expect_identical(w[-3], setNames(as.numeric(without), names(without)))
  expect_identical(attr(w, "pseudo_f"), attr(without, "pseudo_f"))
  expect_identical(attr(w, "scaling")$constant, "flat")
  # new data in which the feature varies are centred on its training value
  weighted <- apply_weights(cbind(iris[1:2], flat = 1:150, iris[3:4]), w)
  expect_identical(weighted$flat, rep(0, 150))
})

test_that("bad learning rates and overflowing inputs are refused by name", {
  x <- iris[1:4]
  g <- iris$Species
  cases <- list(
    list(args = list(x, g, learning_rate = -1), message = "`learning_rate` must be a single positive finite number"),
    list(args = list(x, g, learning_rate = 0), message = "`learning_rate` must be a single positive finite number"),
    list(args = list(x, g, learning_rate = Inf), message = "`learning_rate` must be a single positive finite number"),
    list(args = list(x, g, learning_rate = NaN), message = "`learning_rate` must be a single positive finite number"),
    list(args = list(x, g, learning_rate = "0.1"), message = "`learning_rate` must be a single positive finite number"),
    list(args = list(x, g, learning_rate = 1e308), message = "`learning_rate` is too large for these data"),
    list(args = list(x * 1e153, g, standardise = FALSE), message = "`learning_rate` is too large for these data"),
    list(args = list(x * 1e160, g, learning_rate = 1, standardise = FALSE), message = "`x` spans too wide a range for the learner"),
    list(args = list(cbind(x, big = rep(c(1.7e308, 1.7e308, -1.7e308), 50)), g), message = "`x` has values too far apart to standardise"),
    list(args = list(x, g, standardise = NA), message = "`standardise` must be TRUE or FALSE"),
    list(args = list(x, g, repeats = 0), message = "`repeats` must be a single whole number from 1"),
    list(args = list(x, g, repeats = 1.5), message = "`repeats` must be a single whole number from 1")
  )
  for (case in cases) {
    expect_error(do.call(learn_weights, case$args), case$message, fixed = TRUE)
  }
})

test_that("finite input never gives NaN or infinite weights: it is learned or refused", {
  refusal <- "is too large for these data|spans too wide a range|too far apart to standardise"
  x <- as.matrix(iris[1:4])
  for (units in 10^c(-300, -100, 0, 100, 153, 160, 300)) {
    for (rate in c(1e-300, 0.1, 1e10, 1e100, 1e300)) {
      for (standardise in c(TRUE, FALSE)) {
        set.seed(14)
        w <- tryCatch(learn_weights(x * units, iris$Species, n_iterations = 200,
                                    learning_rate = rate, standardise = standardise),
                      error = function(e) {
                        expect_match(conditionMessage(e), refusal)
                        NULL
                      })
        if (!is.null(w)) {
          expect_true(all(is.finite(w)), label = paste(units, rate, standardise))
          expect_true(all(w >= 0.01))
        }
      }
    }
  }
  # the refusal is not too eager: rates that keep the weights finite run
  set.seed(14)
  expect_true(all(is.finite(learn_weights(x, iris$Species, learning_rate = 1e290))))
})

test_that("repeats are successive runs on R's generator, reproducible as a whole", {
  x <- as.matrix(iris[1:4])
  labels <- c(setosa = 0L, versicolor = 1L, virginica = 2L)[as.character(iris$Species)]
  set.seed(15)
  w <- learn_weights(x, iris$Species, n_iterations = 200, repeats = 4, standardise = FALSE)
  after <- .Random.seed
  set.seed(15)
  runs <- t(replicate(4, native_learner(x, unname(labels), 3L, 200L, 0.1)))
  expect_identical(.Random.seed, after)
  expect_identical(unname(attr(w, "runs")), runs)
  expect_identical(as.numeric(w), colMeans(runs))
  expect_identical(unname(attr(w, "spread")), apply(runs, 2L, sd))
  expect_false(any(duplicated(runs)))
  # the same with the standardised features, run by run
  set.seed(16)
  w <- learn_weights(x, iris$Species, n_iterations = 200, repeats = 3)
  set.seed(16)
  single <- replicate(3, as.numeric(learn_weights(x, iris$Species, n_iterations = 200)))
  expect_identical(unname(attr(w, "runs")), t(single))
  set.seed(16)
  expect_identical(learn_weights(x, iris$Species, n_iterations = 200, repeats = 3), w)
  frame <- as.data.frame(w)
  expect_identical(names(frame), c("feature", "weight", "sd"))
  expect_identical(frame$sd, unname(attr(w, "spread"))[match(frame$feature, names(w))])
  expect_output(print(w), "means of 3 runs (sd below):\n", fixed = TRUE)
})

# The calls the plot made, by the graphics routine's name, from the recorded
# display list.
recorded_calls <- function(draw, routine, ...) {
  pdf(NULL, ...)
  on.exit(dev.off())
  dev.control("enable")
  draw()
  calls <- Filter(function(entry) identical(entry[[2L]][[1L]]$name, routine),
                  recordPlot()[[1L]])
  lapply(calls, function(entry) as.list(entry[[2L]])[-1L])
}

test_that("the plot labels every bar it draws, heaviest on top, and its axis covers them", {
  set.seed(17)
  x <- matrix(rnorm(100 * 200), 100, dimnames = list(NULL, sprintf("feature_%03d", 1:200)))
  groups <- rep(c("a", "b"), 50)
  x[groups == "b", 1:5] <- x[groups == "b", 1:5] + 2
  w <- learn_weights(x, groups, n_iterations = 300, repeats = 2)
  frame <- as.data.frame(w)
  reach <- frame$weight + frame$sd

  draw <- function(...) function() plot(w, ...)
  labels <- recorded_calls(draw(), "C_mtext", width = 7, height = 7)
  expect_length(labels, 1L)
  expect_identical(labels[[1L]][[1L]], rev(frame$feature[1:20]))
  ticks <- recorded_calls(draw(), "C_axis", width = 7, height = 7)[[1L]][[2L]]
  expect_gte(max(ticks), max(reach[1:20]))
  bars <- recorded_calls(draw(), "C_rect", width = 7, height = 7)[[1L]]
  expect_identical(bars[[3L]], rev(frame$weight[1:20]))

  # all 200 on a device tall enough for them
  labels <- recorded_calls(draw(top = Inf), "C_mtext", width = 7, height = 40)[[1L]]
  expect_identical(labels[[1L]], rev(frame$feature))
  expect_gte(labels[[8L]], 0.6)

  # on a small one, as many as fit readably, with a warning saying how many
  expect_warning(labels <- recorded_calls(draw(top = 200), "C_mtext", width = 7, height = 7),
                 "only the \\d+ heaviest of the 200 weights asked for fit")
  shown <- length(labels[[1L]][[1L]])
  expect_gt(shown, 20L)
  expect_lt(shown, 200L)
  expect_identical(labels[[1L]][[1L]], rev(frame$feature[seq_len(shown)]))
  expect_gte(labels[[1L]][[8L]], 0.6)
  # a line of pdf()'s 12-point type is 0.2 inches
  expect_lte(shown * labels[[1L]][[8L]] * 0.2, 7)
  # the default, on a device too short for 20: as many as fit, silently
  expect_no_warning(labels <- recorded_calls(draw(), "C_mtext", width = 3.5,
                                             height = 3.5)[[1L]])
  expect_lt(length(labels[[1L]]), 20L)
  expect_error(plot(w, top = 0), "`top` must be a single whole number from 1", fixed = TRUE)
})

test_that("a feature constant within the two classes gets weight 0 whatever the other groups hold", {
  skip_if_not_installed("vegan")
  utils::data("dune", "dune.env", package = "vegan", envir = environment())
  x <- as.matrix(dune)
  groups <- dune.env$Management
  two <- groups %in% c("NM", "SF")
  # Trifprat is absent from NM and SF but present in other sites
  expect_true(all(x[two, "Trifprat"] == 0) && any(x[!two, "Trifprat"] > 0))
  flat <- names(which(apply(x[two, ], 2L, function(v) max(v) == min(v))))
  for (rows in list(seq_along(groups), which(two))) {
    set.seed(18)
    expect_warning(w <- learn_weights(x[rows, ], droplevels(groups[rows]),
                                      classes = c("NM", "SF"), n_iterations = 200),
                   paste0("get weight 0: ", paste(flat, collapse = ", ")), fixed = TRUE)
    expect_identical(unname(w[flat]), rep(0, length(flat)))
    scaling <- attr(w, "scaling")
    expect_equal(scaling$center, colMeans(x[two, ]), tolerance = 1e-14)
    varying <- setdiff(colnames(x), flat)
    expect_equal(scaling$scale[varying], apply(x[two, varying], 2L, sd), tolerance = 1e-14)
    # the recorded scaling is the one apply_weights() applies
    expect_equal(apply_weights(x[two, ], w),
                 sweep(scale(x[two, ], scaling$center, scaling$scale), 2L, sqrt(as.numeric(w)), "*"),
                 tolerance = 1e-14, ignore_attr = TRUE)
    expect_identical(attr(w, "pseudo_f")[["weighted"]],
                     permanova_f(apply_weights(x[two, ], w), droplevels(groups[two])))
  }
  # the classes alone: the learner on their rows, scaled, with the flat
  # features as zeros
  labels <- c(NM = 0L, SF = 1L)[as.character(groups[two])]
  seen <- scale(x[two, ], scaling$center, scaling$scale)
  seen[, flat] <- 0
  set.seed(18)
  expect_equal(as.numeric(w),
               replace(unname(reference_learner(seen, unname(labels), 2L, 200L, 0.1)),
                       match(flat, colnames(x)), 0),
               tolerance = 1e-12)
})
