# Plain-R reference: every sum of squares of a PERMANOVA on dissimilarities
# D is the trace of a hat matrix times the Gower matrix -1/2 J (D o D) J,
# written out with explicit n x n matrices.
gower_reference <- function(d) {
  a <- as.matrix(d)^2
  n <- nrow(a)
  centring <- diag(n) - matrix(1 / n, n, n)
  -0.5 * centring %*% a %*% centring
}

# tr(H G) for the centred columns of a model matrix, H the projection on them.
fitted_trace <- function(gower, columns) {
  if (ncol(columns) == 0L) return(list(ss = 0, rank = 0L))
  columns <- scale(columns, scale = FALSE)
  fit <- qr(columns, tol = 1e-7)
  q <- qr.Q(fit)[, seq_len(fit$rank), drop = FALSE]
  list(ss = sum(diag(crossprod(q, gower %*% q))), rank = fit$rank)
}

distance_reference <- function(d, formula, data, by = "terms") {
  gower <- gower_reference(d)
  terms <- terms(formula, data = data)
  labels <- attr(terms, "term.labels")
  x <- model.matrix(delete.response(terms), data)
  assign <- attr(x, "assign")
  total <- sum(diag(gower))
  with_terms <- function(kept) {
    fitted_trace(gower, x[, assign %in% kept & assign > 0L, drop = FALSE])
  }
  full <- with_terms(seq_along(labels))
  if (identical(by, "terms")) {
    fits <- lapply(seq_along(labels) - 1L, function(k) with_terms(seq_len(k)))
    fits <- c(fits, list(full))
    ss <- diff(vapply(fits, `[[`, 0, "ss"))
    df <- diff(vapply(fits, `[[`, 0L, "rank"))
    names(ss) <- labels
  } else if (identical(by, "margin")) {
    labels <- drop.scope(terms)
    fits <- lapply(labels, function(term) {
      with_terms(which(attr(terms, "term.labels") != term))
    })
    ss <- full$ss - vapply(fits, `[[`, 0, "ss")
    df <- full$rank - vapply(fits, `[[`, 0L, "rank")
    names(ss) <- labels
  } else if (identical(by, "onedf")) {
    columns <- x[, assign > 0L, drop = FALSE]
    fits <- lapply(0:ncol(columns), function(k) {
      fitted_trace(gower, columns[, seq_len(k), drop = FALSE])
    })
    ss <- diff(vapply(fits, `[[`, 0, "ss"))
    df <- diff(vapply(fits, `[[`, 0L, "rank"))
    names(ss) <- colnames(columns)
  } else {
    ss <- c(Model = full$ss)
    df <- full$rank
  }
  residual <- total - full$ss
  residual_df <- nrow(gower) - 1L - full$rank
  list(Df = c(df, residual_df, nrow(gower) - 1L),
       SumOfSqs = c(ss, residual, total),
       F = c((ss / df) / (residual / residual_df), NA, NA),
       labels = c(names(ss), "Residual", "Total"))
}

by_label <- function(by) if (is.null(by)) "NULL" else by

expect_distance_table <- function(test, reference, info) {
  expect_identical(rownames(test), reference$labels, info = info)
  expect_equal(test$Df, reference$Df, info = info)
  expect_equal(test$SumOfSqs, unname(reference$SumOfSqs), tolerance = 1e-8,
               info = info)
  total <- reference$SumOfSqs[length(reference$SumOfSqs)]
  expect_equal(test$R2, unname(reference$SumOfSqs / total), tolerance = 1e-8,
               info = info)
  expect_equal(test$F, unname(reference$F), tolerance = 1e-8, info = info)
}

distance_fixture <- function(seed = 301, n = 24L) {
  set.seed(seed)
  env <- model_design(n)
  y <- abs(matrix(rnorm(n * 6), n) + as.integer(env$A) * 0.5 + env$x * 0.3)
  list(env = env, y = y)
}

