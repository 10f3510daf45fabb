# The Gower matrix held by workers (`distributed = TRUE`): Bray-Curtis of
# counts with 90% zeros, 200 features, four groups, 999 permutations, on 4
# and 8 local workers of each engine. For each run: the wall time split into
# sending the data, making the bands (dissimilarities and their squares),
# centring them, and the permutations (with the observed statistics); the
# peak memory (VmHWM) of each worker and of this session. Futures that do
# not stay (future.mirai's sessions, future.batchtools' multicore jobs) run
# one-shot tasks; a task's peak is that of the daemons that ran them
# (future.mirai's; batchtools' forks are gone and not measured). Then,
# at the size of the equality check, every p-value and F against the test
# in one process on the same permutations, and the bits across 2, 4 and 8
# workers and of the one-shot tasks; and the rates per core behind an
# extrapolation.
# Prints figures only; asserts nothing. Run from the repository's root;
# KAVRO_BENCH_SMOKE=1 runs tiny sizes once. KAVRO_DIST_SIZES (e.g.
# "30000,40000"), KAVRO_DIST_WORKERS ("4,8"), KAVRO_DIST_ENGINES
# ("cluster,multisession,future-cluster,mirai,forks,future-mirai,
# batchtools"), KAVRO_DIST_ONE_SHOT (the one-shot engines checked for
# equality: "future-mirai,batchtools") and KAVRO_DIST_CHECK_N
# (10000) choose what runs.
source("bench/timing.R")
library(KaVRO)

setting_list <- function(name, full, smoke) {
  value <- Sys.getenv(name, "")
  if (bench_smoke()) return(smoke)
  if (!nzchar(value)) return(full)
  strsplit(value, ",", fixed = TRUE)[[1L]]
}
sizes <- as.integer(setting_list("KAVRO_DIST_SIZES", c(30000, 40000), 300))
worker_counts <- as.integer(setting_list("KAVRO_DIST_WORKERS", c(4, 8), 2))
engines <- setting_list("KAVRO_DIST_ENGINES",
                        c("cluster", "multisession", "future-cluster",
                          "mirai", "forks", "future-mirai", "batchtools"),
                        "cluster")
one_shot_engines <- setting_list("KAVRO_DIST_ONE_SHOT",
                                 c("future-mirai", "batchtools"),
                                 c("future-mirai", "batchtools"))
check_n <- bench_setting("KAVRO_DIST_CHECK_N", 10000L, 300L)
permutations <- sized(999L, 19L)
if (bench_smoke()) options(kavro.distributed_band_width = 16)
have <- function(package) requireNamespace(package, quietly = TRUE)

counts <- function(n, features = 200L, seed = 1) {
  set.seed(seed)
  x <- matrix(rnbinom(n * features, mu = 20, size = 0.8), n) *
    matrix(rbinom(n * features, 1, 0.1), n)
  x[rowSums(x) == 0, 1L] <- 1
  groups <- factor(rep_len(1:4, n))
  list(x = x, groups = groups)
}

# Each engine's workers as a cluster the test takes, and how to stop them.
start_engine <- function(engine, size) {
  switch(engine,
    cluster = {
      cl <- parallelly::makeClusterPSOCK(size, autoStop = FALSE,
                                         verbose = FALSE)
      list(args = list(cl = cl), nodes = cl,
           stop = function() parallel::stopCluster(cl))
    },
    forks = list(args = list(parallel = size), nodes = NULL,
                 stop = function() release_workers()),
    multisession = {
      future::plan(future::multisession, workers = size)
      list(args = list(), nodes = future::plan("backend")[["workers"]],
           stop = function() future::plan(future::sequential))
    },
    "future-cluster" = {
      future::plan(future::cluster, workers = rep("localhost", size))
      list(args = list(), nodes = future::plan("backend")[["workers"]],
           stop = function() future::plan(future::sequential))
    },
    mirai = {
      cl <- mirai::make_cluster(size)
      list(args = list(cl = cl), nodes = cl,
           stop = function() parallel::stopCluster(cl))
    },
    "future-mirai" = {
      mirai_sessions <- future.mirai::mirai_multisession
      future::plan(mirai_sessions, workers = size)
      list(args = list(parallel = "future"), nodes = NULL,
           stop = function() future::plan(future::sequential))
    },
    batchtools = {
      future::plan(future.batchtools::batchtools_multicore, workers = size)
      list(args = list(parallel = "future"), nodes = NULL,
           stop = function() future::plan(future::sequential))
    })
}

