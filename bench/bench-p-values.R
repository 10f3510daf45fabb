# permanova_test(p.method =): p-values beyond the permutations against
# complete enumeration, their calibration under the null hypothesis, and
# their cost.
#
# 1. Accuracy: two groups of 15 and 16 observations (300,540,195 splits,
#    enumerated by bench/enumeration.R), on the Euclidean distance of log
#    counts and the Bray-Curtis, Jaccard (quantitative) and Kulczynski
#    (semimetric) dissimilarities of counts with a shift between the groups
#    tuned so that the exact p falls in each decade from 1e-9 to 1e-3: the
#    median and worst |log10(p / exact)| by dissimilarity and decade of the
#    fitted tail (9,999 permutations), of the moments (none), of the
#    permutation p-value (9,999), of GUniFrac's dmanova() (a two-moment
#    chi-square approximation), of the F distribution of the pseudo-F with
#    the one-way test's degrees of freedom, and of vegan's adonis2() (9,999
#    permutations). Every other data set's shift is drawn on the whole
#    range, the others on the range of those that landed in the decade
#    that wants the most sets; a set is enumerated where the moments' p
#    (no permutations) says that its decade may still want sets, and the
#    exact p then decides its decade. Sets whose observed split is the most
#    extreme of all (the smallest p the splits allow) are kept to a third
#    of a decade's. The enumeration is first checked against a listing of
#    every split and against the package's enumeration of every order.
# 2. Calibration: data sets without effect (Bray-Curtis, 20 + 20;
#    Kulczynski, 15 + 16); the rate of p <= 50%, 10%, 5% and 1% for each
#    way against its Monte Carlo band, Kolmogorov-Smirnov's p for the
#    uniformity of each way's p-values, and sequential stopping's mean
#    number of permutations with its Monte Carlo error.
# 3. Time: the moments against 99 permutations at n = 200, 1000 and 3000,
#    and the tail against the same permutations counted alone.
#
# Run from the repository's root. Settings from the environment:
#   KAVRO_BENCH_PARTS    the parts to run ("accuracy,null,time"); "again"
#                        first computes the package's ways anew, with the
#                        installed build, for every set of the results'
#                        files (see KAVRO_BENCH_RESULTS)
#   KAVRO_BENCH_SETS     data sets per decade and dissimilarity (10)
#   KAVRO_BENCH_GROUPS   the two groups' sizes ("15,16")
#   KAVRO_BENCH_METHODS  the dissimilarities ("euclidean,bray,jaccard,
#                        kulczynski")
#   KAVRO_BENCH_SEED     the first data set's seed (41)
#   KAVRO_BENCH_RESULTS  a directory: each data set is added to
#                        accuracy-METHOD-N1-N2.csv and .rds there as soon as
#                        it is done, and the accuracy table is made from
#                        every such file in it (with KAVRO_BENCH_SETS=0,
#                        that table alone)
#   KAVRO_BENCH_NULL_SETS data sets under the null (1000)
# The Kolmogorov-Smirnov test compares p-values that take at most B + 1
# values with the continuous uniform; its p is a rough guide.
# Prints figures only; asserts nothing.
library(KaVRO)
source("bench/timing.R")
source("bench/enumeration.R")

listed <- function(name, full) strsplit(Sys.getenv(name, full), ",")[[1L]]
parts <- listed("KAVRO_BENCH_PARTS", "accuracy,null,time")
sets <- bench_setting("KAVRO_BENCH_SETS", 10L, 1L)
null_sets <- bench_setting("KAVRO_BENCH_NULL_SETS", 1000L, 4L)
sizes <- sized(as.integer(listed("KAVRO_BENCH_GROUPS", "15,16")), c(5L, 6L))
tail_permutations <- sized(9999L, 199L)
have_vegan <- requireNamespace("vegan", quietly = TRUE)
have_gunifrac <- requireNamespace("GUniFrac", quietly = TRUE)
methods <- intersect(listed("KAVRO_BENCH_METHODS",
                            "euclidean,bray,jaccard,kulczynski"),
                     c("euclidean", if (have_vegan)
                       c("bray", "jaccard", "kulczynski")))
results <- Sys.getenv("KAVRO_BENCH_RESULTS")

counts <- function(sizes, shift, features = 8L) {
  means <- rep(c(20, 20 * exp(shift)), sizes)
  mu <- outer(means, exp(seq(-1, 1, length.out = features)))
  matrix(stats::rnbinom(length(mu), size = 4, mu = mu), nrow(mu)) + 1
}

dissimilarity <- function(x, method) {
  if (method == "euclidean") return(stats::dist(log(x)))
  vegan::vegdist(x, method = method)
}