# City-block distances are not Euclidean; the square root of a city-block
# distance is, and a distance with its triangle inequality broken has
# negative eigenvalues as well.
distance_cases <- list(
  list(formula = ~ A, by = "terms"),
  list(formula = ~ A + B + x, by = "terms"),
  list(formula = ~ A * B, by = "terms"),
  list(formula = ~ A * B + x, by = "margin"),
  list(formula = ~ x + A, by = "onedf"),
  list(formula = ~ A + x, by = NULL)
)

test_that("tables agree with the trace formula written plainly", {
  fixture <- distance_fixture()
  env <- fixture$env
  distances <- list(manhattan = dist(fixture$y, "manhattan"),
                    squared = dist(fixture$y)^2,
                    euclidean = dist(fixture$y))
  for (kind in names(distances)) {
    d <- distances[[kind]]
    for (case in distance_cases) {
      formula <- update(case$formula, d ~ .)
      environment(formula) <- environment()
      info <- paste(kind, deparse(formula), by_label(case$by))
      set.seed(1)
      test <- permanova_test(formula, env, by = case$by, permutations = 19)
      expect_distance_table(test, distance_reference(d, formula, env, case$by),
                            info)
    }
  }
  # the squared distances are far from Euclidean: their Gower matrix has
  # negative eigenvalues
  expect_lt(min(eigen(gower_reference(distances$squared))$values), -1e-6)
})

test_that("the slabs of G from a dist and from its square matrix hold G", {
  # three bands, the last one partial; dissimilarities whose largest is
  # scaled by a power of two
  with_fixed_seed(8, y <- matrix(rexp(300 * 4), 300))
  d <- dist(y, "manhattan")
  expected <- gower_reference(d)
  for (given in list(dist = d, square = as.matrix(d))) {
    response <- KaVRO:::gower_response(KaVRO:::as_distance(given, "x", NULL))
    scale <- 2^(2 * response$exponent)
    expect_equal(KaVRO:::full_slabs(response$gower) * scale, expected,
                 tolerance = 1e-13)
    expect_equal(response$diagonal * scale, diag(expected), tolerance = 1e-13)
    # G 1 as stored, near 0: against the scale of G, not its own
    whole <- KaVRO:::full_slabs(response$gower)
    expect_lt(max(abs(response$row_sums - rowSums(whole))),
              1e-13 * max(abs(whole)) * nrow(whole))
  }
})

test_that("a dist, its square matrix and the data give the same test", {
  fixture <- distance_fixture(302)
  env <- fixture$env
  y <- fixture$y
  d <- dist(y)
  square <- as.matrix(d)
  run <- function(response, ...) {
    set.seed(5)
    permanova_test(response, env$A, permutations = 199, ...)
  }
  on_data <- run(y)
  on_dist <- run(d)
  expect_equal(on_dist$F, on_data$F, tolerance = 1e-10)
  expect_equal(on_dist$SumOfSqs, on_data$SumOfSqs, tolerance = 1e-10)
  expect_identical(on_dist$"Pr(>F)", on_data$"Pr(>F)")
  expect_equal(attr(on_dist, "F.perm"), attr(on_data, "F.perm"),
               tolerance = 1e-9)
  # beyond about 700 observations the product goes through G in bands
  large <- with_fixed_seed(16, list(y = matrix(rnorm(2400), 800L),
                                    g = sample(rep(1:4, 200L))))
  banded <- with_fixed_seed(17, permanova_test(dist(large$y), large$g,
                                               permutations = 19))
  whole <- with_fixed_seed(17, permanova_test(large$y, large$g,
                                              permutations = 19))
  expect_equal(attr(banded, "F.perm"), attr(whole, "F.perm"),
               tolerance = 1e-10)
  expect_equal(banded$SumOfSqs, whole$SumOfSqs, tolerance = 1e-10)
  on_square <- run(square)
  expect_identical(unclass(on_square)[1:5], unclass(on_dist)[1:5])
  expect_identical(attr(on_square, "F.perm"), attr(on_dist, "F.perm"))

  # designs: strata, a how() design, a given matrix of permutations
  designs <- list(
    list(permutations = 199, strata = env$block),
    list(permutations = permute::how(nperm = 199,
                                     blocks = env$block)),
    list(permutations = permute::shuffleSet(nrow(y), 49)))
  for (design in designs) {
    model_run <- function(response) {
      set.seed(6)
      do.call(permanova_test, c(list(response ~ A * B, env), design))
    }
    response <- d
    with_distance <- model_run(response)
    response <- y
    with_data <- model_run(response)
    expect_equal(with_distance$F, with_data$F, tolerance = 1e-10)
    expect_identical(with_distance$"Pr(>F)", with_data$"Pr(>F)")
  }
})

