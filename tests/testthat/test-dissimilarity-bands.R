# Bands of dissimilarities computed from the data must be vegdist()'s, pair
# for pair, whatever the sets of observations and the form of the data; and
# a test whose Gower matrix is made from them must be the test of
# vegdist()'s dist object.

band_fixture <- function() {
  set.seed(43)
  x <- matrix(rpois(14 * 9, 3) * rbinom(14 * 9, 1, 0.45), 14, 9)
  x[4, ] <- 0          # an observation without any non-zero value
  x[9, ] <- x[2, ]     # coinciding observations
  x[11, 1:4] <- 2      # ties within an observation
  x[rowSums(x) == 0 & seq_len(14) != 4, 1] <- 1
  x
}

# The observations a method defines its dissimilarities for: the transforms
# that scale each observation by its values need some, the log-ratios
# positive values; vegan's releases differ on Morisita's of an observation
# without any.
defined_for <- function(x, method) {
  if (method %in% c("chord", "hellinger", "chisq", "robust.aitchison",
                    "morisita")) {
    return(x[rowSums(x) > 0, , drop = FALSE])
  }
  if (method == "aitchison") return(x + 1)
  x
}

test_that("bands are vegdist()'s dissimilarities, dense and sparse, for any sets", {
  skip_if_not_installed("vegan")
  skip_if_not_installed("Matrix")
  k <- asNamespace("KaVRO")
  # exact where vegdist() sums integers in the same order
  exact <- c("bray", "jaccard", "kulczynski", "manhattan", "altGower",
             "euclidean", "morisita")
  rows <- c(9L, 2L, 4L, 13L, 2L)     # not contiguous, repeated
  cols <- c(1L, 4L, 9L, 11L, 6L, 12L)
  for (method in unlist(k$band_methods())) {
    for (binary in c(FALSE, TRUE)) {
      x <- defined_for(band_fixture(), method)
      # presence and absence, then the method (vegdist() since vegan 2.7),
      # but for the log-ratios, and Morisita's, which counts need
      if (binary && method %in% c("aitchison", "robust.aitchison",
                                  "morisita")) {
        next
      }
      reference <- if (binary) (x > 0) * 1 else x
      theirs <- suppressWarnings(as.matrix(vegan::vegdist(reference, method)))
      dimnames(theirs) <- NULL
      for (form in c("dense", "sparse")) {
        given <- if (form == "sparse") Matrix::Matrix(x, sparse = TRUE) else x
        data <- k$band_data(given, method, binary)
        info <- paste(method, if (binary) "binary", form)
        band <- k$band_dissimilarities(data, rows[rows <= data$n],
                                       cols[cols <= data$n])
        wanted <- theirs[rows[rows <= data$n], cols[cols <= data$n]]
        expect_equal(band, wanted, tolerance = 1e-12, info = info)
        if (method %in% exact && !binary) {
          expect_identical(band, wanted, info = info)
        }
        # pairs one by one, as the residuals within cells take them: the
        # sums over features alike, the cross-products within rounding
        a <- c(1L, 3L, 9L, 5L)
        b <- c(2L, 2L, 2L, 7L)
        pairs <- k$paired_dissimilarities(data, a, b)
        whole <- k$band_dissimilarities(data, seq_len(data$n),
                                        seq_len(data$n))[cbind(a, b)]
        if (data$kind %in% c("minimum", "terms")) {
          expect_identical(pairs, whole, info = info)
        } else {
          expect_equal(pairs, whole, tolerance = 1e-12, info = info)
        }
      }
    }
  }
})

test_that("negative values are taken where vegdist() defines them, and refused elsewhere", {
  skip_if_not_installed("vegan")
  k <- asNamespace("KaVRO")
  set.seed(44)
  x <- matrix(round(rnorm(60), 1) * rbinom(60, 1, 0.6), 10)
  for (method in c("manhattan", "canberra", "euclidean", "gower")) {
    theirs <- as.matrix(suppressWarnings(vegan::vegdist(x, method)))
    dimnames(theirs) <- NULL
    expect_equal(k$band_dissimilarities(k$band_data(x, method), 1:10, 1:10),
                 theirs, tolerance = 1e-12, info = method)
  }
  expect_error(k$band_data(x, "bray", call = NULL),
               "`method = \"bray\"` is computed in bands for non-negative data only, and `x` has negative entries",
               fixed = TRUE)
  expect_error(k$band_data(abs(x), "mountford", call = NULL),
               "`method = \"mountford\"` is not computed in bands; those that are: \"bray\"",
               fixed = TRUE)
  expect_error(k$band_dissimilarities(k$band_data(abs(x), "bray"), 0:2, 1,
                                      call = NULL),
               "`rows` must hold indices of observations, from 1 to 10",
               fixed = TRUE)
})

