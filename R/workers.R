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
  if (inherits(cl, "kavro_workers")) return(cl)  # settled by a caller's call
  if (is.null(cl) && inherits(parallel, "cluster")) cl <- parallel
  if (!is.null(cl)) return(cluster_workers(cl, call))
  if (identical(parallel, "future") || (is.null(parallel) && future_plan_set())) {
    return(future_workers(call))
  }
  if (is.null(parallel)) return(NULL)
  if (!is.numeric(parallel)) {
    abort("`parallel` must be a single whole number from 1, a cluster or ",
          "\"future\", not ", describe_object(parallel), call = call)
  }
  count <- check_count(parallel, "parallel", 1L, call = call)
  cores <- machine_cores()
  if (!is.na(cores) && count > cores) {
    message("`parallel` asks for ", count, " workers but this machine has ",
            cores, " cores: at most ", cores, " are used")
    count <- cores
  }
  if (count < 2L) return(NULL)
  structure(list(kind = "started", size = count), class = "kavro_workers")
}

# detectCores() asks a shell, which takes longer than a small test: once a
# session is enough.
machine_cores <- function() {
  if (is.null(worker_state$cores)) worker_state$cores <- parallel::detectCores()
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

future_workers <- function(call) {
  if (!requireNamespace("future", quietly = TRUE)) {
    abort("`parallel = \"future\"` needs the future package, which is not ",
          "installed", call = call)
  }
  structure(list(kind = "future", size = future::nbrOfWorkers()),
            class = "kavro_workers")
}

# What starting and feeding each kind of workers costs, in seconds, as
# measured on a Linux machine, with room to spare; and how long a piece
# should take: long enough for its messages not to count, short enough that
# there are a few per worker, and that an interrupt is answered within a
# piece (a worker of a cluster finishes the piece it has). A fork starts in
# a few milliseconds, but runs its first tenth of a second or so at half
# speed, while it copies the pages of this session that it writes to. A
# socket worker started here takes a second to start; once its socket sends
# at once, a message and its answer take 1 to 3 ms. A future of a
# multisession plan costs about 50 ms.
worker_costs <- function(kind, latency = 0.003) {
  switch(kind,
    forks = list(start = 0.1, each = 0.005, per_piece = 0.001,
                 shortest = 0.01, longest = 0.25, per_worker = 2),
    started = list(start = 1, each = 0.2, per_piece = 0.003,
                   shortest = 0.03, longest = 0.25, per_worker = 2),
    cluster = list(start = 0, each = 0, per_piece = latency,
                   shortest = max(0.02, 10 * latency), longest = 0.25,
                   per_worker = 2),
    future = list(start = 0.1, each = 0, per_piece = 0.05, shortest = 0.5,
                  longest = 5, per_worker = 2))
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
  remaining <- count - from + 1L
  rate <- seconds / remaining
  if (!(rate > 0)) return(NULL)
  lasts <- integer()
  last <- from - 1L
  while (last < count) {
    left <- count - last
    piece <- max(costs$shortest, min(costs$longest,
                                     left * rate / (costs$per_worker * size)))
    last <- piece_end(last, min(left, max(1, round(piece / rate))),
                      chunk_size, count)
    lasts <- c(lasts, last)
  }
  size <- min(size, length(lasts))
  shared <- costs$start + costs$each * size + seconds / size +
    costs$per_piece * ceiling(length(lasts) / size)
  # a margin for what the measure of a moment does not tell
  if (size < 2L || shared > 0.75 * seconds) return(NULL)
  list(size = size, piece_seconds = seconds / length(lasts),
       pieces = Map(function(first, last) as.integer(c(first, last)),
                    c(from, lasts[-length(lasts)] + 1L), lasts))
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

run_with_workers <- function(workers, runner, chunks, count, report,
                             progress, call) {
  chunk_size <- length(chunks[[1L]]$indices)
  first <- first_pieces(runner, count, chunk_size, report)
  done <- first$done
  if (done == count) return(first$values)
  seconds <- first$rate * (count - done)
  kind <- workers$kind
  if (kind == "started" && .Platform$OS.type == "unix") kind <- "forks"
  plan <- work_plan(seconds, done + 1L, count, workers$size,
                    worker_costs(kind), chunk_size)
  rest <- if (is.null(plan)) {
    run_serially(runner, chunk_pieces(chunks, done + 1L), report, done)
  } else {
    switch(kind,
      forks = run_on_forks(plan, runner, report, call),
      started = run_on_started_workers(plan, runner, report, call),
      cluster = run_on_cluster(workers$cluster, seconds, runner, chunks,
                               count, report, done, call),
      future = run_as_futures(plan$pieces, runner, progress, report, done))
  }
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
# otherwise (an interrupt, an error) end with it.
run_on_forks <- function(plan, runner, report, call) {
  claims <- tempfile("kavro-pieces-")
  dir.create(claims)
  forks <- list()
  collected <- FALSE
  on.exit({
    if (!collected && length(forks)) {
      tools::pskill(vapply(forks, `[[`, integer(1), "pid"), tools::SIGTERM)
      suppressWarnings(parallel::mccollect(forks))
    }
    unlink(claims, recursive = TRUE)
  })
  forks <- lapply(seq_len(plan$size - 1L), function(k) {
    parallel::mcparallel(take_pieces(plan$pieces, claims, runner),
                         mc.set.seed = FALSE, silent = TRUE)
  })
  taken <- list(take_pieces(plan$pieces, claims, runner, report))
  taken <- c(taken, parallel::mccollect(forks))
  collected <- TRUE
  values <- vector("list", length(plan$pieces))
  for (part in taken) {
    if (inherits(part, "try-error")) {
      abort("a worker failed: ", conditionMessage(attr(part, "condition")),
            call = call)
    }
    values[part$pieces] <- part$values
  }
  if (any(vapply(values, is.null, logical(1)))) {
    abort("a worker stopped before it had done its pieces", call = call)
  }
  values
}

take_pieces <- function(pieces, claims, runner, report = NULL) {
  taken <- list(pieces = integer(), values = list())
  for (k in seq_along(pieces)) {
    if (!dir.create(file.path(claims, k), showWarnings = FALSE)) next
    taken$pieces <- c(taken$pieces, k)
    taken$values <- c(taken$values, list(runner(pieces[[k]])))
    if (!is.null(report)) {
      claimed <- as.integer(list.files(claims))
      report(sum(vapply(pieces[claimed], function(piece) {
        piece[2L] - piece[1L] + 1L
      }, integer(1))) + pieces[[1L]][1L] - 1L)
    }
  }
  taken
}

# Where there are no forks, socket workers: they get the statistics once,
# and their sockets send each message at once ("no-delay"): otherwise a
# message of more than a few kilobytes waits 40 ms for the other side to
# acknowledge its first part, longer than most pieces take.
run_on_started_workers <- function(plan, runner, report, call) {
  saved <- options(socketOptions = "no-delay")
  cl <- parallel::makePSOCKcluster(plan$size, rscript_args = c(
    "-e", shQuote("options(socketOptions = 'no-delay')")))
  options(saved)
  on.exit(parallel::stopCluster(cl))
  prepare_workers(cl, runner)
  share_pieces(cl, plan$pieces, plan$piece_seconds, report, "a worker",
               call)
}

# A user's cluster gets the statistics once, when the work is worth it; how
# long its messages take then decides the pieces (a cluster made without
# no-delay sockets takes 40 to 90 ms a message). However the run ends, the
# workers are left as they were found, without the data and with no answer
# left unread.
run_on_cluster <- function(cl, seconds, runner, chunks, count, report, done,
                           call) {
  on.exit(realign_workers(cl))
  tryCatch(prepare_workers(cl, runner), error = function(e) {
    abort("the workers of `cl` cannot be reached (has the cluster been ",
          "stopped?): ", conditionMessage(e), call = call)
  })
  plan <- work_plan(seconds, done + 1L, count, length(cl),
                    worker_costs("cluster", message_time(cl)),
                    length(chunks[[1L]]$indices))
  if (is.null(plan)) {
    return(run_serially(runner, chunk_pieces(chunks, done + 1L), report,
                        done))
  }
  share_pieces(cl[seq_len(plan$size)], plan$pieces, plan$piece_seconds,
               report, "a worker of `cl`", call)
}

# The round trip of a message of the size of a piece's answer.
message_time <- function(cl) {
  payload <- numeric(1000L)
  started <- proc.time()[["elapsed"]]
  parallel::clusterCall(cl, identity, payload)
  proc.time()[["elapsed"]] - started
}

# The pieces are handed out in rounds of a couple of seconds, each to the
# first worker free; progress is reported after each round, the only moment
# an exported function of parallel returns (a round's end keeps some workers
# waiting for the last piece: longer rounds waste less). A failure on a
# worker comes back as a value, so that the round ends with every answer
# read.
share_pieces <- function(cl, pieces, piece_seconds, report, who, call) {
  values <- vector("list", length(pieces))
  per_round <- length(cl) * max(2L, round(2 / piece_seconds))
  for (first in seq.int(1L, length(pieces), by = per_round)) {
    round <- first:min(length(pieces), first + per_round - 1L)
    values[round] <- parallel::clusterApplyLB(cl, pieces[round],
                                              run_worker_piece)
    for (value in values[round]) {
      if (inherits(value, "kavro_worker_failure")) {
        abort(who, " failed: ", value$message, call = call)
      }
    }
    report(pieces[[max(round)]][2L])
  }
  values
}

prepare_workers <- function(cl, runner) {
  load_on_workers(cl)
  parallel::clusterCall(cl, keep_runner, runner)
  invisible()
}

# Workers need this package for the runner; they load it from the library
# this session loaded it from (a fork has it loaded already), and find its
# dependencies in their own libraries, then in those of this session. The
# call is made of base functions alone, which a worker has before it has
# this package.
load_on_workers <- function(cl) {
  paths <- c(dirname(getNamespaceInfo("KaVRO", "path")), .libPaths())
  parallel::clusterCall(cl, eval, bquote({
    .libPaths(union(.libPaths(), .(paths)))
    loadNamespace("KaVRO", lib.loc = .(paths[1L]))
    NULL
  }))
  invisible()
}

worker_state <- new.env(parent = emptyenv())

keep_runner <- function(runner) {
  worker_state$runner <- runner
  invisible(NULL)
}

# An interrupt of the worker (as Ctrl-C in a terminal sends to every
# process) ends the piece with an answer, as an error does: parallel's
# workers would otherwise drop the call and leave it unanswered.
run_worker_piece <- function(piece) {
  tryCatch(worker_state$runner(piece),
           interrupt = function(e) worker_failure("interrupted"),
           error = function(e) worker_failure(conditionMessage(e)))
}

worker_failure <- function(message) {
  structure(list(message = message), class = "kavro_worker_failure")
}

forget_runner <- function(token) {
  worker_state$runner <- NULL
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

# Each piece becomes a future of the user's plan, with the package's own
# streams (not future's seeds) deciding the draws; its progress goes through
# progressr, where it is installed, as the futureverse shows it.
run_as_futures <- function(pieces, runner, progress, report, done) {
  signal <- NULL
  if (progress && requireNamespace("progressr", quietly = TRUE)) {
    signal <- progressr::progressor(steps = pieces[[length(pieces)]][2L])
    signal(amount = done)
    report <- function(done) invisible()
  }
  futures <- lapply(pieces, function(piece) {
    future::future(quote(future_piece(runner, piece, signal)),
                   substitute = FALSE, seed = NULL, packages = "KaVRO",
                   globals = list(future_piece = future_piece,
                                  runner = runner, piece = piece,
                                  signal = signal))
  })
  lapply(seq_along(futures), function(k) {
    values <- future::value(futures[[k]])
    report(pieces[[k]][2L])
    values
  })
}

future_piece <- function(runner, piece, signal) {
  values <- runner(piece)
  if (!is.null(signal)) signal(amount = piece[2L] - piece[1L] + 1L)
  values
}