# The decades of the exact p-value, from the one of the smallest p-value
# that the splits allow to the one below 1e-3, each named by its lower end.
decade_of <- function(p) floor(log10(p) + 1e-12)

# The decades where the exact p of a data set whose moments' p is `p` is
# likely to be: the moments' decade or the one below (they run
# conservative), and any of the lowest where they are below 1e-6, since
# they level off above the smallest p the splits allow.
likely_decades <- function(p, decades) {
  if (p < 1e-6) return(decades[decades <= -6])
  decade_of(p) - 0:1
}

# A shift between the groups from the uniform draw `u`: on the whole range,
# or, where `aim`, on the range of the shifts that have `landed` in the
# decade that wants the most sets (if any have), widened a little.
aimed_shift <- function(u, wanted, landed, aim) {
  range <- c(0.2, 1.6)
  target <- as.numeric(names(wanted)[which.max(wanted)])
  there <- landed$shift[landed$decade == target]
  if (aim && length(there)) range <- range(there) + c(-0.05, 0.05)
  range[1L] + u * diff(range)
}

# The p-value of `way` for the groups `groups` on `d`, the observed F, and
# the way the p-value was obtained, the permutations drawn after
# set.seed(seed).
p_of <- function(d, groups, way, permutations, seed) {
  set.seed(seed)
  test <- suppressMessages(permanova_test(d, groups,
                                          permutations = permutations,
                                          p.method = way, progress = FALSE))
  list(p = test$"Pr(>F)"[1L], F = test$F[1L],
       way = attr(test, "p.method")[1L])
}

# The package's ways for one data set, as the results' columns.
package_ways <- function(d, groups, seed) {
  tail <- p_of(d, groups, "tail", tail_permutations, seed)
  data.frame(tail = tail$p, tail.way = tail$way,
             moments = p_of(d, groups, "moments", 0, seed)$p,
             permutation = p_of(d, groups, "permutation", tail_permutations,
                                seed)$p)
}

# The package's ways again, by the installed build, for every data set in
# the results' files (the exact p-values and the peers' stay), so that a
# change of the ways is measured on the same sets.
if ("again" %in% parts && nzchar(results)) {
  for (stem in sub("[.]csv$", "", list.files(results, "^accuracy-.*[.]csv$",
                                             full.names = TRUE))) {
    done <- utils::read.csv(paste0(stem, ".csv"))
    sets_of <- readRDS(paste0(stem, ".rds"))
    again <- do.call(rbind, lapply(seq_along(sets_of), function(i) {
      package_ways(sets_of[[i]]$d, sets_of[[i]]$groups, done$seed[i])
    }))
    done[names(again)] <- again
    utils::write.csv(done, paste0(stem, ".csv"), row.names = FALSE)
    cat("  the package's ways again for", nrow(done), "sets of",
        basename(stem), "\n")
  }
}

