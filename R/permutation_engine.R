# The permutation distribution of a set of statistics. Permutations come in
# chunks whose size depends only on the number of observations, each chunk
# drawn from its own L'Ecuyer-CMRG stream, all streams derived from a single
# draw of the caller's generator: the statistics are the same whether the
# chunks run here, in order, or on any number of workers. `statistics` gets
# a whole chunk at once (one permutation per column, each contiguous, and
# one row of statistics back per permutation), so that it can do the work of
# many permutations in a few calls into compiled code.
#
# What a permutation `perm` means is up to `statistics`: the data taken in
# the order `perm` (y[perm, ]) with the design fixed, or the design's rows
# (groups, model) taken in that order with the data fixed; each caller says
# which. Either way the identity gives the observed statistics.
permutation_distribution <- function(statistics, design, cl = NULL,
                                     parallel = NULL, progress = TRUE,
                                     call = sys.call(-1L)) {
  chunks <- permutation_chunks(design)
  if (!length(chunks)) {
    return(as.matrix(statistics(matrix(integer(), design$n, 0L))))
  }
  report <- progress_reporter(design$count, progress)
  owned <- NULL
  if (is.null(cl) && !is.null(parallel) && parallel > 1L) {
    cl <- owned <- start_cluster(parallel)
    on.exit(parallel::stopCluster(owned))
  }
  results <- if (is.null(cl)) {
    serial_chunks(chunks, statistics, design, report)
  } else {
    cluster_chunks(cl, chunks, statistics, design, report, call)
  }
  do.call(rbind, results)
}

permutation_p_values <- function(observed, permuted, tolerance = 0) {
  permuted <- as.matrix(permuted)
  observed <- rep_len(observed, ncol(permuted))
  # A relative tolerance lets permutations that reproduce the observed
  # configuration tie with it although their sums are rounded differently.
  threshold <- observed - tolerance * abs(observed)
  # an infinite F (a residual of exactly 0) ties with the permuted ones
  threshold[is.infinite(observed)] <- observed[is.infinite(observed)]
  exceeding <- colSums(sweep(permuted, 2L, threshold, ">="), na.rm = TRUE)
  p <- (1 + exceeding) / (nrow(permuted) + 1)
  p[is.na(observed)] <- NA_real_
  unname(p)
}

# Permutations per chunk: about two million entries, at most a thousand
# permutations.
permutation_chunk_size <- function(n) {
  as.integer(max(1, min(1000, floor(2^21 / n))))
}

permutation_chunks <- function(design) {
  sizes <- chunk_sizes(design$count, permutation_chunk_size(design$n))
  firsts <- cumsum(c(1L, sizes))[seq_along(sizes)]
  streams <- if (is.null(design$perms)) {
    independent_streams(length(sizes))
  } else {
    vector("list", length(sizes))
  }
  Map(function(first, size, stream) {
    list(indices = seq.int(first, length.out = size), stream = stream)
  }, firsts, sizes, streams)
}

chunk_sizes <- function(total, size) {
  c(rep(size, total %/% size), if (total %% size) total %% size)
}

independent_streams <- function(count) {
  stream <- lecuyer_seed(sample.int(.Machine$integer.max, 1L))
  streams <- vector("list", count)
  for (k in seq_len(count)) {
    streams[[k]] <- stream
    stream <- parallel::nextRNGStream(stream)
  }
  streams
}

lecuyer_seed <- function(seed) {
  force(seed)  # a draw of the caller's generator must happen outside
  preserving_random_seed({
    set.seed(seed, kind = "L'Ecuyer-CMRG")
    get(".Random.seed", envir = globalenv())
  })
}

# One permutation per column.
chunk_permutations <- function(chunk, design) {
  if (!is.null(design$perms)) {
    return(design$perms[, chunk$indices, drop = FALSE])
  }
  n <- design$n
  size <- length(chunk$indices)
  with_random_seed(chunk$stream, {
    seed <- sample.int(.Machine$integer.max, 1L)
    if (design$free) {
      free_permutations(n, size, seed)
    } else {
      # Within a chunk, Mersenne-Twister, seeded from the chunk's stream,
      # draws permutations in half the time of L'Ecuyer-CMRG.
      set.seed(seed, kind = "Mersenne-Twister", normal.kind = "Inversion",
               sample.kind = "Rejection")
      plain_permutations(permute::shuffleSet(n, size,
                                             control = design$control,
                                             check = FALSE))
    }
  })
}

# Free permutations come from dqrng's Xoroshiro128++, seeded from the chunk's
# stream: a permutation of 1e5 takes about a tenth of the time of
# sample.int(). Its state is the session's own, so a user's dqrng stream
# (and kind) is put back afterwards.
free_permutations <- function(n, size, seed) {
  saved <- dqrng::dqrng_get_state()
  on.exit(dqrng::dqrng_set_state(saved))
  dqrng::dqRNGkind("Xoroshiro128++")
  dqrng::dqset.seed(seed)
  vapply(seq_len(size), function(i) dqrng::dqsample.int(n), integer(n))
}

chunk_statistics <- function(chunk, statistics, design) {
  values <- statistics(chunk_permutations(chunk, design))
  as.matrix(values)
}

