# What runs on a worker that holds a share of a Gower matrix (see
# R/workers_distributed.R): the data it was sent, prepared once for their
# dissimilarities, and the slabs of its bands, kept in `worker_state$shares`
# by key until data of another key come or release_workers() is called.
# Each step answers with one element per band asked for; a failure comes
# back as a value, so that every node's answer is read.

# The data of `key` kept ("kept" where they were already), read from
# `file`, or from `data` where the file cannot be seen ("unseen"). `entry`
# is where they go: this session keeps its own there when no worker is left.
keep_share_data <- function(key, file, data = NULL, entry = NULL) {
  on_worker <- is.null(entry)
  if (on_worker) {
    kept <- worker_state$shares
    if (!is.null(kept) && identical(kept$key, key)) return("kept")
    if (is.null(data) && !file.exists(file)) return("unseen")
    # a new key's data replace the last's, whose memory goes back at once
    worker_state$shares <- NULL
    gc(verbose = FALSE)
    entry <- new.env(parent = emptyenv())
  }
  if (is.null(data)) data <- suspendInterrupts(readRDS(file))
  dissimilarity <- data$dissimilarity
  entry$key <- key
  entry$id <- if (on_worker) share_node_id() else "here"
  entry$prepared <- band_data(data$x, dissimilarity$method,
                               dissimilarity$binary)
  entry$sqrt_dist <- dissimilarity$sqrt_dist
  entry$n <- nrow(data$x)
  entry$bands <- data$bands
  entry$slabs <- list()
  entry$complete <- FALSE
  if (on_worker) worker_state$shares <- entry
  "kept"
}

node_memory <- function() available_memory()

# The name of this worker among those holding shares: its host, process
# and a draw of the C library's generator (through tempfile()).
share_node_id <- function() {
  if (is.null(worker_state$share_id)) {
    worker_state$share_id <- paste(Sys.info()[["nodename"]], Sys.getpid(),
                                   basename(tempfile("")), sep = ":")
  }
  worker_state$share_id
}

# This worker's name where it holds the shares of `key`, every band it was
# dealt centred; NA otherwise.
held_share <- function(key) {
  entry <- worker_state$shares
  if (is.null(entry) || !identical(entry$key, key) ||
      !isTRUE(entry$complete)) {
    return(NA_character_)
  }
  entry$id
}

# The step `step` for this worker's bands of the shares of `key`, those
# whose holder in `owners` is this worker.
node_bands <- function(owners, step, key, ..., entry = worker_state$shares) {
  tryCatch({
    if (is.null(entry) || !identical(entry$key, key)) {
      stop("this worker has lost the data of its share")
    }
    bands <- which(owners == entry$id)
    list(id = entry$id, values = getNamespace("KaVRO")[[
      paste0("band_step_", step)]](entry, bands, ...))
  }, interrupt = function(e) worker_failure("interrupted"),
  error = function(e) worker_failure(conditionMessage(e)))
}

# node_bands() of the round written in `file`, its answer written beside
# it: what goes back through the connection is its name alone, a message
# that arrives whole (see node_answers()).
node_bands_from <- function(file) {
  round <- tryCatch(suspendInterrupts(readRDS(file)),
                    error = function(e) e)
  if (inherits(round, "error")) return(worker_failure(conditionMessage(round)))
  answer <- do.call(node_bands, round)
  if (inherits(answer, "kavro_worker_failure")) return(answer)
  answer_file <- sub("[.]rds$", paste0("-", gsub("[^[:alnum:]._-]", "_",
                                             answer$id), ".rds"), file)
  saved <- tryCatch(saveRDS(answer, answer_file, compress = FALSE),
                    error = function(e) e)
  if (inherits(saved, "error")) return(worker_failure(conditionMessage(saved)))
  list(id = answer$id, answer_file = answer_file)
}

# The dissimilarities of each band, rows 1:last of its columns; their
# largest.
band_step_made_bands <- function(entry, bands) {
  made <- 0
  lapply(bands, function(k) {
    first <- entry$bands$first[k]
    last <- entry$bands$last[k]
    made <<- collected_after(made, 8 * last * (last - first + 1))
    band <- share_dissimilarities(entry, first, last)
    entry$slabs[[k]] <- band
    max(band)
  })
}

