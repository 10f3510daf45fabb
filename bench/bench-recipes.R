# The recipes of the vignette's "Which permutations for which design", by
# simulation: for each common design, how often its recipe rejects at 5%
# when the tested factor has no effect but the design's other sources of
# variation (subjects, periods, blocks, plots, pens, matched sets) do, with
# the naive test (the factor alone, observations permuted freely) beside
# it. A recipe is right when its rate is within 0.03-0.07; 1000 data sets
# give a binomial standard error of about 0.007 at 0.05. Prints a table;
# asserts nothing. Run from the repository's root.
source("bench/timing.R")
library(KaVRO)
`%||%` <- function(x, y) if (is.null(x)) y else x

sets <- sized(1000L, 4L)
permutations <- sized(199L, 19L)
columns <- 2L

# Observations in rows, `columns` features, plus a shared shift per unit.
noise <- function(n) matrix(rnorm(n * columns), n)
p_of <- function(test, row) test[row, "Pr(>F)"]
naive <- function(y, d, factor) {
  formula <- stats::as.formula(paste("y ~", factor))
  p_of(permanova_test(formula, data = d, permutations = permutations,
                      progress = FALSE), 1L)
}

recipes <- list()

# Paired samples: 15 subjects measured under two conditions.
paired <- expand.grid(condition = factor(c("before", "after")),
                      subject = factor(1:15))
recipes$`paired samples` <- list(
  recipe = "y ~ condition + Error(subject)", data = paired,
  factor = "condition",
  simulate = function(d) noise(30L) + rnorm(15L, sd = 2)[d$subject],
  test = function(y, d) {
    p_of(permanova_test(y ~ condition + Error(subject), data = d,
                        by = "terms", permutations = permutations,
                        progress = FALSE), "[Within] condition")
  })

# Two-period crossover: 16 subjects, half in each sequence (AB, BA), a
# period effect; each subject's rows in period order.
crossover <- expand.grid(period = factor(1:2), subject = factor(1:16))
crossover$sequence <- rep(c("AB", "BA"), each = 16L)
crossover$treatment <- factor(ifelse(
  (crossover$sequence == "AB") == (crossover$period == "1"), "A", "B"))
recipes$crossover <- list(
  recipe = "y ~ period + treatment, how(plots = subject, within none)",
  data = crossover, factor = "treatment",
  simulate = function(d) {
    noise(32L) + rnorm(16L, sd = 2)[d$subject] + 1.5 * (d$period == "2")
  },
  test = function(y, d) {
    whole_subjects <- permute::how(
      plots = permute::Plots(strata = d$subject, type = "free"),
      within = permute::Within(type = "none"), nperm = permutations)
    p_of(permanova_test(y ~ period + treatment, data = d, by = "terms",
                        permutations = whole_subjects, progress = FALSE),
         "treatment")
  })

# Randomised blocks with replicates: 4 blocks, 3 treatments, 2 replicates.
blocks <- expand.grid(replicate = 1:2, treatment = factor(c("a", "b", "c")),
                      block = factor(1:4))
recipes$`blocks with replicates` <- list(
  recipe = "y ~ block + treatment, strata = block", data = blocks,
  factor = "treatment",
  simulate = function(d) noise(24L) + rnorm(4L, sd = 2)[d$block],
  test = function(y, d) {
    p_of(permanova_test(y ~ block + treatment, data = d, by = "terms",
                        strata = d$block, permutations = permutations,
                        progress = FALSE), "treatment")
  })

# Split plot: 8 blocks of two whole plots (A), each of three subplots (B).
split <- expand.grid(B = factor(c("u", "v", "w")), plot = factor(1:2),
                     block = factor(1:8))
split$A <- factor(ifelse(split$plot == "1", "a1", "a2"))
recipes$`split plot` <- list(
  recipe = "y ~ A * B + Error(block/plot)", data = split, factor = "A",
  simulate = function(d) {
    noise(48L) + rnorm(8L)[d$block] +
      rnorm(16L, sd = 1.5)[interaction(d$block, d$plot)]
  },
  test = function(y, d) {
    p_of(permanova_test(y ~ A * B + Error(block / plot), data = d,
                        by = "terms", permutations = permutations,
                        progress = FALSE), "[block:plot] A")
  })

