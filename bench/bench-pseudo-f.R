# Speed of the pseudo-F: the package's routine on each vector path this CPU
# can run, against a plain scalar loop in the same order (compiled here, in
# this process) and, where vegan is installed, against vegan::adonis2 without
# permutations. The narrower paths come from builds of the package's own
# sources with the wider paths compiled out, loaded beside it. Besides
# seconds it counts CPU cycles per pair, which do not move with the clock,
# against the floor of this exact computation on a core with two 256-bit
# add pipes: max(3, 0.25 p + 1), the latency of the serial chain of sums over
# pairs or the adds of the squared distances and of that chain. The paths
# are timed through the package's one internal entry that this script uses,
# the registered routine `_KaVRO_kavro_permanova_f` (src/init.cpp), which
# permanova_f() calls after its checks and scaling; the comparison with
# adonis2 and the learner's go through the exported functions, each party
# the best of the same number of runs. Prints figures only; the tests check
# behaviour.
library(KaVRO)
source("bench/timing.R")
options(width = 120)
suppressMessages(Rcpp::sourceCpp(file.path("bench", "scalar_pseudo_f.cpp")))
suppressMessages(Rcpp::sourceCpp(file.path("bench", "cycle_counter.cpp")))

cpu_flags <- function() {
  info <- tryCatch(readLines("/proc/cpuinfo", warn = FALSE),
                   error = function(e) character())
  flags <- grep("^flags", info, value = TRUE)[1L]
  if (is.na(flags)) character() else strsplit(sub(".*: ", "", flags), " ")[[1L]]
}

# Builds the package's sources with extra preprocessor flags into a shared
# library of another name, so that it loads beside the installed package.
build_variant <- function(name, cppflags) {
  dir <- file.path(tempdir(), name)
  dir.create(dir, showWarnings = FALSE)
  file.copy(list.files("src", pattern = "\\.(cpp|h)$", full.names = TRUE), dir)
  rcpp <- system.file("include", package = "Rcpp")
  writeLines(sprintf("PKG_CPPFLAGS = -I'%s' %s", rcpp, cppflags),
             file.path(dir, "Makevars"))
  so <- file.path(dir, paste0(name, .Platform$dynlib.ext))
  old <- setwd(dir)
  on.exit(setwd(old))
  status <- system2(file.path(R.home("bin"), "R"),
                    c("CMD", "SHLIB", "-o", basename(so), "*.cpp"),
                    stdout = FALSE, stderr = FALSE)
  if (status != 0L) stop("could not build the ", name, " variant")
  # loaded under its own name it has no registration: symbols resolve directly
  dyn.load(so)
  function(X, labels, n_groups) {
    .Call("_KaVRO_kavro_permanova_f", X, labels, n_groups, PACKAGE = name)
  }
}

flags <- cpu_flags()
paths <- list()
if ("avx512f" %in% flags) {
  paths$`AVX-512` <- function(X, labels, n_groups) {
    .Call("_KaVRO_kavro_permanova_f", X, labels, n_groups, PACKAGE = "KaVRO")
  }
}
# the smoke run builds one variant, which is all it takes to show that they
# still build and load
if ("avx2" %in% flags && !bench_smoke()) {
  paths$AVX2 <- build_variant("kavro_avx2", "-DKAVRO_NO_AVX512")
}
paths$baseline <- build_variant("kavro_baseline",
                                "-DKAVRO_NO_AVX512 -DKAVRO_NO_AVX2")
paths$scalar <- scalar_pseudo_f

# Each method is timed in turn, round after round, and keeps its best time
# and its fewest cycles per call: on a shared machine the slow rounds are the
# others' doing. The value of each method's last call comes back as the
# attribute "values". Calls taking a few milliseconds are repeated for
# `min_time` within a round, as best_seconds() of bench/timing.R does not,
# so that neither seconds nor cycles are lost in the clock's resolution.
best_runs <- function(methods, rounds = 5L, min_time = 0.2) {
  best <- matrix(Inf, length(methods), 2L,
                 dimnames = list(names(methods), c("seconds", "cycles")))
  values <- list()
  for (round in seq_len(rounds)) {
    for (name in names(methods)) {
      reps <- 0L
      start <- proc.time()[["elapsed"]]
      start_cycles <- read_cycles()
      repeat {
        values[[name]] <- methods[[name]]()
        reps <- reps + 1L
        elapsed <- proc.time()[["elapsed"]] - start
        if (elapsed >= min_time) break
      }
      cycles <- read_cycles() - start_cycles
      best[name, ] <- pmin(best[name, ], c(elapsed, cycles) / reps)
    }
  }
  structure(best, values = values)
}
# Seconds alone, by the same rule: the best of bench_repeats() rounds.
best_times <- function(methods) {
  best_runs(methods, rounds = bench_repeats(),
            min_time = if (bench_smoke()) 0 else 0.2)[, "seconds"]
}

