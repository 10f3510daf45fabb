# Reference distributions for W*d (and the modified F, with the pseudo-F
# beside them) when the groups' spreads differ: the permutation of labels
# beside resampling schemes that keep each group's spread, and a
# moment-matched approximation without resampling. Plain R from the
# statistics' definitions, Euclidean data; prints the rates of rejection at
# the 5% level under equal locations, and the power under a shift with equal
# spreads. Asserts nothing.
#
# Run from the repository's root. KAVRO_BENCH_SETS sets the data sets per
# cell (500), KAVRO_BENCH_RESAMPLES the permutations or resamples of each
# test (199), KAVRO_BENCH_CORES the processes sharing the data sets (6).
# One run with the defaults takes about 10 minutes on 6 cores.
source("bench/timing.R")

sets <- bench_setting("KAVRO_BENCH_SETS", 500L, 4L)
resamples <- bench_setting("KAVRO_BENCH_RESAMPLES", 199L, 19L)
cores <- bench_setting("KAVRO_BENCH_CORES", 6L, 1L)

# W*d, the modified F and the pseudo-F of the data `y` (n x p) in groups `g` (1 to k),
# from the groups' sums alone, as the package forms them.
statistic_values <- function(y, g, sizes) {
  k <- length(sizes)
  n <- sum(sizes)
  sums <- rowsum(y, g, reorder = TRUE)
  squares <- rowsum(rowSums(y * y), g, reorder = TRUE)[, 1L]
  means <- sums / sizes
  variances <- (squares - rowSums(sums * sums) / sizes) / (sizes - 1)
  weights <- sizes / variances
  total <- sum(weights)
  centre <- colSums(means * weights) / total
  between <- sum(weights * rowSums(sweep(means, 2L, centre)^2)) / (k - 1)
  shares <- sum((1 - weights / total)^2 / (sizes - 1))
  wd <- between / (1 + 2 * (k - 2) / (k^2 - 1) * shares)
  grand <- colSums(sums) / n
  ss_between <- sum(sizes * rowSums(sweep(means, 2L, grand)^2))
  modified <- ss_between / sum((1 - sizes / n) * variances)
  pseudo_f <- ss_between / (k - 1) /
    (sum(variances * (sizes - 1)) / (n - k))
  c(wd = wd, modified = modified, pseudo_f = pseudo_f)
}

residuals_of <- function(y, g) y - (rowsum(y, g) / tabulate(g))[g, , drop = FALSE]

# Each scheme: a function of the data, the groups and their sizes that
# returns the `resamples` x 3 values of the statistics under the null.
# Label permutation: the observations exchanged between groups as they are.
label_permutation <- function(y, g, sizes) {
  t(vapply(seq_len(resamples), function(b) statistic_values(y, sample(g), sizes),
           numeric(3)))
}

# The residuals about each group's centroid, inflated by sqrt(n_i/(n_i-1))
# so that their spread is the group's unbiased one.
inflated_residuals <- function(y, g, sizes) {
  residuals_of(y, g) * sqrt(sizes / (sizes - 1))[g]
}

# (a) Group-wise bootstrap: each group's inflated residuals drawn with
# replacement within the group, every group then centred at the same point.
groupwise_bootstrap <- function(y, g, sizes) {
  e <- inflated_residuals(y, g, sizes)
  members <- split(seq_along(g), g)
  t(vapply(seq_len(resamples), function(b) {
    rows <- unlist(lapply(members, function(m) m[sample.int(length(m),
                                                            replace = TRUE)]))
    statistic_values(e[rows, , drop = FALSE], g[rows], sizes)
  }, numeric(3)))
}

# (a') Wild bootstrap: each observation's inflated residual (all of its
# columns alike) times an independent sign, Rademacher, or Mammen's two
# points, which keep the third moment of skewed errors.
wild_bootstrap <- function(multipliers) {
  function(y, g, sizes) {
    e <- inflated_residuals(y, g, sizes)
    t(vapply(seq_len(resamples), function(b) {
      statistic_values(e * multipliers(length(g)), g, sizes)
    }, numeric(3)))
  }
}
rademacher <- function(n) sample(c(-1, 1), n, replace = TRUE)
mammen <- function(n) {
  golden <- (1 + sqrt(5)) / 2
  ifelse(runif(n) < golden / sqrt(5), 1 - golden, golden)
}

