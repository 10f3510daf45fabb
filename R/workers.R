# Workers for the permutations: processes started for one test (`parallel =
# k`), a user's cluster (`cl`, or a cluster in `parallel` as adonis2 takes
# one), or the futures of the user's future::plan(). However the work is
# shared, each permutation is drawn from its chunk's stream and its
# statistics computed as they are here: the result has the bits of a serial
# run.
#
# Workers only pay when the work outlasts what they cost to start and to
# feed, so a run with workers first works here for a moment, which also
# measures how long a permutation takes; small jobs end here, and large ones
# are cut into pieces, each taken by whichever worker is free, that shrink
# towards the end so that the workers finish together, without being so
# small that the messages cost more than the work.

# What `parallel` and `cl` ask for: NULL to run here, or the workers to use.
as_workers <- function(parallel, cl, call) {
  if (is.null(cl) && inherits(parallel, "cluster")) cl <- parallel
  if (!is.null(cl)) return(cluster_workers(cl, call))
  asked <- identical(parallel, "future")
  if (asked || (is.null(parallel) && future_plan_set())) {
    return(future_workers(asked, call))
  }
  if (is.null(parallel)) return(NULL)
  if (!is.numeric(parallel)) {
    abort("`parallel` must be a single whole number from 1, a cluster or ",
          "\"future\", not ", describe_object(parallel), call = call)
  }
  count <- check_count(parallel, "parallel", 1L, call = call)
  cores <- machine_cores()
  if (count > cores) {
    message("`parallel` asks for ", count, " workers but ", cores,
            " cores are available here (parallelly::availableCores()): at ",
            "most ", cores, " are used")
    count <- cores
  }
  if (count < 2L) return(NULL)
  structure(list(kind = "started", size = count), class = "kavro_workers")
}

# The cores this process may use, which a scheduler's allocation, cgroups,
# `mc.cores` and R CMD check's limit lower (the machine's count ignores
# them); asked once a session, as it may ask a shell.
machine_cores <- function() {
  if (is.null(worker_state$cores)) {
    worker_state$cores <- as.integer(parallelly::availableCores())
  }
  worker_state$cores
}

cluster_workers <- function(cl, call) {
  if (!inherits(cl, "cluster")) {
    abort("`cl` must be NULL or a cluster made by parallel::makeCluster(), ",
          "not ", describe_object(cl), call = call)
  }
  tryCatch(parallel::clusterCall(cl, Sys.getpid), error = function(e) {
    abort("the workers of `cl` cannot be reached (has the cluster been ",
          "stopped?): ", conditionMessage(e), call = call)
  })
  structure(list(kind = "cluster", size = length(cl), cluster = cl),
            class = "kavro_workers")
}

# A plan of more than one worker, set by the user: future is loaded then.
future_plan_set <- function() {
  isNamespaceLoaded("future") && future::nbrOfWorkers() > 1
}

future_workers <- function(asked, call) {
  missing <- c("future", "future.apply")[!vapply(
    c("future", "future.apply"), requireNamespace, logical(1),
    quietly = TRUE)]
  if (length(missing)) {
    if (!asked) return(NULL)
    abort("`parallel = \"future\"` needs the ", missing[1L], " package, ",
          "which is not installed", call = call)
  }
  structure(list(kind = "future", size = future::nbrOfWorkers(),
                 backend = future_backend(), asked = asked),
            class = "kavro_workers")
}

# What the workers of the current plan are, for what they cost: forks of
# this session, R sessions that stay (here or on hosts: multisession,
# cluster, callr, mirai...), or the jobs of a scheduler, of which
# future.batchtools' local and multicore backends are the stand-ins that
# run on this machine.
future_backend <- function() {
  strategy <- future::plan("next")
  if (inherits(strategy, "batchtools")) {
    here <- c("batchtools_local", "batchtools_interactive",
              "batchtools_multicore", "batchtools_bash")
    return(if (inherits(strategy, here)) "local jobs" else "jobs")
  }
  if (inherits(strategy, "multicore")) return("forks")
  if (inherits(strategy, "sequential")) return("here")
  "sessions"
}