# Animals within pens: 12 pens of 5 animals, 3 diets given to whole pens.
pens <- expand.grid(animal = 1:5, pen = factor(1:12))
pens$diet <- factor(rep(c("x", "y", "z"), each = 20L))
recipes$`animals within pens` <- list(
  recipe = "y ~ diet + Error(pen)", data = pens, factor = "diet",
  simulate = function(d) noise(60L) + rnorm(12L, sd = 1.5)[d$pen],
  test = function(y, d) {
    p_of(permanova_test(y ~ diet + Error(pen), data = d, by = "terms",
                        permutations = permutations, progress = FALSE),
         "[pen] diet")
  })

# Repeated visits, unequal numbers: 18 subjects of 2, 3 or 4 visits, two
# groups of subjects, each size in both groups.
visits_per_subject <- rep(2:4, 6L)
visits <- data.frame(subject = factor(rep(1:18, visits_per_subject)))
visits$group <- factor(c("a", "b"))[(as.integer(visits$subject) - 1L) %/%
                                      3L %% 2L + 1L]
recipes$`repeated visits, unequal` <- list(
  recipe = "y ~ group + Error(subject)", data = visits, factor = "group",
  simulate = function(d) noise(nrow(d)) + rnorm(18L, sd = 2)[d$subject],
  test = function(y, d) {
    p_of(permanova_test(y ~ group + Error(subject), data = d, by = "terms",
                        permutations = permutations, progress = FALSE),
         "[subject] group")
  })

# Matched case-control sets: 20 sets of one case and two controls.
matched <- expand.grid(status = factor(c("case", "control", "control")),
                       set = factor(1:20))
recipes$`matched case-control` <- list(
  recipe = "y ~ status, strata = set", data = matched, factor = "status",
  simulate = function(d) noise(60L) + rnorm(20L, sd = 2)[d$set],
  test = function(y, d) {
    p_of(permanova_test(y ~ status, data = d, strata = d$set,
                        permutations = permutations, progress = FALSE), 1L)
  })

# Pairs of diets in pens, by pairwise_permanova(): each pair's row. Six
# pens a diet, as four would give each pair only 35 distinct splits, and
# an exact test rejects at most 1/35 of the time at 5%.
pen_pairs <- expand.grid(animal = 1:5, pen = factor(1:18))
pen_pairs$diet <- factor(rep(c("x", "y", "z"), each = 30L))
recipes$`pens, each pair of diets` <- list(
  recipe = "pairwise_permanova(y ~ diet + Error(pen))", data = pen_pairs,
  factor = "diet",
  simulate = function(d) noise(90L) + rnorm(18L, sd = 1.5)[d$pen],
  test = function(y, d) {
    suppressMessages(pairwise_permanova(
      y ~ diet + Error(pen), data = d, permutations = permutations,
      p.adjust = "none", progress = FALSE))[["Pr(>F)"]]
  },
  naive = function(y, d) {
    suppressMessages(pairwise_permanova(
      y ~ diet, data = d, permutations = permutations, p.adjust = "none",
      progress = FALSE))[["Pr(>F)"]]
  })

rate <- function(p) mean(p <= 0.05)
set.seed(31)
rows <- lapply(names(recipes), function(name) {
  recipe <- recipes[[name]]
  d <- recipe$data
  naive_test <- recipe$naive %||% function(y, d) naive(y, d, recipe$factor)
  elapsed <- seconds({
    p <- lapply(seq_len(sets), function(k) {
      y <- recipe$simulate(d)
      list(recipe = recipe$test(y, d), naive = naive_test(y, d))
    })
  })
  ours <- unlist(lapply(p, `[[`, "recipe"))
  theirs <- unlist(lapply(p, `[[`, "naive"))
  data.frame(design = name, recipe = recipe$recipe, tests = length(ours),
             recipe.rate = rate(ours), naive.rate = rate(theirs),
             se = sqrt(0.05 * 0.95 / length(ours)),
             seconds = round(elapsed, 1))
})
table <- do.call(rbind, rows)
cat(sprintf("Null rejection rate at 5%%, %d data sets x %d permutations, %d ",
            sets, permutations, columns),
    "response columns; naive = the factor alone, free permutations\n\n",
    sep = "")
options(width = 160)
print(table, row.names = FALSE, digits = 3)
