# Valgrind computes R's long double sums in double precision, so that its
# serial runs cannot match workers that run without it.
skip_on_valgrind <- function() {
  skip_if(runs_under("vgpreload"), "valgrind is running this R")
}

designs <- function() {
  list(free = KaVRO:::permutation_design(2500, NULL, 50L),
       blocks = KaVRO:::permutation_design(2500, rep(1:4, each = 12L), 48L),
       plots = KaVRO:::permutation_design(
         permute::how(nperm = 1200, within = permute::Within("series"),
                      plots = permute::Plots(strata = gl(6L, 8L),
                                             type = "free")), NULL, 48L),
       given = KaVRO:::permutation_design(t(replicate(700L, sample(40L))),
                                          NULL, 40L),
       all = KaVRO:::permutation_design(999, NULL, 6L))
}

test_that("any cut of the permutations into pieces gives the serial bits", {
  dir <- local_directory()
  set.seed(401)
  for (name in names(designs <- designs())) {
    design <- designs[[name]]
    statistic <- noting_statistic(KaVRO:::design_size(design), dir)
    serial <- distribution_with(statistic, design, 402)
    set.seed(402)
    chunks <- KaVRO:::permutation_chunks(design)
    runner <- KaVRO:::piece_runner(statistic, design, chunks)
    count <- KaVRO:::permutation_count(design)
    cuts <- sort(unique(c(0L, sample(count - 1L, 9L), count)))
    pieces <- Map(function(first, last) c(first, last),
                  cuts[-length(cuts)] + 1L, cuts[-1L])
    # taken in any order, as workers take them, and put back in order
    order <- sample(length(pieces))
    values <- vector("list", length(pieces))
    values[order] <- lapply(pieces[order], runner)
    expect_identical(do.call(rbind, values), serial, label = name)
    expect_identical(nrow(serial), count, label = name)
  }
})

test_that("pieces cover the permutations and cut a chunk only when smaller", {
  # a cut within a chunk makes a second worker draw it again
  cases <- list(
    list(seconds = 0.6, from = 1366L, count = 99999L, chunk = 1000L),
    list(seconds = 0.8, from = 342L, count = 999L, chunk = 104L),
    list(seconds = 1.2, from = 86L, count = 999L, chunk = 999L),
    list(seconds = 3, from = 10L, count = 5000L, chunk = 7L))
  for (case in cases) {
    for (size in c(2L, 5L)) {
      plan <- KaVRO:::work_plan(case$seconds, case$from, case$count, size,
                                KaVRO:::worker_costs("started"), case$chunk)
      label <- paste(case$count, case$chunk, size)
      firsts <- vapply(plan$pieces, `[`, integer(1), 1L)
      lasts <- vapply(plan$pieces, `[`, integer(1), 2L)
      expect_identical(firsts, c(case$from, lasts[-length(lasts)] + 1L),
                       label = label)
      expect_identical(lasts[length(lasts)], case$count, label = label)
      within_chunk <- (firsts - 1L) %/% case$chunk ==
        (lasts - 1L) %/% case$chunk
      at_chunk_end <- lasts %% case$chunk == 0L | lasts == case$count
      expect_true(all(within_chunk | at_chunk_end), label = label)
      expect_true(all(lasts >= firsts), label = label)
      # and they shrink, so that the workers finish together
      sizes <- lasts - firsts + 1L
      expect_lt(sizes[length(sizes)], sizes[1L], label = label)
    }
  }
})

