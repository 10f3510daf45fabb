# Serial time against workers, in this one process: the package's forks
# (`parallel = 2`) and each future plan of two workers that is installed,
# on a `dist` (~ g + z, 999 permutations) and on mite's Bray-Curtis with
# 99 999 permutations, calls 2 and later of the session; the ratios are
# serial time / time with workers (above 1 is faster), every party timed by
# the same best_seconds(). Every run is checked to give the serial bits.
# Then the cost model's figures, and Ctrl-C at many offsets into a run on a
# user's cluster: the next call must give the serial result.
# Prints figures only; asserts nothing. Run from the repository's root;
# KAVRO_BENCH_SMOKE=1 runs tiny sizes once.
source("bench/timing.R")
library(KaVRO)

set.seed(1)
workers <- 2L
sizes <- sized(c(1000L, 2000L), 200L)
permutations <- sized(999L, 99L)
have <- function(package) requireNamespace(package, quietly = TRUE)

# (a plan that cannot pay says so, once for each case is enough)
distance_case <- function(n) {
  g <- factor(rep_len(c("a", "b", "c"), n))
  z <- rnorm(n)
  d <- dist(matrix(rnorm(n * 10), n) + as.integer(g) / 4)
  function(parallel) {
    set.seed(7)
    permanova_test(d ~ g + z, permutations = permutations,
                   parallel = parallel, progress = FALSE)
  }
}

# Each plan is set, then its run is `parallel = "future"`; NULL is serial.
plans <- list(
  "multicore" = function() future::plan(future::multicore, workers = workers),
  "multisession" = function() {
    future::plan(future::multisession, workers = workers)
  },
  "cluster (PSOCK, localhost)" = function() {
    future::plan(future::cluster, workers = rep("localhost", workers))
  })
if (have("future.callr")) {
  plans$callr <- function() future::plan(future.callr::callr,
                                         workers = workers)
}
if (have("future.batchtools")) {
  plans$batchtools_multicore <- function() {
    future::plan(future.batchtools::batchtools_multicore, workers = workers)
  }
}
# last: a fork of a session whose mirai threads ran (batchtools_multicore
# forks its jobs) may crash
if (have("future.mirai")) {
  plans$mirai <- function() {
    future::plan(future.mirai::mirai_multisession, workers = workers)
  }
}

ratio_row <- function(label, case, serial_seconds, serial) {
  # timed now, with no plan set: a plan set for a cell would run it
  force(serial_seconds)
  # first (a fork of a session whose mirai threads ran may crash), after a
  # call that starts the workers, untimed
  forks_same <- identical(case(workers), serial)
  forks <- best_seconds(function() case(workers))
  cells <- vapply(names(plans), function(name) {
    plans[[name]]()
    on.exit(future::plan(future::sequential))
    suppressMessages(case("future"))  # the workers start, untimed
    same <- identical(suppressMessages(case("future")), serial)
    seconds <- best_seconds(function() suppressMessages(case("future")))
    sprintf("%.2f%s", serial_seconds / seconds, if (same) "" else " (differs!)")
  }, character(1))
  c(case = label, serial = sprintf("%.2f s", serial_seconds), cells,
    "parallel = 2" = sprintf("%.2f%s", serial_seconds / forks,
                             if (forks_same) "" else " (differs!)"))
}

rows <- lapply(sizes, function(n) {
  case <- distance_case(n)
  serial <- case(NULL)
  ratio_row(sprintf("dist n = %d, %d permutations", n, permutations), case,
            best_seconds(function() case(NULL)), serial)
})
if (have("vegan")) {
  data(mite, mite.env, package = "vegan", envir = environment())
  mite_distances <- vegan::vegdist(mite)
  mite_permutations <- sized(99999L, 999L)
  mite_case <- function(parallel) {
    set.seed(7)
    permanova_test(mite_distances ~ Topo, data = mite.env,
                   permutations = mite_permutations, parallel = parallel,
                   progress = FALSE)
  }
  serial <- mite_case(NULL)
  rows <- c(rows, list(ratio_row(
    sprintf("mite Bray-Curtis, %d permutations", mite_permutations),
    mite_case, best_seconds(function() mite_case(NULL)), serial)))
}
cat(sprintf("Serial time / time with %d workers (future %s; %d cores)\n",
            workers, utils::packageVersion("future"),
            parallelly::availableCores()))
print(as.data.frame(do.call(rbind, rows)), row.names = FALSE, right = FALSE)

# --- the cost model ---------------------------------------------------------
cat("\nWhat a future costs, as the package counts it (seconds; bandwidth in",
    "MB/s; sessions and local jobs measured for each plan, below)\n")