test_that("tables and p-values agree with vegan::adonis2()", {
  skip_if_not_installed("vegan")
  data(list = c("dune", "dune.env", "mite", "mite.env"), package = "vegan",
       envir = environment())
  cases <- list(
    list(d = vegan::vegdist(dune), formula = d ~ Management + A1,
         data = dune.env, label = "Bray-Curtis on dune"),
    list(d = vegan::vegdist(mite), formula = d ~ Topo * Shrub + WatrCont,
         data = mite.env, label = "Bray-Curtis on mite"),
    list(d = vegan::vegdist(dune, "jaccard", binary = TRUE),
         formula = d ~ Moisture + Use, data = dune.env,
         label = "Jaccard on dune"),
    list(d = vegan::vegdist(dune, "kulczynski"),
         formula = d ~ Management * Moisture, data = dune.env,
         label = "Kulczynski on dune"))
  # Kulczynski is semimetric: its Gower matrix has negative eigenvalues
  expect_lt(min(eigen(gower_reference(cases[[4]]$d))$values), -1e-3)
  for (case in cases) {
    d <- case$d
    n <- attr(d, "Size")
    perms <- with_fixed_seed(7, permute::shuffleSet(n, 199))
    for (by in list("terms", "margin", "onedf", NULL)) {
      info <- paste(case$label, by_label(by))
      theirs <- vegan::adonis2(case$formula, case$data, by = by,
                               permutations = perms)
      ours <- permanova_test(case$formula, case$data, by = by,
                             permutations = perms)
      expect_identical(rownames(ours), rownames(theirs), info = info)
      expect_equal(ours$Df, theirs$Df, info = info)
      for (column in c("SumOfSqs", "R2", "F")) {
        expect_equal(ours[[column]], theirs[[column]], tolerance = 1e-8,
                     info = paste(info, column))
      }
      # the same permutations give the same p-values
      expect_equal(ours$"Pr(>F)", theirs$"Pr(>F)", info = info)
    }
  }

  # each with its own permutations: p-values within Monte-Carlo error
  d <- vegan::vegdist(dune)
  ours <- with_fixed_seed(8, permanova_test(d ~ Management + A1, dune.env,
                                            permutations = 1999, by = "terms"))
  theirs <- with_fixed_seed(9, vegan::adonis2(d ~ Management + A1, dune.env,
                                              permutations = 1999,
                                              by = "terms"))
  p <- theirs$"Pr(>F)"[1:2]
  expect_true(all(abs(ours$"Pr(>F)"[1:2] - p) <=
                    4 * sqrt(p * (1 - p) / 2000) + 2 / 2000))

  # method = computes the dissimilarities as adonis2 does from data
  ours <- permanova_test(dune ~ Management, dune.env, method = "bray",
                         permutations = perms, by = "terms")
  theirs <- vegan::adonis2(dune ~ Management, dune.env, permutations = perms,
                           by = "terms")
  expect_equal(ours$F, theirs$F, tolerance = 1e-8)
  expect_equal(ours$"Pr(>F)", theirs$"Pr(>F)")
  expect_match(attr(ours, "heading")[1L], "dissimilarities \"bray\"")
  grouped <- permanova_test(dune, dune.env$Management, method = "bray",
                            permutations = perms)
  expect_identical(unclass(grouped)[1:5], unclass(ours)[1:5])
})