engine_available <- function(engine) {
  switch(engine,
         multisession = , "future-cluster" = have("future") &&
           utils::packageVersion("future") >= "1.40.0",
         mirai = have("mirai"),
         "future-mirai" = have("future.mirai"),
         batchtools = have("future.batchtools"),
         TRUE)
}

peak_bytes <- function(pid) {
  line <- grep("^VmHWM", readLines(sprintf("/proc/%d/status", pid)),
               value = TRUE)
  as.numeric(gsub("[^0-9]", "", line)) * 1024
}

# The processes of the daemons of future.mirai's plan (those whose
# command names its address): where one-shot tasks ran.
mirai_daemons <- function() {
  url <- mirai::status()$daemons
  processes <- list.files("/proc", pattern = "^[0-9]+$")
  found <- vapply(processes, function(p) {
    # its arguments, NUL between them
    command <- tryCatch(readBin(file.path("/proc", p, "cmdline"), "raw",
                                1e4), error = function(e) raw())
    command[command == 0] <- as.raw(32)
    grepl(url, rawToChar(command), fixed = TRUE)
  }, logical(1))
  as.integer(processes[found])
}

# The time of each step of the shares' making, noted as it runs.
steps <- new.env()
timed_steps <- function() {
  namespace <- asNamespace("KaVRO")
  originals <- mget(c("load_on_workers", "send_share_data",
                      "write_task_data", "all_bands"),
                    envir = namespace)
  wrap <- function(name, step_of) {
    original <- originals[[name]]
    wrapped <- function(...) {
      started <- proc.time()[["elapsed"]]
      on.exit({
        step <- step_of(...)
        steps[[step]] <- (steps[[step]] %||% 0) +
          proc.time()[["elapsed"]] - started
      })
      original(...)
    }
    unlockBinding(name, namespace)
    assign(name, wrapped, envir = namespace)
  }
  wrap("load_on_workers", function(...) "loading")
  wrap("send_share_data", function(...) "sending")
  wrap("write_task_data", function(...) "sending")
  wrap("all_bands", function(shares, what, ...) {
    switch(what, made_bands = , squared_bands = "bands",
           centred_bands = , completed = "centring", "rounds")
  })
}
`%||%` <- function(x, y) if (is.null(x)) y else x
timed_steps()

run_case <- function(engine, size, n) {
  data <- counts(n)
  workers <- start_engine(engine, size)
  on.exit(workers$stop())
  for (step in ls(steps)) rm(list = step, envir = steps)
  set.seed(7)
  total <- seconds(fit <- do.call(permanova_test, c(
    list(data$x, data$groups, method = "bray", permutations = permutations,
         distributed = TRUE, progress = FALSE), workers$args)))
  pids <- if (engine == "batchtools") integer()
          else if (engine == "future-mirai") mirai_daemons() else {
    nodes <- workers$nodes %||% KaVRO:::worker_state$started
    unlist(parallel::clusterCall(nodes, Sys.getpid))
  }
  worker_peaks <- vapply(pids, function(pid) {
    tryCatch(peak_bytes(pid), error = function(e) NA_real_)
  }, numeric(1))
  if (!length(worker_peaks)) worker_peaks <- NA_real_
  setup <- sum(unlist(mget(c("loading", "sending", "bands", "centring"),
                           envir = steps, ifnotfound = 0)))
  data.frame(engine = engine, workers = size, n = n,
             total_s = round(total, 1),
             loading_s = round(steps$loading %||% 0, 2),
             sending_s = round(steps$sending %||% 0, 2),
             bands_s = round(steps$bands %||% 0, 1),
             centring_s = round(steps$centring %||% 0, 1),
             permutations_s = round(total - setup, 1),
             worker_peak_GB = round(max(worker_peaks, na.rm = FALSE) / 2^30,
                                    2),
             master_peak_GB = round(peak_bytes(Sys.getpid()) / 2^30, 2),
             F = signif(fit$F[1L], 6))
}

