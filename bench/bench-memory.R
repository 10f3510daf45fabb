# The memory model against what the tests hold: for each kind of input,
# statistic, `permute =`, Error() strata, dispersion_test() and the pairs,
# in a fresh R process each, the count the test checks before it starts
# (check_test_memory(), check_dispersion_memory()), R's heap at its highest
# (gc()'s "max used") and the peak resident size (VmHWM), beyond what the
# process held before the test; with KAVRO_BENCH_LIVE=1 also the least
# address space beyond the process's size before the test (a limit set by
# util-linux prlimit) under which it runs: what it holds live, as R
# collects its garbage before an allocation fails. All in units of 8 n^2
# bytes, one n x n matrix of doubles.
#   Rscript bench/bench-memory.R   (n = 6000; KAVRO_BENCH_N=..., and
#   KAVRO_BENCH_KINDS=dist,pairwise for some of the tests below)
source("bench/timing.R")
suppressPackageStartupMessages(library(KaVRO))

kinds <- c("dist", "square", "bray", "bray_bands", "euclidean", "wide",
           "dist_Wd",
           "dist_reduced", "dist_full", "dist_error", "dispersion",
           "dispersion_centroid", "pairwise", "pairwise_covariate")

# The test of `kind` on n observations, with its input made first.
prepare <- function(kind, n) {
  set.seed(1)
  env <- data.frame(g = factor(rep(1:3, length.out = n)), x = rnorm(n),
                    s = factor(rep(seq_len(ceiling(n / 6)), each = 6,
                                   length.out = n)))
  Y <- matrix(rexp(n * if (kind == "wide") n + 10 else 20), n)
  # sparse counts, whose Gower matrix is made from them in bands
  if (kind == "bray_bands") {
    Y <- matrix(rpois(n * 200, 5) * rbinom(n * 200, 1, 0.05), n)
    Y[rowSums(Y) == 0, 1L] <- 1
  }
  D <- switch(kind, square = as.matrix(dist(Y)), bray = , bray_bands = ,
              euclidean = , wide = Y, dist(Y))
  quiet <- list(permutations = 99, progress = FALSE)
  run <- switch(kind,
    dist = , square = , euclidean = , wide =
      function() do.call(permanova_test, c(list(D ~ g, data = env), quiet)),
    bray = , bray_bands = function() do.call(permanova_test, c(list(
      D ~ g, data = env, method = "bray"), quiet)),
    dist_Wd = function() do.call(permanova_test, c(list(
      D ~ g, data = env, statistic = "Wd"), quiet)),
    dist_reduced = function() do.call(permanova_test, c(list(
      D ~ g + x, data = env, by = "terms", permute = "reduced"), quiet)),
    dist_full = function() do.call(permanova_test, c(list(
      D ~ g + x, data = env, by = "terms", permute = "full"), quiet)),
    dist_error = function() do.call(permanova_test, c(list(
      D ~ g + Error(s), data = env), quiet)),
    dispersion = function() do.call(dispersion_test, c(list(
      D ~ g, data = env), quiet)),
    dispersion_centroid = function() do.call(dispersion_test, c(list(
      D ~ g, data = env, type = "centroid"), quiet)),
    pairwise = function() do.call(pairwise_permanova, c(list(
      D ~ g, data = env), quiet)),
    pairwise_covariate = function() do.call(pairwise_permanova, c(list(
      D ~ x + g, data = env), quiet)))
  # NA for a build without the memory model, to compare against
  list(run = run, model = tryCatch(modelled_bytes(kind, D, env),
                                   error = function(e) NA_real_))
}

# What the test checks before it starts, by the package's own count.
modelled_bytes <- function(kind, D, env) {
  k <- asNamespace("KaVRO")
  input <- k$as_test_input(D, "D", NULL)
  dissimilarity <- k$dissimilarity_settings(
    if (startsWith(kind, "bray")) "bray" else "euclidean", FALSE, FALSE,
    FALSE, NULL)
  copies <- switch(kind,
    dist_reduced = k$response_copies("reduced", "terms", 2),
    dist_full = k$response_copies("full", "terms", 2),
    dist_error = k$response_copies("reduced", NULL, 1, strata = TRUE),
    pairwise_covariate = k$response_copies("reduced", "terms", 2),
    k$response_copies("raw", NULL, 1))
  if (kind %in% c("dispersion", "dispersion_centroid")) {
    return(k$dispersion_memory(input, dissimilarity,
                               if (kind == "dispersion") "median"
                               else "centroid"))
  }
  tested <- if (startsWith(kind, "pairwise")) k$largest_pair(env$g)
            else input$n
  k$test_memory(input, dissimilarity, copies, "D", tested)$bytes
}