test_that("workers of every kind give the serial bits, and take part", {
  skip_on_valgrind()
  cl <- local_cluster(3L)
  design <- KaVRO:::permutation_design(3000, NULL, 50L)
  blocks <- KaVRO:::permutation_design(3000, rep(1:5, each = 10L), 50L)
  cases <- list(
    list(design = design, parallel = 2, share = TRUE),
    list(design = design, parallel = 3, share = TRUE),
    list(design = blocks, parallel = 2, share = TRUE),
    list(design = design, cl = cl, share = TRUE),
    list(design = blocks, cl = cl[1:2], share = TRUE),
    list(design = design, parallel = cl, share = TRUE),
    # a worker alone is no help: the work stays here
    list(design = design, cl = cl[1L], share = FALSE))
  # the package's own workers share only where two cores are available
  two_cores <- KaVRO:::machine_cores() >= 2L
  cases <- Filter(function(case) two_cores || !is.numeric(case$parallel),
                  cases)
  dir <- local_directory()
  serial <- lapply(list(design, blocks), function(design) {
    distribution_with(noting_statistic(50L, dir), design, 403)
  })
  for (case in cases) {
    unlink(list.files(dir, full.names = TRUE))
    statistic <- noting_statistic(50L, dir, pause = 0.02)
    # (a machine of two cores says that it uses two)
    shared <- suppressMessages(distribution_with(statistic, case$design, 403,
                                                 case$parallel, case$cl))
    label <- paste(deparse(case[c("parallel", "cl")])[1L])
    expect_identical(shared, serial[[if (identical(case$design, design)) 1L
                                     else 2L]], label = label)
    expect_identical(noted_processes(dir) > 1L, case$share, label = label)
  }
  # the cluster is left as it was found: every answer read, no runner kept
  expect_identical(parallel::clusterCall(cl, function() {
    is.null(KaVRO:::worker_state$runner)
  }), list(TRUE, TRUE, TRUE))
  skip_without_two_cores()
})

# A statistic whose data (more than a megabyte) workers keep between tests.
heavy_statistic <- function(n, seed, pause = 0) {
  set.seed(seed)
  data <- matrix(rnorm(n * 3000L), n)
  function(perms) {
    if (pause > 0) Sys.sleep(pause)
    vapply(seq_len(ncol(perms)), function(j) {
      sum(data[perms[, j], 1:3] * data[, 1:3])
    }, numeric(1))
  }
}

test_that("workers keep a test's data for the next, and never stale data", {
  skip_on_valgrind()
  cl <- local_cluster(2L)
  design <- KaVRO:::permutation_design(3000, NULL, 50L)
  # the same data twice (made anew, as each test makes its response), then
  # other data of the same size, then the first again after a worker lost
  # what it kept
  seeds <- c(1, 1, 2, 1)
  serial <- lapply(unique(seeds), function(seed) {
    distribution_with(heavy_statistic(50L, seed), design, 413)
  })
  names(serial) <- unique(seeds)
  for (k in seq_along(seeds)) {
    if (k == 4L) parallel::clusterCall(cl[1L], KaVRO:::keep_only, character())
    for (workers in list(list(cl = cl), list(parallel = 2))) {
      shared <- distribution_with(heavy_statistic(50L, seeds[k], pause = 0.02),
                                  design, 413, workers$parallel, workers$cl)
      expect_identical(shared, serial[[as.character(seeds[k])]],
                       label = paste(k, names(workers)))
    }
  }
  # what was kept: the last data, under the key this session sent last
  kept <- parallel::clusterCall(cl, function() {
    names(KaVRO:::worker_state$kept)
  })
  sent <- KaVRO:::worker_state$sent
  expect_identical(kept, list(sent, sent))
})

test_that("a runner's large objects are sent once, named by their contents", {
  # (filled in here as on a worker, which keeps what it filled)
  on.exit(KaVRO:::keep_only(character()))
  runner <- KaVRO:::piece_runner(heavy_statistic(50L, 3),
                                 KaVRO:::permutation_design(99, NULL, 50L),
                                 KaVRO:::permutation_chunks(
                                   KaVRO:::permutation_design(99, NULL, 50L)))
  first <- KaVRO:::runner_parts(runner)
  again <- KaVRO:::runner_parts(KaVRO:::piece_runner(
    heavy_statistic(50L, 3), KaVRO:::permutation_design(99, NULL, 50L),
    KaVRO:::permutation_chunks(KaVRO:::permutation_design(99, NULL, 50L))))
  other <- KaVRO:::runner_parts(KaVRO:::piece_runner(
    heavy_statistic(50L, 4), KaVRO:::permutation_design(99, NULL, 50L),
    KaVRO:::permutation_chunks(KaVRO:::permutation_design(99, NULL, 50L))))
  expect_length(first$data, 1L)
  expect_gt(first$unsent, 1e6)
  expect_identical(names(again$data), names(first$data))
  expect_identical(again$unsent, 0)
  expect_false(identical(names(other$data), names(first$data)))
  # the light runner goes without the data, and filled in it gives the
  # runner's values
  expect_lt(length(serialize(first$runner, NULL)),
            length(serialize(runner, NULL)) - 1e6)
  light <- unserialize(serialize(first$runner, NULL))
  expect_identical(KaVRO:::filled_runner(light, first$data)(c(3L, 40L)),
                   runner(c(3L, 40L)))
  # and the original runner still has its data
  expect_identical(runner(c(3L, 40L)),
                   KaVRO:::filled_runner(unserialize(serialize(
                     first$runner, NULL)), first$data)(c(3L, 40L)))
})

