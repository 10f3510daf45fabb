# What the system says of its memory, so that work that cannot fit is
# refused before it starts: an allocation beyond the available memory may
# succeed and then drive the machine into swap.

# Bytes of memory available to new allocations, where the system says
# (Linux), else NA: the least of the system's available memory, what the
# process's address-space limit (ulimit -v) leaves, and what the limit of
# its control group (a container's, a batch job's) leaves.
available_memory <- function() {
  available <- c(system_memory_left(), address_space_left(),
                 cgroup_memory_left())
  if (all(is.na(available))) NA_real_ else min(available, na.rm = TRUE)
}

system_memory_left <- function() {
  kib <- proc_field("/proc/meminfo", "^MemAvailable:")
  1024 * kib
}

# The soft limit of the address space, less the process's current size.
address_space_left <- function() {
  limits <- read_lines_quietly("/proc/self/limits")
  line <- grep("^Max address space", limits, value = TRUE)
  if (length(line) != 1L) return(NA_real_)
  soft <- strsplit(trimws(sub("^Max address space", "", line)), " +")[[1L]][1L]
  if (identical(soft, "unlimited")) return(NA_real_)
  as.numeric(soft) - 1024 * proc_field("/proc/self/status", "^VmSize:")
}

# The memory limit of the process's control group (version 2, else 1) less
# its usage; NA without a limit.
cgroup_memory_left <- function() {
  groups <- read_lines_quietly("/proc/self/cgroup")
  unified <- sub("^0::", "", grep("^0::", groups, value = TRUE))
  legacy <- sub("^[0-9]+:[^:]*memory[^:]*:", "",
                grep("^[0-9]+:[^:]*memory[^:]*:", groups, value = TRUE))
  candidates <- list(
    c("/sys/fs/cgroup", unified, "memory.max", "memory.current"),
    c("/sys/fs/cgroup/memory", legacy, "memory.limit_in_bytes",
      "memory.usage_in_bytes"))
  for (files in candidates) {
    if (length(files) != 4L) next
    # the group's own directory, or the root where the group is that of
    # its namespace
    for (dir in unique(c(file.path(files[1L], files[2L]), files[1L]))) {
      limit <- suppressWarnings(as.numeric(
        read_lines_quietly(file.path(dir, files[3L]))[1L]))
      usage <- suppressWarnings(as.numeric(
        read_lines_quietly(file.path(dir, files[4L]))[1L]))
      if (length(limit) && !is.na(limit) && !is.na(usage)) {
        # an unset limit reads as "max" (version 2) or nearly 2^63
        return(if (limit >= 2^60) NA_real_ else limit - usage)
      }
    }
  }
  NA_real_
}

# The number in the line of a /proc file that matches `pattern`, else NA.
proc_field <- function(file, pattern) {
  line <- grep(pattern, read_lines_quietly(file), value = TRUE)
  if (length(line) != 1L) return(NA_real_)
  as.numeric(gsub("[^0-9]", "", line))
}

read_lines_quietly <- function(file) {
  tryCatch(suppressWarnings(readLines(file)), error = function(e) character())
}

# Refuses work that needs about `bytes` where `available` bytes are (NA
# when the system does not say); `what` says what needs them.
check_memory_fits <- function(bytes, available, what, call, verb = "need") {
  if (!is.na(available) && bytes > available) {
    abort(what, " ", verb, " about ", format_bytes(bytes), ", but only ",
          format_bytes(available), " of memory is available",
          call = call)
  }
  invisible()
}

# The permutations of a test, refused before the first one is drawn where
# what they leave cannot fit: each leaves `statistics` doubles, of which
# about four copies exist at once (the chunks' results, the bound matrix, the
# comparisons that make the p-values), and, for a design held in full
# (enumerated or given), `held_n` integers, of which about five copies are
# made (ordered, transposed, inverted). The engine's chunks are bounded on
# their own.
check_permutations_fit <- function(count, statistics, held_n, available,
                                   call) {
  bytes <- count * (32 * statistics + 20 * held_n)
  check_memory_fits(bytes, available, paste0(
    "the ", format_count(count), " permutations of `permutations` (",
    format_count(statistics), " statistic", if (statistics != 1) "s",
    " each", if (held_n > 0) paste0(", held as orders of ",
                                    format_count(held_n), " observations"),
    ")"), call)
}

format_bytes <- function(bytes) {
  if (bytes < 2^30) return(paste(signif(bytes / 2^20, 3), "MiB"))
  paste(format(signif(bytes / 2^30, 3), big.mark = ","), "GiB")
}

format_count <- function(count) {
  format(count, big.mark = ",", scientific = FALSE, trim = TRUE)
}

# The memory model of a test: what it will hold at once, counted before any
# of it is made from the code's own allocations, and refused where it cannot
# fit, with what it needs. A test holds
# - the dissimilarities it makes of observations in rows (`method =` other
#   than the Euclidean distance of the data or of a transform of them, or
#   `sqrt.dist`, `add`): a `dist` object of 4 n (n - 1) bytes, and as much
#   again while vegan::vegdist() makes it; or, where the Gower matrix is
#   made from the data in bands (builds_in_bands()), no `dist` object but
#   the data prepared for the bands (band_data_bytes()), a band's
#   temporaries counting among the work below;
# - its response: the Gower matrix of dissimilarities (gower_bytes()), or
#   the centred data (euclidean_bytes());
# - the copies of the response that `permute =` makes (response_copies());
# - a chunk of permutations' work, bounded on its own by the engine, and on
#   dissimilarities the sparse pass's (gower_work_bytes()).
# Dissimilarities given are the user's, and counted by the system already.
# Where the memory runs short, R collects its garbage before it fails, so
# the model counts what is live, not what R's heap grows to between
# collections.
# `input` is the input as given, before `dissimilarity` (NULL for none) is
# applied to it; the tests of the pairs of groups give `tested`, the most
# observations a pair has, whose dissimilarities each pair takes apart.
check_test_memory <- function(input, dissimilarity, copies, arg, call,
                              tested = input$n,
                              available = available_memory()) {
  held <- test_memory(input, dissimilarity, copies, arg, tested)
  check_memory_fits(held$bytes, available, held$what, call, verb = "needs")
}

