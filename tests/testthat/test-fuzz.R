# Random argument sets of every R type, of awkward sizes and values, thrown at
# both routines. Each call must return a double vector of the routine's length
# or raise an R error of one of the kinds the routines raise, and the session
# must go on. A fixed seed repeats the same calls; the caller's generator state
# is put back afterwards.

calls_per_routine <- 3000L

pick <- function(choices) choices[[sample.int(length(choices), 1L)]]

# Signed zeros, the ends of the double range and every non-finite value.
awkward_doubles <- c(0, -0, 1, -1, 0.5, 3, 1e308, -1e308, 5e-324, NA, NaN,
                     Inf, -Inf)

random_doubles <- function(k) {
  x <- rnorm(k)
  odd <- runif(k) < 0.2
  x[odd] <- sample(awkward_doubles, sum(odd), TRUE)
  x
}

# Shapes with many features, or many observations for a routine that reads
# observations as columns or as rows (their labels are always too short, so
# neither reaches the pair pass); made once, as they cost the most to build.
large_X <- list(wide = matrix(cos(seq_len(6L * 20000L)), 6L),
                many_columns = matrix(0, 1L, 1e6),
                many_rows = matrix(0, 1e6, 1L))

# Mostly small matrices of the types R coerces to double, the large shapes
# now and then, and objects of every other kind.
random_X <- function() {
  r <- sample(0:6, 1L)
  c <- sample(0:6, 1L)
  k <- r * c
  switch(pick(c(rep("double", 16L), "integer", "logical", "complex", "raw",
                "character", "list matrix", "vector", "array", "data frame",
                "list", "NULL", "factor", "function", "environment",
                "large")),
    double = matrix(random_doubles(k), r, c),
    integer = matrix(sample(c(-3:3, NA, .Machine$integer.max), k, TRUE), r, c),
    logical = matrix(sample(c(TRUE, FALSE, NA), k, TRUE), r, c),
    complex = matrix(complex(real = random_doubles(k),
                             imaginary = sample(0:1, k, TRUE)), r, c),
    raw = matrix(as.raw(sample(0:255, k, TRUE)), r, c),
    character = matrix(as.character(random_doubles(k)), r, c),
    "list matrix" = matrix(as.list(random_doubles(k)), r, c),
    vector = random_doubles(k),
    array = array(random_doubles(k * 2L), c(r, c, 2L)),
    "data frame" = as.data.frame(matrix(random_doubles(k), r, c)),
    list = as.list(random_doubles(k)),
    "NULL" = NULL,
    factor = factor(sample(letters[1:3], k, TRUE)),
    "function" = function(x) x,
    environment = new.env(),
    large = pick(large_X))
}

# Codes mostly in the range of a few groups, with the missing code, negative
# codes and the integer extremes among them; as many as the observations,
# one fewer, more or none; of every type.
random_labels <- function(n) {
  size <- if (n > 12L) sample(0:12, 1L) else pick(c(n, n, n, n - 1L, n + 2L, 0L))
  codes <- sample(c(0L, 1L, 2L, 3L, NA, -1L, 2147483647L, -2147483647L),
                  max(size, 0L), TRUE,
                  prob = c(8, 8, 2, 1, 0.25, 0.25, 0.25, 0.25))
  switch(pick(c(rep("integer", 12L), "double", "logical", "factor",
                "character", "complex", "raw", "list", "NULL", "data frame")),
    integer = codes,
    double = codes + sample(c(0, 0, 0.7, NaN, Inf, 1e10), length(codes), TRUE),
    logical = codes == 1L,
    factor = factor(codes),
    character = as.character(codes),
    complex = complex(real = codes, imaginary = sample(0:1, length(codes), TRUE)),
    raw = as.raw(sample(0:3, length(codes), TRUE)),
    list = as.list(codes),
    "NULL" = NULL,
    "data frame" = data.frame(codes = codes))
}

# Scalars of every length and type, with the counts that matter: 0, negative,
# NA, a few million, the largest integer and values beyond the integer range.
random_count <- function(usual) {
  pick(c(rep(list(usual), 24L),
         list(0L, -1L, 1L, 3000000L, 2147483647L, -2147483647L, NA_integer_,
              NA_real_, 2.9, -0.5, 1e10, Inf, -Inf, NaN, TRUE, "2", NULL,
              integer(0), c(2L, 3L), 2 + 0i, 2 + 1i, as.raw(2), list(2L),
              factor("b"))))
}