test_that("groups whose members coincide are as significant as possible", {
  g <- rep(1:3, each = 10)
  points <- matrix(c(0, 1, 5)[g] * 7000, ncol = 1L)
  exact <- with_fixed_seed(10, permanova_test(dist(points), g,
                                              permutations = 199))
  expect_identical(exact$SumOfSqs[2L], 0)
  expect_identical(exact$F[1L], Inf)
  expect_identical(exact$"Pr(>F)"[1L], 1 / 200)

  # within-group spread far below the rounding of the total: the residual
  # is still summed to full precision, as on the data themselves
  set.seed(11)
  points <- points + rnorm(30, sd = 1e-5)
  near <- with_fixed_seed(12, permanova_test(dist(points), g,
                                             permutations = 199))
  on_data <- with_fixed_seed(12, permanova_test(points, g,
                                                permutations = 199))
  within <- sum(vapply(split(points, g), function(p) {
    sum(dist(p)^2) / length(p)
  }, 0))
  expect_equal(near$SumOfSqs[2L], within, tolerance = 1e-8)
  expect_equal(near$SumOfSqs[2L], on_data$SumOfSqs[2L], tolerance = 1e-8)
  expect_identical(near$"Pr(>F)"[1L], 1 / 200)
  # the same holds in the cells of two crossed factors
  env <- data.frame(A = factor(g), B = factor(rep(1:2, 15)))
  points <- matrix(as.integer(env$A) * 7000 + as.integer(env$B) * 3000 +
                     rnorm(30, sd = 1e-5), ncol = 1L)
  d <- dist(points)
  crossed <- with_fixed_seed(13, permanova_test(d ~ A * B, env,
                                                permutations = 99,
                                                by = "terms"))
  cells <- interaction(env$A, env$B)
  within <- sum(vapply(split(points, cells), function(p) {
    sum(dist(p)^2) / length(p)
  }, 0))
  expect_equal(crossed$SumOfSqs[4L], within, tolerance = 1e-8)
  expect_identical(crossed$"Pr(>F)"[1:2], c(1, 1) / 100)
})

test_that("a cluster gives the serial results on dissimilarities", {
  skip_if(runs_under("vgpreload"), "valgrind is running this R")
  cl <- tryCatch(parallel::makePSOCKcluster(2L), error = function(e) NULL)
  skip_if(is.null(cl), "no PSOCK cluster could be started")
  on.exit(parallel::stopCluster(cl))
  fixture <- distance_fixture(303, n = 32L)
  d <- dist(fixture$y, "manhattan")
  run <- function(...) {
    set.seed(14)
    permanova_test(d ~ A * B, fixture$env, permutations = 1500, ...)
  }
  serial <- run()
  expect_identical(run(cl = cl), serial)
  expect_identical(run(parallel = 2L), serial)
})

