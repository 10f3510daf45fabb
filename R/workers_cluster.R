# Running the pieces on the workers of a cluster: a user's (`cl`), or the
# package's started workers (R/workers_started.R). The runner goes to the
# workers once a test, its large objects once a session (R/workers_kept.R);
# the pieces are then handed out by number and range, and each worker keeps
# its pieces' statistics until the end (what the workers run:
# R/workers_side.R).

# A user's cluster gets the runner when the work is worth it; how long its
# messages take then decides the pieces (a cluster made without no-delay
# sockets takes far longer a message). However the run ends, the workers
# are left as they were found, with no runner and no answer left unread;
# they keep the data for the next test. A node that stopped (killed, out
# of memory, its host gone) is named in a warning: one found stopped at the
# start is left out, and the pieces of one that stops during the run are
# done here, with the same result.
run_on_cluster <- function(cl, seconds, runner, from, count, chunk_size,
                           report, here, call) {
  answered <- in_step(cl)
  if (!all(answered)) {
    warning(simpleWarning(paste0(
      node_words(which(!answered)), " of `cl` cannot be reached: the test ",
      "goes on without ", if (sum(!answered) > 1L) "them" else "it"),
      call = call))
  }
  nodes <- which(answered)
  if (!length(nodes)) return(here())
  latency <- tryCatch(reaching_workers(message_time(cluster_nodes(cl, nodes))),
                      kavro_lost_worker = function(e) e)
  if (inherits(latency, "kavro_lost_worker")) {
    return(lost_nodes_here(cluster_nodes(cl, nodes), nodes, latency, here,
                           call))
  }
  plan <- work_plan(seconds, from, count, length(nodes),
                    worker_costs("cluster", latency), chunk_size)
  if (is.null(plan)) return(here())
  nodes <- nodes[seq_len(plan$size)]
  cl <- cluster_nodes(cl, nodes)
  keep <- character()
  on.exit(realign_workers(cl, keep))
  prepared <- tryCatch(reaching_workers(prepare_workers(cl, runner)),
                       kavro_lost_worker = function(e) e)
  if (inherits(prepared, "kavro_lost_worker")) {
    return(lost_nodes_here(cl, nodes, prepared, here, call))
  }
  keep <- prepared
  shared <- share_or_recover(cl, plan, runner, report, "a worker of `cl`",
                             call)
  if (length(shared$lost)) {
    warning(simpleWarning(paste0(
      node_words(nodes[shared$lost]), " of `cl` stopped without ",
      "its results (", shared$reason, "): its pieces are done here, with ",
      "the same result"), call = call))
  }
  shared$values
}

# `here`, after a warning naming the nodes of `cl` (`nodes`, in the user's
# numbers) that stopped when `failure` was signalled; where every node
# still answers, the failure was the workers' own (the package cannot be
# loaded there, say), and an error.
lost_nodes_here <- function(cl, nodes, failure, here, call) {
  stopped <- nodes[!in_step(cl)]
  if (!length(stopped)) {
    abort("the workers of `cl` cannot take the test: ",
          conditionMessage(failure), call = call)
  }
  warning(simpleWarning(paste0(
    node_words(stopped), " of `cl` stopped (", conditionMessage(failure),
    "): the permutations are done here, with the same result"),
    call = call))
  here()
}

