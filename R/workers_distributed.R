# The Gower matrix of dissimilarities made of data, held by workers and
# never here: the *shares* of G. Each worker of a cluster is sent the data
# (sparse where most of them are zeros) and makes the slabs of its bands
# (see gower_slabs()) from them; the band partition is fixed on n alone and
# the bands are dealt in pairs, the k-th with the k-th from the end, so
# that every worker's share of the triangle is about the same. This session
# keeps what is of the order of n: the scaling, G's diagonal and row sums.
# Everything it needs of G is a sum over the bands (the cells' sums of a
# permutation, a quadratic form): each worker answers with its bands'
# shares, one per band, which are added here in band order, so that the
# sums have the same bits whatever the number of workers and whoever made
# each band, and those of the one-process test wherever the bands are the
# same. Permutations are drawn here, from the engine's streams, and sent as
# the permuted cells of each batch.
#
# A worker keeps its share between tests on the same data, by a key made as
# those of R/workers_kept.R are (the content's digest and this load's
# token). A worker that stops has its bands made again by the others (or
# here), from the data, with the same bits. Futures that do not stay make
# their bands again from the data in every round (one-shot tasks).

#' @name permanova_test
#' @rdname permanova_test
#' @section Dissimilarities too large for one process:
#' With `method =` a dissimilarity made of data (`"bray"`, say), the Gower
#' matrix of \eqn{n} observations takes about \eqn{4 n^2} bytes: 3.4 GiB at
#' 30,000, 37 GiB at 100,000. Where workers are set (`cl =`, `parallel =
#' k`, or a future `cluster` or `multisession` plan), the test can leave it
#' to them: each worker is sent the data (sparse where most of them are
#' zeros), makes the dissimilarities and the Gower matrix of its own bands
#' of observations from them, and keeps them for the next tests on the same
#' data (until [release_workers()]); this session holds no \eqn{n \times
#' n}{n x n} matrix, only what is of the order of \eqn{n}. For each batch
#' of permutations, drawn here as for any test, each worker gives its
#' bands' shares of the sums of squares, which are added here in the order
#' of the bands, fixed by \eqn{n} alone: the result is the same whatever
#' the number of workers, and that of the test in one process up to
#' rounding (\eqn{10^{-10}}{1e-10} relative, the same p-values).
#' `distributed = "auto"` (the default) does so where this process could
#' not hold the Gower matrix (the test's memory check would refuse it) and
#' there are such workers; `TRUE` always, `FALSE` never. Each worker checks
#' its memory before it makes its bands, and a worker that stops during a
#' test has its bands made again by the others (or here, when none is
#' left), with a warning and the same result.
#'
#' What runs distributed: the one-way test and models of factors and
#' covariates (`~ g + x`, by terms, margins or as one model) with `permute =
#' "raw"`, `strata =` or blocks of [permute::how()], for the pseudo-F, its
#' p-values counted, with a fitted tail or sequential stopping, on
#' dissimilarities made of data, or their square roots (`sqrt.dist`).
#' Residual permutations, `Error()` strata, `random =`, the robust
#' statistics, `p.method = "moments"` and `add =` are refused with
#' `distributed = TRUE` (and run in one process with `"auto"` where they
#' fit). Futures that do not stay (future.batchtools for a scheduler,
#' future.mirai, callr) keep nothing from one future to the next: with
#' `parallel = "future"` (or a plan of more than one worker), each round of
#' the test is one future per worker, which reads the data (from a file in
#' this session's temporary directory where it sees it, as a value
#' otherwise) and makes its bands again, to centre them or to give the
#' sums of one batch of permutations, so that their result has the same
#' bits as that of workers that stay, at the cost of making the bands once
#' a round. A future that fails has its bands made in this session, with a
#' warning and the same result. A cluster of mirai daemons
#' (`mirai::make_cluster()`) given as `cl` stays, and is the faster way
#' with mirai.
#' @param distributed `"auto"` (the default), `TRUE` or `FALSE`: whether the
#'   workers hold the Gower matrix of dissimilarities made of data, in bands
#'   they make themselves, where this process could not hold it (see
#'   Dissimilarities too large for one process).
NULL

# What `distributed =` asks for, checked.
check_distributed <- function(distributed, call) {
  if (identical(distributed, "auto") || isTRUE(distributed) ||
      isFALSE(distributed)) {
    return(distributed)
  }
  abort("`distributed` must be \"auto\", TRUE or FALSE", call = call)
}

