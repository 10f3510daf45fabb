# The Gower matrix held by workers in bands (`distributed =`): the same
# p-values as the test in one process and F within rounding of it, the same
# bits whatever the number of workers, the faults of a worker.

skip_if_not_installed("vegan")
skip_if_not_installed("Matrix")

# Counts with most entries zero, three groups and a covariate; many bands
# of 16 observations, so that every worker holds several.
shared_fixture <- function(n = 240, p = 12, seed = 1) {
  set.seed(seed)
  x <- matrix(rpois(n * p, 3) * rbinom(n * p, 1, 0.3), n)
  x[rowSums(x) == 0, 1] <- 1
  list(x = x, env = data.frame(g = factor(sample(letters[1:3], n, TRUE)),
                               z = rnorm(n),
                               block = factor(rep(1:4, length.out = n))))
}

local_bands <- function(width = 16, envir = parent.frame()) {
  old <- options(kavro.distributed_band_width = width)
  do.call(on.exit, list(substitute(options(old), list(old = old)),
                        add = TRUE), envir = envir)
}

# This session's available memory taken as `bytes` until the test (the
# frame `envir`) ends.
local_memory <- function(bytes, envir = parent.frame()) {
  namespace <- asNamespace("KaVRO")
  actual <- namespace$available_memory
  replace_binding <- function(value) {
    unlockBinding("available_memory", namespace)
    assign("available_memory", value, envir = namespace)
    lockBinding("available_memory", namespace)
  }
  replace_binding(function() bytes)
  do.call(on.exit, list(substitute(replace(actual),
                                   list(replace = replace_binding,
                                        actual = actual)), add = TRUE),
          envir = envir)
}

# The test run with and without the workers of `cl`, after the same seed.
with_and_without <- function(cl, ..., permutations = 99) {
  set.seed(7)
  alone <- permanova_test(..., permutations = permutations, progress = FALSE)
  set.seed(7)
  shared <- permanova_test(..., permutations = permutations, cl = cl,
                           distributed = TRUE, progress = FALSE)
  list(alone = alone, shared = shared)
}

expect_same_test <- function(pair, label) {
  expect_identical(pair$shared[["Pr(>F)"]], pair$alone[["Pr(>F)"]],
                   label = label)
  expect_equal(attr(pair$shared, "F.perm"), attr(pair$alone, "F.perm"),
               tolerance = 1e-10, label = label)
  expect_equal(pair$shared$SumOfSqs, pair$alone$SumOfSqs, tolerance = 1e-10,
               label = label)
}

test_that("every method gives the test of one process, with the same bits on 2 and 4 workers", {
  local_bands()
  data <- shared_fixture()
  cl <- local_cluster(4)
  two <- KaVRO:::cluster_nodes(cl, 1:2)
  cases <- list(list("bray", FALSE), list("bray", TRUE),
                list("manhattan", FALSE), list("jaccard", FALSE),
                list("jaccard", TRUE), list("kulczynski", FALSE),
                list("canberra", FALSE), list("horn", FALSE),
                list("gower", FALSE))
  for (case in cases) {
    label <- paste(case[[1L]], if (case[[2L]]) "binary")
    pair <- with_and_without(cl, data$x, data$env$g, method = case[[1L]],
                             binary = case[[2L]])
    expect_same_test(pair, label)
    set.seed(7)
    fewer <- permanova_test(data$x, data$env$g, method = case[[1L]],
                            binary = case[[2L]], permutations = 99, cl = two,
                            distributed = TRUE, progress = FALSE)
    expect_identical(attr(fewer, "F.perm"), attr(pair$shared, "F.perm"),
                     label = label)
    expect_identical(fewer$SumOfSqs, pair$shared$SumOfSqs, label = label)
  }
})