node_words <- function(nodes) {
  if (length(nodes) == 1L) return(paste("node", nodes))
  paste("nodes", paste(nodes, collapse = ", "))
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
# run_worker_piece()); the statistics are fetched once at the end. Progress
# is reported after each round, the only moment an exported function of
# parallel returns (a round's end keeps some workers waiting for the last
# piece: longer rounds waste less). A failure on a worker comes back as a
# value, so that the round ends with every answer read; a worker that
# stops (killed, out of memory) is signalled as a `kavro_lost_worker`.
share_pieces <- function(cl, plan, report, who, call) {
  pieces <- plan$pieces
  per_round <- length(cl) * max(2L, round(1 / plan$piece_seconds))
  for (first in seq.int(1L, length(pieces), by = per_round)) {
    round <- first:min(length(pieces), first + per_round - 1L)
    answers <- reaching_workers(parallel::clusterApplyLB(
      cl, Map(list, round, pieces[round]), piece_call()))
    for (answer in answers) {
      if (inherits(answer, "kavro_worker_failure")) {
        abort(who, " failed: ", answer$message, call = call)
      }
    }
    report(pieces[[max(round)]][2L])
  }
  kept <- collected_values(cl)
  unname(kept[as.character(seq_along(pieces))])
}

# The statistics the workers of `cl` kept, named by the number of their
# piece.
collected_values <- function(cl) {
  kept <- lapply(reaching_workers(parallel::clusterCall(cl, kept_values,
                                                        tempdir())),
                 function(values) {
    if (!is.character(values)) return(values)
    on.exit(unlink(values))
    readRDS(values)
  })
  unlist(kept, recursive = FALSE) %||% list()
}

# The pieces of `plan` shared on `cl`; where a worker stops without its
# results, what the others kept is fetched and the pieces it lacks are done
# here, which gives the same values. `lost` numbers the nodes of `cl` that
# stopped, and `reason` says what was seen.
share_or_recover <- function(cl, plan, runner, report, who, call) {
  values <- tryCatch(share_pieces(cl, plan, report, who, call),
                     kavro_lost_worker = function(e) e)
  if (!inherits(values, "kavro_lost_worker")) {
    return(list(values = values, lost = integer()))
  }
  answered <- in_step(cl)
  done <- tryCatch(collected_values(cluster_nodes(cl, answered)),
                   kavro_lost_worker = function(e) list())
  pieces <- plan$pieces
  left <- setdiff(as.character(seq_along(pieces)), names(done))
  done[left] <- run_serially(runner, pieces[as.integer(left)], report)
  list(values = unname(done[as.character(seq_along(pieces))]),
       lost = which(!answered), reason = conditionMessage(values))
}

# `expr`, a call to the workers, whose failure to reach one (a connection
# that closed) becomes a `kavro_lost_worker`.
reaching_workers <- function(expr) {
  tryCatch(expr, error = function(e) {
    stop(structure(class = c("kavro_lost_worker", "error", "condition"),
                   list(message = conditionMessage(e), call = NULL)))
  })
}

# A call of run_worker_piece() of a couple of hundred bytes as sent, where
# the function itself takes several kilobytes.
piece_call <- function() {
  call <- function(task) getNamespace("KaVRO")$run_worker_piece(task)
  environment(call) <- baseenv()
  call
}

# The runner, without its large objects, goes to the workers in a file;
# those that lack the objects read them from a second one, and workers that
# cannot see the files (on other hosts) get them in a message. What this
# session and a worker of this machine say to each other is then a few
# hundred bytes a message, each written and read whole, so that an
# interrupt (which R lets in wherever it waits for more of a message) never
# cuts one. The keys the workers may keep after the test come back.
prepare_workers <- function(cl, runner, parts = runner_parts(runner)) {
  load_on_workers(cl)
  # (made again if a process that shared it removed it)
  dir <- tempdir(check = TRUE)
  files <- c(runner = tempfile("kavro-runner-", dir, fileext = ".rds"),
             data = tempfile("kavro-data-", dir, fileext = ".rds"))
  on.exit(unlink(files))
  saveRDS(parts$runner, files[["runner"]], compress = FALSE)
  answers <- unlist(parallel::clusterCall(cl, keep_runner_from, files[1L]))
  if (any(answers == "lacking")) {
    saveRDS(parts$data, files[["data"]], compress = FALSE)
    lacking <- answers == "lacking"
    answers[lacking] <- unlist(parallel::clusterCall(
      cluster_nodes(cl, lacking), keep_runner_from, files))
  }
  unseen <- answers == "unseen"
  if (any(unseen)) {
    parallel::clusterCall(cluster_nodes(cl, unseen), keep_runner,
                          parts$runner, parts$data)
  }
  parts$keep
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

# After an interrupt or a lost worker, each worker has at most one answer
# that nobody read: the one to the piece it had (a worker that was itself
# interrupted answers at once; the others when their piece is done). The
# workers keep the objects named by `keep`, and drop the runner.
realign_workers <- function(cl, keep) {
  invisible(in_step(cl, forget_runner, keep))
}

# Each node of `cl` asked alone for `f(token, ...)`, which answers with the
# token; one that answers with something else has the token's answer still
# to come, which a call it leaves unanswered reads. Whether each node
# answered: one that stopped (killed, out of memory, its host gone) cannot,
# and the others are in step whatever it did, so that what failed in a run
# (its error or interrupt) stays the one to report.
in_step <- function(cl, f = identity, ...) {
  token <- paste("kavro", Sys.getpid(), format(Sys.time(), "%OS6"))
  vapply(seq_along(cl), function(i) {
    answered <- try(silent = TRUE, {
      node <- cluster_nodes(cl, i)
      answer <- parallel::clusterCall(node, f, token, ...)[[1L]]
      if (!identical(answer, token)) parallel::clusterCall(node, unanswered)
    })
    !inherits(answered, "try-error")
  }, logical(1))
}

# The nodes `nodes` of `cl`, as a cluster of its class: a cluster of mirai
# daemons loses it when taken apart with `[`.
cluster_nodes <- function(cl, nodes) {
  structure(unclass(cl)[nodes], class = class(cl))
}