# Whether the test of `input` runs on the shares of workers: when asked
# (`distributed = TRUE`), or, with "auto", when this process cannot hold
# its Gower matrix (`check_memory()`, the test's memory check, refuses it)
# and the workers can hold it. Otherwise the memory check stands.
runs_distributed <- function(distributed, input, dissimilarity, settings,
                             check_memory) {
  call <- settings$call
  if (isFALSE(distributed)) {
    check_memory()
    return(FALSE)
  }
  applies <- inherits(input, "kavro_observations") &&
    makes_dissimilarities(dissimilarity)
  if (isTRUE(distributed)) {
    if (!applies) {
      abort("`distributed = TRUE` shares the Gower matrix of ",
            "dissimilarities made of data (`method =` other than the ",
            "Euclidean distance and its transforms) among workers; this ",
            "test has none to share", call = call)
    }
    return(TRUE)
  }
  refused <- tryCatch({
    check_memory()
    NULL
  }, error = function(e) e)
  if (is.null(refused)) return(FALSE)
  if (!applies || is.null(sharing_cluster(settings$workers))) stop(refused)
  TRUE
}

# What runs distributed, and what not, checked before anything is sent.
check_distributed_applies <- function(settings, dissimilarity, call) {
  refuse <- function(what) refuse_distributed(what, call)
  if (!identical(settings$permute, "raw")) {
    refuse(paste0("`permute = \"", settings$permute, "\"`"))
  }
  if (!identical(settings$statistic, "pseudo-F")) {
    refuse(paste0("`statistic = \"", settings$statistic, "\"`"))
  }
  if (identical(settings$p_method$type, "moments")) {
    refuse("`p.method = \"moments\"`")
  }
  if (!is.null(dissimilarity$add)) refuse("`add`")
  if (!identical(settings$design, "plain")) refuse("this design")
  invisible()
}

refuse_distributed <- function(what, call) {
  abort("the Gower matrix shared among workers (`distributed`) serves ",
        "raw permutations (`permute = \"raw\"`) of one-way tests and of ",
        "models of factors and covariates, with `strata` or blocks of ",
        "`permute::how()`, for the pseudo-F, on dissimilarities made of ",
        "data (or their square roots); ", what, " does not run distributed",
        call = call)
}

# The cluster whose workers hold the shares: a user's `cl`, the package's
# started workers for `parallel = k`, or the workers of a future cluster
# plan (multisession, cluster) that stay; for other futures (a scheduler's
# jobs, future.mirai, callr), which come and go, one-shot tasks.
sharing_cluster <- function(workers) {
  switch(workers$kind %||% "here",
         cluster = workers$cluster,
         started = started_workers(workers$size, function(piece) NULL),
         future = staying_plan_cluster() %||% one_shot_tasks(workers$size))
}

# Futures that keep nothing from one to the next: each round of the shares
# is one future per task, which makes its bands again from the data, up to
# the step the shares are at, and answers as a worker that stays would.
one_shot_tasks <- function(size) {
  structure(list(size = max(1, size)), class = "kavro_one_shot_tasks")
}

is_one_shot <- function(cl) inherits(cl, "kavro_one_shot_tasks")

# The workers of a future plan of sessions that stay (cluster,
# multisession), while none of its futures runs and every worker's
# connection is open; NULL otherwise.
staying_plan_cluster <- function() {
  if (!isNamespaceLoaded("future") ||
      utils::packageVersion("future") < "1.40.0") {
    return(NULL)
  }
  backend <- tryCatch(future::plan("backend"), error = function(e) NULL)
  if (!inherits(backend, "ClusterFutureBackend") ||
      !inherits(backend[["workers"]], "cluster")) {
    return(NULL)
  }
  workers <- backend[["workers"]]
  counters <- backend[["counters"]]
  if (!all(vapply(workers, node_connected, logical(1))) ||
      !all(c("launched", "finished") %in% names(counters)) ||
      counters[["launched"]] != counters[["finished"]]) {
    return(NULL)
  }
  workers
}