random_rate <- function() {
  pick(list(0, 0.1, 0.1, -0.3, 1, 1e308, -1e308, 5e-324, NaN, NA, Inf, -Inf,
            0L, "0.1", NULL, numeric(0), c(0.1, 0.2), 1i, 0.1 + 0i, TRUE,
            as.raw(1), list(0.1)))
}

observations <- function(X, dimension) {
  if (is.matrix(X)) dim(X)[dimension] else sample(0:4, 1L)
}

pseudo_f_arguments <- function() {
  X <- random_X()
  list(X = X, labels = random_labels(observations(X, 2L)),
       n_groups = random_count(pick(list(2L, 3L, 4L))))
}

# A budget larger than a few hundred comes only with a learning rate that
# stops the run at iteration 120 (0 leaves every finite weight at 1, NaN
# turns every weight to NaN) or that cannot be converted.
learner_arguments <- function() {
  X <- random_X()
  budget <- random_count(pick(list(1L, 19L, 20L, 60L, 120L, 139L, 500L)))
  huge <- is.numeric(budget) && length(budget) == 1L && !is.na(budget) &&
    budget > 1000
  list(X = X, labels = random_labels(observations(X, 1L)),
       n_groups = random_count(pick(list(2L, 2L, 3L))),
       n_iterations = budget,
       learning_rate = if (huge) pick(list(0, NaN, "0.1")) else random_rate())
}

# Runs one call; a warning is either muffled or, for a quarter of the calls,
# taken by a handler that leaves the call. Returns the value, the error, or
# "warning taken".
fuzz_call <- function(routine, args) {
  run <- function() do.call(.Call, c(routine, args, PACKAGE = "KaVRO"),
                            quote = TRUE)
  tryCatch(
    if (runif(1L) < 0.25) {
      tryCatch(run(), warning = function(w) "warning taken")
    } else {
      withCallingHandlers(run(), warning = function(w) {
        invokeRestart("muffleWarning")
      })
    },
    error = identity)
}

known_failures <- c("Rcpp::not_compatible", "Rcpp::not_a_matrix",
                    "std::invalid_argument", "std::length_error")

# What each call gave: "value", "warning taken" or the error's first class;
# and whether that was acceptable.
fuzz <- function(routine, make_arguments, value_ok) {
  outcome <- character(calls_per_routine)
  ok <- logical(calls_per_routine)
  for (i in seq_len(calls_per_routine)) {
    args <- make_arguments()
    out <- fuzz_call(routine, args)
    if (identical(out, "warning taken")) {
      outcome[i] <- out
      ok[i] <- TRUE
    } else if (inherits(out, "error")) {
      outcome[i] <- class(out)[1L]
      ok[i] <- identical(class(out)[-1L], c("C++Error", "error", "condition"))
    } else {
      outcome[i] <- "value"
      ok[i] <- is.double(out) && is.null(attributes(out)) &&
        value_ok(out, args)
    }
  }
  list(outcome = outcome, ok = ok)
}

expect_sound_outcomes <- function(results) {
  expect_true(all(results$ok), info = paste(which(!results$ok), collapse = " "))
  expect_identical(setdiff(results$outcome,
                           c("value", "warning taken", known_failures)),
                   character(0))
  # enough calls get through the conversions and the checks to exercise the
  # kernels themselves
  expect_gt(mean(results$outcome == "value"), 0.1)
}

test_that("the pseudo-F routine returns one double or raises an error", {
  results <- with_fixed_seed(61L, fuzz(
    "_KaVRO_kavro_permanova_f", pseudo_f_arguments,
    function(f, args) length(f) == 1L))
  expect_sound_outcomes(results)
})

test_that("the learner returns a weight per feature or raises an error", {
  results <- with_fixed_seed(62L, fuzz(
    "_KaVRO_kavro_opt_weak_learner", learner_arguments,
    function(w, args) {
      length(w) == ncol(args$X) && all(is.na(w) | w >= 0.01)
    }))
  expect_sound_outcomes(results)
  # set.seed() still governs the native draws after all those calls
  X <- matrix(c(0, 1, 5, 6, 0, 2, 4, 7), 4L)
  expect_identical(with_fixed_seed(5L, native_learner(X, c(0L, 0L, 1L, 1L), 2L,
                                                      60L, 0.1)),
                   with_fixed_seed(5L, reference_learner(X, c(0L, 0L, 1L, 1L),
                                                         2L, 60L, 0.1)))
})
