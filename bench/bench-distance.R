# Timings of permanova_test() on Bray-Curtis dissimilarities
# (vegan::vegdist()) of negative-binomial counts of 200 species against
# scikit-bio's permanova and vegan::adonis2() (at 500 observations) on the
# same dissimilarities, and against another build of the package where
# KAVRO_BASELINE names its library (R CMD INSTALL -l DIR), in the same
# window, on one core, 999 permutations: one factor of 2, 4 or 8 groups
# (a model of cell means, whose sums come from the cells), and the factor
# of 4 with a covariate (the model's columns). scikit-bio tests one factor only. All
# are given the dissimilarities, so no time includes computing them, and
# scikit-bio's time is that of its test alone; every party is the best of
# the same number of runs (bench/timing.R). The memory is the peak resident
# size of a fresh process during one run of the test, beyond what it held
# with the dissimilarities loaded and beyond the whole Gower matrix (8 n^2
# bytes, of which the test holds about half), as a multiple of that matrix
# (/proc/self/status's VmHWM less VmRSS before; garbage not yet collected
# included). Last, the other models on the same dissimilarities against
# the one-way test in the same process: a covariate beside the factor, the
# residuals of the reduced models, W*d, Error() strata and blocks. The
# BLAS is the session's: `make bench` runs this once with R's own and once
# with OpenBLAS preloaded. Prints figures only;
# asserts nothing. Each line also gives the time of making the Gower matrix
# alone (best of the same number of runs), the fixed cost of every test on
# those dissimilarities, as a share of the test's time.
source("bench/timing.R")
library(KaVRO)

if (!requireNamespace("vegan", quietly = TRUE)) {
  cat("bench-distance: vegan is not installed; nothing to compare with\n")
  quit(save = "no")
}
cat("BLAS:", basename(dirname(extSoftVersion()[["BLAS"]])), "\n")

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
# system's own (where Debian's python3-skbio goes), if another comes first;
# none in a smoke run, whose point is this script's own code.
skbio_python <- if (!bench_smoke()) Find(function(python) {
  nzchar(Sys.which(python)) &&
    system2(python, c("-c", shQuote("import skbio")), stdout = FALSE,
            stderr = FALSE) == 0L
}, c("python3", "/usr/bin/python3"))

# scikit-bio's permanova of the same dissimilarities, its test alone, the
# best of as many runs as every other party.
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
    "print(min(run() for i in range(%d)))",
    sep = "\n"), file, file, permutations, bench_repeats())
  out <- system2(skbio_python, c("-c", shQuote(script)), stdout = TRUE,
                 stderr = FALSE)
  as.numeric(out[length(out)])
}

# The peak resident memory of one run of the test in a fresh R process (of
# the same BLAS and libraries), beyond what the process held before it and
# beyond the Gower matrix, as a multiple of that matrix; NA where the system
# does not say.
peak_beyond_gower <- function(d, env, rhs, permutations) {
  peak <- child_number(d, env, paste(
    "library(KaVRO); input <- readRDS('%s'); d <- input$d; env <- input$env",
    "invisible(loadNamespace('Matrix')); invisible(gc())",
    "kib <- function(field) {",
    "  line <- grep(field, readLines('/proc/self/status'), value = TRUE)",
    "  as.numeric(gsub('[^0-9]', '', line))",
    "}",
    "before <- kib('^VmRSS')",
    "invisible(permanova_test(d ~ %s, env, permutations = %d, by = NULL,",
    "                         progress = FALSE))",
    "cat(1024 * (kib('^VmHWM') - before), '\n')", sep = "\n"),
    rhs, permutations)
  gower <- 8 * attr(d, "Size")^2
  (peak - gower) / gower
}

# The time of the same test with another build of the package (the
# library KAVRO_BASELINE, R CMD INSTALL -l DIR; NA without one), in a
# process of its own with the same BLAS, the best of as many runs.
baseline <- Sys.getenv("KAVRO_BASELINE")
baseline_seconds <- function(d, env, rhs, permutations) {
  if (!nzchar(baseline) || bench_smoke()) return(NA)
  child_number(d, env, paste(
    "source('bench/timing.R'); library(KaVRO); input <- readRDS('%s')",
    "d <- input$d; env <- input$env",
    "cat(best_seconds(function() {",
    "  permanova_test(d ~ %s, env, permutations = %d, by = NULL,",
    "                 progress = FALSE)",
    "}), '\n')", sep = "\n"), rhs, permutations,
    libraries = c(baseline, .libPaths()))
}

# The number a child Rscript prints last, running `script` (a sprintf()
# format of the file that holds `d` and `env`, then of `...`) with the
# libraries `libraries`; NA where it prints none.
child_number <- function(d, env, script, ..., libraries = .libPaths()) {
  file <- tempfile(fileext = ".rds")
  on.exit(unlink(file))
  saveRDS(list(d = d, env = env), file)
  out <- suppressWarnings(system2(
    file.path(R.home("bin"), "Rscript"),
    c("-e", shQuote(sprintf(script, file, ...))), stdout = TRUE,
    stderr = FALSE, env = paste0("R_LIBS=", paste(libraries, collapse = ":"))))
  suppressWarnings(as.numeric(out[length(out)]))
}

