# adonis2's arguments about the dissimilarities (binary, sqrt.dist, add) and
# the missing values of the model (na.action), and the default of `by`.

# The eigenvalues of the Gower matrix -1/2 J (D o D) J, written plainly.
gower_eigenvalues <- function(d) {
  a <- as.matrix(d)^2
  n <- nrow(a)
  centring <- diag(n) - matrix(1 / n, n, n)
  eigen(-0.5 * centring %*% a %*% centring, symmetric = TRUE)$values
}

semimetric_fixture <- function() {
  set.seed(401)
  env <- model_design(24L)
  y <- abs(matrix(rnorm(24 * 5), 24L) + as.integer(env$A))
  list(env = env, d = dist(y, "canberra"), y = y)
}

test_that("add makes the dissimilarities Euclidean with the least constant", {
  fixture <- semimetric_fixture()
  d <- fixture$d
  expect_lt(min(gower_eigenvalues(d)), -1e-3)
  for (add in c("lingoes", "cailliez")) {
    test <- permanova_test(d ~ A + x, fixture$env, add = add, by = "terms",
                           permutations = 0)
    total <- test$SumOfSqs[nrow(test)]
    # the corrected dissimilarities: their sums of squares give back the
    # constant, for Lingoes 2c for each pair over n, for Cailliez through
    # the total of (d + c)^2 over n
    n <- 24
    pairs <- n * (n - 1) / 2
    constant <- if (add == "lingoes") {
      (total - sum(d^2) / n) * n / (2 * pairs)
    } else {
      # n * total = sum((d + c)^2): the positive root
      a <- pairs
      b <- 2 * sum(d)
      c0 <- sum(d^2) - n * total
      (-b + sqrt(b^2 - 4 * a * c0)) / (2 * a)
    }
    expect_gt(constant, 0)
    corrected <- if (add == "lingoes") sqrt(d^2 + 2 * constant)
                 else d + constant
    values <- gower_eigenvalues(corrected)
    # Euclidean (no negative eigenvalue beyond rounding), and with the
    # least constant: a smaller one leaves a negative eigenvalue
    expect_gt(min(values), -1e-9 * max(values), label = add)
    less <- if (add == "lingoes") sqrt(d^2 + 2 * 0.99 * constant)
            else d + 0.99 * constant
    expect_lt(min(gower_eigenvalues(less)), -1e-9 * max(values),
              label = add)
    expect_match(attr(test, "heading")[1L], paste0("canberra + ", add),
                 fixed = TRUE)
  }
  # TRUE is Lingoes, FALSE none
  lingoes <- permanova_test(d ~ A, fixture$env, add = "lingoes",
                            by = "terms", permutations = 0)
  expect_identical(permanova_test(d ~ A, fixture$env, add = TRUE,
                                  by = "terms", permutations = 0)$F,
                   lingoes$F)
  expect_identical(permanova_test(d ~ A, fixture$env, add = FALSE,
                                  by = "terms", permutations = 0)$F,
                   permanova_test(d ~ A, fixture$env, by = "terms",
                                  permutations = 0)$F)
})

test_that("sqrt.dist and binary change the dissimilarities as adonis2's", {
  fixture <- semimetric_fixture()
  env <- fixture$env
  d <- fixture$d
  run <- function(response, ...) {
    set.seed(402)
    permanova_test(response ~ A * B, env, by = "terms", permutations = 49,
                   ...)
  }
  rooted <- run(d, sqrt.dist = TRUE)
  plain <- run(sqrt(d))
  expect_equal(unclass(rooted)[1:5], unclass(plain)[1:5], tolerance = 1e-12)
  expect_match(attr(rooted, "heading")[1L], "\"sqrt(canberra)\"",
               fixed = TRUE)
  # binary with the Euclidean distance: of presence and absence, on the
  # data themselves; sqrt.dist on data makes their dissimilarities first
  counts <- round(fixture$y) - 2
  present <- (counts > 0) + 0
  expect_identical(unclass(run(counts, binary = TRUE))[1:5],
                   unclass(run(present))[1:5])
  expect_equal(unclass(run(counts, sqrt.dist = TRUE))[1:5],
               unclass(run(sqrt(dist(counts))))[1:5], tolerance = 1e-12)
})

