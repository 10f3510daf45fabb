# The results of permanova_test() on dissimilarities against those of
# another build of the package, on a table of cases: Bray-Curtis,
# Kulczynski and Euclidean dissimilarities given as `dist` objects; 2, 4
# and 8 groups; 64 observations (the model's columns), 600 and 2000 (the
# cells' pass, by the session's BLAS); one factor with each statistic of
# location, a factor and a covariate (as one model, by terms, by margin,
# the covariate first), reduced and full residuals, two crossed factors
# with and without a covariate, strata and Error() strata; dissimilarities
# with many ties (presence and absence of few species) and groups with
# coinciding members. Each build runs the table in an R process of its
# own with the session's BLAS: the other build's library is
# KAVRO_BASELINE (R CMD INSTALL -l DIR), this one's the first KaVRO on
# the library path. Prints how many p-values differ and the largest
# relative difference of the observed and the permuted F; asserts
# nothing. Without KAVRO_BASELINE (and at the test run's tiny sizes) both
# sides are this build, which shows only that the script runs.
source("bench/timing.R")

same_results_cases <- function() {
  if (!requireNamespace("vegan", quietly = TRUE)) return(list())
  library(KaVRO)
  counts_of <- function(n, k, species = 60L) {
    g <- factor(sample(rep_len(letters[seq_len(k)], n)))
    rates <- outer(exp(0.4 * as.integer(g)), rgamma(species, 0.5))
    counts <- matrix(rnbinom(length(rates), mu = rates, size = 1), n)
    counts[rowSums(counts) == 0, 1L] <- 1
    list(counts = counts, g = g)
  }
  dissimilarities <- function(counts, method) {
    switch(method,
           bray = vegan::vegdist(counts, "bray"),
           kulczynski = vegan::vegdist(counts, "kulczynski"),
           euclidean = dist(log1p(counts)),
           # presence and absence of six species: few distinct values
           ties = {
             present <- counts[, 1:6] > 0
             present[rowSums(present) == 0, 1L] <- TRUE
             vegan::vegdist(present, "jaccard")
           })
  }
  designs <- list(
    one_way = list(d ~ g),
    wd = list(d ~ g, statistic = "Wd"),
    modified = list(d ~ g, statistic = "modified-F"),
    covariate = list(d ~ g + x, by = NULL),
    terms = list(d ~ g + x, by = "terms"),
    margin = list(d ~ g + x, by = "margin"),
    covariate_first = list(d ~ x + g, by = "terms"),
    reduced = list(d ~ g + x, by = "terms", permute = "reduced"),
    full = list(d ~ g + x, by = "terms", permute = "full"),
    crossed = list(d ~ g * h, by = "terms"),
    crossed_covariate = list(d ~ g * h + x, by = NULL),
    strata = list(d ~ g, strata = quote(env$block)),
    error = list(d ~ g + Error(subject / time)))
  sizes <- sized(c(64L, 600L, 2000L), 24L)
  permutations <- sized(99L, 9L)
  cases <- list()
  set.seed(20270105)
  for (n in sizes) {
    for (k in c(2L, 4L, 8L)) {
      made <- counts_of(n, k)
      counts <- made$counts
      # the first observations of each group repeated: coinciding members
      first <- match(levels(made$g), made$g)
      twins <- vapply(first, function(i) {
        which(made$g == made$g[i])[2L]
      }, integer(1))
      coinciding <- counts
      coinciding[twins, ] <- counts[first, ]
      env <- data.frame(g = made$g, x = rnorm(n),
                        h = factor(sample(rep_len(c("u", "v"), n))),
                        block = factor(rep_len(1:4, n)),
                        subject = factor(rep(seq_len(n / 4L), each = 4L)),
                        time = factor(rep(1:4, n / 4L)))
      for (method in c("bray", "kulczynski", "euclidean", "ties",
                       "coinciding")) {
        d <- if (method == "coinciding") {
          dissimilarities(coinciding, "bray")
        } else {
          dissimilarities(counts, method)
        }
        # the larger sizes, for the pass, with the common methods only
        if (n > 64L && method %in% c("kulczynski", "ties")) next
        for (design in names(designs)) {
          if (n > 600L && !design %in% c("one_way", "covariate", "reduced",
                                         "wd")) next
          arguments <- designs[[design]]
          arguments$strata <- eval(arguments$strata)
          name <- sprintf("n%d k%d %s %s", n, k, method, design)
          set.seed(1)
          result <- tryCatch(suppressMessages(suppressWarnings(
            do.call(permanova_test, c(arguments, list(
              data = env, permutations = permutations, progress = FALSE))))),
            error = function(e) conditionMessage(e))
          cases[[name]] <- if (is.character(result)) result else {
            list(F = result$F, p = result[["Pr(>F)"]],
                 perm = attr(result, "F.perm"))
          }
        }
      }
    }
  }
  cases
}

# The cases of the build first on `library_path`, from a process of its own.
cases_of <- function(library_path) {
  file <- tempfile(fileext = ".rds")
  on.exit(unlink(file))
  libraries <- paste(c(library_path, .libPaths()), collapse = ":")
  code <- sprintf(paste0("source('bench/bench-same-results.R'); ",
                         "saveRDS(same_results_cases(), '%s')"), file)
  system2(file.path(R.home("bin"), "Rscript"), c("-e", shQuote(code)),
          env = c(paste0("R_LIBS=", libraries), "KAVRO_SAME_RESULTS_CHILD=1"))
  readRDS(file)
}

relative_difference <- function(a, b) {
  a <- as.vector(a)
  b <- as.vector(b)
  both <- is.finite(a) & is.finite(b)
  if (!identical(is.finite(a), is.finite(b))) return(Inf)
  if (!any(both)) return(0)
  max(abs(a[both] - b[both]) / pmax(abs(b[both]), 1e-10))
}

if (!nzchar(Sys.getenv("KAVRO_SAME_RESULTS_CHILD"))) {
  baseline <- Sys.getenv("KAVRO_BASELINE")
  if (bench_smoke() || !nzchar(baseline)) baseline <- character()
  ours <- cases_of(character())
  theirs <- cases_of(baseline)
  cat("BLAS:", basename(dirname(extSoftVersion()[["BLAS"]])), "| against",
      if (length(baseline)) baseline else "this build", "\n")
  if (!length(ours)) {
    cat("bench-same-results: vegan is not installed; no cases\n")
  } else {
    errors <- names(ours)[vapply(ours, is.character, logical(1))]
    compared <- setdiff(names(ours), errors)
    p_differ <- compared[!vapply(compared, function(name) {
      identical(ours[[name]]$p, theirs[[name]]$p)
    }, logical(1))]
    observed <- vapply(compared, function(name) {
      relative_difference(ours[[name]]$F, theirs[[name]]$F)
    }, numeric(1))
    permuted <- vapply(compared, function(name) {
      relative_difference(ours[[name]]$perm, theirs[[name]]$perm)
    }, numeric(1))
    errors_differ <- errors[!vapply(errors, function(name) {
      identical(ours[[name]], theirs[[name]])
    }, logical(1))]
    cat(sprintf(paste0("%d cases (%d stop with the same error%s): p-values ",
                       "differ in %d; observed F within %.2g relative ",
                       "(largest: %s); permuted F within %.2g (%s)\n"),
                length(ours), length(errors),
                if (length(errors_differ)) ", some not" else "",
                length(p_differ), max(observed), names(which.max(observed)),
                max(permuted), names(which.max(permuted))))
    for (name in c(p_differ, errors_differ)) cat("  differs:", name, "\n")
  }
}