# The fixed cost of a test on `d`: the Gower matrix made from it.
gower_seconds <- function(d) {
  best_seconds(function() {
    KaVRO:::gower_response(KaVRO:::as_distance(d, "d", NULL))
  })
}

adonis2_seconds <- function(formula, env, permutations) {
  best_seconds(function() {
    vegan::adonis2(formula, env, by = NULL, permutations = permutations,
                   parallel = 1)
  })
}

ratio <- function(peer, seconds, ours) {
  if (is.na(seconds)) return(sprintf("%s: not run", peer))
  sprintf("%s %.2f s (%.2fx)", peer, seconds, seconds / ours)
}

set.seed(20240602)
cat("permanova_test() on Bray-Curtis (ratio = peer time / KaVRO time)\n")
mite <- get(utils::data("mite", package = "vegan", envir = environment()))
mite.env <- get(utils::data("mite.env", package = "vegan",
                            envir = environment()))
d <- vegan::vegdist(mite)
count <- sized(9999, 99)
ours <- best_seconds(function() {
  permanova_test(d ~ Topo + WatrCont, mite.env, permutations = count,
                 progress = FALSE)
})
theirs <- best_seconds(function() {
  vegan::adonis2(d ~ Topo + WatrCont, mite.env, permutations = count,
                 parallel = 1)
})
cat(sprintf("%-58s KaVRO %7.2f s | adonis2 %.2f s (%.1fx)\n",
            sprintf("mite (n = 70) ~ Topo + WatrCont, %d", count), ours,
            theirs, theirs / ours))

# Strong models: a model of all the cells of two factors explains more than
# half of the total in most permutations, none of which needs its residuals
# formed.
dune <- get(utils::data("dune", package = "vegan", envir = environment()))
dune.env <- get(utils::data("dune.env", package = "vegan",
                            envir = environment()))
d <- vegan::vegdist(dune)
for (rhs in c("Management * Use", "Management + Use")) {
  formula <- as.formula(paste("d ~", rhs))
  ours <- best_seconds(function() {
    permanova_test(formula, dune.env, permutations = count, by = "terms",
                   progress = FALSE)
  })
  theirs <- best_seconds(function() {
    vegan::adonis2(formula, dune.env, permutations = count, by = "terms",
                   parallel = 1)
  })
  cat(sprintf("%-58s KaVRO %7.2f s | adonis2 %.2f s (%.1fx)\n",
              sprintf("dune (n = 20) ~ %s, %d", rhs, count), ours, theirs,
              theirs / ours))
}

permutations <- sized(999L, 19L)
for (n in sized(c(500L, 2000L, 5000L), 40L)) {
  for (groups in c(2L, 4L, 8L)) {
    data <- community(n, groups)
    d <- data$d
    env <- data$env
    peer <- skbio_seconds(d, env$g, permutations)
    fixed <- gower_seconds(d)
    for (rhs in if (groups == 4L) c("g", "g + x") else "g") {
      formula <- as.formula(paste("d ~", rhs))
      run <- function() {
        permanova_test(formula, env, permutations = permutations, by = NULL,
                       progress = FALSE)
      }
      beyond <- peak_beyond_gower(d, env, rhs, permutations)
      ours <- best_seconds(run)
      label <- sprintf(
        "n = %d, %d groups, ~ %s, %d [%.2f ms/perm, +%.2fx G, G %.0f%%]",
        n, groups, rhs, permutations, 1e3 * ours / permutations, beyond,
        100 * fixed / ours)
      peers <- ratio("scikit-bio (~ g)", peer, ours)
      if (nzchar(baseline)) {
        peers <- c(peers, ratio("baseline",
                                baseline_seconds(d, env, rhs, permutations),
                                ours))
      }
      if (n <= 500L && groups >= 4L) {
        peers <- c(peers, ratio("adonis2",
                                adonis2_seconds(formula, env, permutations),
                                ours))
      }
      cat(sprintf("%-62s KaVRO %6.2f s | %s\n", label, ours,
                  paste(peers, collapse = " | ")))
    }
  }
}

# The other models against the one-way test (and the blocked test against
# the free one) on the same dissimilarities, each the best of the same
# number of runs.
n <- sized(2000L, 40L)
data <- community(n, 4L)
d <- data$d
env <- with_visits(data$env)
test_seconds <- function(formula, ...) {
  best_seconds(function() {
    permanova_test(formula, env, permutations = permutations,
                   progress = FALSE, ...)
  })
}
one_way <- test_seconds(d ~ g)
by_terms <- test_seconds(d ~ g + x, by = "terms")
ratios <- list(
  "~ g + x (as one model) / ~ g" = test_seconds(d ~ g + x, by = NULL) /
    one_way,
  "~ g + x by terms, permute = \"reduced\" / raw" =
    test_seconds(d ~ g + x, by = "terms", permute = "reduced") / by_terms,
  "~ g, statistic = \"Wd\" / pseudo-F" =
    test_seconds(d ~ g, statistic = "Wd") / one_way,
  "~ g + Error(subject/time) / ~ g" =
    test_seconds(d ~ g + Error(subject / time)) / one_way,
  "~ time, strata = subject / free" =
    test_seconds(d ~ time, strata = env$subject) / test_seconds(d ~ time))
for (label in names(ratios)) {
  cat(sprintf("n = %d, %d: %-52s %.2fx\n", n, permutations, label,
              ratios[[label]]))
}