test_that("models with covariates, strata, blocks and square roots run on the shares", {
  local_bands()
  data <- shared_fixture()
  x <- data$x
  env <- data$env
  cl <- local_cluster(3)
  cases <- list(
    terms = list(x ~ g + z, data = env, method = "bray", by = "terms"),
    margin = list(x ~ g + z, data = env, method = "bray", by = "margin"),
    covariate_first = list(x ~ z + g, data = env, method = "jaccard"),
    crossed = list(x ~ g * block, data = env, method = "bray"),
    strata = list(x ~ g, data = env, method = "bray", strata = env$block),
    sqrt = list(x ~ g, data = env, method = "bray", sqrt.dist = TRUE),
    sqrt_transform = list(x ~ g, data = env, method = "hellinger",
                          sqrt.dist = TRUE))
  for (label in names(cases)) {
    pair <- do.call(with_and_without, c(list(cl), cases[[label]]))
    expect_same_test(pair, label)
  }
  blocks <- permute::how(blocks = env$block, nperm = 99)
  set.seed(3)
  alone <- permanova_test(x ~ g, data = env, method = "bray",
                          permutations = blocks, progress = FALSE)
  set.seed(3)
  shared <- permanova_test(x ~ g, data = env, method = "bray",
                           permutations = blocks, cl = cl,
                           distributed = TRUE, progress = FALSE)
  expect_same_test(list(alone = alone, shared = shared), "how() blocks")
  # rows left out by na.action: the shares are those of the rows kept
  env$g[c(2, 50)] <- NA
  pair <- with_and_without(cl, x ~ g, data = env, method = "bray",
                           na.action = na.omit)
  expect_same_test(pair, "na.omit")
})

test_that("the package's workers, future plans and mirai's cluster hold shares with the same bits", {
  skip_without_two_cores()
  local_bands()
  data <- shared_fixture()
  set.seed(7)
  alone <- permanova_test(data$x, data$env$g, method = "bray",
                          permutations = 99, progress = FALSE)
  shared_with <- function(...) {
    set.seed(7)
    permanova_test(data$x, data$env$g, method = "bray", permutations = 99,
                   distributed = TRUE, progress = FALSE, ...)
  }
  started <- shared_with(parallel = 2)
  on.exit(release_workers(), add = TRUE)
  expect_same_test(list(alone = alone, shared = started), "parallel = 2")
  if (requireNamespace("future", quietly = TRUE) &&
      utils::packageVersion("future") >= "1.40.0") {
    local_plan()
    future::plan(future::multisession, workers = 2)
    expect_identical(attr(shared_with(), "F.perm"), attr(started, "F.perm"))
    future::plan(future::sequential)
  }
  # mirai is no suggestion of the package's, which the check would ask of
  # a call through `::` or of requireNamespace() with its name
  installed <- function(package) requireNamespace(package, quietly = TRUE)
  if (installed("mirai")) {
    cl <- getExportedValue("mirai", "make_cluster")(2)
    on.exit(parallel::stopCluster(cl), add = TRUE)
    expect_identical(attr(shared_with(cl = cl), "F.perm"),
                     attr(started, "F.perm"))
  }
})

