# Timings of permanova_test() against vegan::adonis2() (Euclidean distance)
# and scikit-bio's permanova, all in this one process on one core, for a
# one-way design (4 groups) and a two-term model (4 groups + a covariate).
# Where a peer would take minutes, it runs fewer permutations and its time is
# scaled to the full count from its time per permutation (said in the row).
# Prints figures only; asserts nothing.
library(KaVRO)

seconds <- function(expr) system.time(expr)[["elapsed"]]

# KaVRO's own time: the best of three runs where a run takes under ten
# seconds, so that one slow round on a shared machine does not decide it.
best_seconds <- function(run, first = seconds(run())) {
  if (first >= 10) return(first)
  min(first, seconds(run()), seconds(run()))
}
have_vegan <- requireNamespace("vegan", quietly = TRUE)
# The first python3 that has scikit-bio: the one on the PATH, or the
# system's own (where Debian's python3-skbio goes), if another comes first.
skbio_python <- Find(function(python) {
  nzchar(Sys.which(python)) &&
    system2(python, c("-c", shQuote("import skbio")), stdout = FALSE,
            stderr = FALSE) == 0L
}, c("python3", "/usr/bin/python3"))
have_skbio <- !is.null(skbio_python)

case_data <- function(n, p) {
  env <- data.frame(g = factor(sample(rep_len(c("a", "b", "c", "d"), n))),
                    x = rnorm(n))
  y <- matrix(rnorm(n * p), n) + 0.05 * as.integer(env$g)
  list(y = y, env = env)
}

# adonis2 with `permutations`, scaled to `target` from the time per
# permutation beyond a run with two (its distance matrix and fit; with one,
# adonis2 fails for two terms).
adonis2_seconds <- function(data, rhs, permutations, target) {
  if (!have_vegan) return(NA)
  y <- data$y
  formula <- as.formula(paste("y ~", rhs))
  environment(formula) <- environment()
  run <- function(count) seconds(vegan::adonis2(
    formula, data$env, permutations = count, method = "euclidean",
    parallel = 1))
  full <- run(permutations)
  if (permutations == target) return(full)
  fixed <- run(2)
  fixed + (full - fixed) * (target - 2) / (permutations - 2)
}

skbio_seconds <- function(data, permutations, target) {
  if (!have_skbio || ncol(data$env) < 1L) return(NA)
  file <- tempfile(fileext = ".csv")
  on.exit(unlink(file))
  utils::write.csv(data.frame(g = data$env$g, data$y), file,
                   row.names = FALSE)
  script <- sprintf(paste(
    "import time, numpy as np, pandas as pd",
    "from scipy.spatial.distance import pdist, squareform",
    "from skbio import DistanceMatrix",
    "from skbio.stats.distance import permanova",
    "d = pd.read_csv('%s'); y = d.iloc[:, 1:].to_numpy()",
    "t = time.time()",
    "dm = DistanceMatrix(squareform(pdist(y)))",
    "permanova(dm, d['g'].astype(str).tolist(), permutations=%d)",
    "print(time.time() - t)", sep = "\n"), file, permutations)
  out <- system2(skbio_python, c("-c", shQuote(script)), stdout = TRUE,
                 stderr = FALSE)
  as.numeric(out[length(out)]) * target / permutations
}


# The peak resident memory of this process during `expr` beyond what it held
# before, in MB, where Linux lets the peak be reset; NA elsewhere.
peak_megabytes <- function(expr) {
  status <- function(field) {
    line <- grep(paste0("^", field, ":"), readLines("/proc/self/status"),
                 value = TRUE)
    as.numeric(gsub("[^0-9]", "", line)) / 1024
  }
  invisible(gc())
  reset <- tryCatch({
    writeLines("5", "/proc/self/clear_refs")
    TRUE
  }, error = function(e) FALSE, warning = function(w) FALSE)
  before <- if (reset) status("VmRSS")
  force(expr)
  if (reset) status("VmHWM") - before else NA
}

row <- function(label, ours, peers) {
  ratios <- vapply(names(peers), function(peer) {
    if (is.na(peers[[peer]])) return(sprintf("%s: not run", peer))
    sprintf("%s %.2f s (%.0fx)", peer, peers[[peer]], peers[[peer]] / ours)
  }, character(1))
  cat(sprintf("%-42s KaVRO %7.2f s | %s\n", label, ours,
              paste(ratios, collapse = " | ")))
}

set.seed(20240601)
cat("permanova_test() against its peers (ratio = peer time / KaVRO time)\n")