share_dissimilarities <- function(entry, first, last) {
  band <- band_dissimilarities(entry$prepared, seq_len(last), first:last)
  if (entry$sqrt_dist) sqrt(band) else band
}

# Their squares, scaled, and their sums by observation.
band_step_squared_bands <- function(entry, bands, exponent) {
  made <- 0
  lapply(bands, function(k) {
    made <<- collected_after(made, 8 * length(entry$slabs[[k]]))
    entry$slabs[[k]] <- squared_band(entry$slabs[[k]], exponent)
    band_share_sums(entry$slabs[[k]], entry$bands$first[k])
  })
}

# The bands centred, written over them, with their diagonal and their
# shares of G 1.
band_step_centred_bands <- function(entry, bands, means, grand_mean) {
  made <- 0
  lapply(bands, function(k) {
    first <- entry$bands$first[k]
    last <- entry$bands$last[k]
    made <<- collected_after(made, 8 * last * (last - first + 1))
    slab <- centred_band(entry$slabs[[k]], means, grand_mean, first, last)
    entry$slabs[[k]] <- slab
    list(sums = slab_band_sums(slab, first, last),
         diagonal = band_diagonal(slab, first, last))
  })
}

# Bands that another worker held, made here from the data, to the end.
band_step_remade_bands <- function(entry, bands, exponent, means,
                                   grand_mean) {
  made <- 0
  lapply(bands, function(k) {
    first <- entry$bands$first[k]
    last <- entry$bands$last[k]
    made <<- collected_after(made, 8 * last * (last - first + 1))
    squares <- squared_band(share_dissimilarities(entry, first, last),
                            exponent)
    entry$slabs[[k]] <- centred_band(squares, means, grand_mean, first,
                                     last)
    NULL
  })
}

# Each band's shares of the cell pass of a batch of permuted cells.
band_step_cell_bands <- function(entry, bands, sent, n, sizes) {
  cells <- matrix(as.integer(sent), n)
  pass <- cell_pass(cells, sizes)
  # each band's product leaves a copy of its slab as garbage, which would
  # pile up to about as much as the worker holds before R collects it
  made <- 0
  lapply(bands, function(k) {
    slab <- entry$slabs[[k]]
    made <<- collected_after(made, 8 * length(slab))
    band_cell_sums(pass, slab, entry$bands$first[k], entry$bands$last[k])
  })
}

# Each band's shares of the quadratic forms of the columns of t(`across`).
band_step_quadratic_bands <- function(entry, bands, across) {
  made <- 0
  lapply(bands, function(k) {
    made <<- collected_after(made, 8 * nrow(across) * entry$bands$last[k])
    band_quadratic_forms(across, entry$slabs[[k]], entry$bands$first[k],
                         entry$bands$last[k])
  })
}

# The shares made: this worker's may serve the next tests on the data.
band_step_completed <- function(entry, bands) {
  entry$complete <- TRUE
  lapply(bands, function(k) NULL)
}

# A one-shot task (see task_answers()): the data of `key`, from the file or
# the value in `source`, made into this task's bands of `owners` (those of
# `id`) through each of `steps` (a step's name and its arguments); the last
# step's answer, or the first failure. "unseen" where the file is not
# there to read; the memory available where it is short of the `needed`
# bytes, before any band is made.
task_bands <- function(source, owners, id, key, steps, needed) {
  if (is.null(source$data) && !file.exists(source$file)) return("unseen")
  available <- available_memory()
  if (!is.na(available) && needed > available) {
    return(structure(list(available = available),
                     class = "kavro_task_memory"))
  }
  entry <- new.env(parent = emptyenv())
  failed <- tryCatch({
    keep_share_data(key, source$file, source$data, entry)
    NULL
  }, error = function(e) worker_failure(conditionMessage(e)))
  if (!is.null(failed)) return(failed)
  entry$id <- id
  for (step in steps) {
    answer <- do.call(node_bands, c(list(owners, step[[1L]], key),
                                    step[-1L], list(entry = entry)))
    if (inherits(answer, "kavro_worker_failure")) break
  }
  answer
}
