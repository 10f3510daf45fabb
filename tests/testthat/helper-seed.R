# Runs code after set.seed(seed) and puts the caller's generator state back
# afterwards, so that a test's draws leave the session's stream as it was.
with_fixed_seed <- function(seed, code) {
  old <- globalenv()$.Random.seed
  on.exit(if (is.null(old)) {
    rm(".Random.seed", envir = globalenv())
  } else {
    assign(".Random.seed", old, envir = globalenv())
  })
  set.seed(seed)
  code
}
