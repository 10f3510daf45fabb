# Serial time against 2 and 4 workers (`parallel = 2`, `parallel = 4`) in
# this one process, from jobs that end in a blink, which workers must not
# slow down, to the large ones that they should speed up: the ratios are
# serial time / time with workers (above 1 is faster), each time the best of
# five runs or more (as many as take a second, for the small jobs), the
# three settings taking turns, so that a slow moment on a shared machine
# does not decide it.
# Every run with workers is checked to give the serial result. Then the
# time from a Ctrl-C (SIGINT to the process group, and to R alone) to the
# prompt, for started workers and a user's cluster, in a child R process.
# Prints figures only; asserts nothing.
library(KaVRO)

seconds <- function(run) {
  gc()
  system.time(run(), gcFirst = FALSE)[["elapsed"]]
}

# The best of the turns of each run in `runs`.
best_seconds <- function(runs) {
  first <- vapply(runs, seconds, numeric(1))
  count <- min(50L, max(5L, ceiling(1 / max(first))))
  turns <- cbind(first, replicate(count - 1L, vapply(runs, seconds,
                                                     numeric(1))))
  apply(turns, 1L, min)
}

have_vegan <- requireNamespace("vegan", quietly = TRUE)
set.seed(1)
euclidean <- function(n, p, groups = 4L) {
  list(x = matrix(rnorm(n * p), n),
       groups = factor(rep_len(letters[seq_len(groups)], n)))
}
small <- euclidean(150, 4)
middle <- euclidean(100, 10)
wide <- euclidean(2e4, 20)
points <- euclidean(1500, 10, 3L)
distances <- dist(points$x)
medium <- euclidean(500, 10, 3L)
medium_distances <- dist(medium$x)

cases <- list(
  "n = 150, p = 4, 999 permutations" = function(parallel) {
    permanova_test(small$x, small$groups, permutations = 999,
                   parallel = parallel, progress = FALSE)
  },
  "n = 100, p = 10, 9 999 permutations" = function(parallel) {
    permanova_test(middle$x, middle$groups, permutations = 9999,
                   parallel = parallel, progress = FALSE)
  },
  "dist n = 500, 999 permutations" = function(parallel) {
    permanova_test(medium_distances, medium$groups, permutations = 999,
                   parallel = parallel, progress = FALSE)
  },
  "dispersion, n = 100, p = 10, 9 999" = function(parallel) {
    dispersion_test(middle$x, middle$groups, permutations = 9999,
                    parallel = parallel, progress = FALSE)[c("tab",
                                                             "permuted")]
  },
  "pairwise, n = 150, p = 4, 999" = function(parallel) {
    pairwise_permanova(small$x, small$groups, permutations = 999,
                       parallel = parallel, progress = FALSE)
  },
  "dist n = 1500, 999 permutations" = function(parallel) {
    permanova_test(distances, points$groups, permutations = 999,
                   parallel = parallel, progress = FALSE)
  },
  "Euclidean n = 20 000, p = 20, 999" = function(parallel) {
    permanova_test(wide$x, wide$groups, permutations = 999,
                   parallel = parallel, progress = FALSE)
  })
if (have_vegan) {
  data(mite, mite.env, package = "vegan", envir = environment())
  mite_distances <- vegan::vegdist(mite)
  mite_case <- function(permutations) {
    force(permutations)
    function(parallel) {
      permanova_test(mite_distances ~ Topo, data = mite.env,
                     permutations = permutations, parallel = parallel,
                     progress = FALSE)
    }
  }
  cases <- c(list("mite Bray-Curtis, 999 permutations" = mite_case(999),
                  "mite Bray-Curtis, 9 999" = mite_case(9999)),
             cases,
             list("mite Bray-Curtis, 99 999" = mite_case(99999)))
} else {
  cat("vegan is not installed: the mite cases are left out\n")
}

seeded <- function(case, parallel) {
  function() {
    set.seed(7)
    case(parallel)
  }
}