# What each future of a backend costs, in seconds, measured on a Linux
# machine with room to spare: a future of forks 20 ms, one of a
# multisession plan 50 ms; a job of future.batchtools' local backends 1 to
# 1.5 s (its registry, files and an R session). A scheduler's job waits in
# a queue and starts R and the package on its node: a minute or more, so it
# must carry minutes of work (`least`). Sessions and jobs read the data
# from one file written here (`shared_file`), at about 200 MB/s for a
# session (a message through future takes 100 MB/s, once per worker), 100
# MB/s for a job; forks have them in memory.
future_costs <- function(backend) {
  switch(backend,
    here = list(each = 0, bandwidth = Inf, least = 0, shared_file = FALSE),
    forks = list(each = 0.05, bandwidth = Inf, least = 0,
                 shared_file = FALSE),
    sessions = list(each = 0.1, bandwidth = 2e8, least = 0,
                    shared_file = TRUE),
    "local jobs" = list(each = 2, bandwidth = 1e8, least = 0,
                        shared_file = TRUE),
    jobs = list(each = 60, bandwidth = 1e8, least = 300, shared_file = TRUE))
}

# What starting and feeding each kind of workers costs, in seconds, as
# measured on a Linux machine, with room to spare; and how long a piece
# should take: long enough for its messages not to count, short enough that
# there are a few per worker, and that an interrupt is answered within a
# piece (a worker of a cluster finishes the piece it has). A fork starts in
# a few milliseconds, but runs its first tenth of a second or so at half
# speed, while it copies the pages of this session that it writes to. A
# socket worker started here takes a second to start; once its socket sends
# at once, a message and its answer take 1 to 3 ms.
worker_costs <- function(kind, latency = 0.003) {
  switch(kind,
    forks = list(start = 0.1, each = 0.005, per_piece = 0.001,
                 shortest = 0.01, longest = 0.25, per_worker = 2),
    started = list(start = 1, each = 0.2, per_piece = 0.003,
                   shortest = 0.03, longest = 0.25, per_worker = 2),
    cluster = list(start = 0, each = 0, per_piece = latency,
                   shortest = max(0.02, 10 * latency), longest = 0.25,
                   per_worker = 2))
}

# The number of workers and the pieces of the permutations `from`..`count`,
# or NULL when they are done sooner here; `seconds` is how long they would
# take here. Each piece is a share of what is left when it is cut (within
# the kind's bounds), so that they shrink towards the end: the workers then
# finish within a small piece of each other. Chunks of `chunk_size`
# permutations are drawn whole, so a piece ends where a chunk ends unless it
# is smaller than one: a cut within a chunk costs a second draw of it,
# which for small data takes as long as the statistics of its permutations.
work_plan <- function(seconds, from, count, size, costs, chunk_size) {
  rate <- seconds / (count - from + 1L)
  if (!(rate > 0)) return(NULL)
  pieces <- cut_pieces(from, count, chunk_size, function(left) {
    piece <- max(costs$shortest, min(costs$longest,
                                     left * rate / (costs$per_worker * size)))
    round(piece / rate)
  })
  size <- min(size, length(pieces))
  shared <- costs$start + costs$each * size + seconds / size +
    costs$per_piece * ceiling(length(pieces) / size)
  # a margin for what the measure of a moment does not tell
  if (size < 2L || shared > 0.75 * seconds) return(NULL)
  list(size = size, piece_seconds = seconds / length(pieces), pieces = pieces)
}

# Permutations `from`..`count` cut into pieces, each of about
# `length_of(left)` permutations when `left` are left, aligned on the chunks
# as piece_end() says.
cut_pieces <- function(from, count, chunk_size, length_of) {
  lasts <- integer()
  last <- from - 1L
  while (last < count) {
    left <- count - last
    last <- piece_end(last, min(left, max(1, length_of(left))), chunk_size,
                      count)
    lasts <- c(lasts, last)
  }
  Map(function(first, last) as.integer(c(first, last)),
      c(from, lasts[-length(lasts)] + 1L), lasts)
}

