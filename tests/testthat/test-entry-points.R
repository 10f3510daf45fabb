labels4 <- c(0L, 0L, 1L, 1L)

test_that("exactly the two routines are registered and nothing else resolves", {
  routines <- getDLLRegisteredRoutines("KaVRO")
  expect_setequal(names(routines$.Call),
                  c("_KaVRO_kavro_permanova_f",
                    "_KaVRO_kavro_opt_weak_learner"))
  expect_identical(
    unname(vapply(routines$.Call[c("_KaVRO_kavro_permanova_f",
                                   "_KaVRO_kavro_opt_weak_learner")],
                  function(r) r$numParameters, numeric(1))), c(3, 5))
  for (routines_kind in c(".C", ".Fortran", ".External")) {
    expect_length(routines[[routines_kind]], 0L)
  }
  expect_error(.Call("R_init_KaVRO", NULL, PACKAGE = "KaVRO"), "not available")
  expect_error(.Call("_KaVRO_kavro_permanova_f", example_X, labels4,
                     PACKAGE = "KaVRO"), "expecting 3")
})

test_that("arguments are converted as R coerces them", {
  int_X <- matrix(c(0L, 0L, 1L, 0L, 0L, 3L, 1L, 3L), 2L)
  logical_X <- matrix(c(TRUE, FALSE, TRUE, TRUE, FALSE, FALSE), 2L)
  expect_identical(native_pseudo_f(int_X, labels4, 2L), 18)
  expect_identical(native_pseudo_f(logical_X, c(0L, 1L, 1L), 2L),
                   native_pseudo_f(logical_X * 1, c(0L, 1L, 1L), 2L))
  expect_identical(native_pseudo_f(example_X, c(0, 0, 1, 1), 2L), 18)
  expect_identical(native_pseudo_f(example_X, c(FALSE, FALSE, TRUE, TRUE), 2),
                   18)
  # a factor passes its 1-based codes unchanged: codes 1 and 2 of 3 groups
  expect_identical(native_pseudo_f(example_X, factor(c("a", "a", "b", "b")),
                                   3L),
                   reference_pseudo_f(example_X, c(1L, 1L, 2L, 2L), 3L))
  expect_identical(native_pseudo_f(example_X, c(0L, 0L, 2L, 2L), 3.7), 4.5)
  expect_identical(native_pseudo_f(example_X, labels4, TRUE + 1), 18)
})

test_that("the result is a bare double of length one, also when not finite", {
  for (a in c(2L, 1L)) {
    f <- native_pseudo_f(example_X, labels4 * (a - 1L), a)
    expect_type(f, "double")
    expect_length(f, 1L)
    expect_null(attributes(f))
  }
})

test_that("conversion failures carry their message and class vector", {
  cases <- list(
    list(X = 1:4, a = 2L, class = "Rcpp::not_a_matrix",
         message = "Not a matrix."),
    list(X = array(0, c(2, 2, 1)), a = 2L, class = "Rcpp::not_a_matrix",
         message = "Not a matrix."),
    list(X = data.frame(a = 1:4), a = 2L, class = "Rcpp::not_compatible",
         message = "Not compatible with requested type: [type=list; target=double]."),
    list(X = NULL, a = 2L, class = "Rcpp::not_compatible",
         message = "Not compatible with requested type: [type=NULL; target=double]."),
    list(X = matrix("a", 2, 2), a = 2L, class = "Rcpp::not_compatible",
         message = "Not compatible with requested type: [type=character; target=double]."),
    list(X = example_X, labels = list(0, 0, 1, 1), a = 2L,
         class = "Rcpp::not_compatible",
         message = "Not compatible with requested type: [type=list; target=integer]."),
    list(X = example_X, a = 1:2, class = "Rcpp::not_compatible",
         message = "Expecting a single value: [extent=2]."),
    list(X = example_X, a = NULL, class = "Rcpp::not_compatible",
         message = "Expecting a single value: [extent=0]."),
    list(X = example_X, a = integer(0), class = "Rcpp::not_compatible",
         message = "Expecting a single value: [extent=0]."),
    list(X = example_X, a = "2", class = "Rcpp::not_compatible",
         message = "Not compatible with requested type: [type=character; target=integer]."),
    # X is converted first, so its failure wins over that of n_groups
    list(X = 1:4, a = "2", class = "Rcpp::not_a_matrix",
         message = "Not a matrix."),
    list(X = example_X, a = -1L, class = "std::length_error",
         message = "cannot create std::vector larger than max_size()")
  )
  for (case in cases) {
    labels <- if (is.null(case$labels)) labels4 else case$labels
    e <- condition_of(native_pseudo_f(case$X, labels, case$a))
    expect_identical(conditionMessage(e), case$message)
    expect_identical(class(e), c(case$class, "C++Error", "error", "condition"))
  }
})

