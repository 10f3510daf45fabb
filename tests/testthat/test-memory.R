# Runs `lines` in a child R with this session's libraries, which may cap
# its own address space (util-linux prlimit), and returns what it saved in
# the file it knows as `results`.
capped_child <- function(lines) {
  skip_on_os(c("windows", "mac", "solaris"))
  skip_if(!nzchar(Sys.which("prlimit")), "prlimit is not available")
  # AddressSanitizer reserves far more address space than the cap allows
  skip_if(runs_under("libasan"), "the runtime of AddressSanitizer is loaded")
  child <- tempfile(fileext = ".R")
  results <- tempfile(fileext = ".rds")
  on.exit(unlink(c(child, results)))
  writeLines(c(sprintf("results <- %s", deparse(results)), lines), child)
  system2(file.path(R.home("bin"), "R"),
          c("--vanilla", "--no-echo", "-f", shQuote(child)),
          env = paste0("R_LIBS=", shQuote(paste(.libPaths(), collapse = ":"))))
  readRDS(results)
}

test_that("memory is bounded by the data, and its failures are R errors", {
  # A child R whose address space is capped just above what its data take:
  # group codes as large as the integer range must cost no more than the
  # codes present, and a working copy of the data that cannot fit must fail
  # with an R error that leaves the session usable.
  result <- capped_child(c(
    'library(KaVRO)',
    sprintf('source(%s)', deparse(normalizePath(test_path("helper-reference.R")))),
    'failure <- function(expr) tryCatch(expr, error = function(e) class(e))',
    'n <- 4e6',
    'X <- matrix(0, n, 10L)',
    'X_by_column <- matrix(0, 10L, n)',
    'labels <- rep(0:1, n / 2)',
    'size <- grep("VmSize", readLines("/proc/self/status"), value = TRUE)',
    'kb <- as.numeric(gsub("[^0-9]", "", size))',
    'cap <- sprintf("prlimit --pid %d --as=%.0f", Sys.getpid(), (kb + 150 * 1024) * 1024)',
    'stopifnot(system(cap) == 0)',
    'huge_codes <- list(',
    '  f = native_pseudo_f(example_X, c(0L, 0L, 2000000000L, 2000000000L), 2147483647L),',
    '  w = native_learner(rbind(t(example_X), 1), c(0L, 0L, 1L, 1L, 2000000000L),',
    '                     2147483647L, 40L, 0.1))',
    'set.seed(1)',
    'w <- failure(native_learner(X, labels, 2L, 20L, 0.1))',
    'after <- .Random.seed',
    '# the 20 iterations before the evaluation made their draws',
    'set.seed(1)',
    'rows <- seq_len(n / 2)',
    'for (t in 1:20) { draw_two_rows(rows); draw_two_rows(rows) }',
    'f <- failure(native_pseudo_f(X_by_column, labels, 2L))',
    'saveRDS(list(huge_codes = huge_codes, f = f, w = w,',
    '             draws_kept = identical(after, .Random.seed),',
    '             next_call = native_pseudo_f(example_X, c(0L, 0L, 1L, 1L), 2L)),',
    '        results)'))
  expect_identical(result$huge_codes$f, (9 / 2147483646) / (1 / (4 - 2147483647)))
  expect_length(result$huge_codes$w, 2L)
  failure <- c("std::bad_alloc", "C++Error", "error", "condition")
  expect_identical(result[c("f", "w", "draws_kept", "next_call")],
                   list(f = failure, w = failure, draws_kept = TRUE, next_call = 18))
})

test_that("work that cannot fit in memory is refused before it starts", {
  gib <- 2^30
  cases <- list(
    list(check = quote(check_permutations_fit(1e9, 1, 0, gib, NULL)),
         message = paste0("the 1,000,000,000 permutations of `permutations` ",
                          "(1 statistic each) need about 29.8 GiB, but only ",
                          "1 GiB of memory is available")),
    list(check = quote(check_permutations_fit(1e6, 3, 100, gib, NULL)),
         message = paste0("(3 statistics each, held as orders of 100 ",
                          "observations) need about 1.95 GiB")),
    list(check = quote(check_permutations_fit(1e4, 1, 0, 2^18, NULL)),
         message = "need about 0.305 MiB, but only 0.25 MiB of memory is available"),
    list(check = quote(check_memory_fits(3 * gib, gib, "the thing", NULL)),
         message = "the thing need about 3 GiB, but only 1 GiB"))
  for (case in cases) {
    expect_error(eval(case$check, list(gib = gib), asNamespace("KaVRO")),
                 case$message,
                 fixed = TRUE)
  }
  expect_null(KaVRO:::check_permutations_fit(1e6, 3, 0, gib, NULL))
  expect_null(KaVRO:::check_permutations_fit(1e9, 3, 100, NA, NULL))

  # a model of 100 000 observations in 50 000 groups: six copies of its
  # n x 50 000 basis, and the contrasts of the factor
  groups <- factor(rep(seq_len(5e4), 2L))
  frame <- data.frame(groups = groups)
  expect_error(KaVRO:::check_model_memory(terms(~ groups), frame, "g", NULL,
                                        64 * gib, NULL),
               paste0("the model's 50,000 columns (49,999 for `g`) for ",
                      "100,000 observations need about 261 GiB, but only ",
                      "64 GiB"), fixed = TRUE)
  expect_error(KaVRO:::check_model_memory(terms(~ groups), frame, "g",
                                        "margin", 300 * gib, NULL),
               "need about 484 GiB", fixed = TRUE)
  expect_identical(KaVRO:::check_model_memory(terms(~ groups), frame, "g",
                                            NULL, NA, NULL), 5e4)
})

