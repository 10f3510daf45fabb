# permanova_test(p.method =): a fitted tail, the exact permutation moments
# and sequential stopping, each against its definition in plain R.

# Every order of 1..n, one per row.
all_orders <- function(n) {
  if (n == 1L) return(matrix(1L))
  smaller <- all_orders(n - 1L)
  do.call(rbind, lapply(seq_len(n), function(first) {
    cbind(first, matrix(setdiff(seq_len(n), first)[smaller], nrow(smaller)))
  }))
}

# P(X >= x) of the Pearson type III distribution with these moments, as the
# textbooks write it.
pearson_iii <- function(x, mean, variance, third) {
  skew <- third / variance^1.5
  alpha <- 4 / skew^2
  z <- (x - mean) / sqrt(variance)
  if (skew > 0) pgamma(alpha + z * sqrt(alpha), alpha, lower.tail = FALSE)
  else pgamma(alpha - z * sqrt(alpha), alpha)
}

test_that("the fitted tail recovers a generalised Pareto sample's parameters and tail", {
  cases <- list(list(shape = -0.3, scale = 2), list(shape = 0, scale = 1),
                list(shape = 0.2, scale = 0.5), list(shape = 0.5, scale = 3))
  for (case in cases) {
    u <- with_fixed_seed(11, runif(20000))
    x <- if (case$shape == 0) -case$scale * log(u)
         else case$scale / case$shape * (u^-case$shape - 1)
    fit <- KaVRO:::zhang_stephens_fit(sort(x))
    expect_lt(abs(fit$shape - case$shape), 0.03)
    expect_equal(fit$scale, case$scale, tolerance = 0.03)
  }
  # exponential permuted statistics, whose tail is a generalised Pareto
  # one: 9,999 of them give p = 1e-5 within a factor of three (the error of
  # the shape, from 250 exceedances, is about a factor of two at that depth)
  values <- with_fixed_seed(5, rexp(9999))
  way <- p_method("tail")
  p <- KaVRO:::tail_p_values(qexp(1e-5, lower.tail = FALSE),
                             matrix(values), 1 / 10000, way)
  expect_identical(p$ways, "tail")
  expect_lt(abs(log10(p$p_values / 1e-5)), log10(3))
  # undefined permuted statistics are left out of the fit as of the count
  undefined <- c(values, rep(NaN, 50))
  p_undefined <- KaVRO:::tail_p_values(qexp(1e-5, lower.tail = FALSE),
                                       matrix(undefined), 1 / 10000, way)
  expect_identical(p_undefined, p)
  # enough permuted statistics beyond the observed one: the count stands
  p <- KaVRO:::tail_p_values(qexp(1e-2, lower.tail = FALSE), matrix(values),
                             0.0101, way)
  expect_identical(p, list(p_values = 0.0101, ways = "permutation"))
})

test_that("the moments are those of all permutations, and give the Pearson type III p", {
  n <- 7L
  orders <- all_orders(n)
  squared <- function(d) as.matrix(d)^2
  # the effect's sum of squares tr(H G) of the model rows in each order,
  # from the definition -1/2 J A J
  brute <- function(d, model) {
    a <- squared(d)
    j <- diag(n) - 1 / n
    g <- -0.5 * j %*% a %*% j
    w <- qr.Q(qr(scale(model, scale = FALSE)))
    h <- tcrossprod(w)
    ss <- apply(orders, 1L, function(o) sum(h[o, o] * g))
    list(ss = ss, observed = sum(h * g))
  }
  data <- with_fixed_seed(3, matrix(rnorm(n * 3), n))
  groups <- rep(c("a", "b", "c"), c(2L, 2L, 3L))
  covariate <- with_fixed_seed(4, rnorm(n))
  cases <- list(
    list(run = function(p) permanova_test(data, groups, p.method = p,
                                          permutations = 0),
         d = dist(data), model = model.matrix(~ groups)[, -1]),
    list(run = function(p) permanova_test(dist(data), groups, p.method = p,
                                          permutations = 0),
         d = dist(data), model = model.matrix(~ groups)[, -1]),
    # few features (p^2 < 6 n): from the features' third moments alone
    list(run = function(p) permanova_test(data[, 1:2], groups, p.method = p,
                                          permutations = 0),
         d = dist(data[, 1:2]), model = model.matrix(~ groups)[, -1]),
    # one feature: its third moments are one number
    list(run = function(p) permanova_test(data[, 1L, drop = FALSE], groups,
                                          p.method = p, permutations = 0),
         d = dist(data[, 1L]), model = model.matrix(~ groups)[, -1]),
    # more features than observations
    list(run = function(p) permanova_test(cbind(data, data^2, data^3), groups,
                                          p.method = p, permutations = 0),
         d = dist(cbind(data, data^2, data^3)),
         model = model.matrix(~ groups)[, -1]),
    list(run = function(p) permanova_test(dist(abs(data), "manhattan") ~
                                            covariate, p.method = p,
                                          permutations = 0),
         d = dist(abs(data), "manhattan"), model = matrix(covariate)))
  for (case in cases) {
    enumerated <- brute(case$d, case$model)
    m <- mean(enumerated$ss)
    v <- mean((enumerated$ss - m)^2)
    t3 <- mean((enumerated$ss - m)^3)
    test <- case$run("moments")
    expect_equal(test$"Pr(>F)"[1L],
                 pearson_iii(enumerated$observed, m, v, t3), tolerance = 1e-8)
    expect_equal(test$SumOfSqs[1L], enumerated$observed, tolerance = 1e-10)
    expect_identical(nrow(attr(test, "F.perm")), 0L)
    expect_match(attr(test, "heading")[1L], "exact permutation moments",
                 fixed = TRUE)
  }
})