# The input of a distributed test: the data with what makes their
# dissimilarities, and the cluster; as_response() makes the shares.
distributed_input <- function(input, dissimilarity, workers, arg, call) {
  cl <- sharing_cluster(workers)
  if (is.null(cl)) {
    abort("`distributed` needs workers to hold or make the shares of the ",
          "Gower matrix: a cluster (`cl`), `parallel = k`, or a future ",
          "plan (`parallel = \"future\"`); there are no workers",
          call = call)
  }
  check_band_packages(dissimilarity, call)
  if (dissimilarity$method != "euclidean") {
    warn_as_vegdist(input$values, dissimilarity$method)
  }
  structure(list(values = input$values, n = input$n,
                 dissimilarity = dissimilarity, cluster = cl),
            class = "kavro_distributed_input")
}

check_band_packages <- function(dissimilarity, call) {
  if (!requireNamespace("Matrix", quietly = TRUE)) {
    abort("`distributed` needs the Matrix package, which is not installed",
          call = call)
  }
  if (!identical(dissimilarity$method, "euclidean")) {
    need_vegan(dissimilarity$method, call)
  }
}

# The bands of the shares: those of the slabs, fixed on n alone (a
# narrower width is an option of the package's tests, which exercise many
# bands on small data).
distributed_bands <- function(n) {
  gower_bands(n, getOption("kavro.distributed_band_width",
                           gower_band_width(n)))
}

# The node of each band: the bands in pairs (the k-th and the k-th from the
# end), the pairs dealt in turn.
band_owners <- function(count, size) {
  pair <- pmin(seq_len(count), count + 1L - seq_len(count))
  (pair - 1L) %% size + 1L
}

# The shares' key: the data and what makes their dissimilarities, with the
# band width, and this load's token.
shares_key <- function(input, bands) {
  paste0("bands:", content_digest(list(input$values,
                                       input$dissimilarity[c("method",
                                                             "binary",
                                                             "sqrt_dist")],
                                       bands)), ":", load_token())
}

#' @export
as_response.kavro_distributed_input <- function(input, arg, call) {
  cl <- if (is_one_shot(input$cluster)) input$cluster
        else reachable_nodes(input$cluster, call)
  n <- input$n
  bands <- distributed_bands(n)
  key <- shares_key(input, bands)
  # an environment, so that bands made again elsewhere stay where they went
  shares <- list2env(list(cluster = cl, key = key, first = bands$first,
                          last = bands$last, data = input$values,
                          dissimilarity = input$dissimilarity, arg = arg,
                          call = call))
  known <- worker_state$known_shares[[key]]
  if (!is.null(known) && !is.null(cl) && !is_one_shot(cl) &&
      holds_shares(cl, key, known$ids)) {
    shares$owners <- known$owners
    shares$ids <- known$ids
    summary <- known$summary
  } else {
    summary <- made_shares(shares, arg, call)
  }
  worker_state$known_shares <- list()
  worker_state$known_shares[[key]] <- list(owners = shares$owners,
                                           ids = shares$ids,
                                           summary = summary)
  shares$summary <- summary
  label <- input_label(structure(list(method = shares_label(
    input$dissimilarity)), class = "kavro_distance"))
  structure(c(list(shares = shares, label = label, n = n,
                   fewest_cells_for_pass = 2L), summary),
            class = c("kavro_distributed_response", "kavro_response"))
}

# The nodes of `cl` that answer, with a warning naming those that do not
# (none at all: the shares are made here).
reachable_nodes <- function(cl, call) {
  answered <- in_step(cl)
  if (all(answered)) return(cl)
  warning(simpleWarning(paste0(
    node_words(which(!answered)), " of the workers cannot be reached: the ",
    "test goes on without ", if (sum(!answered) > 1L) "them" else "it"),
    call = call))
  if (any(answered)) cluster_nodes(cl, which(answered))
}

# Whether the nodes of `cl` are those named `ids` and hold every band of
# the shares of `key` they were dealt (a node that lost them, or a cluster
# of other nodes, has the shares made anew).
holds_shares <- function(cl, key, ids) {
  answers <- tryCatch(parallel::clusterCall(cl, band_call(), "held_share",
                                            key),
                      error = function(e) NULL)
  !is.null(answers) && setequal(unlist(answers), ids) &&
    length(ids) == length(cl)
}

# The name vegdist gives its dissimilarities, as the heading shows it.
shares_label <- function(dissimilarity) {
  method <- paste0(if (dissimilarity$binary) "binary ",
                   dissimilarity$method)
  if (dissimilarity$sqrt_dist) paste0("sqrt(", method, ")") else method
}