if ("accuracy" %in% parts) {
  # groups of one size are the same split either way round
  splits <- choose(sum(sizes), sizes[1L]) / (1 + (sizes[1L] == sizes[2L]))
  decades <- seq(max(-9, decade_of(1 / splits)), sized(-4, -2))
  groups <- factor(rep(c("a", "b"), sizes))
  cat("1. Accuracy against complete enumeration: groups of", sizes[1L], "and",
      sizes[2L], "(", format(splits, big.mark = ","), "splits )\n")
  # The enumerator against the listing of every split, on small groups of
  # both kinds (sizes alike and not) and on the bench's former groups.
  set.seed(1)
  for (small in list(c(6L, 7L), c(6L, 6L), sized(c(10L, 12L), c(4L, 5L)))) {
    g <- factor(rep(c("a", "b"), small))
    worst <- max(vapply(c(0.3, 1, 2), function(shift) {
      d <- dissimilarity(counts(small, shift), methods[length(methods)])
      abs(exact_permutation_p(d, g)[["p"]] - listed_permutation_p(d, g))
    }, numeric(1)))
    cat(sprintf(paste0("  enumeration of %d + %d against the listing of ",
                       "its %g splits: largest difference %.1e\n"),
                small[1L], small[2L], choose(sum(small), small[1L]), worst))
  }
  # and against the package's own enumeration of every order
  for (small in list(c(3L, 5L), sized(c(4L, 5L), c(3L, 4L)))) {
    g <- factor(rep(c("a", "b"), small))
    d <- dissimilarity(counts(small, 1), methods[length(methods)])
    every_order <- permanova_test(d, g, permutations = permute::how(
      complete = TRUE, maxperm = factorial(sum(small))), progress = FALSE)
    cat(sprintf(paste0("  enumeration of %d + %d against the package's ",
                       "enumeration of its %g orders: %.6g and %.6g\n"),
                small[1L], small[2L], factorial(sum(small)),
                exact_permutation_p(d, g)[["p"]],
                every_order$"Pr(>F)"[1L]))
  }
  peers <- function(d, f, seed) {
    data <- data.frame(groups = groups)
    set.seed(seed)
    c(dmanova = if (have_gunifrac) {
        GUniFrac::dmanova(d ~ groups, data = data)$aov.tab$"Pr(>F)"[1L]
      } else NA_real_,
      F.distribution = stats::pf(f, 1, sum(sizes) - 2, lower.tail = FALSE),
      vegan = if (have_vegan) {
        vegan::adonis2(d ~ groups, data = data,
                       permutations = tail_permutations)$"Pr(>F)"[1L]
      } else NA_real_)
  }
  made <- list()
  for (method in methods) {
    stem <- if (nzchar(results)) file.path(results, sprintf(
      "accuracy-%s-%d-%d", method, sizes[1L], sizes[2L]))
    rows <- list()
    kept <- list()
    seed <- as.integer(Sys.getenv("KAVRO_BENCH_SEED", 41L)) - 1L
    # a run goes on from the sets that an earlier one left in the files
    if (!is.null(stem) && file.exists(paste0(stem, ".rds"))) {
      done <- utils::read.csv(paste0(stem, ".csv"))
      rows <- split(done, seq_len(nrow(done)))
      kept <- readRDS(paste0(stem, ".rds"))
      seed <- max(seed, done$seed)
    }
    done_decades <- vapply(rows, function(row) decade_of(row$exact), 1)
    wanted <- stats::setNames(vapply(decades, function(decade) {
      max(0L, sets - sum(done_decades == decade))
    }, 1L), decades)
    floors <- sum(vapply(rows, function(row) row$reached == 1, TRUE))
    landed <- data.frame(shift = vapply(rows, function(row) row$shift, 1),
                         decade = done_decades)
    enumerations <- 0L
    started <- proc.time()[["elapsed"]]
    while (any(wanted > 0) && enumerations < 6L * sets * length(decades)) {
      seed <- seed + 1L
      set.seed(seed)
      shift <- aimed_shift(stats::runif(1), wanted, landed, seed %% 2L == 0L)
      x <- counts(sizes, shift)
      d <- dissimilarity(x, method)
      moments <- p_of(d, groups, "moments", 0, seed)
      if (!any(wanted[as.character(likely_decades(moments$p, decades))] > 0,
               na.rm = TRUE)) next
      enumerations <- enumerations + 1L
      took <- seconds(exact <- exact_permutation_p(d, groups))
      decade <- as.character(decade_of(exact[["p"]]))
      landed <- rbind(landed, data.frame(shift = shift,
                                         decade = decade_of(exact[["p"]])))
      floor_set <- exact[["reached"]] == 1
      if (!isTRUE(wanted[decade] > 0) || (floor_set && floors >= sets / 3)) {
        next
      }
      floors <- floors + floor_set
      wanted[decade] <- wanted[decade] - 1L
      row <- data.frame(
        dissimilarity = method, n1 = sizes[1L], n2 = sizes[2L], seed = seed,
        shift = shift, F = moments$F, exact = exact[["p"]],
        reached = exact[["reached"]], splits = exact[["splits"]],
        package_ways(d, groups, seed), t(peers(d, moments$F, seed)),
        enumeration.seconds = took)
      rows[[length(rows) + 1L]] <- row
      kept[[length(kept) + 1L]] <- list(d = d, groups = groups,
                                        exact = exact[["p"]], seed = seed,
                                        shift = shift)
      if (!is.null(stem)) {
        utils::write.csv(do.call(rbind, rows), paste0(stem, ".csv"),
                         row.names = FALSE)
        saveRDS(kept, paste0(stem, ".rds"))
      }
    }
    table <- do.call(rbind, rows)
    if (is.null(table)) next
    made[[method]] <- table
    cat(sprintf(paste0("  %s: %d data sets, %d enumerations in this run ",
                       "(%.1f s each at best, %.1f s median), %.0f s in ",
                       "all\n"),
                method, NROW(table), enumerations,
                min(table$enumeration.seconds),
                stats::median(table$enumeration.seconds),
                proc.time()[["elapsed"]] - started))
    if (any(wanted > 0)) {
      cat("    decades short of", sets, "sets:", paste(sprintf(
        "1e%s (%d)", names(wanted)[wanted > 0], sets - wanted[wanted > 0]),
        collapse = ", "), "\n")
    }
  }

  ways <- c("tail", "moments", "permutation", "dmanova", "F.distribution",
            "vegan")
  all_rows <- if (nzchar(results)) {
    do.call(rbind, lapply(list.files(results, "^accuracy-.*[.]csv$",
                                     full.names = TRUE), utils::read.csv))
  } else do.call(rbind, made)
  ways <- ways[colSums(!is.na(all_rows[ways])) > 0]
  # the tail again where it was fitted, apart from where the count stood
  values <- cbind(as.matrix(all_rows[ways]), tail.fitted = ifelse(
    all_rows$tail.way == "tail", all_rows$tail, NA))
  signed <- log10(values / all_rows$exact)
  errors <- abs(signed)
  columns <- colnames(values)
  # A data set whose observed split is the most extreme of all has the
  # smallest p-value there is, one over the splits: a bound, where the ways
  # that stop at it are right by construction.
  at_floor <- all_rows$reached == 1
  decades_of_rows <- decade_of(all_rows$exact)
  # the median and the farthest from 0 (worst, or on the signed scale the
  # largest of either sign)
  cell <- function(x, format) {
    if (all(is.na(x))) return(sprintf("%11s", "-"))
    sprintf(format, stats::median(x, na.rm = TRUE),
            x[which.max(abs(x))])
  }
  summary_line <- function(label, inside, table = errors,
                           format = "%5.2f %5.2f") {
    cells <- vapply(columns, function(way) cell(table[inside, way], format),
                    character(1))
    cat(sprintf("  %-22s %4d  %s\n", label, sum(inside),
                paste(cells, collapse = "  ")))
  }
  header <- function(title, what = "|log10(p / exact)|, median and worst") {
    cat("\n  ", title, " (", what, ")\n", sep = "")
    cat(sprintf("  %-22s %4s  %s\n", "", "sets",
                paste(sprintf("%-11s", columns), collapse = "  ")))
  }
  decade_label <- function(decade) {
    sprintf("[1e%d, 1e%d)", decade, decade + 1L)
  }
  header("all data sets")
  summary_line("all", rep(TRUE, nrow(all_rows)))
  summary_line("above the floor", !at_floor)
  summary_line("at the floor", at_floor)
  header("by groups")
  sizes_of_rows <- paste(all_rows$n1, "+", all_rows$n2)
  for (groups_of in unique(sizes_of_rows)) {
    summary_line(groups_of, sizes_of_rows == groups_of)
  }
  header("by decade of the exact p")
  for (decade in sort(unique(decades_of_rows))) {
    summary_line(decade_label(decade), decades_of_rows == decade)
  }
  header("by decade of the exact p, above the floor")
  for (decade in sort(unique(decades_of_rows[!at_floor]))) {
    summary_line(decade_label(decade), decades_of_rows == decade & !at_floor)
  }
  header("by decade of the exact p",
         "log10(p / exact), median and farthest from 0")
  for (decade in sort(unique(decades_of_rows))) {
    summary_line(decade_label(decade), decades_of_rows == decade,
                 table = signed, format = "%+5.2f %+5.2f")
  }
  header("by dissimilarity")
  for (method in unique(all_rows$dissimilarity)) {
    summary_line(method, all_rows$dissimilarity == method)
  }
  header("by dissimilarity and decade")
  for (method in unique(all_rows$dissimilarity)) {
    for (decade in sort(unique(decades_of_rows))) {
      inside <- all_rows$dissimilarity == method & decades_of_rows == decade
      if (any(inside)) {
        summary_line(paste(method, decade_label(decade)), inside)
      }
    }
  }
  fitted <- tapply(all_rows$tail.way == "tail", decades_of_rows, sum)
  cat(sprintf("\n  the tail fitted for %d of %d data sets; by decade: %s\n",
              sum(fitted), nrow(all_rows), paste(sprintf(
                "1e%s %d of %d", names(fitted), fitted,
                table(decades_of_rows)), collapse = ", ")))
}

