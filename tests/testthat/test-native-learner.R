# Runs the native learner and the reference from the same seed; both the
# weights and the generator state afterwards must agree exactly.
expect_same_run <- function(X, labels, a, budget, rate, seed = 1) {
  set.seed(seed)
  native <- native_learner(X, labels, a, budget, rate)
  native_state <- .Random.seed
  set.seed(seed)
  reference <- reference_learner(X, labels, a, budget, rate)
  expect_identical(native, reference)
  expect_identical(native_state, .Random.seed)
  invisible(native)
}

hand_X <- rbind(c(0, 0, 0), c(1, 0, 4), c(0, 3, 0), c(1, 3, 0))

test_that("one iteration by hand gives the defined weights", {
  # seed 2 makes the four draws 0, 0, 1, 0
  set.seed(2)
  draws <- c(unif_index(2L), unif_index(1L), unif_index(2L), unif_index(1L))
  expect_identical(draws, c(0L, 0L, 1L, 0L))
  set.seed(2)
  w <- native_learner(hand_X, c(0L, 0L, 1L, 1L), 2L, 1L, 1.0)
  expect_identical(w, c(1.0, 1 + 9 * (1 / 1.1), 0.01))
  expect_equal(w[2], 9.181818181818182, tolerance = 0)
})

test_that("the step factor is the reciprocal times the rate", {
  X <- matrix(c(0, 0, 32, 32), ncol = 1L)  # q = 32^2 = 1024 in every draw
  w <- native_learner(X, c(0L, 0L, 1L, 1L), 2L, 1L, 0.7)
  expect_identical(w, 1024 * ((1 / (1 * 0.1 + 1)) * 0.7) + 1)
  expect_false(identical(w, 1024 * (0.7 / 1.1) + 1))
  expect_identical((1 / (1 * 0.1 + 1)) * 0.7, 0.6363636363636364)
})

test_that("random cases match the reference, weights and generator state", {
  set.seed(99)
  make_case <- function(n, p, a, scale = 1) {
    labels <- c(0L, 0L, 1L, 1L, sample(0:(a - 1L), n - 4L, TRUE))
    list(X = matrix(rnorm(n * p) * scale + labels, n, p), labels = labels, a = a)
  }
  cases <- list(
    list(case = make_case(12, 3, 2), budget = 7L, rate = 0.1),
    list(case = make_case(12, 3, 2), budget = 19L, rate = 0.1),
    list(case = make_case(15, 4, 3), budget = 120L, rate = 0.05),
    list(case = make_case(15, 4, 3), budget = 139L, rate = 0.05),
    list(case = make_case(25, 5, 4), budget = 600L, rate = 0.02),
    list(case = make_case(20, 3, 2, scale = 1e3), budget = 300L, rate = 1e-4),
    list(case = make_case(14, 3, 5), budget = 200L, rate = 0),
    list(case = make_case(14, 3, 3), budget = 200L, rate = -0.3)
  )
  for (k in seq_along(cases)) {
    with(cases[[k]], expect_same_run(case$X, case$labels, case$a, budget,
                                     rate, seed = k))
  }
  nan_case <- make_case(16, 3, 2)
  nan_case$X[5, 2] <- NaN
  w <- expect_same_run(nan_case$X, nan_case$labels, 2L, 200L, 0.1)
  expect_true(is.nan(w[2]) || w[2] >= 0.01)
})

test_that("the budget runs out or five stalls end the run", {
  X <- matrix(c(0, 1, 5, 6, 0, 2, 4, 7), 4L)
  labels <- c(0L, 0L, 1L, 1L)
  # with a rate of 0 the statistic never changes, so the run stops at t = 120
  # whatever the budget, the largest included
  for (budget in c(120L, 139L, 2147483647L)) {
    set.seed(5)
    expect_identical(native_learner(X, labels, 2L, budget, 0), c(1, 1))
    state <- .Random.seed
    set.seed(5)
    invisible(replicate(120L, draw_two_rows(1:2)) + replicate(120L, draw_two_rows(3:4)))
    expect_identical(state, .Random.seed)
  }
  # below 20 no evaluation runs and the whole budget is drawn: 4 per iteration
  set.seed(6)
  native_learner(X, labels, 2L, 19L, 0)
  state <- .Random.seed
  set.seed(6)
  for (t in 1:19) { draw_two_rows(1:2); draw_two_rows(3:4) }
  expect_identical(state, .Random.seed)
})