# Pieces of at most about `longest` seconds at `rate` seconds a permutation,
# so that the progress moves at least that often, whole chunks where these
# are shorter.
timed_pieces <- function(from, count, rate, chunk_size, longest = 0.5) {
  length <- if (rate > 0) floor(longest / rate) else count
  cut_pieces(from, count, chunk_size, function(left) length)
}

# The end of a piece of about `length` permutations after `last`: the end
# of a chunk nearest to last + length when the piece reaches the end of its
# first chunk; otherwise within that chunk, or at its end when what would be
# left of it is less than half the piece.
piece_end <- function(last, length, chunk_size, count) {
  wanted <- last + length
  chunk_end <- min(count, (last %/% chunk_size + 1) * chunk_size)
  if (wanted >= chunk_end) {
    return(as.integer(min(count, max(chunk_end,
                                     round(wanted / chunk_size) * chunk_size))))
  }
  if (chunk_end - wanted < length / 2) return(as.integer(chunk_end))
  as.integer(wanted)
}

# The permutations run here or with `workers`, always first here for a
# moment (see first_pieces()): the pieces, in order.
run_pieces <- function(workers, runner, chunks, count, report, call) {
  chunk_size <- length(chunks[[1L]]$indices)
  first <- first_pieces(runner, count, chunk_size, report)
  done <- first$done
  if (done == count) return(first$values)
  seconds <- first$rate * (count - done)
  here <- function() {
    run_serially(runner, timed_pieces(done + 1L, count, first$rate,
                                      chunk_size), report, done)
  }
  kind <- workers$kind %||% "here"
  if (kind == "started" && .Platform$OS.type == "unix") kind <- "forks"
  plan <- if (kind %in% c("forks", "started")) {
    work_plan(seconds, done + 1L, count, workers$size, worker_costs(kind),
              chunk_size)
  }
  rest <- switch(kind,
    here = here(),
    forks = if (is.null(plan)) here() else run_on_forks(plan, runner, report,
                                                         call),
    started = if (is.null(plan)) here() else {
      run_on_started_workers(plan, runner, report, call)
    },
    cluster = run_on_cluster(workers$cluster, seconds, runner, done + 1L,
                             count, first$rate, chunk_size, report, here,
                             call),
    future = run_as_futures(workers, seconds, runner, done + 1L, count,
                            first$rate, chunk_size, report, here))
  c(first$values, rest)
}

# Pieces that grow fourfold from one permutation, here, until they have
# taken a hundredth of a second: the time per permutation then comes from
# the last two (a slope, so that what each call costs whatever its size does
# not count), and the first adds the draw of its chunk, spread over the
# chunk's permutations. They stop sooner once what is left cannot take as
# long as a fork takes to start: the rest then goes in whole chunks, as
# serially, where more small pieces would each cost a call.
first_pieces <- function(runner, count, chunk_size, report, budget = 0.01) {
  values <- list()
  seconds <- sizes <- numeric()
  done <- 0L
  repeat {
    piece <- as.integer(c(done + 1, min(count, done + 4^length(values))))
    started <- proc.time()[["elapsed"]]
    values[[length(values) + 1L]] <- runner(piece)
    seconds <- c(seconds, proc.time()[["elapsed"]] - started)
    sizes <- c(sizes, piece[2L] - piece[1L] + 1)
    done <- piece[2L]
    report(done)
    if (done == count ||
        (length(values) > 2L &&
         (sum(seconds) >= budget ||
          seconds_left_at_most(seconds, sizes, count - done) <
            worker_costs("forks")$start))) {
      break
    }
  }
  list(values = values, done = done,
       rate = permutation_seconds(seconds, sizes, chunk_size))
}

# How long `left` permutations would take at most at the rate of the last
# piece, whose time the clock gives to the millisecond only.
seconds_left_at_most <- function(seconds, sizes, left) {
  k <- length(seconds)
  left * (seconds[k] + 0.001) / sizes[k]
}