if ("null" %in% parts) {
  null_permutations <- sized(999L, 99L)
  cat("\n2. Calibration under the null hypothesis:", null_sets, "data sets",
      "each,", null_permutations, "permutations; the Monte Carlo band is",
      "the level +- 2 standard errors\n")
  ways <- c("permutation", "tail", "moments", "sequential")
  band <- function(level) {
    level + c(-2, 2) * sqrt(level * (1 - level) / null_sets)
  }
  settings <- list(
    list(sizes = sized(c(20L, 20L), c(6L, 6L)),
         method = if (have_vegan) "bray" else "euclidean"),
    list(sizes = sized(c(15L, 16L), c(5L, 6L)),
         method = if (have_vegan) "kulczynski" else "euclidean"))
  for (setting in settings) {
    null_groups <- rep(c("a", "b"), setting$sizes)
    cat(sprintf("  %s, %d + %d observations\n", setting$method,
                setting$sizes[1L], setting$sizes[2L]))
    null_p <- matrix(NA_real_, null_sets, length(ways),
                     dimnames = list(NULL, ways))
    used <- numeric(null_sets)
    for (k in seq_len(null_sets)) {
      # the data of each set from a seed of their own, apart from the
      # permutations' seeds
      set.seed(100000L + k)
      x <- counts(c(length(null_groups), 0L), 0)
      d <- dissimilarity(x, setting$method)
      for (way in ways) {
        set.seed(k)
        test <- suppressMessages(permanova_test(
          d, null_groups, permutations = null_permutations, p.method = way,
          progress = FALSE))
        null_p[k, way] <- test$"Pr(>F)"[1L]
        if (way == "sequential") used[k] <- nrow(attr(test, "F.perm"))
      }
    }
    for (level in c(0.5, 0.1, 0.05, 0.01)) {
      rates <- colMeans(null_p <= level)
      limits <- band(level)
      cat(sprintf("    rejection at %.2f, band [%.3f, %.3f]: %s\n", level,
                  limits[1L], limits[2L], paste(sprintf(
        "%s %.3f%s", ways, rates,
        ifelse(rates < limits[1L] | rates > limits[2L], " (outside)", "")),
        collapse = ", ")))
    }
    ks <- vapply(ways, function(way) suppressWarnings(
      stats::ks.test(null_p[, way], "punif")$p.value), numeric(1))
    # sequential stopping's p-values above its smallest are 10 / L, with
    # wide gaps between them near 1: uniform at those values, not between
    cat(sprintf("    Kolmogorov-Smirnov p of uniformity: %s\n", paste(
      sprintf("%s %.2f", ways, ks), collapse = ", ")))
    cat(sprintf(paste0("    sequential stopping: mean permutations %.1f ",
                       "+- %.1f of %d (median %g; %d sets ran to the cap)\n"),
                mean(used), 2 * stats::sd(used) / sqrt(null_sets),
                null_permutations, stats::median(used),
                sum(used >= null_permutations)))
  }
}