test_that("futures that do not stay run one-shot tasks with the bits of a cluster", {
  skip_without_two_cores()
  # the backends watch their jobs through `ps`, which hangs with the
  # AddressSanitizer's runtime preloaded
  skip_if(runs_under("libasan"), "the runtime of AddressSanitizer is loaded")
  skip_if_not_installed("future")
  local_bands()
  data <- shared_fixture()
  cl <- local_cluster(2)
  shared_with <- function(...) {
    set.seed(7)
    permanova_test(data$x, data$env$g, method = "bray", permutations = 99,
                   distributed = TRUE, progress = FALSE, ...)
  }
  clustered <- shared_with(cl = cl)
  # the backends' own draws (a batchtools registry's seed) leave the
  # session's generator as the test left it
  generator <- .Random.seed
  local_plan()
  plans <- list()
  # a multisession plan of a future before 1.40 has no workers to reach
  if (utils::packageVersion("future") < "1.40.0") {
    plans$multisession <- function() {
      future::plan(future::multisession, workers = 2)
    }
  }
  if (requireNamespace("future.batchtools", quietly = TRUE)) {
    plans$batchtools <- function() {
      future::plan(future.batchtools::batchtools_multicore, workers = 2)
    }
  }
  # future.mirai is no suggestion of the package's, which the check would
  # ask of a call through `::` or of requireNamespace() with its name
  installed <- function(package) requireNamespace(package, quietly = TRUE)
  if (installed("future.mirai")) {
    plans$mirai <- function() {
      mirai_sessions <- getExportedValue("future.mirai", "mirai_multisession")
      future::plan(mirai_sessions, workers = 2)
    }
  }
  # a future that fails has its bands made here
  plans$failing <- function() {
    future::plan(future::sequential)
    namespace <- asNamespace("KaVRO")
    actual <- namespace$task_call
    unlockBinding("task_call", namespace)
    assign("task_call", function() function(...) stop("lost"),
           envir = namespace)
    lockBinding("task_call", namespace)
    do.call(on.exit, list(bquote({
      unlockBinding("task_call", .(namespace))
      assign("task_call", .(actual), envir = .(namespace))
      lockBinding("task_call", .(namespace))
    }), add = TRUE), envir = parent.frame())
  }
  for (plan in names(plans)) {
    plans[[plan]]()
    warned <- character()
    shared <- withCallingHandlers(shared_with(parallel = "future"),
                                  warning = function(w) {
      warned <<- c(warned, conditionMessage(w))
      invokeRestart("muffleWarning")
    })
    if (plan == "failing") {
      expect_match(warned, "failed \\(lost\\): this session makes its bands")
    } else {
      expect_length(warned, 0L)
    }
    expect_identical(attr(shared, "F.perm"), attr(clustered, "F.perm"),
                     label = plan)
    expect_identical(shared$SumOfSqs, clustered$SumOfSqs, label = plan)
    expect_identical(.Random.seed, generator, label = plan)
  }
})

test_that("the workers keep their shares for the next test on the same data", {
  local_bands()
  data <- shared_fixture()
  cl <- local_cluster(2)
  first <- with_and_without(cl, data$x, data$env$g, method = "bray")
  held <- unlist(parallel::clusterCall(cl, function() {
    getNamespace("KaVRO")$worker_state$shares$key
  }))
  expect_length(unique(held), 1L)
  # a second test finds them: it sends nothing and makes no band
  parallel::clusterCall(cl, function() {
    entry <- getNamespace("KaVRO")$worker_state$shares
    entry$prepared <- NULL
    NULL
  })
  second <- with_and_without(cl, data$x ~ z, data = data$env,
                             method = "bray")
  expect_same_test(second, "kept")
  release_workers(cl)
  expect_null(unlist(parallel::clusterCall(cl, function() {
    getNamespace("KaVRO")$worker_state$shares
  })))
})

test_that("what does not run distributed is refused, saying what does", {
  data <- shared_fixture(n = 40)
  x <- data$x
  env <- data$env
  cl <- local_cluster(2)
  refused <- list(
    reduced = quote(permanova_test(x ~ g + z, data = env, method = "bray",
                                   permute = "reduced", cl = cl,
                                   distributed = TRUE)),
    statistic = quote(permanova_test(x ~ g, data = env, method = "bray",
                                     statistic = "Wd", cl = cl,
                                     distributed = TRUE)),
    strata = quote(permanova_test(x ~ g + Error(block), data = env,
                                  method = "bray", cl = cl,
                                  distributed = TRUE)),
    moments = quote(permanova_test(x ~ g, data = env, method = "bray",
                                   p.method = "moments", cl = cl,
                                   distributed = TRUE)))
  for (label in names(refused)) {
    expect_error(eval(refused[[label]]),
                 "serves raw permutations .* does not run distributed",
                 label = label)
  }
  expect_error(permanova_test(x, env$g, cl = cl, distributed = TRUE),
               "has none to share")
  expect_error(permanova_test(x, env$g, method = "bray", distributed = TRUE),
               "needs workers .* there are no workers")
  expect_error(permanova_test(x, env$g, method = "bray", distributed = "yes"),
               "`distributed` must be")
})