permutation_seconds <- function(seconds, sizes, chunk_size) {
  k <- length(seconds)
  if (k < 3L) return(0)
  last <- seconds[k] / sizes[k]
  slope <- (seconds[k] - seconds[k - 1L]) / (sizes[k] - sizes[k - 1L])
  # timings of a few milliseconds are coarse: the slope is trusted within a
  # factor of two of the plain average
  rate <- min(last, max(slope, last / 2))
  rate + max(0, seconds[1L] - sizes[1L] * rate) / chunk_size
}

# This session and forks of it, as many as the plan has workers, take the
# pieces in turn, each the next that nobody has claimed: a process that is
# held up takes fewer. A piece is claimed by making its entry in a directory
# of the run, which only one process can do. The forks start with the
# statistics and the data in their memory and send back their pieces'
# statistics when they are done; those still running when the run ends
# otherwise (an interrupt, an error) end with it. A fork that ends without
# an answer (killed, out of memory) is noticed after the piece this session
# has, a quarter of a second at most: its pieces are then done here, with a
# warning, and the result is the same.
run_on_forks <- function(plan, runner, report, call) {
  claims <- tempfile("kavro-pieces-")
  dir.create(claims)
  forks <- new.env(parent = emptyenv())
  forks$running <- list()
  on.exit({
    stop_forks(forks$running)
    unlink(claims, recursive = TRUE)
  })
  forks$running <- lapply(seq_len(plan$size - 1L), function(k) {
    parallel::mcparallel(take_pieces(plan$pieces, claims, runner),
                         mc.set.seed = FALSE, silent = TRUE)
  })
  values <- vector("list", length(plan$pieces))
  keep <- function(answers) {
    for (part in answers) values[part$pieces] <<- part$values
  }
  # the permutations of the first `pieces` pieces and of those before them
  report_pieces <- function(pieces) {
    report(sum(piece_lengths(plan$pieces[seq_len(pieces)])) +
             plan$pieces[[1L]][1L] - 1L)
  }
  k <- 0L
  while (!is.na(k <- claim_piece(plan$pieces, claims, k))) {
    values[[k]] <- runner(plan$pieces[[k]])
    report_pieces(claimed(claims))
    keep(collect_forks(forks, 0, call))
  }
  while (length(forks$running)) keep(collect_forks(forks, 0.2, call))
  # the forks may have claimed the last pieces after this session's last
  # report
  report_pieces(length(plan$pieces))
  left <- which(vapply(values, is.null, logical(1)))
  values[left] <- lapply(plan$pieces[left], runner)
  values
}

take_pieces <- function(pieces, claims, runner) {
  taken <- list(pieces = integer(), values = list())
  k <- 0L
  while (!is.na(k <- claim_piece(pieces, claims, k))) {
    taken$pieces <- c(taken$pieces, k)
    taken$values <- c(taken$values, list(runner(pieces[[k]])))
  }
  taken
}

# The first piece after `after` that nobody has claimed, now claimed, or NA.
# Every process takes the first free one, so that those claimed are always
# the first ones.
claim_piece <- function(pieces, claims, after) {
  for (k in seq.int(after + 1L, length.out = length(pieces) - after)) {
    if (dir.create(file.path(claims, k), showWarnings = FALSE)) return(k)
  }
  NA_integer_
}

claimed <- function(claims) length(list.files(claims))

piece_lengths <- function(pieces) {
  vapply(pieces, function(piece) piece[2L] - piece[1L] + 1L, integer(1))
}

# The answers of the forks that end within `timeout` seconds. parallel's own
# warning for a fork that ended without one is replaced by one that says
# what becomes of its work.
collect_forks <- function(forks, timeout, call) {
  answers <- withCallingHandlers(
    parallel::mccollect(forks$running, wait = FALSE, timeout = timeout),
    warning = function(w) invokeRestart("muffleWarning"))
  if (!length(answers)) return(list())
  pids <- vapply(forks$running, `[[`, integer(1), "pid")
  forks$running <- forks$running[!pids %in% as.integer(names(answers))]
  for (k in seq_along(answers)) {
    if (is.null(answers[[k]])) {
      warning(simpleWarning(paste0(
        "a worker (process ", names(answers)[k], ") stopped without its ",
        "results: its pieces are done here, with the same result"),
        call = call))
    } else if (inherits(answers[[k]], "try-error")) {
      abort("a worker failed: ",
            conditionMessage(attr(answers[[k]], "condition")), call = call)
    }
  }
  Filter(Negate(is.null), answers)
}