status_bytes <- function(field) {
  line <- grep(field, readLines("/proc/self/status"), value = TRUE)
  1024 * as.numeric(gsub("[^0-9]", "", line))
}

# In the child: the test once, after a tiny one that loads what it uses;
# `limit` (MB beyond the process's size) caps its address space.
child <- function(kind, n, limit) {
  prepared <- prepare(kind, n)
  set.seed(2)
  invisible(permanova_test(matrix(rnorm(24), 12), rep(1:3, 4),
                           permutations = 9, progress = FALSE))
  invisible(gc(reset = TRUE))
  before_heap <- sum(gc()[, 2L]) * 2^20
  before_rss <- status_bytes("^VmRSS:")
  if (!is.na(limit)) {
    # what the test needs, not what its own check lets through
    utils::assignInNamespace("available_memory", function() NA_real_,
                             "KaVRO")
    stopifnot(system(sprintf("prlimit --pid %d --as=%.0f", Sys.getpid(),
                             status_bytes("^VmSize:") + limit * 2^20)) == 0)
  }
  ok <- tryCatch({ prepared$run(); TRUE }, error = function(e) FALSE)
  cat(ok, (sum(gc()[, 6L]) * 2^20 - before_heap),
      status_bytes("^VmHWM:") - before_rss, prepared$model, "\n")
}

run_child <- function(kind, n, limit = NA) {
  out <- system2(file.path(R.home("bin"), "Rscript"),
                 c("bench/bench-memory.R", "--child", kind, n, limit),
                 stdout = TRUE, stderr = FALSE)
  values <- strsplit(trimws(out[length(out)]), " +")[[1L]]
  list(ok = as.logical(values[1L]), heap = as.numeric(values[2L]),
       rss = as.numeric(values[3L]), model = as.numeric(values[4L]))
}

# The least address space, to 2% of 8 n^2, under which the test runs.
smallest_heap <- function(kind, n, highest) {
  unit <- 8 * n^2 / 2^20
  low <- 0
  high <- highest / 2^20
  while (high - low > 0.02 * unit) {
    middle <- (low + high) / 2
    if (run_child(kind, n, middle)$ok) high <- middle else low <- middle
  }
  high * 2^20
}

arguments <- commandArgs(trailingOnly = TRUE)
if (length(arguments) && arguments[1L] == "--child") {
  child(arguments[2L], as.integer(arguments[3L]),
        as.numeric(arguments[4L]))
} else {
  n <- bench_setting("KAVRO_BENCH_N", 6000L, 60L)
  live <- nzchar(Sys.getenv("KAVRO_BENCH_LIVE")) &&
    nzchar(Sys.which("prlimit"))
  unit <- 8 * n^2
  cat(sprintf("n = %d; units of 8 n^2 = %.0f MB\n", n, unit / 2^20))
  cat(sprintf("%-20s %8s %8s %8s %8s\n", "test", "model", "gc max",
              "peak RSS", if (live) "live" else ""))
  chosen <- Sys.getenv("KAVRO_BENCH_KINDS")
  if (nzchar(chosen)) kinds <- intersect(strsplit(chosen, ",")[[1L]], kinds)
  for (kind in kinds) {
    if (bench_smoke() && startsWith(kind, "bray") &&
        !requireNamespace("vegan", quietly = TRUE)) next
    measured <- run_child(kind, n)
    cat(sprintf("%-20s %8.2f %8.2f %8.2f %8s\n", kind, measured$model / unit,
                measured$heap / unit, measured$rss / unit,
                # the wide data's test takes minutes at n = 6000 each time
                if (live && kind != "wide") sprintf("%.2f", smallest_heap(
                  kind, n, 2 * measured$heap) / unit) else ""))
  }
}