test_that("the package's workers stay between tests and stop after a failure", {
  skip_on_valgrind()
  skip_without_two_cores()
  dir <- local_directory()
  design <- KaVRO:::permutation_design(3000, NULL, 50L)
  pids <- function() {
    unlist(parallel::clusterCall(KaVRO:::worker_state$started, Sys.getpid))
  }
  statistic <- noting_statistic(50L, dir, pause = 0.02)
  distribution_with(statistic, design, 414, parallel = 2)
  first <- pids()
  distribution_with(statistic, design, 415, parallel = 2)
  expect_identical(pids(), first)
  failing <- noting_statistic(50L, dir, pause = 0.02, fail_on_workers = TRUE)
  expect_error(distribution_with(failing, design, 416, parallel = 2),
               "a worker failed")
  expect_null(KaVRO:::worker_state$started)
  # and the next test starts them anew
  serial <- distribution_with(noting_statistic(50L, dir), design, 417)
  expect_identical(distribution_with(statistic, design, 417, parallel = 2),
                   serial)
  expect_false(any(pids() %in% first))
})

test_that("the tests give the serial results with workers", {
  # jobs of about half a second here, which the workers share
  skip_on_valgrind()
  set.seed(404)
  x <- matrix(rnorm(2400 * 6), 2400L)
  groups <- factor(rep_len(letters[1:4], 2400L))
  two <- factor(rep_len(c("a", "b"), 2400L))
  run <- function(test, ...) {
    set.seed(405)
    test(...)
  }
  serial <- run(permanova_test, x ~ groups, permutations = 6000, by = NULL)
  shared <- run(permanova_test, x ~ groups, permutations = 6000, by = NULL,
                parallel = 2)
  expect_identical(attr(shared, "F.perm"), attr(serial, "F.perm"))
  expect_identical(shared$"Pr(>F)", serial$"Pr(>F)")
  serial <- run(dispersion_test, x[1:1000, ], groups[1:1000],
                permutations = 15000)
  shared <- suppressMessages(run(dispersion_test, x[1:1000, ],
                                 groups[1:1000], permutations = 15000,
                                 parallel = 3))
  expect_identical(shared[c("tab", "permuted")], serial[c("tab", "permuted")])
  serial <- run(pairwise_permanova, x, two, permutations = 10000)
  expect_identical(run(pairwise_permanova, x, two, permutations = 10000,
                       parallel = 2), serial)
})

test_that("small jobs run here, and requests are capped by the machine", {
  dir <- local_directory()
  design <- KaVRO:::permutation_design(99, NULL, 30L)
  statistic <- noting_statistic(30L, dir)
  serial <- distribution_with(statistic, design, 406)
  expect_identical(distribution_with(statistic, design, 406, parallel = 2),
                   serial)
  expect_identical(noted_processes(dir), 1L)
  cores <- KaVRO:::machine_cores()
  expect_identical(cores, as.integer(parallelly::availableCores()))
  expect_message(workers <- KaVRO:::as_workers(1e6, NULL, quote(test())),
                 paste0("`parallel` asks for 1000000 workers but ", cores,
                        " cores are available here ",
                        "(parallelly::availableCores()): at most ", cores,
                        " are used"), fixed = TRUE)
  expect_identical(workers$size, if (cores > 1L) cores)
  x <- matrix(rnorm(40), 20L)
  g <- factor(rep(1:2, 10L))
  set.seed(407)
  expect_message(capped <- permanova_test(x ~ g, permutations = 9,
                                          by = NULL, parallel = 1e6),
                 "at most")
  set.seed(407)
  expect_identical(attr(capped, "F.perm"),
                   attr(permanova_test(x ~ g, permutations = 9, by = NULL),
                        "F.perm"))
})