# The bytes of check_test_memory(), and what holds them.
test_memory <- function(input, dissimilarity, copies, arg, tested = input$n) {
  n <- input$n
  making <- made_dissimilarities(input, dissimilarity)
  bands <- making && builds_in_bands(input, dissimilarity)
  made <- if (making && !bands) dist_bytes(n) else 0
  prepared <- if (bands) band_data_bytes(n, ncol(input$values)) else 0
  distances <- making || inherits(input, "kavro_distance")
  response <- if (distances) gower_bytes(tested)
              else euclidean_bytes(tested, ncol(input$values))
  pairs <- tested < n
  # a pair's dissimilarities are taken from those of all the observations,
  # or its bands made from the prepared data
  pair <- if (distances && pairs && !bands) dist_bytes(tested) else 0
  # The pairs' tests run one after the other, and the process keeps about
  # an earlier pair's response and work as address space that R's heap has
  # given back (bench/bench-memory.R measures it).
  earlier <- if (pairs) response + chunk_work_bytes else 0
  work <- chunk_work_bytes + earlier +
    if (distances) gower_work_bytes(tested) else 0
  bytes <- max(2 * made, made + prepared + pair +
                 response * (1 + copies$count) + work)
  what <- paste0(
    "the test of ", if (distances) "the dissimilarities of " else "",
    format_count(tested), " observations in `", arg, "` (",
    if (made > 0) paste0("the dissimilarities of ", format_count(n),
                         " made of them, "),
    if (distances) "an n x n Gower matrix" else "the data, centred",
    if (copies$count > 0) paste0(" and ", copies$what), ")")
  list(bytes = bytes, what = what)
}

# dispersion_test() holds the dissimilarities it makes, and for the
# spatial medians of dissimilarities their Gower matrix, then the whole
# matrix with a factor or an eigendecomposition of it: two n x n matrices
# beside the slabs; the centroids of dissimilarities need none, and observations
# in rows a centred copy and the coordinates of the centres.
check_dispersion_memory <- function(input, dissimilarity, type, arg, call,
                                    available = available_memory()) {
  check_memory_fits(dispersion_memory(input, dissimilarity, type),
                    available, paste0(
    "the distances to the group ", if (type == "median") "spatial medians"
    else "centroids", " of ", format_count(input$n), " observations in `",
    arg, "`"), call, verb = "needs")
}

# The bytes of check_dispersion_memory().
dispersion_memory <- function(input, dissimilarity, type) {
  n <- input$n
  made <- if (made_dissimilarities(input, dissimilarity)) dist_bytes(n)
          else 0
  distances <- made > 0 || inherits(input, "kavro_distance")
  held <- if (!distances) 2 * 8 * n * ncol(input$values)
          else if (type == "median") gower_bytes(n) + 2 * 8 * n^2 else 0
  max(2 * made, made + held + chunk_work_bytes)
}

made_dissimilarities <- function(input, dissimilarity) {
  inherits(input, "kavro_observations") && !is.null(dissimilarity) &&
    makes_dissimilarities(dissimilarity)
}

# The most observations a test of a pair of `groups` has.
largest_pair <- function(groups) {
  sizes <- sort(tabulate(as.factor(groups)), decreasing = TRUE)
  sum(sizes[seq_len(min(2L, length(sizes)))])
}

# The copies of the response a test holds beside it, and what makes them:
# "full" one residualised copy, "reduced" one per effect whose reduced
# model is not empty (every effect but the first added in sequence, every
# margin of more than one term), "raw" none; an Error() stratum its part of
# the response (of the data; on dissimilarities a stratum shares the slabs
# of G and holds beside them at most the Gower matrix of its units, no more
# than half the observations, under half of the slabs: the count is to
# spare) and the copies of its own `permute =`.
response_copies <- function(permute, by, effects, strata = FALSE) {
  own <- switch(permute, raw = 0, full = 1, reduced = switch(
    by %||% "model", terms = , onedf = effects - 1,
    margin = if (effects > 1) effects else 0, model = 0))
  count <- if (strata) 1 + own else own
  what <- if (strata) {
    paste0(format_count(count), " more for the part of an Error() stratum")
  } else {
    paste0(format_count(count), " residualised cop",
           if (count == 1) "y" else "ies", " for `permute = \"", permute,
           "\"`")
  }
  list(count = count, what = what)
}

# A `dist` object of n observations.
dist_bytes <- function(n) 4 * n * (n - 1)

# The data of n observations of p features prepared for bands: at most a
# transformed copy, and each non-zero value's observation and value.
band_data_bytes <- function(n, p) 20 * n * p

# The work of a chunk of permutations: its orders, the model columns
# gathered in them and their products, and what R's allocator keeps of
# them, about eleven doubles per entry of the chunk's 2^21 as measured by
# bench/bench-memory.R.
chunk_work_bytes <- 11 * 8 * 2^21