# (b) Permutation of studentised residuals: the inflated residuals over
# their group's root dispersion per column (unit spread in every group),
# permuted across all observations, then each given the spread of the
# group of the place it lands in; the statistic recomputed.
studentised_permutation <- function(y, g, sizes) {
  e <- inflated_residuals(y, g, sizes)
  spread <- sqrt(rowsum(rowSums(e * e), g)[, 1L] / sizes)
  z <- e / spread[g]
  t(vapply(seq_len(resamples), function(b) {
    statistic_values(z[sample.int(length(g)), , drop = FALSE] * spread[g], g,
                  sizes)
  }, numeric(3)))
}

# (c) No resampling: Welch's F reference distribution for distances. With
# w_i = n_i / V_i held fixed, (k - 1) times the numerator of W*d is the
# quadratic form sum_ij A_ij u_i'u_j of the centroids' errors u_i, with
# A = diag(w) - w w' / W, of mean sum_i A_ii tr(S_i) / n_i and variance
# 2 sum_ij A_ij^2 tr(S_i S_j) / (n_i n_j): a scaled chi-square c chi2_nu of
# those moments. The dispersions' degrees of freedom are (n_i - 1) times
# tr(S_i)^2 / tr(S_i^2), each trace taken from the groups' Gram blocks
# (squared dissimilarities give them too); tr(S_i^2) without its bias for
# normal data, kept above a quarter of its plain estimate.
welch_moment_p <- function(y, g, sizes) {
  k <- length(sizes)
  e <- residuals_of(y, g)
  blocks <- lapply(split(seq_along(g), g), function(m) e[m, , drop = FALSE])
  cross <- matrix(0, k, k)
  for (i in seq_len(k)) for (j in seq_len(i)) {
    cross[i, j] <- cross[j, i] <- sum(tcrossprod(blocks[[i]], blocks[[j]])^2) /
      ((sizes[i] - 1) * (sizes[j] - 1))
  }
  traces <- vapply(blocks, function(b) sum(b * b), numeric(1)) / (sizes - 1)
  plain <- diag(cross)
  unbiased <- (sizes - 1)^2 / ((sizes - 2) * (sizes + 1)) *
    (plain - traces^2 / (sizes - 1))
  diag(cross) <- pmax(unbiased, plain / 4)
  weights <- sizes / traces
  total <- sum(weights)
  a <- diag(weights) - tcrossprod(weights) / total
  mean_q <- sum(diag(a) * traces / sizes)
  var_q <- 2 * sum(a^2 * cross / tcrossprod(sizes))
  scale <- var_q / (2 * mean_q)
  nu <- 2 * mean_q^2 / var_q
  freedom <- (sizes - 1) * traces^2 / diag(cross)
  shares <- sum((1 - weights / total)^2 / freedom)
  observed <- statistic_values(y, g, sizes)[["wd"]]
  numerator <- observed * (1 + 2 * (k - 2) / (k^2 - 1) *
                             sum((1 - weights / total)^2 / (sizes - 1)))
  statistic <- numerator * (k - 1) / (scale * nu) /
    (1 + 2 * (nu - 1) / (nu^2 + 2 * nu) * shares * nu / (k - 1))
  stats::pf(statistic, nu, 1 / (3 * shares / (k^2 - 1)), lower.tail = FALSE)
}

schemes <- list(label = label_permutation, groupwise = groupwise_bootstrap,
                wild_rademacher = wild_bootstrap(rademacher),
                wild_mammen = wild_bootstrap(mammen),
                studentised = studentised_permutation)
# KAVRO_BENCH_SCHEMES (comma-separated names) runs some of them only.
only <- Sys.getenv("KAVRO_BENCH_SCHEMES")
if (nzchar(only)) schemes <- schemes[strsplit(only, ",")[[1L]]]

# Every scheme's p-values of the three statistics on one data set, then
# the moment-matched p-value of W*d.
p_values <- function(y, g) {
  sizes <- tabulate(g)
  observed <- statistic_values(y, g, sizes)
  resampled <- unlist(lapply(schemes, function(scheme) {
    values <- scheme(y, g, sizes)
    # A resampled group without spread leaves W*d undefined: dropped.
    (1 + colSums(sweep(values, 2L, observed * (1 - 1e-12), ">="),
                 na.rm = TRUE)) / (1 + colSums(!is.na(values)))
  }))
  c(resampled, welch_moment.wd = welch_moment_p(y, g, sizes))
}