test_that("futures are counted by what they cost, local jobs all in turn", {
  skip_if_not_installed("future")
  local_plan()
  future::plan(future::sequential)
  # the measure of the plan's future, as if taken for this plan
  state <- KaVRO:::worker_state
  saved <- state$future_seconds
  on.exit(state$future_seconds <- saved, add = TRUE)
  state$future_seconds <- list(strategy = future::plan("next"),
                               seconds = 0.08)
  cases <- data.frame(
    backend = c("sessions", "sessions", "local jobs", "local jobs",
                "local jobs", "forks", "jobs", "jobs"),
    size = c(2L, 2L, 2L, 2L, 4L, 2L, 4L, 4L),
    seconds = c(0.5, 0.3, 0.5, 1.9, 1.9, 0.5, 1000, 100),
    bytes = c(0, 0, 8e6, 3.2e7, 3.2e7, 0, 0, 0),
    futures = c(2L, 0L, 0L, 2L, 4L, 2L, 3L, 0L))
  for (i in seq_len(nrow(cases))) {
    workers <- list(backend = cases$backend[i], size = cases$size[i],
                    asked = TRUE)
    expect_identical(KaVRO:::future_count(workers, cases$seconds[i],
                                          cases$bytes[i]),
                     cases$futures[i], label = paste("case", i))
  }
})

test_that("`parallel` and `cl` are checked by name", {
  x <- matrix(rnorm(20), 10L)
  g <- rep(1:2, 5L)
  cases <- list(
    list(args = list(x, g, parallel = "two"),
         message = "`parallel` must be a single whole number from 1, a cluster or \"future\""),
    list(args = list(x, g, parallel = 2.5),
         message = "`parallel` must be a single whole number from 1"),
    list(args = list(x, g, cl = list(1)),
         message = "`cl` must be NULL or a cluster made by parallel::makeCluster()"))
  expect_refusals("permanova_test", cases)
  expect_refusals("dispersion_test", cases)
})

test_that("a failure on a worker is reported, and the cluster stays usable", {
  skip_on_valgrind()
  cl <- local_cluster(2L)
  dir <- local_directory()
  design <- KaVRO:::permutation_design(3000, NULL, 50L)
  statistic <- noting_statistic(50L, dir, pause = 0.02, fail_on_workers = TRUE)
  expect_error(distribution_with(statistic, design, 408, cl = cl),
               "a worker of `cl` failed: no memory left here")
  expect_identical(parallel::clusterCall(cl, function() 42), list(42, 42))
  skip_without_two_cores()
  expect_error(distribution_with(statistic, design, 408, parallel = 2),
               "a worker failed: no memory left here")
})

test_that("a killed fork's pieces are done here, with a warning and the serial bits", {
  skip_on_valgrind()
  skip_on_os("windows")
  skip_without_two_cores()
  dir <- local_directory()
  design <- KaVRO:::permutation_design(3000, NULL, 50L)
  serial <- distribution_with(noting_statistic(50L, dir), design, 410)
  dying <- noting_statistic(50L, dir, pause = 0.02, die_on_workers = TRUE)
  # one warning, the package's own: none from parallel
  expect_warning(shared <- distribution_with(dying, design, 410, parallel = 2),
                 "stopped without its results: its pieces are done here")
  expect_identical(shared, serial)
})