cat("cores:", parallel::detectCores(), " load:",
    paste(readLines("/proc/loadavg"), collapse = " "), "\n")
rows <- list()
for (n in sizes) for (size in worker_counts) for (engine in engines) {
  if (!engine_available(engine)) {
    cat(engine, ": not installed, not measured\n")
    next
  }
  rows[[length(rows) + 1L]] <- run_case(engine, size, n)
  print(rows[[length(rows)]], row.names = FALSE)
}
cat("\nTime and memory (this session's peak is its whole life's)\n")
print(do.call(rbind, rows), row.names = FALSE)
cat("load after:", paste(readLines("/proc/loadavg"), collapse = " "), "\n")

# Equality at check_n: the test in one process against the shares on 2, 4
# and 8 workers of a socket cluster, on the same permutations.
data <- counts(check_n, seed = 2)
set.seed(11)
alone_seconds <- seconds(alone <- permanova_test(
  data$x, data$groups, method = "bray", permutations = permutations,
  progress = FALSE))
shared <- list()
for (size in if (bench_smoke()) 2L else c(2L, 4L, 8L)) {
  cl <- parallelly::makeClusterPSOCK(size, autoStop = FALSE, verbose = FALSE)
  set.seed(11)
  shared[[as.character(size)]] <- permanova_test(
    data$x, data$groups, method = "bray", permutations = permutations,
    cl = cl, distributed = TRUE, progress = FALSE)
  parallel::stopCluster(cl)
}
for (engine in one_shot_engines) {
  if (!engine_available(engine)) next
  workers <- start_engine(engine, 2L)
  set.seed(11)
  shared[[paste(engine, "one-shot, 2")]] <- do.call(permanova_test, c(
    list(data$x, data$groups, method = "bray", permutations = permutations,
         distributed = TRUE, progress = FALSE), workers$args))
  workers$stop()
}
f_alone <- c(alone$F[1L], attr(alone, "F.perm"))
cat("\nn =", check_n, ": one process", round(alone_seconds, 1), "s\n")
for (size in names(shared)) {
  fit <- shared[[size]]
  f_shared <- c(fit$F[1L], attr(fit, "F.perm"))
  cat(size, "workers: p identical", identical(fit[["Pr(>F)"]],
                                              alone[["Pr(>F)"]]),
      " largest relative difference of F",
      signif(max(abs(f_shared - f_alone) / abs(f_alone)), 3),
      " bits as 2 workers'", identical(f_shared, c(
        shared[[1L]]$F[1L], attr(shared[[1L]], "F.perm"))), "\n")
}

# Rates per core, from the largest run of the socket cluster: pairs of
# dissimilarities made per second and cell-permutation products per second,
# each per worker; then n = 1e5 on 64 workers from them.
largest <- Filter(function(row) row$engine == "cluster", rows)
if (length(largest)) {
  row <- largest[[length(largest)]]
  pairs <- row$n^2 / 2
  band_rate <- pairs / row$workers / max(row$bands_s, 1e-3)
  pass_rate <- pairs * (permutations + 1) / row$workers /
    max(row$permutations_s, 1e-3)
  target_n <- 1e5
  target_workers <- 64
  target_pairs <- target_n^2 / 2
  cat("\nper worker at n =", row$n, "on", row$workers, "workers:",
      signif(band_rate / 1e6, 3), "M pairs/s made,",
      signif(pass_rate / 1e9, 3), "G pair-permutations/s in the pass\n")
  cat("n = 1e5 on 64 workers, from these rates: bands",
      round(target_pairs / target_workers / band_rate, 1), "s, permutations",
      round(target_pairs * (permutations + 1) / target_workers / pass_rate,
            1), "s, shares",
      round(8 * target_pairs / target_workers / 2^30, 2), "GiB per worker\n")
}