test_that("where the moments apply, the tail beyond the permutations has their Pearson type III shape", {
  # two groups of 8: the exact moments from all 12,870 splits
  n <- 16L
  x <- with_fixed_seed(7, matrix(rnorm(n * 2), n) + rep(c(0, 1.6), each = 8))
  groups <- rep(c("a", "b"), each = 8)
  g <- -0.5 * (diag(n) - 1 / n) %*% as.matrix(dist(x))^2 %*% (diag(n) - 1 / n)
  splits <- utils::combn(n, 8L)
  ss <- apply(splits, 2L, function(a) {
    w <- ifelse(seq_len(n) %in% a, 1, -1) / sqrt(n)
    sum(w * (g %*% w))
  })
  m <- mean(ss)
  v <- mean((ss - m)^2)
  t3 <- mean((ss - m)^3)
  total <- sum(diag(g))
  ss_of <- function(f) total * f / (f + n - 2)
  tailed <- with_fixed_seed(1, permanova_test(x, groups, permutations = 999,
                                              p.method = "tail"))
  perms <- sort(attr(tailed, "F.perm")[, 1L], decreasing = TRUE)
  observed <- tailed$F[1L]
  expect_lt(sum(perms >= observed), 10L)
  # the threshold below the 249 largest (a quarter of 999), the level
  # there the permutations' share
  threshold <- (perms[249L] + perms[250L]) / 2
  expected <- 249 / 999 * pearson_iii(ss_of(observed), m, v, t3) /
    pearson_iii(ss_of(threshold), m, v, t3)
  expect_equal(tailed$"Pr(>F)"[1L], expected, tolerance = 1e-8)
  expect_identical(attr(tailed, "p.method")[1L], "tail")
  expect_match(attr(tailed, "heading")[1L],
               "shaped by the exact permutation moments", fixed = TRUE)
  # two effects: no moments, a fitted generalised Pareto tail
  data <- data.frame(g = groups, h = rep(c("u", "v"), 8))
  both <- with_fixed_seed(1, permanova_test(x ~ g + h, data = data,
                                            by = "terms", permutations = 999,
                                            p.method = "tail"))
  expect_identical(attr(both, "p.method")[1L], "tail")
  expect_match(attr(both, "heading")[1L], "generalised Pareto", fixed = TRUE)
})

test_that("neither the moments nor a tail go below the smallest p-value the arrangements allow", {
  # two groups of 7 and 8 apart: 1 / choose(15, 7) is the exact p-value
  separated <- rbind(matrix(0, 7, 2), matrix(1, 8, 2)) +
    with_fixed_seed(2, matrix(rnorm(30, sd = 1e-3), 15))
  groups <- rep(c("a", "b"), c(7L, 8L))
  moments <- permanova_test(separated, groups, p.method = "moments")
  expect_identical(moments$"Pr(>F)"[1L], 1 / choose(15, 7))
  tailed <- with_fixed_seed(1, permanova_test(separated, groups,
                                              permutations = 999,
                                              p.method = "tail"))
  expect_gte(tailed$"Pr(>F)"[1L], 1 / choose(15, 7))
  # the moments' shape takes this tail below it: the bound holds it
  expect_identical(tailed$"Pr(>F)"[1L], 1 / choose(15, 7))
})