test_that("a node of `cl` that stops is named, its pieces are done here, and the others stay usable", {
  skip_on_valgrind()
  skip_on_os("windows")
  cl <- local_cluster(3L)
  dir <- local_directory()
  design <- KaVRO:::permutation_design(3000, NULL, 50L)
  serial <- distribution_with(noting_statistic(50L, dir), design, 418)
  pids <- unlist(parallel::clusterCall(cl, Sys.getpid))
  dying <- noting_statistic(50L, dir, pause = 0.02, die_in = pids[2L])
  expect_warning(shared <- distribution_with(dying, design, 418, cl = cl),
                 paste("node 2 of `cl` stopped without its results .*: its",
                       "pieces are done here, with the same result"))
  expect_identical(shared, serial)
  # the next test goes on without it, on the nodes that answer
  unlink(list.files(dir, full.names = TRUE))
  statistic <- noting_statistic(50L, dir, pause = 0.02)
  expect_warning(again <- distribution_with(statistic, design, 418, cl = cl),
                 "node 2 of `cl` cannot be reached: the test goes on without it",
                 fixed = TRUE)
  expect_identical(again, serial)
  expect_setequal(as.integer(list.files(dir)),
                  c(Sys.getpid(), pids[c(1L, 3L)]))
  expect_identical(parallel::clusterCall(cl[c(1L, 3L)], function() 42),
                   list(42, 42))
  # and what they keep is released, the stopped node passed over
  expect_silent(release_workers(cl))
  expect_identical(parallel::clusterCall(cl[c(1L, 3L)], function() {
    length(KaVRO:::worker_state$kept)
  }), list(0L, 0L))
})

test_that("this session keeps no copy of what workers keep, and release_workers() frees theirs", {
  skip_on_valgrind()
  cl <- local_cluster(2L)
  design <- KaVRO:::permutation_design(3000, NULL, 50L)
  serial <- distribution_with(heavy_statistic(50L, 5), design, 419)
  shared <- distribution_with(heavy_statistic(50L, 5, pause = 0.02), design,
                              419, cl = cl)
  expect_identical(shared, serial)
  held <- function() {
    unlist(parallel::clusterCall(cl, function() {
      sum(vapply(KaVRO:::worker_state$kept, function(x) {
        as.numeric(utils::object.size(x))
      }, numeric(1)))
    }))
  }
  # the data (more than a megabyte) on each worker, its key alone here
  expect_true(all(held() > 1e6))
  expect_type(KaVRO:::worker_state$sent, "character")
  expect_lt(as.numeric(utils::object.size(as.list(KaVRO:::worker_state))),
            1e5)
  release_workers(cl)
  expect_identical(held(), c(0, 0))
  expect_null(KaVRO:::worker_state$sent)
  expect_null(KaVRO:::worker_state$started)
  # and the next test sends the data again
  expect_identical(distribution_with(heavy_statistic(50L, 5, pause = 0.02),
                                     design, 419, cl = cl), serial)
  expect_true(all(held() > 1e6))
  expect_error(release_workers(cl = list(1)),
               "`cl` must be NULL or a cluster made by parallel::makeCluster()",
               fixed = TRUE)
})

test_that("each load of the package keys its data anew, leaving the user's generator", {
  state <- KaVRO:::worker_state
  saved <- state$token
  on.exit(state$token <- saved, add = TRUE)
  set.seed(420)
  seed <- .Random.seed
  state$token <- NULL
  first <- KaVRO:::load_token()
  expect_identical(KaVRO:::load_token(), first)
  state$token <- NULL
  expect_false(identical(KaVRO:::load_token(), first))
  expect_identical(.Random.seed, seed)
})

# The first lines of a child R process's script: this session's libraries,
# the package, a seed.
child_preamble <- function() {
  c(sprintf(".libPaths(%s)", paste(deparse(.libPaths()), collapse = "")),
    "library(KaVRO)", "set.seed(1)")
}