simulate <- function(sizes, spreads, columns, errors, means = 0) {
  g <- rep(seq_along(sizes), sizes)
  n <- length(g)
  noise <- switch(errors, normal = rnorm(n * columns),
                  skewed = rexp(n * columns) - 1)
  values <- matrix(noise, n) * spreads[g] +
    matrix(means, length(sizes), columns)[g, , drop = FALSE]
  list(values = values, groups = g)
}

rejection_rates <- function(cell, seed) {
  ps <- parallel::mclapply(seq_len(sets), function(k) {
    set.seed(seed * 100000 + k)
    data <- simulate(cell$sizes, cell$spreads, cell$columns, cell$errors,
                     cell$means)
    p_values(data$values, data$groups)
  }, mc.cores = cores, mc.set.seed = FALSE)
  rowMeans(do.call(cbind, ps) <= 0.05)
}

differing <- c(1, sqrt(0.2), 0.2)
cells <- list()
for (columns in c(1L, 10L)) for (errors in c("normal", "skewed")) {
  for (sizes in list(c(5, 40, 40), c(10, 20, 40), c(40, 5, 5),
                     c(20, 20, 20))) {
    cells[[length(cells) + 1L]] <- list(errors = errors, columns = columns,
                                        sizes = sizes, spreads = differing,
                                        spread = "differing", means = 0)
  }
  cells[[length(cells) + 1L]] <- list(errors = errors, columns = columns,
                                      sizes = c(5, 40, 40), spreads = c(1, 1, 1),
                                      spread = "equal", means = 0)
}
power_cells <- list()
for (columns in c(1L, 10L)) for (sizes in list(c(5, 40, 40), c(20, 20, 20))) {
  power_cells[[length(power_cells) + 1L]] <- list(
    errors = "normal", columns = columns, sizes = sizes, spreads = c(1, 1, 1),
    spread = "equal", means = c(0, 0, if (columns == 1L) 0.8 else 0.35))
}
if (bench_smoke()) {
  cells <- cells[1L]
  power_cells <- power_cells[1L]
}

# Selected from the command line (e.g. `Rscript bench/... 1:5`, or 0 for the
# timing alone) so that the cells can share the machine; all by default.
chosen <- commandArgs(trailingOnly = TRUE)
which_cells <- if (length(chosen)) eval(parse(text = chosen[1L])) else
  seq_along(c(cells, power_cells))
all_cells <- c(cells, power_cells)

cat(sprintf("%d data sets a cell, %d permutations or resamples each\n",
            sets, resamples))
for (k in which_cells[which_cells > 0]) {
  cell <- all_cells[[k]]
  started <- seconds(rates <- rejection_rates(cell, k))
  cat(sprintf("%s cell %2d %-6s %2d cols %-9s %-8s  %s  (%.0f s)\n",
              if (k > length(cells)) "power" else "null ", k, cell$errors,
              cell$columns, cell$spread, paste(cell$sizes, collapse = "/"),
              paste(sprintf("%s %.3f", names(rates), rates), collapse = " "),
              started))
}

# Cost: the time of each scheme's resamples of one data set against the
# label permutations', in the same process, the best of several runs each,
# taken in turns. Every scheme draws the same kind of product, a weighted
# sum of the observations by group, so that each costs what a permutation
# costs, plus one pass over the data to form the residuals.
if (!length(chosen) || 0 %in% which_cells) {
  n <- sized(2000L, 60L)
  data <- simulate(c(0.1, 0.3, 0.6) * n, differing, 20L, "normal")
  sizes <- tabulate(data$groups)
  rounds <- replicate(bench_repeats(), vapply(schemes, function(scheme) {
    seconds(scheme(data$values, data$groups, sizes))
  }, numeric(1)))
  best <- apply(matrix(rounds, length(schemes)), 1L, min)
  cat(sprintf("\nTime of %d resamples, n = %d, p = 20, best of %d: %s\n",
              resamples, n, bench_repeats(), paste(sprintf(
                "%s %.2f s (%.2fx)", names(schemes), best, best / best[[1L]]),
                collapse = ", ")))
  cat(sprintf("Moment-matched W*d, no resamples: %.3f s\n", best_seconds(
    function() welch_moment_p(data$values, data$groups, sizes))))
}
