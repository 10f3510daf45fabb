# permute = "reduced" (Freedman and Lane) and "full" (ter Braak) against
# their definitions, one permutation at a time, with lm() fits.

# The residual sum of squares of y on the terms, the model's rank and its
# fitted values.
lm_residual <- function(y, terms, data) {
  formula <- reformulate(if (length(terms)) terms else "1", response = "y")
  fit <- lm(formula, data = cbind(data, y = I(y)))
  list(ss = sum(residuals(fit)^2), rank = fit$rank - 1L,
       fitted = as.matrix(fitted(fit)))
}

# The F of each tested term of y, and the model each is reduced to.
lm_f <- function(y, labels, data, by) {
  full <- lm_residual(y, labels, data)
  reduced <- lapply(seq_along(labels), function(k) {
    if (by == "margin") labels[-k] else labels[seq_len(k - 1L)]
  })
  vapply(seq_along(labels), function(k) {
    smaller <- lm_residual(y, reduced[[k]], data)
    larger <- if (by == "margin") full
              else lm_residual(y, labels[seq_len(k)], data)
    df <- larger$rank - smaller$rank
    ((smaller$ss - larger$ss) / df) /
      (full$ss / (nrow(y) - 1L - full$rank))
  }, numeric(1))
}

method_data <- function() {
  set.seed(501)
  env <- data.frame(A = factor(rep(c("a", "b", "c"), c(8L, 6L, 4L))),
                    x = rnorm(18L))
  env$z <- env$x * 0.7 + rnorm(18L) * 0.7
  y <- cbind(rnorm(18L) + env$x, rexp(18L) + as.integer(env$A))
  list(env = env, y = y)
}

test_that("residuals are permuted under the reduced and the full model", {
  fixture <- method_data()
  y <- fixture$y
  env <- fixture$env
  labels <- c("x", "A", "z")
  perms <- t(replicate(12L, sample.int(18L)))
  for (by in c("terms", "margin")) {
    for (permute in c("reduced", "full")) {
      expected <- t(apply(perms, 1L, function(perm) {
        vapply(seq_along(labels), function(k) {
          reduced <- if (permute == "full") labels
                     else if (by == "margin") labels[-k]
                     else labels[seq_len(k - 1L)]
          fit <- lm_residual(y, reduced, env)
          residuals <- y - fit$fitted
          # ter Braak's pseudo-data are the permuted residuals alone
          pseudo <- if (permute == "full") residuals[perm, ]
                    else fit$fitted + residuals[perm, ]
          lm_f(pseudo, labels, env, by)[k]
        }, numeric(1))
      }))
      for (response in list(y, dist(y))) {
        test <- permanova_test(response ~ x + A + z, env, by = by,
                               permutations = perms, permute = permute)
        info <- paste(by, permute, class(response)[1L])
        expect_equal(unname(attr(test, "F.perm")), unname(expected),
                     tolerance = 1e-9, info = info)
        expect_equal(test$F[1:3], lm_f(y, labels, env, by),
                     tolerance = 1e-9, info = info)
        expect_match(attr(test, "heading")[1L], c(
          reduced = "Permutation of residuals under the reduced model (Freedman-Lane)",
          full = "Permutation of residuals under the full model (ter Braak)")[[permute]],
          fixed = TRUE, info = info)
      }
    }
  }
})

test_that("raw data are permuted by default, as adonis2 permutes them", {
  fixture <- method_data()
  y <- fixture$y
  env <- fixture$env
  run <- function(...) {
    set.seed(502)
    permanova_test(y ~ x + A, env, by = "terms", permutations = 99, ...)
  }
  raw <- run()
  expect_identical(run(permute = "raw"), raw)
  expect_match(attr(raw, "heading")[1L], "\nPermutation of raw data\n",
               fixed = TRUE)
  # the first term's reduced model is the mean alone
  reduced <- run(permute = "reduced")
  expect_identical(attr(reduced, "F.perm")[, 1L], attr(raw, "F.perm")[, 1L])
  expect_false(identical(attr(reduced, "F.perm")[, 2L],
                         attr(raw, "F.perm")[, 2L]))
  # and so within the first stratum of an Error() model
  set.seed(503)
  d <- expand.grid(time = factor(1:3), subject = factor(1:8))
  d$group <- factor(rep(1:2, each = 12L))
  d$x <- rnorm(24L)
  z <- matrix(rnorm(48L), 24L) + rnorm(8L)[d$subject]
  strata <- lapply(c("raw", "reduced", "full"), function(permute) {
    set.seed(504)
    permanova_test(z ~ group + time + x + Error(subject), d, by = "terms",
                   permutations = 99, permute = permute)
  })
  permuted <- lapply(strata, attr, "F.perm")
  expect_identical(permuted[[2L]][, "[subject] group"],
                   permuted[[1L]][, "[subject] group"])
  expect_false(identical(permuted[[3L]][, "[subject] group"],
                         permuted[[1L]][, "[subject] group"]))
  expect_identical(strata[[2L]]$F, strata[[1L]]$F)
})

test_that("reduced models sharing one product of the data give the statistics of each on its own", {
  with_fixed_seed(4, {
    env <- data.frame(g = gl(2, 1, 48), time = gl(4, 2, 48), x = rnorm(48))
    y <- matrix(rnorm(48 * 6), 48) + as.integer(env$time)
    perms <- replicate(25L, sample.int(48L))
  })
  separately <- function(model, perms) KaVRO:::model_statistics(model, perms)
  for (case in list(list("~ g * time", "terms"), list("~ g * time", "margin"),
                    list("~ x + g", "terms"), list("~ x + g", "onedf"))) {
    frame <- model.frame(as.formula(case[[1L]]), env)
    matrix <- model.matrix(as.formula(case[[1L]]), frame)
    labels <- attr(terms(frame), "term.labels")
    model <- KaVRO:::permanova_model(KaVRO:::euclidean_response(y), matrix,
                                     labels, case[[2L]])
    shared <- KaVRO:::permuted_statistics(model, "reduced")(perms)
    alone <- KaVRO:::permuted_statistics(model, "reduced", separately)(perms)
    expect_equal(shared, alone, tolerance = 1e-12)
  }
})