# A call of a function of the workers' side by name, of a few hundred
# bytes as sent.
band_call <- function() {
  # Ctrl-C in a terminal reaches the workers of its process group too, and
  # a worker interrupted in the middle of a task drops it without an
  # answer, which would leave this session waiting for one (its own
  # interrupt waits for the round's end): the task is finished, its answer
  # given, and the interrupt taken after it
  call <- function(what, ...) {
    answer <- NULL
    tryCatch(suspendInterrupts({
      answer <- getNamespace("KaVRO")[[what]](...)
      NULL
    }), interrupt = function(e) NULL)
    answer
  }
  environment(call) <- baseenv()
  call
}

# The shares made, in three rounds: each node makes its bands'
# dissimilarities (after checking that it can hold them) and says their
# largest; then their squares, scaled by the power of two that brings the
# largest near 1, and their sums by observation, which this session adds in
# band order into the means; then the bands centred by them, with their
# diagonal and their shares of G 1. This session keeps those, and the
# scaling.
made_shares <- function(shares, arg, call) {
  repeat {
    shares$summary <- NULL
    made <- tryCatch(shares_summary(shares, arg, call),
                     kavro_shares_remade = function(e) NULL)
    if (!is.null(made)) return(made)
  }
}

shares_summary <- function(shares, arg, call) {
  cl <- shares$cluster
  n <- nrow(shares$data)
  # a scheduler's plan may count its workers as infinite: no more tasks
  # than pairs of bands
  size <- if (is_one_shot(cl)) {
    as.integer(min(cl$size, ceiling(length(shares$first) / 2)))
  } else {
    length(cl)
  }
  shares$owners <- band_owners(length(shares$first), max(1L, size))
  if (is_one_shot(cl)) {
    shares$ids <- paste("task", seq_len(size))
    shares$done <- list()
    write_task_data(shares)
  } else if (is.null(cl)) {
    shares$here <- new.env(parent = emptyenv())
    keep_share_data(shares$key, NULL, shares_data(shares), shares$here)
    shares$ids <- shares$here$id
  } else {
    load_on_workers(cl)
    shares$ids <- unlist(parallel::clusterCall(cl, band_call(),
                                               "share_node_id"))
    send_share_data(cl, shares)
    check_node_memory(cl, shares, arg, call)
  }
  largest <- all_bands(shares, "made_bands")
  exponent <- magnitude_exponent(max(unlist(largest)))
  squared <- all_bands(shares, "squared_bands", exponent)
  sums <- numeric(n)
  for (k in seq_along(squared)) {
    sums <- with_band_sums(sums, squared[[k]], shares$first[k],
                           shares$last[k])
  }
  means <- sums / n
  grand_mean <- mean(means)
  centred <- all_bands(shares, "centred_bands", means, grand_mean)
  row_sums <- numeric(n)
  diagonal <- numeric(n)
  for (k in seq_along(centred)) {
    first <- shares$first[k]
    last <- shares$last[k]
    row_sums <- with_band_sums(row_sums, centred[[k]]$sums, first, last,
                               0.5)
    diagonal[first:last] <- centred[[k]]$diagonal
  }
  all_bands(shares, "completed")
  list(exponent = exponent, means = means, grand_mean = grand_mean,
       diagonal = diagonal, total = sum(diagonal), row_sums = row_sums)
}

# The data go to the workers in a file where they see this session's
# temporary directory, in a message otherwise; sparse where most entries
# are zeros. A worker keeps those of one key at a time.
send_share_data <- function(cl, shares) {
  file <- tempfile("kavro-bands-", tempdir(check = TRUE), fileext = ".rds")
  on.exit(unlink(file))
  data <- shares_data(shares)
  saveRDS(data, file, compress = FALSE)
  answers <- unlist(parallel::clusterCall(cl, band_call(), "keep_share_data",
                                          shares$key, file))
  unseen <- answers == "unseen"
  shares$sees_files <- !any(unseen)
  if (any(unseen)) {
    suspendInterrupts(parallel::clusterCall(
      cluster_nodes(cl, unseen), band_call(), "keep_share_data", shares$key,
      NULL, data))
  }
  invisible()
}