test_that("\"auto\" shares the Gower matrix where this process could not hold it", {
  local_bands()
  data <- shared_fixture()
  cl <- local_cluster(2)
  set.seed(7)
  alone <- permanova_test(data$x, data$env$g, method = "bray",
                          permutations = 99, progress = FALSE)
  local_memory(2^20)
  expect_error(permanova_test(data$x, data$env$g, method = "bray",
                              permutations = 99),
               "only 1 MiB of memory is available")
  set.seed(7)
  shared <- permanova_test(data$x, data$env$g, method = "bray",
                           permutations = 99, cl = cl, progress = FALSE)
  expect_same_test(list(alone = alone, shared = shared), "auto")
})

test_that("each worker checks its memory before it makes its bands", {
  local_bands()
  data <- shared_fixture()
  cl <- local_cluster(2)
  KaVRO:::load_on_workers(cl)
  parallel::clusterCall(cl[2], function() {
    namespace <- getNamespace("KaVRO")
    unlockBinding("available_memory", namespace)
    assign("available_memory", function() 1000, envir = namespace)
  })
  expect_error(permanova_test(data$x, data$env$g, method = "bray", cl = cl,
                              distributed = TRUE, progress = FALSE),
               "share of the Gower matrix of `x` that node 2 of the workers holds needs about")
  # a one-shot task checks where it runs: here, under a sequential plan
  skip_if_not_installed("future")
  local_plan()
  future::plan(future::sequential)
  # room for this session's own checks, not for the whole Gower matrix
  local_memory(1e5)
  expect_error(permanova_test(data$x, data$env$g, method = "bray",
                              parallel = "future", distributed = TRUE,
                              progress = FALSE),
               "share of the Gower matrix of `x` that task 1 makes needs about")
})

test_that("a worker lost during a test has its bands made again, with a warning and the same result", {
  skip_if_not_installed("progressr")
  local_bands()
  old <- options(progressr.enable = TRUE)
  on.exit(options(old), add = TRUE)
  data <- shared_fixture()
  set.seed(7)
  alone <- permanova_test(data$x, data$env$g, method = "bray",
                          permutations = 999, progress = FALSE)
  # the node `victim` of `cl` killed at the first progress of the test
  killed_at_start <- function(cl, victim) {
    pid <- parallel::clusterCall(cl[victim], Sys.getpid)[[1L]]
    killed <- FALSE
    set.seed(7)
    result <- withCallingHandlers(
      permanova_test(data$x, data$env$g, method = "bray",
                     permutations = 999, cl = cl, distributed = TRUE),
      progression = function(condition) {
        if (!killed) {
          killed <<- TRUE
          tools::pskill(pid, tools::SIGKILL)
          Sys.sleep(0.2)
        }
      })
    expect_true(killed)
    result
  }
  cl <- local_cluster(3)
  expect_warning(shared <- killed_at_start(cl, 2L),
                 "node 2 of the workers stopped .* the same result")
  expect_same_test(list(alone = alone, shared = shared), "lost worker")
  # the only worker lost: its bands are made here
  expect_warning(here <- killed_at_start(local_cluster(1), 1L),
                 "this session makes its bands again")
  expect_same_test(list(alone = alone, shared = here), "no worker left")
})