test_that("faulty dissimilarities are refused by name", {
  set.seed(15)
  square <- as.matrix(dist(matrix(rnorm(20), 10L)))
  g <- rep(1:2, 5)
  asymmetric <- square
  asymmetric[2L, 1L] <- asymmetric[2L, 1L] + 0.5
  missing <- square
  missing[3L, 4L] <- missing[4L, 3L] <- NA
  diagonal <- square + diag(10)
  negative <- square
  negative[5L, 6L] <- negative[6L, 5L] <- -1
  infinite <- dist(matrix(rnorm(20), 10L))
  infinite[3L] <- Inf
  absent <- dist(matrix(rnorm(20), 10L))
  absent[2L] <- NA
  cases <- list(
    list(x = asymmetric, message = "`x` is taken as a dissimilarity matrix but it is not symmetric: .* differ by up to 0.5"),
    list(x = missing, message = "`x` must contain only finite dissimilarities"),
    list(x = diagonal, message = "`x` is taken as a dissimilarity matrix, whose diagonal must be zero, but 10 diagonal entries are not"),
    list(x = negative, message = "`x` must contain only non-negative dissimilarities; the smallest is -1"),
    list(x = infinite, message = "`x` must contain only finite dissimilarities"),
    list(x = absent, message = "`x` must contain only finite dissimilarities"))
  for (case in cases) {
    expect_error(permanova_test(case$x, g, permutations = 9), case$message,
                 info = case$message)
    # the formula form names the response as written
    d <- case$x
    expect_error(permanova_test(d ~ g, permutations = 9),
                 sub("`x`", "`d`", case$message, fixed = TRUE),
                 info = case$message)
  }
  expect_error(permanova_test(dist(square), g[-1L]),
               "`groups` has 9 entries but `x` has 10 rows")
  expect_error(permanova_test(square ~ g, method = 3),
               "`method` must be a single string")
  expect_error(permanova_f(dist(square), g),
               "`x` is a `dist` object.*use permanova_test\\(x, groups\\)")
})

test_that("the n x n matrices a test will hold are counted before any is made", {
  big <- structure(list(values = NULL, n = 1e5), class = "kavro_distance")
  data <- structure(list(values = matrix(0, 2L, 30L), n = 1e5),
                    class = "kavro_observations")
  # sparse counts, whose Gower matrix is made from them in bands
  counts <- structure(list(values = diag(2, 2L, 30L), n = 1e5),
                      class = "kavro_observations")
  bray <- KaVRO:::dissimilarity_settings("bray", FALSE, FALSE, FALSE, NULL)
  euclidean <- KaVRO:::dissimilarity_settings("euclidean", FALSE, FALSE,
                                              FALSE, NULL)
  copies <- function(...) KaVRO:::response_copies(...)
  # G = 37.3 GiB at n = 100,000 (its upper triangle), a `dist` of it as
  # much, the sparse pass an eighth of the whole matrix and a chunk's work
  # 176 MiB
  cases <- list(
    list(input = big, copies = copies("raw", NULL, 1), gib = "46.8 GiB",
         what = "(an n x n Gower matrix)"),
    list(input = big, copies = copies("reduced", "terms", 3), gib = "121 GiB",
         what = "(an n x n Gower matrix and 2 residualised copies for `permute = \"reduced\"`)"),
    list(input = big, copies = copies("reduced", "margin", 3), gib = "159 GiB",
         what = "and 3 residualised copies"),
    list(input = big, copies = copies("reduced", NULL, 1), gib = "46.8 GiB",
         what = "(an n x n Gower matrix)"),
    list(input = big, copies = copies("full", "terms", 3), gib = "84.1 GiB",
         what = "and 1 residualised copy for `permute = \"full\"`"),
    list(input = big, copies = copies("reduced", "terms", 2, TRUE), gib = "121 GiB",
         what = "and 2 more for the part of an Error() stratum"),
    list(input = data, dissimilarity = bray, copies = copies("raw", NULL, 1),
         gib = "84 GiB", what = "(the dissimilarities of 100,000 made of them, an n x n Gower matrix)"),
    list(input = counts, dissimilarity = bray, copies = copies("raw", NULL, 1),
         gib = "46.8 GiB", what = "the test of the dissimilarities of 100,000 observations in `d` (an n x n Gower matrix)"),
    list(input = data, dissimilarity = euclidean,
         copies = copies("full", NULL, 1), gib = "222 MiB",
         what = "the test of 100,000 observations in `d` (the data, centred and 1 residualised copy")
  )
  for (case in cases) {
    expect_error(KaVRO:::check_test_memory(case$input, case$dissimilarity,
                                           case$copies, "d", NULL,
                                           available = 2^20),
                 paste0("needs about ", case$gib), fixed = TRUE,
                 info = case$what)
    expect_error(KaVRO:::check_test_memory(case$input, case$dissimilarity,
                                           case$copies, "d", NULL,
                                           available = 2^20),
                 case$what, fixed = TRUE)
    expect_null(KaVRO:::check_test_memory(case$input, case$dissimilarity,
                                          case$copies, "d", NULL,
                                          available = NA))
  }
  # the pairs of groups: the largest pair's G and dissimilarities
  expect_error(KaVRO:::check_test_memory(big, NULL, copies("raw", "terms", 1),
                                         "d", NULL, tested = 2e4,
                                         available = 2^20),
               "the dissimilarities of 20,000 observations in `d` (an n x n Gower matrix) needs about 5.21 GiB",
               fixed = TRUE)
  expect_identical(KaVRO:::largest_pair(rep(c("a", "b", "c"), c(5, 2, 7))),
                   12L)
  expect_null(KaVRO:::check_test_memory(big, NULL, copies("raw", NULL, 1),
                                        "d", NULL, available = 47 * 2^30))
})