# A child R process, the user's session, that tests data on `workers`,
# reloads the package, and tests other data of the same size there twice:
# how many of those permuted statistics differ from a serial run's, and how
# much the workers kept (so that they were used).
reloading_child <- function(workers) {
  dir <- local_directory(parent.frame())
  script <- file.path(dir, "child.R")
  out <- file.path(dir, "out")
  writeLines(c(
    child_preamble(),
    "one <- dist(matrix(rnorm(400 * 5), 400L))",
    "other <- dist(matrix(rnorm(400 * 5), 400L) * 3)",
    "g <- factor(rep(1:4, 100L))",
    "cl <- parallelly::makeClusterPSOCK(2L, autoStop = FALSE, verbose = FALSE)",
    switch(workers,
      cl = "on <- cl",
      multisession = "future::plan(future::multisession, workers = 2L)",
      "cluster plan" = "future::plan(future::cluster, workers = cl)"),
    "run <- function(d, workers = TRUE) {",
    "  set.seed(2)",
    "  attr(permanova_test(d ~ g, permutations = 4000, by = NULL,",
    "                      cl = if (workers && exists('on')) cl), 'F.perm')",
    "}",
    "invisible(run(one))",
    "unloadNamespace('KaVRO')",
    "library(KaVRO)",
    "shared <- c(run(other), run(other))",
    "kept <- if (exists('on')) {",
    "  parallel::clusterCall(cl, function() length(KaVRO:::worker_state$kept))",
    "} else {",
    "  future::value(future::future(length(KaVRO:::worker_state$kept)))",
    "}",
    "if (!exists('on')) future::plan(future::sequential)",
    "serial <- run(other, workers = FALSE)",
    "parallel::stopCluster(cl)",
    sprintf(paste0("writeLines(as.character(c(sum(shared != c(serial, ",
                   "serial)), sum(unlist(kept)))), '%s')"), out)),
    script)
  system2(file.path(R.home("bin"), "Rscript"), script, stdout = FALSE,
          stderr = FALSE,
          env = paste0("R_LIBS=", paste(.libPaths(), collapse = ":")))
  if (!file.exists(out)) return(NULL)
  setNames(as.integer(readLines(out)), c("differing", "kept"))
}

test_that("kept data never answer for other data after the package is reloaded", {
  skip_on_valgrind()
  skip_on_os("windows")
  cases <- c("cl", "multisession", "cluster plan")
  for (workers in cases) {
    if (workers != "cl" && !requireNamespace("future.apply", quietly = TRUE)) {
      next
    }
    child <- reloading_child(workers)
    expect_false(is.null(child), label = workers)
    expect_identical(child[["differing"]], 0L, label = workers)
    expect_gt(child[["kept"]], 0L, label = workers)
  }
})

test_that("a cluster plan put back after another is used through futures until its workers are live", {
  skip_on_valgrind()
  skip_if_not_installed("future", "1.40.0")
  skip_if_not_installed("future.apply")
  local_plan()
  design <- KaVRO:::permutation_design(3000, NULL, 50L)
  dir <- local_directory()
  serial <- distribution_with(noting_statistic(50L, dir), design, 421)
  future::plan(future::cluster, workers = 2L)
  skip_if_not(isTRUE(future::plan("backend")[["gc"]]),
              "this cluster plan does not collect garbage at each future")
  statistic <- noting_statistic(50L, dir, pause = 0.05, pause_here = TRUE)
  expect_identical(distribution_with(statistic, design, 421, "future"),
                   serial)
  # the usual idiom: its workers shut down, then the plan set again
  oplan <- future::plan(future::sequential)
  future::plan(oplan)
  expect_null(KaVRO:::idle_collecting_cluster())
  unlink(list.files(dir, full.names = TRUE))
  expect_identical(suppressMessages(
    distribution_with(statistic, design, 421, "future")), serial)
  expect_gt(noted_processes(dir), 1L)
  # its futures started new workers, used directly from then on
  expect_false(is.null(KaVRO:::idle_collecting_cluster()))
  expect_identical(distribution_with(statistic, design, 421, "future"),
                   serial)
})