serial_chunks <- function(chunks, statistics, design, report) {
  on.exit(report(NULL))
  done <- 0L
  lapply(chunks, function(chunk) {
    values <- chunk_statistics(chunk, statistics, design)
    done <<- done + length(chunk$indices)
    report(done)
    values
  })
}

# A fork of this session where the platform has them (the workers then have
# everything this session has), sockets elsewhere.
start_cluster <- function(workers) {
  type <- if (.Platform$OS.type == "unix") "FORK" else "PSOCK"
  parallel::makeCluster(workers, type = type)
}

# The workers get the statistics and the design once; then each is handed
# one chunk at a time, the next as soon as it returns one. An interrupt waits
# for the chunks in progress, so that none of their results is left for a
# later call on the same cluster to read.
cluster_chunks <- function(cl, chunks, statistics, design, report, call) {
  prepare_workers(cl, statistics, design, call)
  results <- vector("list", length(chunks))
  busy <- integer()
  on.exit({
    report(NULL)
    for (k in seq_along(busy)) parallel:::recvOneResult(cl)
  })
  next_chunk <- 1L
  done <- 0L
  send <- function(worker) {
    chunk <- chunks[[next_chunk]]
    if (!is.null(design$perms)) {
      chunk$perms <- design$perms[, chunk$indices, drop = FALSE]
    }
    parallel:::sendCall(cl[[worker]], run_worker_chunk, list(chunk),
                        tag = next_chunk)
    busy <<- c(busy, worker)
    next_chunk <<- next_chunk + 1L
  }
  for (worker in seq_len(min(length(cl), length(chunks)))) send(worker)
  while (length(busy)) {
    answer <- parallel:::recvOneResult(cl)
    busy <- busy[-match(answer$node, busy)]
    if (inherits(answer$value, "try-error")) {
      abort("a worker of `cl` failed: ", answer$value, call = call)
    }
    results[[answer$tag]] <- answer$value
    done <- done + length(chunks[[answer$tag]]$indices)
    report(done)
    if (next_chunk <= length(chunks)) send(answer$node)
  }
  results
}

prepare_workers <- function(cl, statistics, design, call) {
  if (!inherits(cl, "cluster")) {
    abort("`cl` must be NULL or a cluster made by parallel::makeCluster(), ",
          "not ", describe_object(cl), call = call)
  }
  design$perms <- NULL  # the chunks carry their own columns of it
  tryCatch({
    load_on_workers(cl)
    parallel::clusterCall(cl, keep_on_worker, statistics, design)
  }, error = function(e) {
    abort("the workers of `cl` cannot be reached (has the cluster been ",
          "stopped?): ", conditionMessage(e), call = call)
  })
  invisible()
}

worker_state <- new.env(parent = emptyenv())

keep_on_worker <- function(statistics, design) {
  worker_state$statistics <- statistics
  worker_state$design <- design
  invisible(NULL)
}

run_worker_chunk <- function(chunk) {
  design <- worker_state$design
  if (!is.null(chunk$perms)) {
    # a chunk of a given or enumerated set carries its own permutations
    design$perms <- chunk$perms
    chunk$indices <- seq_len(ncol(chunk$perms))
  }
  chunk_statistics(chunk, worker_state$statistics, design)
}

# Workers need this package for the chunk function; they load it from the
# library this session loaded it from (a fork has it loaded already).
load_on_workers <- function(cl) {
  library_path <- dirname(getNamespaceInfo("KaVRO", "path"))
  invisible(parallel::clusterCall(cl, loadNamespace, "KaVRO",
                                  lib.loc = library_path))
}

# The generator of this session, its kind included, is put back whatever
# `expr` does to it: assigning .Random.seed alone would leave the kind of
# the last generator used when there was no seed to restore.
preserving_random_seed <- function(expr) {
  env <- globalenv()
  kinds <- RNGkind()
  had_seed <- exists(".Random.seed", envir = env, inherits = FALSE)
  if (had_seed) saved <- get(".Random.seed", envir = env, inherits = FALSE)
  on.exit(if (had_seed) {
    assign(".Random.seed", saved, envir = env)
  } else {
    suppressWarnings(RNGkind(kinds[1L], kinds[2L], kinds[3L]))
    if (exists(".Random.seed", envir = env, inherits = FALSE)) {
      rm(".Random.seed", envir = env)
    }
  })
  expr
}

with_random_seed <- function(seed, expr) {
  preserving_random_seed({
    assign(".Random.seed", seed, envir = globalenv())
    expr
  })
}

# A text progress bar, in interactive sessions only and only once a run has
# taken more than a second; returns the function that reports progress, to
# be called with NULL when the run ends, however it ends, so that no bar is
# left half drawn.
progress_reporter <- function(total, show) {
  if (!show || !interactive()) return(function(done) invisible())
  started <- proc.time()[["elapsed"]]
  bar <- NULL
  function(done) {
    if (is.null(done)) {
      if (!is.null(bar)) close(bar)
      bar <<- NULL
      return(invisible())
    }
    if (is.null(bar) && done < total &&
        proc.time()[["elapsed"]] - started > 1) {
      bar <<- utils::txtProgressBar(max = total, style = 3)
    }
    if (!is.null(bar)) utils::setTxtProgressBar(bar, done)
    invisible()
  }
}
