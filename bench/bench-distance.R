# Timings of permanova_test() on Bray-Curtis dissimilarities
# (vegan::vegdist()) of negative-binomial counts of 200 species against
# vegan::adonis2() and scikit-bio's permanova on the same dissimilarities,
# on one core: one factor of two or four groups, and the factor of four with
# a covariate, 999 permutations. scikit-bio tests one factor only; its time
# for the factor is the peer of both rows with four groups. Where adonis2
# would take minutes it runs fewer permutations and its time is scaled to
# 999 from its time per permutation beyond a run with two (said in the
# row). All are given the dissimilarities, so no time includes computing
# them, and scikit-bio's time is that of its test alone; each of the two
# is the best of three runs where a run is short. The memory is
# R's peak heap during the test beyond the dissimilarities (gc()'s "max
# used", garbage not yet collected included). Prints figures only; asserts
# nothing.
library(KaVRO)

if (!requireNamespace("vegan", quietly = TRUE)) {
  cat("bench-distance: vegan is not installed; nothing to compare with\n")
  quit(save = "no")
}

seconds <- function(expr) system.time(expr)[["elapsed"]]

# The best of three runs where a run takes under two seconds, for KaVRO and
# scikit-bio alike, so that one slow round on a shared machine does not
# decide a ratio.
best_seconds <- function(run) {
  first <- seconds(run())
  if (first >= 2) return(first)
  min(first, seconds(run()), seconds(run()))
}

community <- function(n, groups = 4L, species = 200L) {
  env <- data.frame(g = factor(sample(rep_len(letters[seq_len(groups)], n))),
                    x = rnorm(n))
  rates <- outer(exp(0.3 * as.integer(env$g) + 0.2 * env$x),
                 rgamma(species, 0.5))
  counts <- matrix(rnbinom(length(rates), mu = rates, size = 1), n)
  counts[rowSums(counts) == 0, 1L] <- 1
  list(d = vegan::vegdist(counts, "bray"), env = env)
}

# The first python3 that has scikit-bio: the one on the PATH, or the
# system's own (where Debian's python3-skbio goes), if another comes first.
skbio_python <- Find(function(python) {
  nzchar(Sys.which(python)) &&
    system2(python, c("-c", shQuote("import skbio")), stdout = FALSE,
            stderr = FALSE) == 0L
}, c("python3", "/usr/bin/python3"))

# scikit-bio's permanova of the same dissimilarities, its test alone.
skbio_seconds <- function(d, groups, permutations) {
  if (is.null(skbio_python)) return(NA)
  file <- tempfile()
  on.exit(unlink(c(file, paste0(file, ".groups"))))
  writeBin(as.double(d), file)
  writeLines(as.character(groups), paste0(file, ".groups"))
  script <- sprintf(paste(
    "import time, numpy as np",
    "from scipy.spatial.distance import squareform",
    "from skbio import DistanceMatrix",
    "from skbio.stats.distance import permanova",
    "dm = DistanceMatrix(squareform(np.fromfile('%s', dtype=np.float64)))",
    "groups = open('%s.groups').read().split()",
    "def run():",
    "    t = time.time()",
    "    permanova(dm, groups, permutations=%d)",
    "    return time.time() - t",
    "first = run()",
    "print(first if first >= 2 else min(first, run(), run()))",
    sep = "\n"), file, file, permutations)
  out <- system2(skbio_python, c("-c", shQuote(script)), stdout = TRUE,
                 stderr = FALSE)
  as.numeric(out[length(out)])
}

adonis2_seconds <- function(formula, env, permutations, target) {
  run <- function(count) seconds(vegan::adonis2(formula, env, by = NULL,
                                                permutations = count,
                                                parallel = 1))
  full <- run(permutations)
  if (permutations == target) return(full)
  fixed <- run(2)
  fixed + (full - fixed) * (target - 2) / (permutations - 2)
}

ratio <- function(peer, seconds, ours) {
  if (is.na(seconds)) return(sprintf("%s: not run", peer))
  sprintf("%s %.2f s (%.1fx)", peer, seconds, seconds / ours)
}

set.seed(20240602)
cat("permanova_test() on Bray-Curtis against adonis2 (ratio = adonis2 time /",
    "KaVRO time)\n")
mite <- get(utils::data("mite", package = "vegan", envir = environment()))
mite.env <- get(utils::data("mite.env", package = "vegan",
                            envir = environment()))
d <- vegan::vegdist(mite)
ours <- seconds(permanova_test(d ~ Topo + WatrCont, mite.env,
                               permutations = 9999, progress = FALSE))
theirs <- seconds(vegan::adonis2(d ~ Topo + WatrCont, mite.env,
                                 permutations = 9999, parallel = 1))
cat(sprintf("%-66s KaVRO %7.2f s | adonis2 %.2f s (%.1fx)\n",
            "mite (n = 70) ~ Topo + WatrCont, 9999", ours, theirs,
            theirs / ours))

# Strong models: a model of all the cells of two factors explains more than
# half of the total in most permutations, none of which needs its residuals
# formed; KaVRO is the best of three runs.
dune <- get(utils::data("dune", package = "vegan", envir = environment()))
dune.env <- get(utils::data("dune.env", package = "vegan",
                            envir = environment()))
d <- vegan::vegdist(dune)
for (rhs in c("Management * Use", "Management + Use")) {
  formula <- as.formula(paste("d ~", rhs))
  ours <- min(replicate(3L, seconds(permanova_test(
    formula, dune.env, permutations = 9999, by = "terms", progress = FALSE))))
  theirs <- seconds(vegan::adonis2(formula, dune.env, permutations = 9999,
                                   by = "terms", parallel = 1))
  cat(sprintf("%-66s KaVRO %7.2f s | adonis2 %.2f s (%.1fx)\n",
              paste0("dune (n = 20) ~ ", rhs, ", 9999"), ours, theirs,
              theirs / ours))
}

cases <- list(list(n = 500L, vegan = 999L), list(n = 2000L, vegan = 99L),
              list(n = 5000L))
for (case in cases) {
  for (groups in c(2L, 4L)) {
    data <- community(case$n, groups)
    d <- data$d
    env <- data$env
    peer <- skbio_seconds(d, env$g, 999L)
    rows <- if (groups == 2L) "g" else c("g", "g + x")
    for (rhs in rows) {
      formula <- as.formula(paste("d ~", rhs))
      invisible(gc(reset = TRUE))
      ours <- best_seconds(function() {
        permanova_test(formula, env, permutations = 999, by = NULL,
                       progress = FALSE)
      })
      memory <- sum(gc()[, 6L]) - 8 * length(d) / 2^20
      label <- sprintf("n = %d, %d groups, ~ %s, 999 [heap +%.1fx n^2]",
                       case$n, groups, rhs, memory / (8 * case$n^2 / 2^20))
      peers <- ratio("scikit-bio (~ g)", peer, ours)
      if (!is.null(case$vegan)) {
        theirs <- adonis2_seconds(formula, env, case$vegan, 999L)
        peers <- c(peers, ratio(sprintf("adonis2%s", if (case$vegan < 999L)
          sprintf(" (%d, scaled)", case$vegan) else ""), theirs, ours))
      }
      cat(sprintf("%-54s KaVRO %6.2f s | %s\n", label, ours,
                  paste(peers, collapse = " | ")))
    }
  }
}