test_that("an infinite F ties with the permutations that reproduce it", {
  # three pairs of coinciding points: 48 of the 720 orders keep the pairs
  g <- rep(c("a", "b", "c"), each = 2)
  exact <- permanova_test(dist(c(0, 0, 5, 5, 10, 10)), g)
  expect_identical(exact$F[1L], Inf)
  expect_equal(exact$"Pr(>F)"[1L], 48 / 720)
})

test_that("Euclidean distances of transformed data take the data path", {
  skip_if_not_installed("vegan")
  data(list = c("dune", "dune.env", "mite", "mite.env"), package = "vegan",
       envir = environment())
  positive <- as.matrix(mite) + 1
  cases <- list(
    list(y = dune, method = "chord", formula = y ~ Management + A1,
         data = dune.env),
    list(y = dune, method = "hellinger", formula = y ~ Management * Use,
         data = dune.env),
    list(y = dune, method = "chisq", formula = y ~ Moisture + A1,
         data = dune.env),
    list(y = mite, method = "robust.aitchison", formula = y ~ Topo + WatrCont,
         data = mite.env),
    list(y = positive, method = "aitchison", formula = y ~ Topo * Shrub,
         data = mite.env))
  for (case in cases) {
    y <- case$y
    environment(case$formula) <- environment()
    perms <- with_fixed_seed(3, permute::shuffleSet(nrow(y), 99))
    theirs <- vegan::adonis2(case$formula, case$data, by = "terms",
                             method = case$method, permutations = perms)
    ours <- permanova_test(case$formula, case$data, by = "terms",
                           method = case$method, permutations = perms)
    for (column in c("Df", "SumOfSqs", "R2", "F", "Pr(>F)")) {
      expect_equal(ours[[column]], theirs[[column]], tolerance = 1e-9,
                   info = paste(case$method, column))
    }
    expect_match(attr(ours, "heading")[1L],
                 paste0("\"", case$method, "\" (Euclidean distances"),
                 fixed = TRUE)
  }
  # a transform that cannot be taken is refused by name
  expect_error(permanova_test(dune ~ Management, dune.env,
                              method = "aitchison"),
               "`method = \"aitchison\"` cannot transform `dune`")
  # vegdist()'s pseudocount is the data plus that count
  perms <- with_fixed_seed(4, permute::shuffleSet(nrow(dune), 99))
  theirs <- vegan::adonis2(dune ~ Management, dune.env, by = NULL,
                           method = "aitchison", pseudocount = 1,
                           permutations = perms)
  ours <- permanova_test((dune + 1) ~ Management, dune.env, by = NULL,
                         method = "aitchison", permutations = perms)
  expect_equal(ours$F, theirs$F, tolerance = 1e-9)
  expect_equal(ours$"Pr(>F)", theirs$"Pr(>F)")
  empty <- rbind(as.matrix(dune), 0)
  expect_error(permanova_test(empty, rep(1:2, length.out = 21),
                              method = "hellinger"),
               "leaves `x` with undefined values: 1 of its rows are all zero")
})
