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

format_bytes <- function(bytes) {
  paste(format(signif(bytes / 2^30, 3), big.mark = ","), "GiB")
}
