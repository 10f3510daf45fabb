# A statistic of the permutations of `n` observations (two values per
# permutation, from weights that make every position count) that notes
# which process computed it: a file named after the process in `dir`. A
# `pause` in each call makes the work look large to the engine, which then
# shares it, while the calls stay few (`pause_here`: only in this session,
# where the engine measures it, so that workers are quick);
# `fail_on_workers` makes it fail anywhere but in this session,
# `die_on_workers` kills the worker that calls it, and `die_in` the worker
# of that process id alone.
noting_statistic <- function(n, dir, pause = 0, fail_on_workers = FALSE,
                             die_on_workers = FALSE, pause_here = FALSE,
                             die_in = NULL) {
  weights <- cbind(log1p(seq_len(n)), sqrt(seq_len(n)) / 3)
  here <- Sys.getpid()
  function(perms) {
    file.create(file.path(dir, Sys.getpid()))
    if (Sys.getpid() != here) {
      if (fail_on_workers) stop("no memory left here")
      if (die_on_workers || identical(Sys.getpid(), die_in)) {
        tools::pskill(Sys.getpid(), tools::SIGKILL)
      }
    }
    if (pause > 0 && (!pause_here || Sys.getpid() == here)) Sys.sleep(pause)
    matrix(vapply(1:2, function(j) {
      colSums(matrix(weights[perms, j], nrow(perms)) * weights[, j])
    }, numeric(ncol(perms))), ncol = 2L)
  }
}

noted_processes <- function(dir) length(list.files(dir))

# Tests of the package's started workers (`parallel = k`) need two cores:
# with one, `parallel` is capped to it and the work stays here.
skip_without_two_cores <- function() {
  skip_if(KaVRO:::machine_cores() < 2L,
          paste("fewer than two cores are available here",
                "(parallelly::availableCores())"))
}

# The permutation distribution of `statistic` under `design` through the
# engine, with the workers that `parallel` and `cl` ask for, after
# set.seed(seed).
distribution_with <- function(statistic, design, seed, parallel = NULL,
                              cl = NULL, progress = FALSE) {
  set.seed(seed)
  KaVRO:::permutation_distribution(
    statistic, design,
    workers = KaVRO:::as_workers(parallel, cl, quote(test())),
    progress = progress)
}

# A socket cluster as users make one (parallelly's sockets send at once),
# stopped when the test (the frame `envir`) ends; the test is skipped where
# none can be started.
local_cluster <- function(size, envir = parent.frame()) {
  cl <- tryCatch(parallelly::makeClusterPSOCK(size, autoStop = FALSE,
                                              verbose = FALSE),
                 error = function(e) NULL)
  skip_if(is.null(cl), "no socket cluster could be started")
  do.call(on.exit, list(substitute(stop_each_node(cl), list(cl = cl)),
                        add = TRUE), envir = envir)
  cl
}

# Every node that can be told to stop told so, one that a test killed
# passed over.
stop_each_node <- function(cl) {
  for (i in seq_along(cl)) {
    try(parallel::stopCluster(cl[i]), silent = TRUE)
    try(close(cl[[i]]$con), silent = TRUE)
  }
}

# The user's future::plan() put back when the test (the frame `envir`) ends.
local_plan <- function(envir = parent.frame()) {
  restore <- substitute(future::plan(old), list(old = future::plan()))
  do.call(on.exit, list(restore, add = TRUE), envir = envir)
}

# The total of the progress that `run()` reports, as the user's
# with_progress() shows it with a handler that notes the last step it is
# told of.
progress_steps <- function(run) {
  steps <- 0
  noting <- function(...) {
    progressr::make_progression_handler("noting", reporter = list(
      update = function(config, state, progression, ...) {
        steps <<- max(steps, state$step)
      },
      finish = function(config, state, progression, ...) {
        steps <<- max(steps, state$step)
      }), ...)
  }
  progressr::with_progress(run(), handlers = noting, enable = TRUE)
  steps
}

# A directory of its own for a test, removed when the test (the frame
# `envir`) ends.
local_directory <- function(envir = parent.frame()) {
  dir <- tempfile("kavro-test-")
  dir.create(dir)
  do.call(on.exit, list(substitute(unlink(dir, recursive = TRUE),
                                   list(dir = dir)), add = TRUE),
          envir = envir)
  dir
}

# Runs the script `child.R` of `dir` in a child R process of its own
# process group, as a terminal's foreground job; once the child has made
# the file `running` of `dir`, SIGINT goes to its whole group (what Ctrl-C
# in a terminal does) or, for `target` "R alone", to R alone, and the
# child's report is read from the file `out` of `dir`, which it writes
# whole. NULL where the child did not start; a result of "no answer" with
# what the child printed where it hangs (it is stopped then).
interrupt_child <- function(dir, target, answer_seconds = 30) {
  log <- file.path(dir, "log")
  out <- file.path(dir, "out")
  system2("setsid", c(file.path(R.home("bin"), "Rscript"),
                      file.path(dir, "child.R")),
          wait = FALSE, stdout = log, stderr = log)
  wait_for <- function(file, seconds) {
    for (k in seq_len(seconds * 20)) {
      if (file.exists(file)) return(TRUE)
      Sys.sleep(0.05)
    }
    FALSE
  }
  if (!wait_for(file.path(dir, "running"), 60)) return(NULL)
  pid <- as.integer(readLines(file.path(dir, "pid")))
  # (tools::pskill() signals single processes only)
  system2("kill", c("-s", "INT", "--", if (target == "group") -pid else pid))
  if (!wait_for(out, answer_seconds)) {
    system2("kill", c("-s", "KILL", "--", -pid))
    return(list(result = paste(c("no answer:", readLines(log)),
                               collapse = "\n")))
  }
  as.list(read.dcf(out)[1L, ])
}