shares_data <- function(shares) {
  x <- shares$data
  if (mean(x == 0) > 0.5 && requireNamespace("Matrix", quietly = TRUE)) {
    x <- methods::as(x, "CsparseMatrix")
  }
  list(x = x, dissimilarity = shares$dissimilarity,
       bands = list(first = shares$first, last = shares$last))
}

# Each node's answer for its bands, `what(entry, bands, ...)`, one element
# per band, put in band order: the nodes work at once, each on the bands it
# holds. A node that stops (killed, out of memory, its host gone) has its
# bands made again by the others, or here when none is left, from the data,
# with the same bits (see remade_shares()), with a warning; the round is
# then asked again. However it ends (an interrupt included), the nodes are
# left in step, with no answer unread.
all_bands <- function(shares, what, ...) {
  repeat {
    answers <- tryCatch(node_answers(shares, what, ...),
                        kavro_lost_worker = function(e) e)
    if (!inherits(answers, "kavro_lost_worker")) break
    lost_share_nodes(shares, answers)
  }
  # each node's answer goes with its name: a cluster of mirai daemons
  # need not answer in the order of its nodes
  if (is.null(shares$cluster)) answers <- list(answers)
  holders <- owner_ids(shares)
  out <- vector("list", length(holders))
  for (answer in answers) {
    out[which(holders == answer$id)] <- answer$values
  }
  out
}

# The worker that holds each band, by its name (NA: none, for now).
owner_ids <- function(shares) {
  owners <- shares$owners
  ids <- rep(NA_character_, length(owners))
  ids[owners > 0L] <- shares$ids[owners[owners > 0L]]
  ids
}

node_answers <- function(shares, what, ...) {
  cl <- shares$cluster
  if (is_one_shot(cl)) return(task_answers(shares, what, ...))
  if (is.null(cl)) {
    answers <- node_bands(owner_ids(shares), what, shares$key, ...,
                          entry = shares$here)
    if (inherits(answers, "kavro_worker_failure")) {
      abort(answers$message, call = shares$call)
    }
    return(answers)
  }
  done <- FALSE
  on.exit(if (!done) in_step(cl))
  # Every node is sent who holds each band (clusterApply's nodes need not
  # be taken in their order), and answers for its own. A round's messages
  # (a batch's cells, say) are far larger than a piece's: an interrupt that
  # cut one as it is written would leave its worker unable to read it, so
  # that an interrupt waits for the end of the round, every answer read.
  # Where every worker sees this session's files, the round goes in a file
  # and its message is a few hundred bytes, read at once: a worker
  # interrupted while it waits for more of a message would take the rest
  # for another. Its answers come back in files too: waiting on a
  # connection takes interrupts whatever suspends them, and one taken
  # between the parts of a long answer would leave the rest to be read as
  # the next message.
  round <- c(list(owner_ids(shares), what, shares$key), list(...))
  answers <- reaching_workers(suspendInterrupts(if (isTRUE(shares$sees_files)) {
    file <- tempfile("kavro-round-", tempdir(check = TRUE), fileext = ".rds")
    on.exit(unlink(c(file, Sys.glob(sub("[.]rds$", "-*.rds", file)))),
            add = TRUE)
    saveRDS(round, file, compress = FALSE)
    lapply(parallel::clusterCall(cl, band_call(), "node_bands_from", file),
           answer_from_file)
  } else {
    do.call(parallel::clusterCall, c(list(cl, band_call(), "node_bands"),
                                     round))
  }))
  done <- TRUE
  for (answer in answers) {
    if (inherits(answer, "kavro_worker_failure")) {
      abort("a worker holding a share of the Gower matrix failed: ",
            answer$message, call = shares$call)
    }
  }
  answers
}

# A node's answer to a round, read from the file it names where it wrote
# one.
answer_from_file <- function(answer) {
  if (is.null(answer$answer_file)) return(answer)
  readRDS(answer$answer_file)
}

