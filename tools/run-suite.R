# Runs the test suite against the KaVRO installed in the first library of
# .libPaths() and records "passed failed skipped" in the file given.
args <- commandArgs(trailingOnly = TRUE)
totals_file <- args[1L]
library(testthat)
library(KaVRO)
results <- as.data.frame(test_dir("tests/testthat", stop_on_failure = FALSE,
                                  reporter = "summary"))
passed <- sum(results$passed)
failed <- sum(results$failed) + sum(results$error)
skipped <- sum(results$skipped)
writeLines(paste(passed, failed, skipped), totals_file)
cat(sprintf("%s: %d passed, %d failed, %d skipped\n", basename(totals_file),
            passed, failed, skipped))