rows <- lapply(names(cases), function(name) {
  case <- cases[[name]]
  serial <- seeded(case, 1)()
  same <- all(vapply(c(2, 4), function(k) {
    identical(seeded(case, k)(), serial)
  }, logical(1)))
  times <- best_seconds(lapply(c(1, 2, 4), function(k) seeded(case, k)))
  data.frame(case = name, serial = sprintf("%.3f s", times[1L]),
             "2 workers" = sprintf("%.2f", times[1L] / times[2L]),
             "4 workers" = sprintf("%.2f", times[1L] / times[3L]),
             identical = same, check.names = FALSE)
})
cat("Serial time / time with workers (", parallel::detectCores(),
    " cores)\n", sep = "")
print(do.call(rbind, rows), row.names = FALSE, right = FALSE)

# --- Ctrl-C -----------------------------------------------------------------

# A child R process in its own process group (as a terminal's foreground
# job), running a test that takes several seconds with workers; SIGINT goes
# to its group or to R alone once the run is under way, and the child notes
# the time at which the interrupt reached its prompt.
interrupt_seconds <- function(workers, target) {
  if (.Platform$OS.type != "unix" || !nzchar(Sys.which("setsid"))) {
    return(NA)
  }
  dir <- tempfile("interrupt")
  dir.create(dir)
  on.exit(unlink(dir, recursive = TRUE))
  script <- file.path(dir, "child.R")
  writeLines(c(
    "library(KaVRO)",
    sprintf("writeLines(as.character(Sys.getpid()), '%s')",
            file.path(dir, "pid")),
    "set.seed(1)",
    "x <- matrix(rnorm(1500 * 10), 1500)",
    "d <- dist(x)",
    "g <- rep(1:3, 500)",
    if (workers == "cluster") c(
      "options(socketOptions = 'no-delay')",
      "cl <- parallel::makePSOCKcluster(2, rscript_args = c('-e', shQuote(\"options(socketOptions = 'no-delay')\")))"),
    sprintf("writeLines('running', '%s')", file.path(dir, "running")),
    "result <- tryCatch({",
    if (workers == "cluster") {
      "  permanova_test(d, g, permutations = 9999, cl = cl, progress = FALSE)"
    } else {
      "  permanova_test(d, g, permutations = 9999, parallel = 2, progress = FALSE)"
    },
    "  NA",
    "}, interrupt = function(e) as.numeric(Sys.time()))",
    sprintf("writeLines(format(result, digits = 15), '%s')",
            file.path(dir, "part")),
    sprintf("file.rename('%s', '%s')", file.path(dir, "part"),
            file.path(dir, "returned"))), script)
  system2("setsid", c(file.path(R.home("bin"), "Rscript"), script),
          wait = FALSE, stdout = FALSE, stderr = FALSE)
  wait_for <- function(file, limit) {
    deadline <- proc.time()[["elapsed"]] + limit
    while (!file.exists(file) && proc.time()[["elapsed"]] < deadline) {
      Sys.sleep(0.02)
    }
    file.exists(file)
  }
  if (!wait_for(file.path(dir, "running"), 60)) return(NA)
  pid <- as.integer(readLines(file.path(dir, "pid")))
  Sys.sleep(2)  # well into the permutations
  sent <- as.numeric(Sys.time())
  # (tools::pskill() signals single processes only)
  system2("kill", c("-s", "INT", "--", if (target == "group") -pid else pid))
  if (!wait_for(file.path(dir, "returned"), 30)) {
    system2("kill", c("-s", "KILL", "--", -pid))
    return(Inf)
  }
  as.numeric(readLines(file.path(dir, "returned"))) - sent
}

cat("\nSeconds from SIGINT to the prompt (9 999 permutations of a dist of",
    "n = 1500)\n")
timings <- expand.grid(target = c("group", "R alone"),
                       workers = c("parallel = 2", "user's cluster"),
                       stringsAsFactors = FALSE)
timings$seconds <- mapply(function(workers, target) {
  sprintf("%.2f", interrupt_seconds(
    if (workers == "parallel = 2") "started" else "cluster",
    if (target == "group") "group" else "process"))
}, timings$workers, timings$target)
print(timings, row.names = FALSE, right = FALSE)