test_that("a negative group count fails before any label is read", {
  expect_no_warning(e <- condition_of(native_pseudo_f(example_X, 0L, -1L)))
  expect_s3_class(e, "std::length_error")
})

test_that("labels that do not cover the observations are refused", {
  cases <- list(
    list(labels = c(0L, 0L, 1L), a = 2L, message = "3 entries for 4"),
    list(labels = integer(0), a = 2L, message = "0 entries for 4"),
    list(labels = c(0L, 0L, 1L, NA), a = 2L, message = "labels\\[4\\] is NA"),
    list(labels = c(0L, -1L, 1L, 1L), a = 2L, message = "labels\\[2\\] is -1"),
    list(labels = c(0L, 0L, 2L, 1L), a = 2L, message = "labels\\[3\\] is 2"),
    list(labels = c(0L, 0L, 1L, 1L), a = 0L, message = "labels\\[1\\] is 0"),
    list(labels = c(0, 0, 1, NaN), a = 2L, message = "labels\\[4\\] is NA")
  )
  for (case in cases) {
    e <- expect_error(native_pseudo_f(example_X, case$labels, case$a),
                      case$message, class = "std::invalid_argument")
  }
})

test_that("a huge group count costs no more than the codes reach", {
  # SS_B = 9 and SS_W = 1 as in the worked example; only the degrees of
  # freedom see the group count
  expect_identical(native_pseudo_f(example_X, labels4, 2147483647L),
                   (9 / 2147483646) / (1 / (4 - 2147483647)))
})

test_that("failures are raised by base stop() whatever stop() is visible", {
  assign("stop", function(...) "not an error", envir = globalenv())
  on.exit(rm("stop", envir = globalenv()))
  expect_error(native_pseudo_f(1:4, labels4, 2L), "Not a matrix.",
               fixed = TRUE)
  expect_error(native_pseudo_f(example_X, labels4, -1L),
               class = "std::length_error")
})

test_that("the pseudo-F leaves the generator state as it was", {
  set.seed(42)
  before <- .Random.seed
  native_pseudo_f(example_X, labels4, 2L)
  try(native_pseudo_f(1:4, labels4, 2L), silent = TRUE)
  expect_identical(.Random.seed, before)
})

test_that("a warning taken by a handler leaves the native call cleanly", {
  # the handler jumps out of the native frame; the generator scope must
  # still be left, so set.seed() keeps governing later native draws
  caught <- tryCatch(native_pseudo_f(matrix(0, 0L, 4L), labels4, 2L),
                     warning = function(w) conditionMessage(w))
  expect_identical(caught, "subscript out of bounds (index 0 >= vector size 0)")
  old <- options(warn = 2)
  on.exit(options(old))
  expect_error(native_pseudo_f(matrix(0, 0L, 4L), labels4, 2L),
               "subscript out of bounds")
})

test_that("a conversion warning taken by a handler releases the views made", {
  # the view of an integer X holds a double copy that only its protection
  # keeps alive, so a view left behind shows in R's heap
  X <- matrix(0L, 1000L, 1000L)
  labels <- integer(1000L)
  calls <- list(
    function() native_pseudo_f(X, c(1e10, 0), 2L),
    function() native_pseudo_f(X, labels, 1e10),
    function() native_learner(X, labels, 2L, 10L, 1i)
  )
  vector_cells <- function() gc()["Vcells", "used"]
  before <- vector_cells()
  for (call in calls) {
    for (k in 1:3) {
      expect_match(tryCatch(call(), warning = conditionMessage),
                   "coercion")
    }
  }
  old <- options(warn = 2)
  on.exit(options(old))
  expect_error(calls[[1L]](), "coercion")
  options(old)
  expect_lt(vector_cells() - before, length(X))
})