if (have_vegan) {
  mite <- get(utils::data("mite", package = "vegan", envir = environment()))
  mite.env <- get(utils::data("mite.env", package = "vegan",
                              envir = environment()))
  hellinger <- as.matrix(vegan::decostand(mite, "hellinger"))
  for (rhs in c("Topo", "Topo + WatrCont")) {
    formula <- as.formula(paste("hellinger ~", rhs))
    ours <- best_seconds(function() {
      permanova_test(formula, mite.env, permutations = 9999, progress = FALSE)
    })
    theirs <- seconds(vegan::adonis2(formula, mite.env, permutations = 9999,
                                     method = "euclidean", parallel = 1))
    row(paste("mite ~", rhs, "(70 x 35), 9999"), ours,
        list(adonis2 = theirs))
  }
}

cases <- list(
  list(n = 500L, p = 20L, B = 999L, vegan = 999L, skbio = 999L),
  list(n = 2000L, p = 20L, B = 999L, vegan = 39L, skbio = 199L),
  list(n = 200L, p = 5000L, B = 999L, vegan = 999L, skbio = 999L),
  list(n = 100000L, p = 20L, B = 999L),
  list(n = 1000000L, p = 10L, B = 99L)
)
for (case in cases) {
  data <- case_data(case$n, case$p)
  y <- data$y
  for (rhs in c("g", "g + x")) {
    formula <- as.formula(paste("y ~", rhs))
    run <- function() {
      permanova_test(formula, data$env, permutations = case$B,
                     progress = FALSE)
    }
    # the peak of the first run alone: later ones would add its garbage
    memory <- peak_megabytes(first <- seconds(run()))
    ours <- best_seconds(run, first)
    label <- sprintf("n = %d, p = %d, ~ %s, %d", case$n, case$p, rhs, case$B)
    peers <- list()
    if (!is.null(case$vegan)) {
      peers[[sprintf("adonis2%s", if (case$vegan < case$B)
        sprintf(" (%d, scaled)", case$vegan) else "")]] <-
        adonis2_seconds(data, rhs, case$vegan, case$B)
    }
    if (!is.null(case$skbio) && rhs == "g") {
      peers[[sprintf("scikit-bio%s", if (case$skbio < case$B)
        sprintf(" (%d, scaled)", case$skbio) else "")]] <-
        skbio_seconds(data, case$skbio, case$B)
    }
    if (case$n >= 100000L) {
      data_mb <- 8 * case$n * case$p / 2^20
      label <- sprintf("%s [peak +%.0f MB, %.1fx the data]", label, memory,
                       memory / data_mb)
    }
    row(label, ours, peers)
  }
}

# Where the time goes at n = 1e5: drawing the permutations (as the engine
# does, and with sample.int() for comparison), and the sums of squares of a
# chunk (gather of the basis rows and one matrix product).
data <- case_data(100000L, 20L)
model <- KaVRO:::permanova_model(KaVRO:::euclidean_response(data$y),
                                 model.matrix(~ g, data$env), "g", "terms")
drawn <- seconds(perms <- KaVRO:::free_permutations(100000L, 20L, 1L))
base_drawn <- seconds(t(vapply(1:20, function(i) sample.int(100000L),
                               integer(100000L))))
sums <- seconds(KaVRO:::model_statistics(model, perms))
cat(sprintf(paste("\nn = 1e5, p = 20, per permutation: drawing %.1f ms",
                  "(sample.int() would take %.1f ms), sums of squares %.1f ms\n"),
            1e3 * drawn / 20, 1e3 * base_drawn / 20, 1e3 * sums / 20))

# Dissimilarities that are Euclidean distances of transformed data take the
# data path: Aitchison on positive data against the Euclidean distance of
# the same data, n = 1e5, p = 20, 999 permutations.
if (have_vegan) {
  counts <- exp(data$y)
  euclidean <- best_seconds(function() {
    permanova_test(counts ~ g, data$env, permutations = 999, by = NULL,
                   progress = FALSE)
  })
  aitchison <- best_seconds(function() {
    permanova_test(counts ~ g, data$env, permutations = 999, by = NULL,
                   method = "aitchison", progress = FALSE)
  })
  cat(sprintf(paste("n = 1e5, p = 20, ~ g, 999: Aitchison %.2f s,",
                    "Euclidean %.2f s (%.2fx the Euclidean time)\n"),
              aitchison, euclidean, aitchison / euclidean))
}