test_that("futures of the user's plan give the serial bits", {
  skip_on_valgrind()
  skip_if_not_installed("future")
  local_plan()
  cl <- local_cluster(2L)
  design <- KaVRO:::permutation_design(3000, NULL, 50L)
  dir <- local_directory()
  serial <- distribution_with(noting_statistic(50L, dir), design, 409)
  statistic <- noting_statistic(50L, dir, pause = 0.05, pause_here = TRUE)
  plans <- list(
    sequential = list(set = function() future::plan(future::sequential),
                      share = FALSE),
    cluster = list(set = function() future::plan(future::cluster,
                                                 workers = cl),
                   share = TRUE),
    # kept for what follows
    multisession = list(set = function() {
      future::plan(future::multisession, workers = 2L)
    }, share = TRUE))
  for (name in names(plans)) {
    plans[[name]]$set()
    for (parallel in list(NULL, "future")) {
      unlink(list.files(dir, full.names = TRUE))
      shared <- expect_silent(distribution_with(statistic, design, 409,
                                                parallel))
      expect_identical(shared, serial, label = name)
      # with no `parallel`, a plan of one worker is no reason to use future
      expect_identical(noted_processes(dir) > 1L, plans[[name]]$share,
                       label = name)
    }
  }
  # the progress goes through progressr on every path, with the user's
  # handlers, and progress = FALSE silences it
  skip_if_not_installed("progressr")
  for (parallel in list(NULL, 2, "future")) {
    steps <- progress_steps(function() {
      distribution_with(statistic, design, 409, parallel, progress = TRUE)
    })
    expect_equal(steps, KaVRO:::permutation_count(design),
                 label = deparse(parallel))
  }
  expect_equal(progress_steps(function() {
    distribution_with(statistic, design, 409, "future", progress = FALSE)
  }), 0)
})

test_that("a cluster plan's workers are shared only while no future of it runs", {
  skip_on_valgrind()
  skip_if_not_installed("future", "1.40.0")
  skip_if_not_installed("future.apply")
  local_plan()
  cl <- local_cluster(2L)
  design <- KaVRO:::permutation_design(3000, NULL, 50L)
  dir <- local_directory()
  serial <- distribution_with(noting_statistic(50L, dir), design, 409)
  future::plan(future::cluster, workers = cl)
  skip_if_not(isTRUE(future::plan("backend")[["gc"]]),
              "this cluster plan does not collect garbage at each future")
  statistic <- noting_statistic(50L, dir, pause = 0.05, pause_here = TRUE)
  expect_false(is.null(KaVRO:::idle_collecting_cluster()))
  unlink(list.files(dir, full.names = TRUE))
  expect_identical(distribution_with(statistic, design, 409, "future"),
                   serial)
  expect_gt(noted_processes(dir), 1L)
  # the plan's own futures run on after it, and while one is out the test
  # goes through futures, on the other worker
  expect_setequal(unlist(future.apply::future_lapply(1:2, function(i) {
    Sys.getpid()
  }, future.chunk.size = 1L)), unlist(parallel::clusterCall(cl, Sys.getpid)))
  out <- future::future(Sys.sleep(2))
  expect_null(KaVRO:::idle_collecting_cluster())
  expect_identical(suppressMessages(
    distribution_with(statistic, design, 409, "future")), serial)
  expect_null(future::value(out))
  expect_false(is.null(KaVRO:::idle_collecting_cluster()))
})

test_that("jobs of a scheduler give the serial bits, and only when they pay", {
  skip_on_valgrind()
  # future.batchtools runs `ps` for each multicore job, and `ps` under the
  # preloaded runtime of AddressSanitizer can hang at its exit
  skip_if(runs_under("libasan"), "the runtime of AddressSanitizer is loaded")
  skip_if_not_installed("future.batchtools")
  local_plan()
  dir <- local_directory()
  cache <- local_directory()
  old_options <- options(future.cache.path = cache)
  on.exit(options(old_options), add = TRUE)
  design <- KaVRO:::permutation_design(3000, NULL, 50L)
  serial <- distribution_with(noting_statistic(50L, dir), design, 411)
  # the first pieces here take long, the jobs not
  slow_here <- noting_statistic(50L, dir, pause = 0.2, pause_here = TRUE)
  plans <- list(
    multicore = function() {
      future::plan(future.batchtools::batchtools_multicore, workers = 2L)
    },
    # a plan of one worker, used when asked for
    local = function() future::plan(future.batchtools::batchtools_local))
  for (name in names(plans)) {
    plans[[name]]()
    unlink(list.files(dir, full.names = TRUE))
    shared <- distribution_with(slow_here, design, 411, "future")
    expect_identical(shared, serial, label = name)
    expect_gt(noted_processes(dir), 1L)
  }
  # the data were read from one file, removed at the end
  expect_identical(list.files(cache, pattern = "^kavro-data-"), character())
  # work too small for the jobs stays here, and says so
  plans$multicore()
  unlink(list.files(dir, full.names = TRUE))
  design <- KaVRO:::permutation_design(30000, NULL, 50L)
  expect_message(shared <- distribution_with(noting_statistic(50L, dir),
                                             design, 412, "future"),
                 "too little for the futures of this plan")
  expect_identical(noted_processes(dir), 1L)
})

