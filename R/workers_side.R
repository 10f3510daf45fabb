# What runs on a worker, and the state the workers and this session keep
# (`worker_state`). A worker of a cluster (a user's or the package's
# started ones) keeps the runner of a test and the statistics of the pieces
# it took until the end of the test, and the runner's large objects, by
# key, from one test to the next (R/workers_kept.R says which); this session
# keeps there what it knows of its workers. Functions here are called on the
# workers by name, through the package's namespace, so that what is sent
# stays small.

worker_state <- new.env(parent = emptyenv())

keep_runner_from <- function(files) {
  if (!all(file.exists(files))) return("unseen")
  data <- if (length(files) > 1L) files[[2L]]
  suspendInterrupts(keep_runner(readRDS(files[[1L]]),
                                if (!is.null(data)) readRDS(data)))
}

# On a worker: the runner for the pieces to come, "kept", or "lacking" when
# it refers to objects that neither `data` nor this worker has.
keep_runner <- function(runner, data = NULL) {
  if (!is.null(runner)) {
    runner <- filled_runner(runner, data %||% list())
    if (is.character(runner)) return("lacking")
  }
  worker_state$runner <- runner
  worker_state$values <- list()
  "kept"
}

# On a new fork: the runner and the data it inherited, as if sent.
keep_inherited_runner <- function() {
  inherited <- worker_state$inherited
  worker_state$inherited <- NULL
  keep_runner(inherited$runner, inherited$data)
}

# On a worker: the runner sent with references, filled in from `data` (as
# sent now) and from what this worker kept; or the keys it lacks, as a
# character vector. What it keeps is then what this runner uses.
filled_runner <- function(runner, data = list()) {
  kept <- c(data, worker_state$kept %||% list())
  used <- character()
  fill <- function(x) {
    if (inherits(x, "kavro_kept")) {
      used <<- c(used, x$key)
      return(kept[[x$key]] %||% x)
    }
    if (is.list(x)) return(map_list(x, fill))
    x
  }
  # the frames of a runner as received are this worker's own
  visited <- list()
  walk <- function(env) {
    if (is_top_frame(env) ||
        any(vapply(visited, identical, logical(1), env))) {
      return()
    }
    visited[[length(visited) + 1L]] <<- env
    for (name in ls(env, all.names = TRUE)) {
      x <- get(name, envir = env, inherits = FALSE)
      if (is.function(x)) {
        if (!is.primitive(x)) walk(environment(x))
      } else if (is.environment(x)) {
        walk(x)
      } else if (is.list(x)) {
        assign(name, fill(x), envir = env)
      }
    }
    walk(parent.env(env))
  }
  walk(environment(runner))
  lacking <- setdiff(unique(used), names(kept))
  if (length(lacking)) return(lacking)
  worker_state$kept <- kept[unique(used)]
  runner
}

# On a worker, after a test: only the objects this session will refer to
# again stay, and the memory of those dropped goes back at once (an idle
# worker would otherwise hold it until its next test).
keep_only <- function(keep) {
  kept <- worker_state$kept %||% list()
  stays <- intersect(names(kept), keep)
  worker_state$kept <- kept[stays]
  if (length(stays) < length(kept)) gc(verbose = FALSE)
  invisible(NULL)
}

# An interrupt of the worker (as Ctrl-C in a terminal sends to every
# process) ends the piece with an answer, as an error does: parallel's
# workers would otherwise drop the call and leave it unanswered.
run_worker_piece <- function(task) {
  tryCatch({
    worker_state$values[[as.character(task[[1L]])]] <-
      worker_state$runner(task[[2L]])
    TRUE
  }, interrupt = function(e) worker_failure("interrupted"),
  error = function(e) worker_failure(conditionMessage(e)))
}

worker_failure <- function(message) {
  structure(list(message = message), class = "kavro_worker_failure")
}

# The statistics of the pieces a worker took, in a file of `dir` where this
# is a worker of the session's machine.
kept_values <- function(dir) {
  if (!dir.exists(dir)) return(worker_state$values)
  file <- tempfile("kavro-values-", tmpdir = dir, fileext = ".rds")
  suspendInterrupts(saveRDS(worker_state$values, file, compress = FALSE))
  file
}

forget_runner <- function(token, keep) {
  keep_runner(NULL)
  keep_only(keep)
  token
}

# On a worker told by release_workers(): nothing kept, shares of a Gower
# matrix (R/workers_shares.R) included.
forget_kept <- function(token) {
  worker_state$shares <- NULL
  forget_runner(token, character())
}

# A call that its worker leaves unanswered: parallel's workers answer no call
# that ends in an interrupt.
unanswered <- function() {
  signalCondition(structure(class = c("interrupt", "condition"), list()))
}