test_that("na.action leaves out the rows with missing values", {
  fixture <- semimetric_fixture()
  env <- fixture$env
  env$x[c(3L, 10L)] <- NA
  env$B[17L] <- NA
  kept <- complete.cases(env[c("A", "B", "x")])
  d <- fixture$d
  y <- fixture$y
  square <- as.matrix(d)
  for (na.action in list(na.omit, na.exclude, "na.omit")) {
    for (response in list(y, d, square)) {
      set.seed(403)
      dropped <- permanova_test(response ~ A + B + x, env, by = "terms",
                                permutations = 49, na.action = na.action,
                                strata = env$block)
      subset <- if (inherits(response, "dist")) {
        as.dist(square[kept, kept])
      } else if (isSymmetric(response)) {
        response[kept, kept]
      } else {
        response[kept, ]
      }
      complete <- env[kept, ]
      set.seed(403)
      whole <- permanova_test(subset ~ A + B + x, complete, by = "terms",
                              permutations = 49, strata = complete$block)
      expect_equal(unclass(dropped)[1:5], unclass(whole)[1:5],
                   tolerance = 1e-12)
    }
  }
  # the corrections are of all the observations, before rows are left out
  constant_of_all <- permanova_test(d ~ A + B + x, env, add = "lingoes",
                                    by = "terms", permutations = 0,
                                    na.action = na.omit)
  lingoes <- permanova_test(d ~ A + B + x, fixture$env, add = "lingoes",
                            by = "terms", permutations = 0)
  expect_false(isTRUE(all.equal(constant_of_all$SumOfSqs[4L],
                                lingoes$SumOfSqs[4L])))
  # the one-way form of features too
  frame <- data.frame(g = rep(c("a", "b"), 12L), y)
  frame$X1[5L] <- NA
  set.seed(404)
  features <- permanova_test(g ~ ., frame, permutations = 49, by = "terms",
                             na.action = na.omit)
  set.seed(404)
  expect_identical(unclass(features)[1:5],
                   unclass(permanova_test(g ~ ., frame[-5L, ],
                                          permutations = 49,
                                          by = "terms"))[1:5])
})

