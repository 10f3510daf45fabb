# A statistic of the permutations of `n` observations (two values per
# permutation, from weights that make every position count) that notes
# which process computed it: a file named after the process in `dir`. A
# `pause` in each call makes the work look large to the engine, which then
# shares it, while the calls stay few; `fail_on_workers` makes it fail
# anywhere but in this session.
noting_statistic <- function(n, dir, pause = 0, fail_on_workers = FALSE) {
  weights <- cbind(log1p(seq_len(n)), sqrt(seq_len(n)) / 3)
  here <- Sys.getpid()
  function(perms) {
    file.create(file.path(dir, Sys.getpid()))
    if (fail_on_workers && Sys.getpid() != here) stop("no memory left here")
    if (pause > 0) Sys.sleep(pause)
    t(apply(perms, 2L, function(perm) colSums(weights[perm, ] * weights)))
  }
}

noted_processes <- function(dir) length(list.files(dir))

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

# A socket cluster whose sockets send at once, as the help advises.
no_delay_cluster <- function(size) {
  saved <- options(socketOptions = "no-delay")
  on.exit(options(saved))
  tryCatch(parallel::makePSOCKcluster(size, rscript_args = c(
    "-e", shQuote("options(socketOptions = 'no-delay')"))),
    error = function(e) NULL)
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