stop_forks <- function(forks) {
  if (!length(forks)) return(invisible())
  tools::pskill(vapply(forks, `[[`, integer(1), "pid"), tools::SIGTERM)
  suppressWarnings(parallel::mccollect(forks))
  invisible()
}

# Where there are no forks, socket workers, made by parallelly, whose
# sockets send each message at once ("no-delay"): otherwise a message of
# more than a few kilobytes waits 40 ms for the other side to acknowledge
# its first part, longer than most pieces take.
run_on_started_workers <- function(plan, runner, report, call) {
  cl <- parallelly::makeClusterPSOCK(plan$size, autoStop = FALSE,
                                     verbose = FALSE)
  on.exit(parallel::stopCluster(cl))
  prepare_workers(cl, runner)
  share_pieces(cl, plan, report, "a worker", call)
}

# A user's cluster gets the statistics once, when the work is worth it; how
# long its messages take then decides the pieces (a cluster made without
# no-delay sockets takes 40 to 90 ms a message). However the run ends, the
# workers are left as they were found, without the data and with no answer
# left unread.
run_on_cluster <- function(cl, seconds, runner, from, count, rate,
                           chunk_size, report, here, call) {
  plan <- work_plan(seconds, from, count, length(cl),
                    worker_costs("cluster", message_time(cl)), chunk_size)
  if (is.null(plan)) return(here())
  cl <- cl[seq_len(plan$size)]
  on.exit(realign_workers(cl))
  tryCatch(prepare_workers(cl, runner), error = function(e) {
    abort("the workers of `cl` cannot be reached (has the cluster been ",
          "stopped?): ", conditionMessage(e), call = call)
  })
  share_pieces(cl, plan, report, "a worker of `cl`", call)
}

# The round trip of a message of a few hundred bytes, as a piece's.
message_time <- function(cl) {
  payload <- numeric(40L)
  started <- proc.time()[["elapsed"]]
  parallel::clusterCall(cl, identity, payload)
  proc.time()[["elapsed"]] - started
}

# The pieces are handed out in rounds of about a second, each to the first
# worker free, which keeps its statistics and answers with a word (see
# prepare_workers()); the statistics are fetched once at the end. Progress is reported after each round, the only moment an
# exported function of parallel returns (a round's end keeps some workers
# waiting for the last piece: longer rounds waste less). A failure on a
# worker comes back as a value, so that the round ends with every answer
# read.
share_pieces <- function(cl, plan, report, who, call) {
  pieces <- plan$pieces
  per_round <- length(cl) * max(2L, round(1 / plan$piece_seconds))
  for (first in seq.int(1L, length(pieces), by = per_round)) {
    round <- first:min(length(pieces), first + per_round - 1L)
    answers <- parallel::clusterApplyLB(cl, Map(list, round, pieces[round]),
                                        piece_call())
    for (answer in answers) {
      if (inherits(answer, "kavro_worker_failure")) {
        abort(who, " failed: ", answer$message, call = call)
      }
    }
    report(pieces[[max(round)]][2L])
  }
  kept <- lapply(parallel::clusterCall(cl, kept_values, tempdir()),
                 function(values) {
    if (!is.character(values)) return(values)
    on.exit(unlink(values))
    readRDS(values)
  })
  kept <- unlist(kept, recursive = FALSE)
  unname(kept[as.character(seq_along(pieces))])
}

# The statistics go to the workers once; those on this machine read them
# from a file, the others get them in a message. What this session and a
# worker of this machine say to each other is then a few hundred bytes a
# message, each written and read whole, so that an interrupt (which R lets
# in wherever it waits for more of a message) never cuts one.
# A call of run_worker_piece() of a couple of hundred bytes as sent, where
# the function itself takes several kilobytes.
piece_call <- function() {
  call <- function(task) getNamespace("KaVRO")$run_worker_piece(task)
  environment(call) <- baseenv()
  call
}