test_that("each of adonis2's arguments gives adonis2's table", {
  skip_if_not_installed("vegan")
  data(list = c("dune", "dune.env", "mite", "mite.env"), package = "vegan",
       envir = environment())
  with_missing <- dune.env
  with_missing$A1[c(3L, 11L)] <- NA
  mite_missing <- mite.env
  mite_missing$WatrCont[c(5L, 40L, 41L)] <- NA
  D <- as.matrix(vegan::vegdist(mite))
  cases <- list(
    list(formula = dune ~ Management + A1, data = dune.env,
         args = list(binary = TRUE)),
    list(formula = dune ~ Management + A1, data = dune.env,
         args = list(method = "jaccard", binary = TRUE)),
    list(formula = dune ~ Management + A1, data = dune.env,
         args = list(method = "hellinger", binary = TRUE)),
    list(formula = dune ~ Management + A1, data = dune.env,
         args = list(method = "euclidean", binary = TRUE)),
    list(formula = dune ~ Management + A1, data = dune.env,
         args = list(method = "chord", add = "lingoes")),
    list(formula = dune ~ Management * Moisture, data = dune.env,
         args = list(sqrt.dist = TRUE)),
    list(formula = dune ~ Management + A1, data = dune.env,
         args = list(add = "lingoes")),
    list(formula = dune ~ Management + A1, data = dune.env,
         args = list(add = "cailliez")),
    list(formula = dune ~ Moisture + Use, data = dune.env,
         args = list(add = TRUE, method = "kulczynski")),
    list(formula = dune ~ Moisture + Use, data = dune.env,
         args = list(add = FALSE)),
    list(formula = dune ~ Management + A1, data = dune.env,
         args = list(sqrt.dist = TRUE, add = "cailliez")),
    list(formula = dune ~ Management + A1, data = with_missing,
         args = list(na.action = na.omit)),
    list(formula = dune ~ Management + A1, data = with_missing,
         args = list(na.action = na.exclude, add = "lingoes")),
    list(formula = mite ~ Topo + WatrCont, data = mite.env,
         args = list(sqrt.dist = TRUE)),
    list(formula = D ~ Topo * Shrub + WatrCont, data = mite_missing,
         args = list(na.action = na.omit, add = "cailliez")),
    list(formula = mite ~ Topo + WatrCont, data = mite_missing,
         args = list(na.action = na.exclude, method = "gower")))
  # vegdist() of vegan 2.6 took presence and absence after this transform
  if (utils::packageVersion("vegan") >= "2.7") {
    cases <- c(cases, list(
      list(formula = dune ~ Management + A1, data = dune.env,
           args = list(method = "chisq", binary = TRUE))))
  }
  for (case in cases) {
    formula <- case$formula
    n <- nrow(na.omit(case$data[all.vars(formula[[3L]])]))
    perms <- with_fixed_seed(405, permute::shuffleSet(n, 99))
    for (by in list("terms", "margin", NULL)) {
      info <- paste(deparse(formula), deparse(case$args), deparse(by))
      arguments <- list(formula, case$data, permutations = perms, by = by)
      # adonis2 deparses its call, permutations included, into a heading
      # that warns of its length
      theirs <- suppressWarnings(do.call(vegan::adonis2,
                                         c(arguments, case$args)))
      # adonis2's default method is "bray", KaVRO's "euclidean"
      ours <- do.call(permanova_test, c(arguments, modifyList(
        list(method = "bray"), case$args)))
      expect_identical(rownames(ours), rownames(theirs), info = info)
      expect_equal(ours$Df, theirs$Df, info = info)
      for (column in c("SumOfSqs", "R2", "F")) {
        expect_equal(ours[[column]], theirs[[column]], tolerance = 1e-9,
                     info = paste(info, column))
      }
      expect_equal(ours$"Pr(>F)", theirs$"Pr(>F)", info = info)
    }
  }
})

test_that("the data plus c is adonis2's pseudocount = c, which KaVRO does not take", {
  skip_if_not_installed("vegan")
  data(dune, dune.env, package = "vegan", envir = environment())
  perms <- with_fixed_seed(408, permute::shuffleSet(20L, 49))
  for (c in c(0.5, 1)) {
    theirs <- vegan::adonis2(dune ~ Management + A1, dune.env,
                             method = "aitchison", pseudocount = c,
                             by = "terms", permutations = perms)
    ours <- permanova_test(dune + c ~ Management + A1, dune.env,
                           method = "aitchison", by = "terms",
                           permutations = perms)
    expect_equal(ours$F, theirs$F, tolerance = 1e-9)
    expect_identical(ours$"Pr(>F)", theirs$"Pr(>F)")
  }
  expect_error(permanova_test(dune ~ Management, dune.env,
                              method = "aitchison", pseudocount = 1),
               "unknown argument: pseudocount", fixed = TRUE)
})

test_that("by is NULL by default, as in adonis2 since vegan 2.6-6", {
  fixture <- semimetric_fixture()
  d <- fixture$d
  set.seed(406)
  default <- permanova_test(d ~ A + x, fixture$env, permutations = 49)
  set.seed(406)
  whole <- permanova_test(d ~ A + x, fixture$env, permutations = 49,
                          by = NULL)
  expect_identical(unclass(default)[1:5], unclass(whole)[1:5])
  expect_identical(attr(default, "F.perm"), attr(whole, "F.perm"))
  expect_identical(rownames(default), c("Model", "Residual", "Total"))
  skip_if_not_installed("vegan")
  perms <- with_fixed_seed(407, permute::shuffleSet(24L, 49))
  theirs <- vegan::adonis2(d ~ A + x, fixture$env, permutations = perms,
                           by = NULL)
  ours <- permanova_test(d ~ A + x, fixture$env, permutations = perms)
  expect_identical(rownames(ours), rownames(theirs))
  expect_equal(ours$F, theirs$F, tolerance = 1e-9)
  expect_equal(ours$"Pr(>F)", theirs$"Pr(>F)")
})