test_that("failed guards return weights of one and draw nothing", {
  X <- matrix(rnorm(18), 6L)
  guards <- list(
    list(labels = c(0L, 1L, 1L, 1L, 2L, 2L), a = 3L, budget = 50L),
    list(labels = c(0L, 0L, 1L, 2L, 2L, 2L), a = 3L, budget = 50L),
    list(labels = c(0L, 0L, 1L, 1L, 1L, 1L), a = 1L, budget = 50L),
    list(labels = c(0L, 0L, 1L, 1L, 1L, 1L), a = 2L, budget = 0L),
    list(labels = c(0L, 0L, 1L, 1L, 1L, 1L), a = 2L, budget = -4L)
  )
  set.seed(11)
  before <- .Random.seed
  for (g in guards) {
    expect_identical(native_learner(X, g$labels, g$a, g$budget, 0.1), rep(1, 3))
  }
  expect_identical(native_learner(matrix(0, 0L, 3L), integer(0), 2L, 50L, 0.1),
                   rep(1, 3))
  expect_identical(.Random.seed, before)
})

test_that("no features still draws and stops after six warned evaluations", {
  X <- matrix(0, 6L, 0L)
  labels <- c(0L, 0L, 0L, 1L, 1L, 1L)
  set.seed(8)
  warnings <- capture_warnings(w <- native_learner(X, labels, 2L, 1000L, 0.1))
  expect_identical(w, numeric(0))
  expect_identical(warnings, rep("subscript out of bounds (index 0 >= vector size 0)", 6L))
  state <- .Random.seed
  set.seed(8)
  for (t in 1:120) { draw_two_rows(1:3); draw_two_rows(4:6) }
  expect_identical(state, .Random.seed)
})

test_that("a warning taken by a handler ends the call cleanly", {
  X <- matrix(0, 6L, 0L)
  labels <- c(0L, 0L, 0L, 1L, 1L, 1L)
  expect_identical(
    tryCatch(native_learner(X, labels, 2L, 1000L, 0.1), warning = function(w) "taken"),
    "taken")
  # the handler jumps out of the native frame; set.seed() must still govern
  # the native draws afterwards
  expect_same_run(hand_X, c(0L, 0L, 1L, 1L), 2L, 60L, 0.1, seed = 21)
})

test_that("the scalars are converted from the last argument back", {
  cases <- list(
    list(a = NULL, budget = 1:2, rate = "r",
         message = "Not compatible with requested type: [type=character; target=double]."),
    list(a = NULL, budget = 1:2, rate = 0.1,
         message = "Expecting a single value: [extent=2]."),
    list(a = NULL, budget = "10", rate = 0.1,
         message = "Not compatible with requested type: [type=character; target=integer]."),
    list(a = NULL, budget = 10L, rate = 0.1,
         message = "Expecting a single value: [extent=0].")
  )
  for (case in cases) {
    e <- condition_of(native_learner(hand_X, c(0L, 0L, 1L, 1L), case$a,
                                     case$budget, case$rate))
    expect_identical(conditionMessage(e), case$message)
    expect_s3_class(e, "Rcpp::not_compatible")
  }
  expect_error(native_learner(1:4, c(0L, 0L, 1L, 1L), NULL, 1:2, "r"),
               "Not a matrix.", fixed = TRUE)
  # 2.9 and TRUE + 1 reach the kernel as 2: the budget of 2.9 runs 2 draws
  set.seed(4)
  expect_identical(native_learner(hand_X, c(0, 0, 1, 1), 2.9, 2.9, 1L),
                   {set.seed(4); reference_learner(hand_X, c(0L, 0L, 1L, 1L), 2L, 2L, 1)})
})

test_that("labels that do not cover the observations are refused before any draw", {
  set.seed(13)
  before <- .Random.seed
  expect_error(native_learner(hand_X, c(0L, 0L, 1L), 2L, 50L, 0.1),
               "labels has 3 entries for 4 observations",
               class = "std::invalid_argument")
  X8 <- rbind(hand_X, hand_X)
  bad_labels <- list(
    list(labels = c(0L, 0L, 1L, 1L, NA, 0L, 1L, 1L), message = "labels\\[5\\] is NA"),
    list(labels = c(0L, 0L, 1L, 1L, -1L, 0L, 1L, 1L), message = "labels\\[5\\] is -1"),
    list(labels = c(0L, 0L, 1L, 1L, 0L, 0L, 1L, 2L), message = "labels\\[8\\] is 2")
  )
  for (bad in bad_labels) {
    expect_error(native_learner(X8, bad$labels, 2L, 20L, 0.1), bad$message,
                 class = "std::invalid_argument")
  }
  expect_identical(.Random.seed, before)
  # without an evaluation the codes are only compared with 0 and 1
  expect_same_run(rbind(hand_X, 1), c(0L, 0L, 1L, 1L, 7L), 2L, 19L, 0.1)
})
