# The test totals of every build the suite runs on, one file each under
# build/ ("passed failed skipped"), and their sum.
#   Rscript tools/suite.R run NAME [FILES] runs the suite (or the test files
#                                         whose names match the regular
#                                         expression FILES) against the KaVRO
#                                         of the first library in .libPaths();
#                                         beside its totals, files.NAME holds
#                                         "seconds passed failed skipped file"
#                                         for each of its files
#   Rscript tools/suite.R from-log NAME LOG  takes the totals of a testthat
#                                         run from its log (R CMD check's)
#   Rscript tools/suite.R failure NAME    counts one more failure for NAME
#                                         (a build that failed, a crash)
#   Rscript tools/suite.R record NAME PASSED FAILED
#                                         records totals counted elsewhere
#                                         (the benchmarks' smoke run)
#   Rscript tools/suite.R collect NAME DIR
#                                         records as NAME's totals the sum of
#                                         those in DIR (the processes of one
#                                         build's run, see tools/run-files.sh)
#   Rscript tools/suite.R sum             prints "N passed, N failed[, N
#                                         skipped]" and fails on any failure
# The totals go to build/, or to the folder KAVRO_TOTALS_DIR names, so that
# a quick run (`make check-fast`, `make test FILE=`) leaves those of the
# whole run alone.
args <- commandArgs(trailingOnly = TRUE)
totals_dir <- Sys.getenv("KAVRO_TOTALS_DIR", "build")
totals_file <- function(name) file.path(totals_dir, paste0("totals.", name))

read_totals <- function(file) {
  if (!file.exists(file)) return(c(0, 0, 0))
  scan(file, quiet = TRUE)
}

write_totals <- function(name, totals) {
  dir.create(totals_dir, showWarnings = FALSE, recursive = TRUE)
  writeLines(paste(totals, collapse = " "), totals_file(name))
  cat(sprintf("%s: %d passed, %d failed, %d skipped\n", name, totals[1L],
              totals[2L], totals[3L]))
}

run_suite <- function(name, files = NULL) {
  library(testthat)
  library(KaVRO)
  results <- as.data.frame(test_dir("tests/testthat", filter = files,
                                    stop_on_failure = FALSE,
                                    reporter = "summary"))
  results$failed <- results$failed + results$error
  write_file_lines(name, results)
  write_totals(name, c(sum(results$passed), sum(results$failed),
                       sum(results$skipped)))
}

write_file_lines <- function(name, results) {
  by_file <- split(results, sub("^test-(.*)[.][Rr]$", "\\1", results$file))
  lines <- vapply(names(by_file), function(file) {
    rows <- by_file[[file]]
    sprintf("%.1f %d %d %d %s", sum(rows$real), sum(rows$passed),
            sum(rows$failed), sum(rows$skipped), file)
  }, character(1))
  dir.create(totals_dir, showWarnings = FALSE, recursive = TRUE)
  writeLines(lines, file.path(totals_dir, paste0("files.", name)))
}

# The last "[ FAIL n | WARN n | SKIP n | PASS n ]" line of testthat's report.
totals_from_log <- function(name, log) {
  pattern <- "\\[ FAIL ([0-9]+) \\| WARN [0-9]+ \\| SKIP ([0-9]+) \\| PASS ([0-9]+) \\]"
  lines <- grep(pattern, readLines(log), value = TRUE)
  if (!length(lines)) stop("no testthat summary in ", log, call. = FALSE)
  counts <- as.numeric(regmatches(lines[length(lines)],
                                  regexec(pattern, lines[length(lines)]))[[1L]][-1L])
  write_totals(name, counts[c(3L, 1L, 2L)])
}

# The sum of the totals in `dir`; no results at all is a failure.
totals_in <- function(dir) {
  files <- list.files(dir, pattern = "^totals\\.", full.names = TRUE)
  if (length(files)) Reduce(`+`, lapply(files, read_totals)) else c(0, 1, 0)
}

sum_totals <- function() {
  totals <- totals_in(totals_dir)
  line <- sprintf("%d passed, %d failed", totals[1L], totals[2L])
  if (totals[3L] > 0) line <- sprintf("%s, %d skipped", line, totals[3L])
  cat(line, "\n", sep = "")
  quit(status = if (totals[2L] > 0) 1L else 0L)
}

switch(args[1L],
  run = run_suite(args[2L], if (length(args) > 2L) args[3L]),
  "from-log" = totals_from_log(args[2L], args[3L]),
  failure = write_totals(args[2L], read_totals(totals_file(args[2L])) + c(0, 1, 0)),
  collect = write_totals(args[2L], totals_in(args[3L])),
  record = write_totals(args[2L], c(as.numeric(args[3:4]), 0)),
  sum = sum_totals(),
  stop("unknown command: ", args[1L], call. = FALSE))