test_that("sequential stopping gives h / L at the h-th hit, and the count where it never gets there", {
  # seeded directly: each run must start from the same state of the same
  # generator
  set.seed(8)
  x <- matrix(rnorm(60), 30)
  groups <- rep(c("a", "b"), 15)
  set.seed(1)
  weak <- permanova_test(x, groups, permutations = 999)
  set.seed(1)
  stopped <- permanova_test(x, groups, permutations = 999,
                            p.method = p_method("sequential", hits = 4))
  full <- attr(weak, "F.perm")[, 1L]
  hits <- which(full >= weak$F[1L] * (1 - 1e-9))
  expect_identical(stopped$"Pr(>F)"[1L], 4 / hits[4L])
  # the same permutations, first to last, as many as it took
  expect_identical(attr(stopped, "F.perm"), attr(weak, "F.perm")[
    seq_len(hits[4L]), , drop = FALSE])
  expect_match(attr(stopped, "heading")[1L],
               paste("permutations used:", hits[4L]), fixed = TRUE)
  # a strong effect never gets 10 hits: the permutation p-value, to the bit
  y <- x + rep(c(0, 2), 15)
  set.seed(2)
  plain <- permanova_test(y, groups, permutations = 199)
  set.seed(2)
  capped <- permanova_test(y, groups, permutations = 199,
                           p.method = "sequential")
  expect_identical(capped$"Pr(>F)", plain$"Pr(>F)")
  expect_identical(attr(capped, "F.perm"), attr(plain, "F.perm"))
  # each term stops at its own count
  data <- data.frame(g = groups, h = rep(c("u", "v", "w"), 10))
  set.seed(3)
  terms <- permanova_test(x ~ g + h, data = data, by = "terms",
                          permutations = 999, p.method = "sequential")
  set.seed(3)
  all_terms <- permanova_test(x ~ g + h, data = data, by = "terms",
                              permutations = 999)
  used <- integer(2L)
  for (k in 1:2) {
    reached <- which(attr(all_terms, "F.perm")[, k] >=
                       all_terms$F[k] * (1 - 1e-9))
    expected <- if (length(reached) >= 10L) 10 / reached[10L]
                else all_terms$"Pr(>F)"[k]
    expect_identical(terms$"Pr(>F)"[k], expected)
    used[k] <- if (length(reached) >= 10L) reached[10L] else 999L
  }
  # glance() gives the permutations used, those of the term that went on
  # longest, not the design's count
  expect_lt(max(used), 999L)
  skip_if_not_installed("generics")
  expect_identical(generics::glance(terms)$nperm, max(used))
  expect_identical(generics::glance(all_terms)$nperm, 999L)
})

test_that("the default p-value is counted among the permutations as before", {
  x <- with_fixed_seed(8, matrix(rnorm(60), 30))
  groups <- rep(c("a", "b", "c"), 10)
  set.seed(4)
  plain <- permanova_test(x, groups, permutations = 99)
  set.seed(4)
  named <- permanova_test(x, groups, permutations = 99,
                          p.method = p_method())
  # the same but for the call in the heading
  expect_match(attr(named, "heading")[2L], "p.method = p_method()",
               fixed = TRUE)
  attr(named, "heading") <- attr(plain, "heading")
  expect_identical(named, plain)
  perms <- attr(plain, "F.perm")[, 1L]
  expect_identical(plain$"Pr(>F)"[1L],
                   (1 + sum(perms >= plain$F[1L] * (1 - 1e-9))) / 100)
  expect_identical(attr(plain, "p.method"), c("permutation", NA, NA))
  expect_false(grepl("P-values", attr(plain, "heading")[1L]))
})