# A child R process in its own process group, as a terminal's foreground
# job, running a test with workers; once it is well into the permutations
# (its progress, which it notes in `running`, has passed a fiftieth, far
# from the end), SIGINT goes to its whole group (what Ctrl-C in a terminal
# does) or to R alone. The child reports what it saw in `out`.
interrupted_child <- function(workers, target) {
  dir <- local_directory(parent.frame())
  script <- file.path(dir, "child.R")
  out <- file.path(dir, "out")
  writeLines(c(
    child_preamble(),
    "d <- dist(matrix(rnorm(800 * 5), 800L))",
    "g <- factor(rep(1:4, 200L))",
    if (workers == "cluster") {
      "cl <- parallelly::makeClusterPSOCK(2L, autoStop = FALSE, verbose = FALSE)"
    },
    sprintf("writeLines(as.character(Sys.getpid()), '%s')",
            file.path(dir, "pid")),
    "options(progressr.enable = TRUE)",
    "done <- 0",
    "result <- tryCatch(withCallingHandlers({",
    sprintf("  permanova_test(d ~ g, permutations = 50000, by = NULL, %s)",
            if (workers == "cluster") "cl = cl" else "parallel = 2"),
    "  'finished'",
    "}, progression = function(p) {",
    "  if (is.numeric(p$amount)) done <<- done + p$amount",
    sprintf("  if (done > 1000) file.create('%s')", file.path(dir, "running")),
    "}), interrupt = function(e) 'interrupted')",
    "R_children <- function() {",
    "  children <- system(sprintf('ps -o comm= --ppid %d', Sys.getpid()), intern = TRUE)",
    "  sum(children == 'R')",
    "}",
    # the forks are stopped on the way out; the system takes a moment to
    # reap them, within the two seconds a return may take
    if (workers == "forks") {
      "for (k in 1:40) if (R_children() > 0L) Sys.sleep(0.05)"
    },
    "report <- c(result = result, R_children = R_children())",
    if (workers == "cluster") c(
      "in_step <- identical(parallel::clusterCall(cl, function() 42), list(42, 42))",
      "set.seed(2)",
      "shared <- permanova_test(d ~ g, permutations = 400, by = NULL, cl = cl)",
      "set.seed(2)",
      "serial <- permanova_test(d ~ g, permutations = 400, by = NULL)",
      "same <- identical(attr(shared, 'F.perm'), attr(serial, 'F.perm'))",
      "report <- c(report, in_step = in_step, same = same)",
      "parallel::stopCluster(cl)"),
    # written whole, then put in place, so that it is never read half done
    sprintf("write.dcf(as.data.frame(as.list(report)), '%s.part')", out),
    sprintf("file.rename('%s.part', '%s')", out, out)),
    script)
  interrupt_child(dir, target)
}

test_that("Ctrl-C returns, leaves a user's cluster usable and stops forks", {
  skip_on_valgrind()
  skip_if(runs_under("libasan"), "the runtime of AddressSanitizer is loaded")
  skip_on_os("windows")
  skip_if(!nzchar(Sys.which("setsid")) || !nzchar(Sys.which("ps")),
          "setsid and ps are needed to signal a process group")
  for (target in c("group", "R alone")) {
    forks <- interrupted_child("forks", target)
    skip_if(is.null(forks), "the child R process did not start")
    expect_identical(forks$result, "interrupted", label = target)
    expect_identical(forks$R_children, "0", label = target)
    cluster <- interrupted_child("cluster", target)
    expect_identical(cluster$result, "interrupted", label = target)
    expect_identical(cluster$in_step, "TRUE", label = target)
    expect_identical(cluster$same, "TRUE", label = target)
  }
})