prepare_workers <- function(cl, runner) {
  load_on_workers(cl)
  file <- tempfile("kavro-data-", fileext = ".rds")
  on.exit(unlink(file))
  saveRDS(runner, file, compress = FALSE)
  here <- unlist(parallel::clusterCall(cl, keep_runner_from, file))
  if (!all(here)) parallel::clusterCall(cl[!here], keep_runner, runner)
  invisible()
}

keep_runner_from <- function(file) {
  if (!file.exists(file)) return(FALSE)
  suspendInterrupts(keep_runner(readRDS(file)))
  TRUE
}

# Workers need this package for the runner; they load it from the library
# this session loaded it from (a fork has it loaded already), and find its
# dependencies in their own libraries, then in those of this session. The
# call is made of base functions alone, which a worker has before it has
# this package. An interrupt waits until the package is loaded, or read,
# whole (no message is awaited meanwhile).
load_on_workers <- function(cl) {
  paths <- c(dirname(getNamespaceInfo("KaVRO", "path")), .libPaths())
  parallel::clusterCall(cl, eval, bquote(suspendInterrupts({
    .libPaths(union(.libPaths(), .(paths)))
    loadNamespace("KaVRO", lib.loc = .(paths[1L]))
    NULL
  })))
  invisible()
}

worker_state <- new.env(parent = emptyenv())