test_that("the fitted tail applies to every design and says which p-values it gave", {
  visits <- expand.grid(time = factor(1:4), subject = factor(1:12))
  visits$treatment <- rep(c("control", "drug"), each = 24)
  y <- with_fixed_seed(6, matrix(rnorm(96), 48) +
                         rep(c(0, 0, 0, 3), 12))
  stratified <- with_fixed_seed(1, suppressMessages(permanova_test(
    y ~ treatment * time + Error(subject/time), data = visits, by = "terms",
    permutations = 999, p.method = "tail")))
  ways <- attr(stratified, "p.method")
  tested <- !is.na(stratified$F)
  expect_identical(ways[!tested], rep(NA_character_, sum(!tested)))
  # time's F is far beyond its permutations: fitted, below 1 / 1000
  time <- rownames(stratified) == "[subject:time] time"
  expect_identical(ways[time], "tail")
  expect_lt(stratified$"Pr(>F)"[time], 1e-3)
  expect_match(attr(stratified, "heading")[1L], "generalised Pareto",
               fixed = TRUE)
  # within blocks of a permute::how() design, with W*d
  shifted <- with_fixed_seed(6, matrix(rnorm(96), 48) +
                               rep(c(0, 0, 0, 1.2), 12))
  blocked <- with_fixed_seed(1, permanova_test(
    shifted, rep(c("a", "b", "c", "d"), 12), permutations = permute::how(
      nperm = 999, blocks = visits$subject), p.method = "tail",
    statistic = "Wd"))
  expect_identical(attr(blocked, "p.method")[1L], "tail")
  expect_lt(blocked$"Pr(>F)"[1L], 1e-3)
  # random factors: each term on its own units, those enumerated in full
  # keep their exact p-values
  crossed <- expand.grid(rep = 1:2, C = factor(1:3), B = factor(1:4),
                         A = factor(1:3))
  crossed$y <- with_fixed_seed(1, rnorm(72) + 2 * as.numeric(crossed$C) +
                                 rnorm(4)[crossed$B])
  mixed <- with_fixed_seed(2, permanova_test(
    cbind(y) ~ A * B * C, data = crossed, random = "B", permutations = 999,
    p.method = "tail"))
  ways <- stats::setNames(attr(mixed, "p.method"), rownames(mixed))
  expect_identical(ways[["C"]], "permutation")
  expect_identical(ways[["B"]], "tail")
  expect_lt(mixed["B", "Pr(>F)"], 1e-3)
  # a complete enumeration keeps its exact p-value
  small <- with_fixed_seed(1, permanova_test(y[1:8, ], rep(1:2, 4),
                                             p.method = "tail"))
  expect_identical(attr(small, "p.method")[1L], "permutation")
})

test_that("pairwise_permanova() takes the ways, so that adjusted p-values can be small", {
  pairs <- with_fixed_seed(1, pairwise_permanova(iris[1:4], iris$Species,
                                                 p.method = "moments"))
  expect_true(all(pairs$p.adjusted < 1e-10))
  expect_identical(pairs$N.Perm, rep(0L, 3L))
  expect_true(all(pairs$p.min < 1e-20))
  expect_match(attr(pairs, "heading"), "exact permutation moments",
               fixed = TRUE, all = FALSE)
  tailed <- with_fixed_seed(1, pairwise_permanova(
    iris[1:4], iris$Species, permutations = 999, p.method = "tail"))
  expect_true(all(tailed$p.adjusted < 1e-4))
})

test_that("what the ways cannot do is refused or said, and the permutation p-value kept", {
  x <- with_fixed_seed(8, matrix(rnorm(60), 30))
  data <- data.frame(g = rep(c("a", "b"), 15), h = rep(c("u", "v", "w"), 10))
  expect_refusals("permanova_test", list(
    list(args = list(x ~ g + h, data = data, by = "terms",
                     p.method = "moments"),
         message = "here it tests 2 effects (g, h)"),
    list(args = list(x, data$g, strata = data$h, p.method = "moments"),
         message = "restricted (`strata =` or a permute::how() design): use"),
    list(args = list(x, data$g, statistic = "Wd", p.method = "moments"),
         message = "`statistic = \"Wd\"` is not a function of one sum"),
    list(args = list(x ~ g + Error(h), data = data, p.method = "moments"),
         message = "no definition for Error() strata"),
    list(args = list(x ~ g * h, data = data, random = "h",
                     p.method = "moments"),
         message = "no definition with random factors"),
    list(args = list(x, data$g, p.method = "exact"),
         message = "`p.method` must be one of \"permutation\", \"tail\"")))
  expect_error(p_method("tail", exceedances = 5), "`exceedances`")
  # too few permutations for a fit, and non-finite statistics: said, and
  # the permutation p-value kept
  y <- x + rep(c(0, 3), 15)
  set.seed(1)
  plain <- permanova_test(y, data$g, permutations = 49)
  set.seed(1)
  expect_message(few <- permanova_test(y, data$g, permutations = 49,
                                       p.method = "tail"),
                 "49 permutations are too few")
  expect_identical(few$"Pr(>F)", plain$"Pr(>F)")
  expect_identical(attr(few, "p.method")[1L], "permutation")
  separated <- matrix(rep(c(0, 1), 15), 30, 2)
  expect_message(infinite <- with_fixed_seed(1, permanova_test(
    separated, data$g, permutations = 199, p.method = "tail")),
    "not finite numbers")
  expect_identical(infinite$"Pr(>F)"[1L], 1 / 200)
})