# A child R process in its own process group, as a terminal's foreground
# job, running a distributed test on a cluster; once it is into the
# permutations, SIGINT goes to its whole group (what Ctrl-C in a terminal
# does) or to R alone. The child reports whether the test was interrupted,
# and whether the cluster then answers in step and gives the same result.
interrupted_on_shares <- function(target) {
  dir <- tempfile("kavro-test-")
  dir.create(dir)
  on.exit(unlink(dir, recursive = TRUE))
  script <- file.path(dir, "child.R")
  out <- file.path(dir, "out")
  writeLines(c(
    sprintf(".libPaths(%s)", paste(deparse(.libPaths()), collapse = "")),
    "library(KaVRO)",
    "options(kavro.distributed_band_width = 16, progressr.enable = TRUE)",
    "set.seed(1)",
    "x <- matrix(rpois(240 * 12, 3) * rbinom(240 * 12, 1, 0.3), 240)",
    "x[rowSums(x) == 0, 1] <- 1",
    "g <- factor(rep(1:3, 80))",
    "cl <- parallelly::makeClusterPSOCK(2L, autoStop = FALSE, verbose = FALSE)",
    sprintf("writeLines(as.character(Sys.getpid()), '%s')",
            file.path(dir, "pid")),
    "done <- 0",
    "result <- tryCatch(withCallingHandlers({",
    "  permanova_test(x, g, method = 'bray', permutations = 1e6, cl = cl,",
    "                 distributed = TRUE)",
    "  'finished'",
    "}, progression = function(p) {",
    "  if (is.numeric(p$amount)) done <<- done + p$amount",
    sprintf("  if (done > 500) file.create('%s')", file.path(dir, "running")),
    "}), interrupt = function(e) 'interrupted')",
    "in_step <- identical(parallel::clusterCall(cl, function() 42), list(42, 42))",
    "set.seed(2)",
    "shared <- permanova_test(x, g, method = 'bray', permutations = 199, cl = cl, distributed = TRUE, progress = FALSE)",
    "set.seed(2)",
    "alone <- permanova_test(x, g, method = 'bray', permutations = 199, progress = FALSE)",
    "same <- identical(shared[['Pr(>F)']], alone[['Pr(>F)']]) && isTRUE(all.equal(attr(shared, 'F.perm'), attr(alone, 'F.perm'), tolerance = 1e-10))",
    "parallel::stopCluster(cl)",
    sprintf("write.dcf(data.frame(result = result, in_step = in_step, same = same), '%s.part')", out),
    sprintf("file.rename('%s.part', '%s')", out, out)),
    script)
  # (a loaded machine may take a while to finish the child's later tests)
  interrupt_child(dir, target, answer_seconds = 90)
}

test_that("Ctrl-C during a test on the shares leaves the cluster usable", {
  skip_on_os("windows")
  skip_if_not_installed("progressr")
  skip_if(!nzchar(Sys.which("setsid")),
          "setsid is needed to signal a process group")
  for (target in c("group", "R alone")) {
    child <- interrupted_on_shares(target)
    skip_if(is.null(child), "the child R process did not start")
    expect_identical(child$result, "interrupted", label = target)
    expect_identical(child$in_step, "TRUE", label = target)
    expect_identical(child$same, "TRUE", label = target)
  }
})

test_that("data that vegdist warns of warn alike on the shares", {
  skip_without_two_cores()
  local_bands()
  data <- shared_fixture(n = 90)
  cl <- local_cluster(2)
  empty <- data$x
  empty[5, ] <- 0
  # (negative entries, of which vegdist warns for Bray-Curtis, the band
  # kernel refuses with an error)
  cases <- list(list(x = empty, method = "bray"),
                list(x = data$x + 0.5, method = "morisita"))
  warnings_of <- function(...) {
    warned <- character()
    withCallingHandlers(
      permanova_test(..., data$env$g, permutations = 9, progress = FALSE),
      warning = function(w) {
        warned <<- c(warned, conditionMessage(w))
        invokeRestart("muffleWarning")
      })
    warned
  }
  for (case in cases) {
    alone <- warnings_of(case$x, method = case$method)
    expect_length(alone, 1L)
    expect_identical(warnings_of(case$x, method = case$method, cl = cl,
                                 distributed = TRUE), alone,
                     label = case$method)
  }
})