keep_runner <- function(runner) {
  worker_state$runner <- runner
  worker_state$values <- list()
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

# The statistics of the pieces a worker took, in a file of `dir` where this
# is a worker of the session's machine.
kept_values <- function(dir) {
  if (!dir.exists(dir)) return(worker_state$values)
  file <- tempfile("kavro-values-", tmpdir = dir, fileext = ".rds")
  suspendInterrupts(saveRDS(worker_state$values, file, compress = FALSE))
  file
}

worker_failure <- function(message) {
  structure(list(message = message), class = "kavro_worker_failure")
}

forget_runner <- function(token) {
  keep_runner(NULL)
  token
}

# A call that its worker leaves unanswered: parallel's workers answer no call
# that ends in an interrupt.
unanswered <- function() {
  signalCondition(structure(class = c("interrupt", "condition"), list()))
}

# After an interrupt, each worker has at most one answer that nobody read:
# the one to the piece it had (a worker that was itself interrupted answers
# at once; the others when their piece is done). Each worker is asked for a
# token; one that answers with something else has the token's answer still
# to come, which a call it leaves unanswered reads. Whatever fails here (a
# worker that died), the run's own error or interrupt is the one to report.
realign_workers <- function(cl) {
  token <- paste("kavro", Sys.getpid(), format(Sys.time(), "%OS6"))
  try(silent = TRUE, {
    answers <- parallel::clusterCall(cl, forget_runner, token)
    behind <- !vapply(answers, identical, logical(1), token)
    if (any(behind)) parallel::clusterCall(cl[behind], unanswered)
  })
  invisible()
}

# The rest as one future per worker of the plan (future.apply's chunks of
# one element), each with a share of the permutations: the statistics and
# their data thus go once to each worker, whatever the number of pieces,
# and are read from one file written here by workers that can see it,
# where future would otherwise send a copy to each (and a scheduler's
# backend write one per job). The shares are cut in pieces short enough
# for the progress to move (and the shares to be even); each piece's
# progress goes through progressr, which the futures relay. Futures draw
# nothing of their own: the package's streams decide the draws.
run_as_futures <- function(workers, seconds, runner, from, count, rate,
                           chunk_size, report, here) {
  size <- future_count(workers, seconds, carried_bytes(runner))
  if (size == 0L) {
    if (workers$size > 1L || workers$backend %in% c("jobs", "local jobs")) {
      message(sprintf(paste0(
        "the permutations would take about %.3g s here, too little for the ",
        "futures of this plan (%s): they run in this session"), seconds,
        future_backend_cost(workers$backend)))
    }
    return(here())
  }
  pieces <- timed_pieces(from, count, rate, chunk_size,
                         longest = min(0.5, seconds / (8 * size)))
  ends <- vapply(pieces, `[`, integer(1), 2L) - from + 1L
  shares <- unname(split(pieces, pmin(size, ceiling(ends / (count - from + 1L)
                                                    * size))))
  signal <- attr(report, "signal")
  run <- function(shares, carried) {
    future.apply::future_lapply(
      shares, run_future_share, carried = carried, signal = signal,
      future.chunk.size = 1L, future.packages = "KaVRO")
  }
  if (!future_costs(workers$backend)$shared_file) {
    values <- run(shares, list(runner = runner))
  } else {
    file <- shared_file(runner, workers$backend)
    on.exit(unlink(file))
    values <- run(shares, list(file = file))
    # workers that cannot see the file (on other hosts) get the data
    unseen <- vapply(values, is.null, logical(1))
    if (any(unseen)) {
      values[unseen] <- run(shares[unseen], list(runner = runner))
    }
  }
  if (is.null(signal)) report(count)
  unlist(values, recursive = FALSE)
}

run_future_share <- function(pieces, carried, signal) {
  runner <- carried$runner
  if (is.null(runner)) {
    if (!file.exists(carried$file)) return(NULL)
    runner <- readRDS(carried$file)
  }
  lapply(pieces, function(piece) {
    values <- runner(piece)
    if (!is.null(signal)) signal(amount = piece[2L] - piece[1L] + 1L)
    values
  })
}

# How many futures the rest is worth, or 0 to keep it here: enough work for
# each of the scheduler's jobs, and less time all told than here, with a
# margin, counting what each future costs and the sending of the data. A
# plan of one worker on a scheduler is used when asked for, for the work it
# takes from this session.
future_count <- function(workers, seconds, bytes) {
  costs <- future_costs(workers$backend)
  size <- workers$size
  if (costs$least > 0) size <- min(size, floor(seconds / costs$least))
  scheduled <- workers$backend %in% c("jobs", "local jobs")
  if (size < 1L || (size == 1L && !(workers$asked && scheduled))) return(0L)
  copies <- if (costs$shared_file) 1 else size
  shared <- seconds / size + costs$each + copies * bytes / costs$bandwidth
  if (size > 1L && shared > 0.75 * seconds) return(0L)
  as.integer(size)
}

future_backend_cost <- function(backend) {
  costs <- future_costs(backend)
  switch(backend,
    jobs = sprintf(paste("each a job of a scheduler, which costs a minute or",
                         "more and is given %g s of work at least"),
                   costs$least),
    sprintf("%s, each costing about %g s", backend, costs$each))
}

# A file for the data of the futures, where they can read it: that of this
# session's temporary files for sessions of this machine; for a
# scheduler's jobs, beside the registries of future.batchtools, in the
# working directory, which a cluster's nodes share.
shared_file <- function(runner, backend) {
  dir <- tempdir()
  if (backend %in% c("jobs", "local jobs")) {
    dir <- getOption("future.cache.path", ".future")
    dir.create(dir, recursive = TRUE, showWarnings = FALSE)
  }
  file <- tempfile("kavro-data-", tmpdir = normalizePath(dir),
                   fileext = ".rds")
  saveRDS(runner, file, compress = FALSE)
  file
}

# What a function weighs with the variables of the frames that go with it
# when it is sent (those up to a package's or the session's): future's own
# estimate does not look into them.
carried_bytes <- function(f) {
  seen <- list()
  weigh <- function(x) {
    if (is.function(x)) x <- environment(x)
    if (!is.environment(x)) return(as.numeric(utils::object.size(x)))
    if (identical(x, topenv(x)) || identical(x, emptyenv()) ||
        any(vapply(seen, identical, logical(1), x))) {
      return(0)
    }
    seen[[length(seen) + 1L]] <<- x
    sum(vapply(mget(ls(x, all.names = TRUE), envir = x), weigh, numeric(1)),
        weigh(parent.env(x)))
  }
  weigh(f)
}
