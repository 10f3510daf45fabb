# The permutation distribution of the pseudo-F. Permutations come in chunks
# of a fixed size, each drawn from its own L'Ecuyer-CMRG stream, all derived
# from a single draw of the caller's generator: the statistics are the same
# whether the chunks run here, in order, or on any number of workers.

permutations_per_chunk <- 100L

permuted_statistics <- function(setup, blocks, permutations, cl, progress) {
  chunks <- permutation_chunks(permutations)
  if (!is.null(cl)) {
    load_on_workers(cl)
    return(unlist(parLapply(cl, chunks, chunk_statistics, setup = setup,
                            blocks = blocks)))
  }
  report <- progress_reporter(permutations, progress)
  done <- 0L
  unlist(lapply(chunks, function(chunk) {
    statistics <- chunk_statistics(chunk, setup, blocks)
    done <<- done + chunk$size
    report(done)
    statistics
  }))
}

permutation_chunks <- function(permutations) {
  sizes <- chunk_sizes(permutations, permutations_per_chunk)
  streams <- independent_streams(length(sizes))
  Map(function(stream, size) list(stream = stream, size = size),
      streams, sizes)
}

chunk_sizes <- function(total, size) {
  c(rep(size, total %/% size), if (total %% size) total %% size)
}

independent_streams <- function(count) {
  stream <- lecuyer_seed(sample.int(.Machine$integer.max, 1L))
  streams <- vector("list", count)
  for (k in seq_len(count)) {
    streams[[k]] <- stream
    stream <- nextRNGStream(stream)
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

chunk_statistics <- function(chunk, setup, blocks) {
  n <- length(setup$codes)
  with_random_seed(chunk$stream, vapply(seq_len(chunk$size), function(i) {
    centroid_f(setup, setup$codes[permute_within(blocks, n)])
  }, numeric(1)))
}

# A permutation of 1 ... n that maps each block of rows onto itself. A single
# block holds 1 ... n, so sample.int(n) gives the same draws in less time.
permute_within <- function(blocks, n) {
  if (length(blocks) == 1L) return(sample.int(n))
  order <- integer(n)
  for (rows in blocks) order[rows] <- rows[sample.int(length(rows))]
  order
}

# Rows that may exchange their groups: one block, or one per stratum.
permutation_blocks <- function(strata, n, call = sys.call(-1L)) {
  if (is.null(strata)) return(list(seq_len(n)))
  strata <- as_grouping(strata, n, arg = "strata", call = call)
  unname(split(seq_len(n), strata))
}

# Workers need this package for the chunk function; they load it from the
# library this session loaded it from.
load_on_workers <- function(cl) {
  library_path <- dirname(getNamespaceInfo("KaVRO", "path"))
  invisible(clusterCall(cl, loadNamespace, "KaVRO", lib.loc = library_path))
}

# The generator state of this session is put back whatever `expr` does to it.
preserving_random_seed <- function(expr) {
  env <- globalenv()
  had_seed <- exists(".Random.seed", envir = env, inherits = FALSE)
  if (had_seed) saved <- get(".Random.seed", envir = env, inherits = FALSE)
  on.exit(if (had_seed) {
    assign(".Random.seed", saved, envir = env)
  } else if (exists(".Random.seed", envir = env, inherits = FALSE)) {
    rm(".Random.seed", envir = env)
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
# taken more than a second; returns the function that reports progress.
progress_reporter <- function(total, show) {
  if (!show || !interactive()) return(function(done) invisible())
  started <- proc.time()[["elapsed"]]
  bar <- NULL
  function(done) {
    if (is.null(bar) && done < total &&
        proc.time()[["elapsed"]] - started > 1) {
      bar <<- txtProgressBar(max = total, style = 3)
    }
    if (!is.null(bar)) {
      setTxtProgressBar(bar, done)
      if (done >= total) close(bar)
    }
  }
}