test_that("the model's columns are counted without making the model", {
  set.seed(501)
  frame <- data.frame(A = factor(sample(letters[1:4], 30L, TRUE)),
                      B = sample(c("u", "v", "w"), 30L, TRUE),
                      L = rep(c(TRUE, FALSE), 15L),
                      C = factor(rep(1:5, 6L), levels = 1:6),
                      x = rnorm(30L), z = rnorm(30L))
  formulas <- list(~ A, ~ A + B, ~ A * B, ~ A:B, ~ A + A:B, ~ A * B * x,
                   ~ x:A, ~ poly(x, 3) + B, ~ L + A:L, ~ C, ~ C * x + z,
                   ~ A + B - 1, ~ log(abs(x)) * L)
  for (formula in formulas) {
    terms <- terms(formula)
    model <- model.frame(terms, frame)
    expect_identical(1 + sum(KaVRO:::model_term_widths(terms, model)),
                     as.numeric(ncol(model.matrix(terms, model))),
                     info = deparse(formula))
  }
})

test_that("the memory left is bounded by the process's address-space limit", {
  skip_on_os(c("windows", "mac", "solaris"))
  skip_if(!nzchar(Sys.which("prlimit")), "prlimit is not available")
  skip_if(runs_under("libasan"), "the runtime of AddressSanitizer is loaded")
  cap <- 2^32
  left <- system2("prlimit", c(
    sprintf("--as=%.0f", cap), file.path(R.home("bin"), "Rscript"),
    "--vanilla", "-e", shQuote("cat(KaVRO:::available_memory())")),
    stdout = TRUE,
    env = paste0("R_LIBS=", shQuote(paste(.libPaths(), collapse = ":"))))
  left <- as.numeric(left)
  expect_lt(left, cap)
  expect_gt(left, 0)
})

test_that("a test whose n x n matrices do not fit is refused before any is made", {
  # A child R whose address space leaves room for the raw test of a dist
  # object and not for the reduced test of three terms, which holds two
  # residualised copies of the Gower matrix beside it: the first runs, the
  # second stops at once with what it needs.
  result <- capped_child(c(
    'library(KaVRO)',
    'set.seed(1)',
    'n <- 3000L',
    'env <- data.frame(g = factor(rep(1:3, length.out = n)), x = rnorm(n), z = rnorm(n))',
    'd <- dist(matrix(rnorm(n * 5L), n))',
    'k <- asNamespace("KaVRO")',
    'input <- k$as_test_input(d, "d", NULL)',
    'raw <- k$test_memory(input, NULL, k$response_copies("raw", "terms", 3), "d")$bytes',
    'reduced <- k$test_memory(input, NULL, k$response_copies("reduced", "terms", 3), "d")$bytes',
    '# a first test loads what the tests use',
    'invisible(permanova_test(d ~ g, data = env, permutations = 9, progress = FALSE))',
    'invisible(gc())',
    'size <- grep("VmSize", readLines("/proc/self/status"), value = TRUE)',
    'bytes <- 1024 * as.numeric(gsub("[^0-9]", "", size))',
    'cap <- sprintf("prlimit --pid %d --as=%.0f", Sys.getpid(), bytes + (raw + reduced) / 2)',
    'stopifnot(system(cap) == 0)',
    'test <- function(permute) tryCatch({',
    '  permanova_test(d ~ g + x + z, data = env, by = "terms", permute = permute,',
    '                 permutations = 19, progress = FALSE)$F[1L]',
    '}, error = function(e) conditionMessage(e))',
    'saveRDS(list(raw = test("raw"), message = test("reduced")),',
    '        results)'))
  expect_true(is.numeric(result$raw) && is.finite(result$raw))
  expect_match(result$message, paste0(
    "the test of the dissimilarities of 3,000 observations in `d` (an n x n ",
    "Gower matrix and 2 residualised copies for `permute = \"reduced\"`) ",
    "needs about"), fixed = TRUE)
})

test_that("an Error() stratum holds no more beside the slabs than the copy counted", {
  # pairs of observations, the most units a stratum follows (half the
  # observations): their Gower matrix and the stratum's other objects
  # against the one copy of the response that the memory model counts for
  # a stratum, the slabs (and the dissimilarities) being shared
  k <- asNamespace("KaVRO")
  set.seed(4)
  n <- 300L
  env <- data.frame(pair = factor(rep(seq_len(n / 2L), each = 2L)),
                    time = factor(rep(1:2, n / 2L)))
  env$g <- factor(rep(1:3, length.out = n / 2L))[env$pair]
  d <- dist(matrix(rexp(n * 4L), n))
  response <- k$as_response(k$as_test_input(d, "d", NULL), "d", NULL)
  error <- k$error_model(d ~ g + Error(pair), env, n, NULL, NULL)
  strata <- k$error_strata(error)
  expect_identical(vapply(strata, `[[`, "", "label"), c("pair", "Within"))
  between <- k$projected_by_units(response, strata[[1L]], NULL)
  expect_false(is.null(between$unit_sums$gram))
  held <- function(projection) {
    own <- projection[setdiff(names(projection), c("gower", "distance"))]
    as.numeric(utils::object.size(own))
  }
  copies <- k$response_copies("reduced", "terms", 1L, strata = TRUE)
  expect_lte(held(between), copies$count * k$gower_bytes(n))
  # and its total is the stratum's, as the pass over the bands gives it
  expect_equal(between$total,
               k$stratum_total(response, strata[[1L]]$space$project),
               tolerance = 1e-12)
})