costs <- lapply(c("forks", "new sessions", "jobs"),
                function(b) {
  cost <- KaVRO:::future_costs(b)
  data.frame(backend = b, each = cost$each, MB.s = cost$bandwidth / 1e6,
             least.work = cost$least, data.kept = cost$stays)
})
print(do.call(rbind, costs), row.names = FALSE)
# batchtools_local, one job at a time, is a plan of one worker: measured,
# not in the table above
measured_plans <- plans
if (have("future.batchtools")) {
  measured_plans$batchtools_local <- function() {
    future::plan(future.batchtools::batchtools_local)
  }
}
cat("\nMeasured here: a future of a plan after its start, resolved before its",
    "value is asked for (as future.apply does), asked for at once, and as",
    "the package counts it\n")
measured <- sapply(names(measured_plans), function(name) {
  measured_plans[[name]]()
  on.exit(future::plan(future::sequential))
  invisible(future::value(future::future(1)))
  c(resolved = best_seconds(function() {
    future::value(future::resolve(future::future(1)))
  }), value.at.once = best_seconds(function() future::value(future::future(1))),
  counted = KaVRO:::future_costs(KaVRO:::future_backend())$each)
})
print(round(measured, 3))

# --- Ctrl-C at many offsets -------------------------------------------------

# A child R process in its own process group (a terminal's foreground job)
# with a user's cluster of two workers, a cluster plan on such a cluster,
# or the package's workers (`workers`), running a test long enough (10 s)
# for every offset to fall within it; SIGINT goes to the group (or R alone)
# `offset` seconds into the run, then the child checks that a test on the
# same workers gives the serial result.
interrupt_outcome <- function(offset, target, workers) {
  if (.Platform$OS.type != "unix" || !nzchar(Sys.which("setsid"))) {
    return(NA_character_)
  }
  dir <- tempfile("interrupt")
  dir.create(dir)
  on.exit(unlink(dir, recursive = TRUE))
  file <- function(name) file.path(dir, name)
  writeLines(c(
    "library(KaVRO)",
    "set.seed(1)",
    "d <- dist(matrix(rnorm(1000 * 5), 1000L))",
    "g <- factor(rep(1:4, 250L))",
    if (workers != "forks") {
      "cl <- parallelly::makeClusterPSOCK(2L, autoStop = FALSE, verbose = FALSE)"
    } else "cl <- NULL",
    # a cluster plan on those workers: the test takes them through the plan
    if (workers == "cluster plan") {
      "future::plan(future::cluster, workers = cl); cl <- NULL; workers <- 'future'"
    } else "workers <- 2",
    sprintf("writeLines(as.character(Sys.getpid()), '%s')", file("pid")),
    sprintf("file.create('%s')", file("running")),
    "result <- tryCatch({",
    "  permanova_test(d ~ g, permutations = 49999, cl = cl, parallel = workers,",
    "                 progress = FALSE)",
    "  'finished'",
    "}, interrupt = function(e) 'interrupted')",
    "set.seed(2)",
    "shared <- try(permanova_test(d ~ g, permutations = 2999, cl = cl,",
    "                             parallel = workers), silent = TRUE)",
    "set.seed(2)",
    "serial <- permanova_test(d ~ g, permutations = 2999, parallel = 1)",
    "same <- identical(attr(shared, 'F.perm'), attr(serial, 'F.perm'))",
    sprintf("writeLines(paste(result, if (same) 'usable' else 'BROKEN'), '%s')",
            file("part")),
    sprintf("file.rename('%s', '%s')", file("part"), file("out"))),
    file("child.R"))
  system2("setsid", c(file.path(R.home("bin"), "Rscript"), file("child.R")),
          wait = FALSE, stdout = FALSE, stderr = FALSE)
  wait_for <- function(path, limit) {
    deadline <- proc.time()[["elapsed"]] + limit
    while (!file.exists(path) && proc.time()[["elapsed"]] < deadline) {
      Sys.sleep(0.01)
    }
    file.exists(path)
  }
  if (!wait_for(file("running"), 60)) return("did not start")
  Sys.sleep(offset)
  pid <- readLines(file("pid"))
  system2("kill", c("-s", "INT", "--",
                    if (target == "group") paste0("-", pid) else pid))
  if (!wait_for(file("out"), 60)) {
    system2("kill", c("-s", "KILL", "--", paste0("-", pid)))
    return("HUNG")
  }
  readLines(file("out"))
}

# KAVRO_BENCH_INTERRUPTS=0 leaves them out
offsets <- if (bench_setting("KAVRO_BENCH_INTERRUPTS", 1L, 1L) > 0L) {
  sized(seq(0.05, 3, by = 0.15), 0.5)
}
targets <- sized(c("group", "R alone"), "group")
cat("\nCtrl-C at offsets into a run with 2 workers (49 999 permutations of",
    "a dist of n = 1000)\n")
if (length(offsets)) {
  outcomes <- expand.grid(offset = offsets, target = targets,
                          workers = c("cluster", "forks",
                                      if (have("future")) "cluster plan"),
                          stringsAsFactors = FALSE)
  outcomes$outcome <- mapply(interrupt_outcome, outcomes$offset,
                             outcomes$target, outcomes$workers)
  print(table(paste(outcomes$workers, outcomes$target), outcomes$outcome))
}