# The nodes of `shares` that stopped, told in a warning; their bands go
# to the others (or here), made again from the data up to the step the
# shares are at.
lost_share_nodes <- function(shares, failure) {
  cl <- shares$cluster
  answered <- in_step(cl)
  if (all(answered)) {
    abort("the workers holding the shares of the Gower matrix cannot ",
          "take the test: ", conditionMessage(failure), call = shares$call)
  }
  lost <- which(!answered)
  kept <- which(answered)
  moved <- shares$owners %in% lost
  warning(simpleWarning(paste0(
    node_words(lost), " of the workers stopped (",
    conditionMessage(failure), "): ", if (length(kept)) "the others" else
      "this session", " make", if (!length(kept)) "s", " its bands again, ",
    "with the same result"), call = shares$call))
  shares$cluster <- if (length(kept)) cluster_nodes(cl, kept)
  if (is.null(shares$summary)) {
    # lost while the shares were being made: they are made again
    stop(structure(class = c("kavro_shares_remade", "error", "condition"),
                   list(message = "shares made again", call = NULL)))
  }
  renumbered <- match(shares$owners, kept)
  if (length(kept)) {
    renumbered[moved] <- band_owners(sum(moved), length(kept))
    shares$owners <- renumbered
    shares$ids <- shares$ids[kept]
    remade_shares(shares, which(moved))
  } else {
    shares$owners <- rep(1L, length(shares$first))
    shares$here <- new.env(parent = emptyenv())
    keep_share_data(shares$key, NULL, shares_data(shares), shares$here)
    shares$ids <- shares$here$id
    remade_shares(shares, seq_along(shares$first))
  }
  invisible()
}

# The bands `bands` made again, by their new owners, from the data to the
# step that `shares` are at (the scaling and means that this session
# keeps): every step is the same arithmetic, so they have the same bits.
remade_shares <- function(shares, bands) {
  summary <- shares$summary
  owners <- shares$owners
  shares$owners <- replace(owners, -bands, 0L)
  on.exit(shares$owners <- owners)
  all_bands(shares, "remade_bands", summary$exponent, summary$means,
            summary$grand_mean)
  invisible()
}

# The data of one-shot tasks, in a file where they see this session's
# temporary directory (until the shares go), sent with each task otherwise.
write_task_data <- function(shares) {
  shares$file <- tempfile("kavro-bands-", tempdir(check = TRUE),
                          fileext = ".rds")
  saveRDS(shares_data(shares), shares$file, compress = FALSE)
  shares$sees_files <- TRUE
  reg.finalizer(shares, function(shares) unlink(shares$file), onexit = TRUE)
  invisible()
}

# Each task's answer for its bands to the step `what`, one future each,
# made from the data through the steps of the shares so far (see
# task_steps()). A task whose future fails is run again here, with a
# warning: the same arithmetic on the same data, so the same bits. The
# backends' own draws (a batchtools registry's seed) leave the session's
# generator as it was, so that the test draws the same permutations.
task_answers <- function(shares, what, ...) {
  preserving_random_seed(launched_tasks(shares, what, ...))
}

launched_tasks <- function(shares, what, ...) {
  if (identical(what, "completed")) return(list())
  steps <- c(task_steps(shares), list(list(what, ...)))
  owners <- owner_ids(shares)
  needed <- function(id) share_bytes(shares, owners == id)
  launch <- function(id) {
    source <- if (isTRUE(shares$sees_files)) list(file = shares$file)
              else list(data = shares_data(shares))
    future::future(quote(task(source, owners, id, key, steps, needed)),
                   substitute = FALSE, lazy = FALSE, seed = FALSE,
                   globals = list(task = task_call(), source = source,
                                  owners = owners, id = id,
                                  key = shares$key, steps = steps,
                                  needed = needed(id)),
                   packages = character())
  }
  futures <- lapply(shares$ids, launch)
  answers <- Map(function(f, id) {
    answer <- tryCatch(future::value(f), error = function(e) e)
    if (identical(answer, "unseen")) {
      shares$sees_files <- FALSE
      answer <- tryCatch(future::value(launch(id)), error = function(e) e)
    }
    check_task_memory(answer, needed(id), id, shares)
    if (inherits(answer, "error") ||
        inherits(answer, "kavro_worker_failure")) {
      warning(simpleWarning(paste0(
        "the future of ", id, " of the shares of the Gower matrix failed (",
        if (inherits(answer, "error")) conditionMessage(answer)
        else answer$message, "): this session makes its bands again, ",
        "with the same result"), call = shares$call))
      # from the data held here: a job that crashed in a fork of this
      # session may have taken its temporary directory with it
      answer <- task_bands(list(data = shares_data(shares)), owners, id,
                           shares$key, steps, needed(id))
      check_task_memory(answer, needed(id), id, shares)
    }
    answer
  }, futures, shares$ids)
  for (answer in answers) {
    if (inherits(answer, "kavro_worker_failure")) {
      abort("a share of the Gower matrix cannot be made: ", answer$message,
            call = shares$call)
    }
  }
  if (is.null(shares$summary)) shares$done <- steps
  answers
}

