test_that("group tables beyond the memory available raise an R error", {
  # A code near the top of the integer range, valid under the largest group
  # count, asks for group tables of 24 GB. An R whose address space is limited
  # to 1 GB cannot have them, whatever the machine.
  skip_on_os(c("windows", "mac", "solaris"))
  # AddressSanitizer reserves far more address space than the limit allows
  skip_if(any(grepl("libasan", readLines("/proc/self/maps"))),
          "the runtime of AddressSanitizer is loaded")
  child <- tempfile(fileext = ".R")
  on.exit(unlink(child))
  writeLines(c(
    'library(KaVRO)',
    sprintf('source(%s)', deparse(normalizePath(test_path("helper-reference.R")))),
    'failure <- function(expr) tryCatch(expr, error = function(e) class(e))',
    'f <- failure(native_pseudo_f(matrix(0, 1L, 2L), c(0L, 2000000000L),',
    '                             2147483647L))',
    'set.seed(1)',
    'w <- failure(native_learner(matrix(0, 5L, 1L),',
    '                            c(0L, 0L, 1L, 1L, 2000000000L), 2147483647L,',
    '                            20L, 0.1))',
    'after <- .Random.seed',
    '# the 20 iterations before the evaluation made their draws',
    'set.seed(1)',
    'for (t in 1:20) { draw_two_rows(1:2); draw_two_rows(3:4) }',
    'dput(list(f = f, w = w, draws_kept = identical(after, .Random.seed),',
    '          next_call = native_pseudo_f(example_X, c(0L, 0L, 1L, 1L), 2L)))'
  ), child)
  command <- sprintf("ulimit -v 1000000 && exec %s --vanilla --no-echo -f %s",
                     shQuote(file.path(R.home("bin"), "R")), shQuote(child))
  out <- system2("bash", c("-c", shQuote(command)), stdout = TRUE,
                 env = paste0("R_LIBS=", shQuote(paste(.libPaths(),
                                                      collapse = ":"))))
  result <- eval(parse(text = out))
  failure <- c("std::bad_alloc", "C++Error", "error", "condition")
  expect_identical(result, list(f = failure, w = failure, draws_kept = TRUE,
                                next_call = 18))
})