test_that("a dissimilarity of the user's is checked and its faults name `method`", {
  k <- asNamespace("KaVRO")
  x <- band_fixture()
  manhattan <- function(a, b) {
    out <- matrix(0, nrow(a), nrow(b))
    for (j in seq_len(nrow(b))) out[, j] <- colSums(abs(t(a) - b[j, ]))
    out
  }
  data <- k$band_data(x, manhattan)
  expect_identical(k$band_dissimilarities(data, c(3L, 9L, 2L), c(2L, 14L)),
                   unname(as.matrix(dist(x, "manhattan"))[c(3, 9, 2), c(2, 14)]))
  faulty <- list(
    list(f = function(a, b) matrix(0, nrow(b), nrow(a)),
         message = "`method` must return a numeric matrix of 3 x 2 dissimilarities for 3 and 2 observations; it returned an object of class \"matrix\" with dimensions 2 x 3"),
    list(f = function(a, b) "far",
         message = "`method` must return a numeric matrix of 3 x 2 dissimilarities for 3 and 2 observations; it returned an object of class \"character\" with length 1"),
    list(f = function(a, b) manhattan(a, b) / 0,
         message = "`method` must return only finite dissimilarities; it returned 6 missing, NaN or infinite"),
    list(f = function(a, b) manhattan(a, b) - 1,
         message = "`method` must return only non-negative dissimilarities; the smallest it returned is -1"),
    list(f = function(a, b) manhattan(a, b) + 1,
         message = "`method` must return 0 for an observation with itself; it returned up to 1"))
  for (case in faulty) {
    expect_error(k$band_dissimilarities(k$band_data(x, case$f), c(1L, 2L, 5L),
                                        c(2L, 6L), call = NULL),
                 case$message, fixed = TRUE)
  }
})

test_that("a test whose Gower matrix is made in bands is the test of vegdist()'s dist", {
  skip_if_not_installed("vegan")
  k <- asNamespace("KaVRO")
  set.seed(45)
  n <- 300
  x <- matrix(rpois(n * 30, 4) * rbinom(n * 30, 1, 0.08), n, 30)
  x[seq(2, n, 8), ] <- x[seq(1, n, 8), ]   # coinciding observations
  x[rowSums(x) == 0, 1] <- 1
  env <- data.frame(g = factor(rep(1:4, length.out = n)), z = rnorm(n))
  for (method in k$gower_band_methods) {
    for (binary in c(FALSE, TRUE)) {
      info <- paste(method, if (binary) "binary")
      settings <- k$dissimilarity_settings(method, binary, FALSE, FALSE, NULL)
      expect_true(k$builds_in_bands(k$observations(x), settings), info = info)
      d <- vegan::vegdist(x, method, binary = binary)
      for (formula in list(~ g, ~ g + z)) {
        set.seed(1)
        ours <- permanova_test(update(formula, x ~ .), data = env,
                               method = method, binary = binary,
                               by = "margin", permutations = 99,
                               progress = FALSE)
        set.seed(1)
        theirs <- permanova_test(update(formula, d ~ .), data = env,
                                 by = "margin", permutations = 99,
                                 progress = FALSE)
        expect_identical(ours[["Pr(>F)"]], theirs[["Pr(>F)"]], info = info)
        expect_equal(ours$F, theirs$F, tolerance = 1e-12, info = info)
      }
    }
  }
  # the pairs of groups, and groups of coinciding observations, whose
  # residual within cells is summed from the dissimilarities themselves
  base <- matrix(0, 4, 60)
  base[cbind(1:4, 1:4)] <- c(3, 5, 2, 7)
  base[cbind(1:4, 5:8)] <- 1
  y <- base[rep(1:4, each = 75), ]
  g <- factor(rep(1:4, each = 75))
  expect_true(k$builds_in_bands(k$observations(y), k$dissimilarity_settings(
    "bray", FALSE, FALSE, FALSE, NULL)))
  set.seed(2)
  ours <- permanova_test(y, g, method = "bray", permutations = 99,
                         progress = FALSE)
  set.seed(2)
  theirs <- permanova_test(vegan::vegdist(y), g, permutations = 99,
                           progress = FALSE)
  expect_identical(ours$F[1L], Inf)
  expect_identical(ours[["Pr(>F)"]], theirs[["Pr(>F)"]])
  set.seed(3)
  ours <- pairwise_permanova(x, env$g, method = "kulczynski",
                             permutations = 199, progress = FALSE)
  set.seed(3)
  theirs <- pairwise_permanova(vegan::vegdist(x, "kulczynski"), env$g,
                               permutations = 199, progress = FALSE)
  expect_equal(as.data.frame(ours), as.data.frame(theirs), tolerance = 1e-12)
})

test_that("what takes the dissimilarities whole gets vegdist()'s", {
  skip_if_not_installed("vegan")
  set.seed(46)
  x <- matrix(rpois(300 * 20, 4) * rbinom(300 * 20, 1, 0.06), 300, 20)
  x[rowSums(x) == 0, 1] <- 1
  g <- factor(rep(1:2, 150))
  expect_true(KaVRO:::builds_in_bands(KaVRO:::observations(x),
                                      KaVRO:::dissimilarity_settings(
                                        "bray", FALSE, FALSE, FALSE, NULL)))
  d <- vegan::vegdist(x)
  set.seed(4)
  ours <- dispersion_test(x, g, method = "bray", permutations = 99,
                          progress = FALSE)
  set.seed(4)
  theirs <- dispersion_test(d, g, permutations = 99, progress = FALSE)
  expect_equal(ours$distances, theirs$distances, tolerance = 1e-12)
  expect_identical(ours$tab[["Pr(>F)"]], theirs$tab[["Pr(>F)"]])
  # the axes' signs are the decomposition's
  expect_equal(abs(ordination(x, g, method = "bray")$points),
               abs(ordination(d, g)$points), tolerance = 1e-10)
})