# A task's refusal for want of memory, with the package's message.
check_task_memory <- function(answer, needed, id, shares) {
  if (inherits(answer, "kavro_task_memory")) {
    check_memory_fits(needed, answer$available, paste0(
      "the share of the Gower matrix of `", shares$arg, "` that ", id,
      " makes"), shares$call, verb = "needs")
  }
  invisible()
}

# The steps a task goes through before the one asked: those of the shares
# made so far, or, once they are made, the bands made again to the end.
task_steps <- function(shares) {
  summary <- shares$summary
  if (is.null(summary)) return(shares$done)
  list(list("remade_bands", summary$exponent, summary$means,
            summary$grand_mean))
}

# A call of task_bands() of a few hundred bytes as sent.
task_call <- function() {
  call <- function(...) getNamespace("KaVRO")[["task_bands"]](...)
  environment(call) <- baseenv()
  call
}

# Each node's memory, against what its bands will take (twice their slabs
# while one band is made, and the data), refused with what it needs.
check_node_memory <- function(cl, shares, arg, call) {
  available <- unlist(parallel::clusterCall(cl, band_call(), "node_memory"))
  needed <- vapply(seq_along(cl), function(node) {
    share_bytes(shares, shares$owners == node)
  }, numeric(1))
  for (node in seq_along(cl)) {
    check_memory_fits(needed[node], available[node], paste0(
      "the share of the Gower matrix of `", arg, "` that ",
      node_words(node), " of the workers holds"), call, verb = "needs")
  }
  invisible()
}

# What the bands `own` of `shares` take on their node: their slabs, twice
# the largest while one is made, and the data.
share_bytes <- function(shares, own) {
  widths <- shares$last - shares$first + 1
  8 * sum(as.numeric(shares$last[own]) * widths[own]) +
    2 * 8 * max(c(0, shares$last[own])) * max(widths) +
    8 * length(shares$data)
}

# Per permutation of the cells (one column of `cells` each), the sums of
# the cell pass (see cell_pass_sums()) from the nodes' bands.
#' @export
cell_model_sums.kavro_distributed_response <- function(response, cells,
                                                       orders) {
  n <- response$n
  count <- max(cells)
  sizes <- tabulate(cells, count)
  # a chunk of the engine at once (about 2^21 observations and
  # permutations, some 80 MB of a worker's pass): every worker reads its
  # slabs once for all of them
  sums_by_batches(orders, 1L, ncol(orders), function(order) {
    permuted <- matrix(cells[order], n)
    sent <- if (count < 256L) as.raw(permuted) else permuted
    parts <- all_bands(response$shares, "cell_bands", sent, n, sizes)
    sums <- cell_pass_start(permuted, sizes, response$row_sums)
    for (part in parts) sums <- sums + part
    sums
  })[, 1L]
}

# Per column x of `stacked`, x' G x from the nodes' bands (see
# slab_quadratic_forms()).
#' @export
projection_sums.kavro_distributed_response <- function(response, stacked) {
  parts <- all_bands(response$shares, "quadratic_bands", t(stacked))
  sums <- numeric(ncol(stacked))
  for (part in parts) sums <- sums + part
  sums
}

#' @export
direct_residual_sums.kavro_distributed_response <- function(response, model,
                                                            orders) {
  NULL
}

#' @export
residualised.kavro_distributed_response <- function(response, basis) {
  stop("a Gower matrix shared among workers is not residualised")
}

#' @export
projected.kavro_distributed_response <- function(response, project) {
  stop("a Gower matrix shared among workers is not projected")
}

# The test of `parts` on the dissimilarities of the data `x` that
# `dissimilarity` makes, with the Gower matrix in the shares of the
# workers of `settings`; the permutations run here, each batch's sums from
# the workers.
permanova_distributed_run <- function(x, dissimilarity, parts, arg,
                                      settings) {
  call <- settings$call
  check_distributed_applies(settings, dissimilarity, call)
  input <- distributed_input(x, dissimilarity, settings$workers, arg, call)
  settings["workers"] <- list(NULL)
  permanova_run(input, parts, arg, settings)
}