if ("time" %in% parts) {
  cat("\n3. Time (best of", bench_repeats(), "runs)\n")
  for (n in sized(c(200L, 1000L, 3000L), 30L)) {
    set.seed(3)
    groups <- rep(c("a", "b"), length.out = n)
    x <- counts(c(n, 0L), 0, features = 50L)
    d <- dissimilarity(x, if (have_vegan) "bray" else "euclidean")
    on_data <- log(x)
    time <- function(input, way, permutations) {
      best_seconds(function() {
        set.seed(1)
        permanova_test(input, groups, permutations = permutations,
                       p.method = way, progress = FALSE, parallel = NULL)
      })
    }
    moments_d <- time(d, "moments", 0)
    perms_d <- time(d, "permutation", 99)
    moments_x <- time(on_data, "moments", 0)
    perms_x <- time(on_data, "permutation", 99)
    cat(sprintf(paste0("  n = %d: dissimilarities: moments %.3f s, 99 ",
                       "permutations %.3f s (%.2fx); data (50 features): ",
                       "moments %.3f s, 99 permutations %.3f s (%.2fx)\n"),
                n, moments_d, perms_d, moments_d / perms_d, moments_x, perms_x,
                moments_x / perms_x))
  }
  # the fit's own cost, where the observed F is beyond every permutation
  for (n in sized(c(60L, 400L, 1000L), 20L)) {
    set.seed(3)
    strong_d <- dissimilarity(counts(c(n / 2, n / 2), 12 / sqrt(n)),
                              if (have_vegan) "bray" else "euclidean")
    strong_groups <- rep(c("a", "b"), each = n / 2)
    time_way <- function(way) {
      best_seconds(function() {
        set.seed(1)
        suppressMessages(permanova_test(strong_d, strong_groups,
                                        permutations = tail_permutations,
                                        p.method = way, progress = FALSE,
                                        parallel = NULL))
      })
    }
    plain <- time_way("permutation")
    fitted <- time_way("tail")
    cat(sprintf(paste0("  fitted tail, %d permutations of %d observations: ",
                       "%.3f s against %.3f s counted (%+.1f%%)\n"),
                tail_permutations, n, fitted, plain,
                100 * (fitted / plain - 1)))
  }
}