model <- grep("^model name", tryCatch(readLines("/proc/cpuinfo"),
                                      error = function(e) ""), value = TRUE)[1L]
cat("Pseudo-F benchmark;", sub(".*: ", "", model), "\n")
cat("paths:", paste(names(paths), collapse = ", "), "\n\n")

set.seed(1)
shapes <- sized(list(c(n = 4000, p = 32), c(n = 3000, p = 7),
                     c(n = 1500, p = 200), c(n = 20000, p = 10),
                     c(n = 50000, p = 20), c(n = 100000, p = 20)),
                list(c(n = 300, p = 7)))
rows <- list()
for (shape in shapes) {
  n <- shape[["n"]]
  p <- shape[["p"]]
  X <- matrix(rnorm(n * p), p, n)
  labels <- sample(0:2, n, TRUE)
  methods <- lapply(paths, function(f) function() f(X, labels, 3L))
  # the largest shapes take seconds a call: one round, one call each
  work <- n * n * p
  rounds <- if (work > 2e10 || bench_smoke()) 1L else if (work > 2e9) 3L
            else 5L
  runs <- best_runs(methods, rounds = rounds,
                    min_time = if (work > 2e10 || bench_smoke()) 0 else 0.2)
  values <- attr(runs, "values")
  pairs <- n * (n - 1) / 2
  floor_cycles <- max(3, 0.25 * p + 1)
  for (name in setdiff(names(paths), "scalar")) {
    rows[[length(rows) + 1L]] <- data.frame(
      n = n, p = p, path = name, seconds = runs[name, "seconds"],
      cycles_per_pair = runs[name, "cycles"] / pairs,
      floor = floor_cycles,
      x_floor = runs[name, "cycles"] / pairs / floor_cycles,
      scalar_cycles_per_pair = runs["scalar", "cycles"] / pairs,
      speedup = runs["scalar", "seconds"] / runs[name, "seconds"],
      same_bits = identical(values[[name]], values[["scalar"]]))
  }
}
cat("Cycles per pair against the floor max(3, 0.25 p + 1), and against the",
    "scalar loop\n(speedup: its time over the path's):\n")
print(format(do.call(rbind, rows), digits = 3), row.names = FALSE)

if (requireNamespace("vegan", quietly = TRUE)) {
  n <- sized(2000, 100)
  p <- 20
  x <- matrix(rnorm(n * p), n, p)
  groups <- factor(sample(letters[1:3], n, TRUE))
  times <- best_times(list(
    kavro = function() permanova_f(x, groups),
    adonis2 = function() vegan::adonis2(x ~ groups, method = "euclidean",
                                        permutations = 0)))
  f_vegan <- vegan::adonis2(x ~ groups, method = "euclidean",
                            permutations = 0)$F[1L]
  f_kavro <- permanova_f(x, groups)
  cat(sprintf(paste0("\nAgainst vegan::adonis2 (n = %d, p = %d, no permutations):",
                     " KaVRO %.4f s, adonis2 %.3f s, ratio %.0fx;",
                     " relative difference of F %.1e\n"),
              n, p, times[["kavro"]], times[["adonis2"]],
              times[["adonis2"]] / times[["kavro"]],
              abs(f_kavro - f_vegan) / f_vegan))
  cat(sprintf(paste0("  memory: KaVRO works on O(n p) data (%.2f MB here);",
                     " adonis2 builds n x n matrices (%.0f MB each)\n"),
              8 * n * p / 2^20, 8 * n^2 / 2^20))
} else {
  cat("\nvegan is not installed: no comparison with adonis2\n")
}

n <- sized(2000, 100)
p <- 50
x <- matrix(rnorm(n * p), n, p) + rep(c(0, 0.5), each = n / 2)
groups <- factor(rep(c("a", "b"), each = n / 2))
evaluations <- 1000 %/% 20
times <- best_times(list(
  learner = function() { set.seed(2); learn_weights(x, groups, n_iterations = 1000) },
  scalar_f = function() scalar_pseudo_f(t(x), as.integer(groups) - 1L, 2L)))
cat(sprintf(paste0("\nLearner (n = %d, p = %d, budget 1000, up to %d evaluations):",
                   " %.3f s, the time of %.1f scalar pseudo-F passes\n"),
            n, p, evaluations, times[["learner"]],
            times[["learner"]] / times[["scalar_f"]]))
