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
check_memory_fits <- function(bytes, available, what, call) {
  if (!is.na(available) && bytes > available) {
    abort(what, " need about ", format_bytes(bytes), ", but only ",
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
