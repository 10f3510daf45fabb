# Timings of permanova_test() on Bray-Curtis dissimilarities
# (vegan::vegdist()) against vegan::adonis2() on the same `dist` object, in
# this one process on one core: two terms (a factor of four groups and a
# covariate), 999 permutations. Where adonis2 would take minutes it runs
# fewer permutations and its time is scaled to 999 from its time per
# permutation beyond a run with two (said in the row). Both are given the
# dissimilarities, so neither time includes computing them. The memory is
# R's peak heap during the test beyond the dissimilarities (gc()'s "max
# used", garbage not yet collected included). Prints figures only; asserts
# nothing.
library(KaVRO)

if (!requireNamespace("vegan", quietly = TRUE)) {
  cat("bench-distance: vegan is not installed; nothing to compare with\n")
  quit(save = "no")
}

seconds <- function(expr) system.time(expr)[["elapsed"]]

community <- function(n, species = 40L) {
  env <- data.frame(g = factor(sample(rep_len(c("a", "b", "c", "d"), n))),
                    x = rnorm(n))
  rates <- outer(exp(0.3 * as.integer(env$g) + 0.2 * env$x),
                 rgamma(species, 0.5))
  counts <- matrix(rpois(length(rates), rates), n)
  counts[rowSums(counts) == 0, 1L] <- 1
  list(d = vegan::vegdist(counts, "bray"), env = env)
}

adonis2_seconds <- function(d, env, permutations, target) {
  run <- function(count) seconds(vegan::adonis2(d ~ g + x, env,
                                                permutations = count,
                                                parallel = 1))
  full <- run(permutations)
  if (permutations == target) return(full)
  fixed <- run(2)
  fixed + (full - fixed) * (target - 2) / (permutations - 2)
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
  data <- community(case$n)
  d <- data$d
  env <- data$env
  invisible(gc(reset = TRUE))
  ours <- seconds(test <- permanova_test(d ~ g + x, env, permutations = 999,
                                         progress = FALSE))
  memory <- sum(gc()[, 6L]) - 8 * length(d) / 2^20
  label <- sprintf("n = %d, ~ g + x, 999 [R heap +%.0f MB, %.1fx n^2 doubles]",
                   case$n, memory, memory / (8 * case$n^2 / 2^20))
  if (is.null(case$vegan)) {
    cat(sprintf("%-66s KaVRO %7.2f s | adonis2: not run\n", label, ours))
    next
  }
  theirs <- adonis2_seconds(d, env, case$vegan, 999L)
  peer <- sprintf("adonis2%s", if (case$vegan < 999L)
    sprintf(" (%d, scaled)", case$vegan) else "")
  cat(sprintf("%-66s KaVRO %7.2f s | %s %.2f s (%.1fx)\n", label, ours, peer,
              theirs, theirs / ours))
}
