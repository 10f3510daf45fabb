# What the system says of its memory, so that work that cannot fit is
# refused before it starts: an allocation beyond the free memory may succeed
# and then drive the machine into swap.

# Bytes of memory available to new allocations, where the system says
# (Linux), else NA.
available_memory <- function() {
  info <- tryCatch(suppressWarnings(readLines("/proc/meminfo")),
                   error = function(e) character())
  line <- grep("^MemAvailable:", info, value = TRUE)
  if (length(line) != 1L) return(NA_real_)
  1024 * as.numeric(gsub("[^0-9]", "", line))
}

# Refuses work that needs about `bytes` where `free` bytes are available (NA
# when the system does not say); `what` says what needs them.
check_memory_fits <- function(bytes, free, what, call) {
  if (!is.na(free) && bytes > free) {
    abort(what, " need about ", format_bytes(bytes), ", but only ",
          format_bytes(free), " of memory is free", call = call)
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
check_permutations_fit <- function(count, statistics, held_n, free, call) {
  bytes <- count * (32 * statistics + 20 * held_n)
  check_memory_fits(bytes, free, paste0(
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
