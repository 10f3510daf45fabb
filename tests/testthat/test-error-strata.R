# Error() strata against aov(), which forms the same strata for one
# response column, and the permutations of each stratum's units.

# aov()'s table, a row per term and residual of each stratum, named as
# permanova_test() names them.
aov_rows <- function(formula, data) {
  strata <- summary(aov(formula, data))
  rows <- lapply(names(strata), function(name) {
    table <- strata[[name]][[1L]]
    term <- trimws(rownames(table))
    term[term == "Residuals"] <- "Residual"
    # unquoted, as permanova_test() names it
    stratum <- gsub("`", "", sub("^Error: ", "", name), fixed = TRUE)
    data.frame(row = paste0("[", stratum, "] ", term),
               Df = table$Df, SumOfSqs = table$"Sum Sq",
               F = table$"F value" %||% NA_real_)
  })
  do.call(rbind, rows)
}

# Designs of the textbooks: `data` builds the frame (one response column y
# and two more, z1 and z2); `drop` takes some rows out to unbalance it;
# `singular` when the Error() model then has columns of empty cells, of
# which aov() and permanova_test() warn alike.
design_cases <- list(
  list(name = "split plot", formula = ~ A * B + Error(block/A),
       data = function() expand.grid(B = factor(1:3), A = factor(1:3),
                                     block = factor(1:4))),
  list(name = "repeated measures, one within factor",
       formula = ~ group * time + Error(subject/time),
       data = function() {
         d <- expand.grid(time = factor(1:4), subject = factor(1:10))
         d$group <- factor(rep(c("a", "b", "b", "a", "b"), each = 8L))
         d
       }),
  list(name = "repeated measures, two within factors",
       formula = ~ group * A * B + Error(subject/(A * B)),
       data = function() {
         d <- expand.grid(B = factor(1:3), A = factor(1:2),
                          subject = factor(1:6))
         d$group <- factor(rep(c("g", "h"), each = 18L))
         d
       }),
  list(name = "sites nested in regions", formula = ~ region + Error(site),
       data = function() {
         data.frame(region = factor(rep(1:3, each = 12L)),
                    site = factor(rep(1:9, each = 4L)))
       }),
  list(name = "a covariate in two strata",
       formula = ~ group + x + Error(subject),
       data = function() {
         d <- expand.grid(time = factor(1:3), subject = factor(1:8))
         d$group <- factor(rep(1:2, each = 12L))
         d$x <- round(rnorm(24L), 1)
         d
       }),
  list(name = "unbalanced split plot", formula = ~ A * B + Error(block/A),
       data = function() expand.grid(B = factor(1:3), A = factor(1:3),
                                     block = factor(1:4)),
       drop = c(2L, 13L, 30L)),
  list(name = "repeated measures with missing times",
       formula = ~ group * time + Error(subject/time),
       data = function() {
         d <- expand.grid(time = factor(1:4), subject = factor(1:10))
         d$group <- factor(rep(c("a", "b"), c(16L, 24L)))
         d
       },
       drop = c(3L, 18L, 19L), singular = TRUE),
  list(name = "subjects under a non-syntactic name",
       formula = ~ group * time + Error(`my subject`/time),
       data = function() {
         d <- expand.grid(time = factor(1:3), "my subject" = factor(1:6))
         d$group <- factor(rep(1:2, each = 9L))
         d
       }),
  list(name = "replicates within subjects and times",
       formula = ~ group * time + Error(subject/time),
       data = function() {
         d <- expand.grid(rep = 1:2, time = factor(1:3),
                          subject = factor(1:6))
         d$group <- factor(rep(1:2, each = 18L))
         d
       })
)

# The value of `expr`, whose warnings that the Error() model is singular
# (aov()'s and ours) are taken, and expected exactly when `singular`.
singular_as_expected <- function(expr, singular) {
  warned <- FALSE
  value <- withCallingHandlers(expr, warning = function(w) {
    if (grepl("Error() model is singular", conditionMessage(w),
              fixed = TRUE)) {
      warned <<- TRUE
      invokeRestart("muffleWarning")
    }
  })
  expect_identical(warned, isTRUE(singular))
  value
}

design_data <- function(case, seed) {
  set.seed(seed)
  d <- case$data()
  unit <- as.integer(d[[all.vars(case$formula[[2L]][[3L]])[1L]]])
  shift <- rnorm(max(unit), sd = 2)[unit]
  d$y <- rnorm(nrow(d)) + shift
  d$z1 <- rexp(nrow(d)) + shift
  d$z2 <- rnorm(nrow(d)) * 3
  if (!is.null(case$drop)) d <- d[-case$drop, ]
  d
}

test_that("the strata's tables are those of aov(), for data and dissimilarities", {
  for (k in seq_along(design_cases)) {
    case <- design_cases[[k]]
    d <- design_data(case, 400 + k)
    reference <- singular_as_expected(aov_rows(update(case$formula, y ~ .), d),
                                      case$singular)
    y <- d$y
    z <- as.matrix(d[c("y", "z1", "z2")])
    for (response in list(y, dist(y))) {
      formula <- update(case$formula, response ~ .)
      environment(formula) <- environment()
      test <- singular_as_expected(
        permanova_test(formula, data = d, by = "terms", permutations = 0),
        case$singular)
      info <- paste(case$name, class(response)[1L])
      expect_identical(rownames(test), c(reference$row, "Total"), info = info)
      expect_equal(test$Df, c(reference$Df, nrow(d) - 1L), info = info)
      expect_equal(test$SumOfSqs, c(reference$SumOfSqs, sum((y - mean(y))^2)),
                   tolerance = 1e-9, info = info)
      expect_equal(test$F, c(reference$F, NA), tolerance = 1e-9, info = info)
    }
    # several columns: each sum of squares is the sum of the columns' own
    formula <- update(case$formula, z ~ .)
    environment(formula) <- environment()
    several <- singular_as_expected(
      permanova_test(formula, data = d, by = "terms", permutations = 0),
      case$singular)
    per_column <- Reduce(`+`, lapply(c("y", "z1", "z2"), function(column) {
      singular_as_expected(
        aov_rows(update(case$formula, reformulate(".", column)), d),
        case$singular)$SumOfSqs
    }))
    expect_equal(several$SumOfSqs[-nrow(several)], per_column,
                 tolerance = 1e-9, info = case$name)
  }
})

test_that("every `by` tests the effects of each stratum, as aov() fits them", {
  bys <- list(model = NULL, terms = "terms", margin = "margin", onedf = "onedf")
  for (k in seq_along(design_cases)) {
    case <- design_cases[[k]]
    d <- design_data(case, 400 + k)
    formula <- update(case$formula, y ~ .)
    sequential <- singular_as_expected(aov_rows(formula, d), case$singular)
    stratum <- sub("^\\[(.*)\\] .*$", "\\1", sequential$row)
    residual <- endsWith(sequential$row, "Residual")
    term_sums <- vapply(split(sequential$SumOfSqs[!residual],
                              stratum[!residual]), sum, numeric(1))
    for (by in names(bys)) {
      set.seed(k)
      table <- singular_as_expected(
        permanova_test(formula, data = d, by = bys[[by]], permutations = 9),
        case$singular)
      info <- paste(case$name, by)
      keys <- attr(table, "strata")
      effect <- !keys$Term %in% c("Residual", "Total")
      # each stratum's residual is that of all its terms
      expect_equal(table$SumOfSqs[keys$Term %in% "Residual"],
                   sequential$SumOfSqs[residual], tolerance = 1e-9, info = info)
      # tested wherever the stratum has a residual left
      tested <- keys$Stratum %in% keys$Stratum[keys$Term %in% "Residual" &
                                                  table$Df > 0]
      expect_false(anyNA(table[["Pr(>F)"]][effect & tested]), info = info)
      if (by != "margin") {
        sums <- vapply(split(table$SumOfSqs[effect], keys$Stratum[effect]),
                       sum, numeric(1))
        expect_equal(sums[names(term_sums)], term_sums, tolerance = 1e-9,
                     info = info)
        next
      }
      # a margin is the term fitted after the stratum's others
      labels <- attr(terms(formula), "term.labels")
      error <- grep("^Error\\(", labels, value = TRUE)
      for (row in which(effect)) {
        last <- reformulate(c(setdiff(labels, c(keys$Term[row], error)),
                              keys$Term[row], error), response = "y")
        reference <- singular_as_expected(aov_rows(last, d), case$singular)
        at <- reference$row == rownames(table)[row]
        expect_equal(c(table$SumOfSqs[row], table$F[row]),
                     c(reference$SumOfSqs[at], reference$F[at]),
                     tolerance = 1e-9, info = paste(info, rownames(table)[row]))
      }
      expect_setequal(unique(keys$Stratum[effect]), names(term_sums))
    }
  }
})

# The F of every term of aov()'s table for the rows of `z` in each order,
# summed over the columns.
permuted_aov_f <- function(formula, d, z, orders) {
  t(apply(orders, 1L, function(order) {
    rows <- Reduce(function(a, b) {
      a$SumOfSqs <- a$SumOfSqs + b$SumOfSqs
      a
    }, lapply(seq_len(ncol(z)), function(j) {
      d$response <- z[order, j]
      aov_rows(update(formula, response ~ .), d)
    }))
    ms <- rows$SumOfSqs / rows$Df
    stratum <- sub(" .*", "", rows$row)
    residual <- ms[rows$row == paste(stratum, "Residual")]
    terms <- !grepl("Residual$", rows$row)
    setNames(ms[terms] / residual[match(stratum[terms], unique(stratum))],
             rows$row[terms])
  }))
}

test_that("whole units and observations within them give the exact p-values", {
  # five subjects of two times; in the second case a sixth has one, and
  # stays in place, as no other unit has its size
  for (extra in c(FALSE, TRUE)) {
    set.seed(420 + extra)
    d <- expand.grid(time = factor(1:2), subject = factor(1:6))
    d$group <- factor(rep(c("a", "b", "a", "b", "b", "a"), each = 2L))
    d <- droplevels(d[if (extra) -12L else 1:10, ])
    z <- matrix(rnorm(2L * nrow(d)), ncol = 2L) +
      rnorm(6L)[d$subject] + as.integer(d$time) * 0.5
    formula <- ~ group * time + Error(subject/time)
    test <- singular_as_expected(
      permanova_test(update(formula, z ~ .), data = d, by = "terms",
                     permutations = 999, permute = "raw"), extra)
    expect_match(attr(test, "heading")[1L], paste0(
      "Units: subject", if (extra) ", each among those of its size",
      "\n  ", if (extra) "Blocks: unit size\n  ",
      "Permutation: free\n  Number of permutations: 119 (complete ",
      "enumeration: the p-value is exact)\n  The design allows 119 ",
      "permutations besides the observed order, fewer than the 999 ",
      "requested\n"), fixed = TRUE)
    # whole subjects: the rows of each of the first five go to another's
    rows <- matrix(seq_len(10L), 2L)
    between <- t(apply(all_orders(5L), 1L, function(order) {
      c(rows[, order], if (extra) 11L)
    }))
    # observations within subjects: each pair in its order or swapped
    swaps <- as.matrix(expand.grid(rep(list(0:1), 5L)))
    within <- t(apply(swaps, 1L, function(swap) {
      c(rbind(rows[1L, ] + swap, rows[2L, ] - swap), if (extra) 11L)
    }))
    exact_p <- function(orders, stratum) {
      permuted <- singular_as_expected(permuted_aov_f(formula, d, z, orders),
                                       extra)
      observed <- permuted[1L, ]
      tested <- startsWith(names(observed), paste0("[", stratum, "]"))
      expect_equal(test[names(observed)[tested], "F"], observed[tested],
                   tolerance = 1e-9, ignore_attr = TRUE)
      colMeans(sweep(permuted[, tested, drop = FALSE], 2L,
                     observed[tested] * (1 - 1e-9), ">="))
    }
    for (stratum in list(list(name = "subject", orders = between),
                         list(name = "subject:time", orders = within))) {
      exact <- exact_p(stratum$orders, stratum$name)
      expect_equal(test[names(exact), "Pr(>F)"], unname(exact),
                   info = paste(extra, stratum$name))
    }
  }
})

test_that("Error() strata permute residuals under the reduced model unless asked", {
  set.seed(425)
  d <- expand.grid(B = factor(1:3), A = factor(1:2), block = factor(1:4))
  y <- rnorm(24L) + rnorm(4L)[d$block] + (d$B == "2")
  run <- function(...) {
    set.seed(426)
    permanova_test(y ~ A * B + Error(block/A), data = d, by = "terms",
                   permutations = 99, ...)
  }
  default <- run()
  expect_identical(default, run(permute = "reduced"))
  expect_false(identical(default[["Pr(>F)"]],
                         run(permute = "raw")[["Pr(>F)"]]))
  expect_match(attr(default, "heading")[1L],
               "Permutation of residuals under the reduced model", fixed = TRUE)
  # without strata, raw data as adonis2
  set.seed(426)
  plain <- permanova_test(y ~ A * B, data = d, permutations = 99)
  expect_match(attr(plain, "heading")[1L], "Permutation of raw data",
               fixed = TRUE)
})

test_that("a stratum's permuted statistics on dissimilarities are those of the data", {
  # the data project their own copy into each stratum; the Gower matrix of
  # their distances is shared, and what meets it is projected instead, with
  # the reduced models' residuals as corrections of the stratum's part
  for (k in c(2L, 3L, 6L, 9L)) {
    case <- design_cases[[k]]
    d <- design_data(case, 470 + k)
    z <- as.matrix(d[c("y", "z1", "z2")])
    for (permute in c("raw", "reduced", "full")) {
      run <- function(response) {
        formula <- update(case$formula, response ~ .)
        environment(formula) <- environment()
        set.seed(480 + k)
        singular_as_expected(
          permanova_test(formula, data = d, by = "terms", permutations = 49,
                         permute = permute),
          case$singular)
      }
      data <- run(z)
      distances <- run(dist(z))
      info <- paste(case$name, permute)
      expect_equal(distances$F, data$F, tolerance = 1e-9, info = info)
      expect_identical(distances[["Pr(>F)"]], data[["Pr(>F)"]], info = info)
      expect_equal(attr(distances, "F.perm"), attr(data, "F.perm"),
                   tolerance = 1e-9, info = info)
    }
  }
})

test_that("a stratum whose units cannot move alone projects the permuted data back", {
  # subject:A:B after subject:A and subject:B: observations are permuted
  # within subjects, and what falls outside the stratum is dropped
  set.seed(430)
  d <- expand.grid(B = factor(1:2), A = factor(1:2), subject = factor(1:3))
  y <- rnorm(12L) + rnorm(3L)[d$subject] + (d$A == "2") * (d$B == "2")
  test <- permanova_test(y ~ A * B + Error(subject/(A * B)), data = d,
                         by = "terms", permutations = 20000)
  expect_match(attr(test, "heading")[1L], paste0(
    "Stratum subject:A:B:\n  Units: subject:A:B\n  Blocks: subject\n",
    "  Permutation: free\n  Number of permutations: 13823 (complete"),
    fixed = TRUE)
  expect_match(attr(test, "heading")[1L], paste0(
    "13823 (complete enumeration)\n  The design allows 13823 permutations ",
    "besides the observed order, fewer than the 20000 requested\n",
    "  Approximate: the units cannot move ",
    "without moving those of the strata before;\n  the stratum's part of ",
    "the data is permuted and projected back into it"), fixed = TRUE)
  # the stratum's projection, from the columns of the error model that the
  # earlier terms do not span
  error <- model.matrix(~ subject/(A * B), d,
                        contrasts.arg = list(subject = "contr.helmert",
                                             A = "contr.helmert",
                                             B = "contr.helmert"))
  span <- function(columns) {
    q <- qr.Q(qr(columns))[, seq_len(qr(columns)$rank), drop = FALSE]
    q %*% t(q)
  }
  earlier <- attr(error, "assign") < 4L
  stratum <- span(error) - span(error[, earlier])
  interaction <- stratum %*% model.matrix(~ A * B, d)[, "A2:B2"]
  w <- as.vector(interaction) / sqrt(sum(interaction^2))
  part <- stratum %*% y
  # every order of each subject's four observations
  within <- all_orders(4L)
  choices <- as.matrix(expand.grid(1:24, 1:24, 1:24))
  orders <- t(apply(choices, 1L, function(k) {
    c(within[k[1L], ], 4L + within[k[2L], ], 8L + within[k[3L], ])
  }))
  projected <- stratum %*% matrix(part[t(orders)], 12L)
  effect <- colSums(w * projected)^2
  residual <- colSums(projected^2) - effect
  # orders that leave the stratum nothing but rounding give no F
  f <- ifelse(colSums(projected^2) > 1e-12 * sum(part^2),
              effect / (residual / 2), NA)
  observed <- f[1L]
  expect_equal(test["[subject:A:B] A:B", "F"], observed, tolerance = 1e-9)
  expect_equal(test["[subject:A:B] A:B", "Pr(>F)"],
               mean(f >= observed * (1 - 1e-9), na.rm = TRUE))
  permuted <- attr(test, "F.perm")[, "[subject:A:B] A:B"]
  expect_equal(sort(permuted), sort(f[-1L]), tolerance = 1e-9)
  expect_match(attr(test, "heading")[1L],
               paste(sum(is.na(f)), "of them leave nothing in the stratum"))
})

test_that("Error() strata are refused where they cannot be tested", {
  set.seed(440)
  d <- expand.grid(time = factor(1:3), subject = factor(1:6))
  d$group <- factor(rep(1:2, each = 9L))
  d$id <- as.integer(d$subject)
  d$gap <- replace(d$subject, 4L, NA)
  y <- rnorm(18L)
  square <- expand.grid(row = factor(1:4), col = factor(1:4))
  square$treatment <- factor((as.integer(square$row) +
                                as.integer(square$col)) %% 4L)
  sites <- data.frame(region = factor(rep(1:2, c(5L, 4L))),
                      site = factor(rep(1:3, 2:4)))
  cases <- list(
    list(args = list(y ~ group + Error(subject) + Error(time), d),
         message = "`formula` has 2 Error() terms: only one is allowed"),
    list(args = list(y ~ group * Error(subject), d),
         message = "the Error() term of `formula` must be added to the model"),
    list(args = list(y ~ Error(subject), d),
         message = "`formula` has no term to test beside its Error() term"),
    list(args = list(y ~ group + Error(id), d),
         message = "the variables of Error() must be factors, as they name units; numeric: id"),
    list(args = list(y ~ group + Error(gap), d),
         message = "the variables of Error() must not contain missing values; found some in: gap"),
    list(args = list(y ~ group + Error(subject), d,
                     permutations = permute::how(nperm = 99)),
         message = "with Error() strata, the permutations of each stratum follow from its units"),
    list(args = list(y ~ group + Error(subject), d, strata = d$time),
         message = "with Error() strata, the permutations of each stratum follow from its units"),
    list(args = list(y ~ group + Error(subject), d, by = "term"),
         message = "`by` must be NULL or one of"),
    list(args = list(y ~ group + Error(subject), d, permute = "residuals"),
         message = "`permute` must be one of \"raw\", \"reduced\", \"full\""),
    list(args = list(rnorm(9L) ~ region + Error(site), sites),
         message = "the units of stratum site (site) allow no permutation besides their observed order: they are exchanged only among units of the same size"),
    list(args = list(rnorm(16L) ~ treatment + Error(row + col), square),
         message = "the units of stratum Within (observations) allow no permutation besides their observed order: they are exchanged only within the cells of row:col, which keeps the strata before it in place, among units of the same size, and no two such units share a cell")
  )
  expect_refusals("permanova_test", cases)
  # crossed error terms are decomposed whole, refused before the work
  # where that cannot fit
  if (!is.na(KaVRO:::available_memory())) {
    n <- 2e5
    crossed <- data.frame(row = factor(seq_len(n) %/% 2L),
                          col = factor(seq_len(n) %% 2L),
                          group = factor(rep(1:2, n / 2)))
    expect_error(
      permanova_test(rnorm(n) ~ group + Error(row + col), crossed,
                     permutations = 0),
      paste("the strata of the Error() term's 100,002 columns for 200,000",
            "observations (its terms are not all within the units of its",
            "first, so it is decomposed whole) need about 447 GiB"),
      fixed = TRUE)
  }
  # the table alone needs no permutation
  table <- permanova_test(rnorm(9L) ~ region + Error(site), sites,
                          permutations = 0, by = "terms")
  expect_identical(rownames(table), c("[site] region", "[site] Residual",
                                      "[Within] Residual", "Total"))
  expect_identical(table[["Pr(>F)"]], c(1, NA, NA, NA))
})

test_that("a stratified table plots and tidies by row, glance() in one row", {
  set.seed(450)
  d <- expand.grid(time = factor(1:3), subject = factor(1:6))
  d$group <- factor(rep(1:2, each = 9L))
  y <- rnorm(18L) + rnorm(6L)[d$subject]
  test <- permanova_test(y ~ group * time + Error(subject), d, by = "terms",
                         permutations = 19)
  permuted <- attr(test, "F.perm")
  expect_identical(colnames(permuted), c("[subject] group", "[Within] time",
                                         "[Within] group:time"))
  pdf(NULL)
  on.exit(dev.off())
  expect_identical(plot(test), test)
  skip_if_not_installed("generics")
  tidied <- generics::tidy(test)
  expect_identical(paste0("[", tidied$stratum, "] ", tidied$term)[-6L],
                   sub("Residual$", "Residuals", rownames(test))[-6L])
  expect_identical(nrow(generics::glance(test)), 1L)
})

test_that("na.action and the dissimilarity arguments reach the strata", {
  skip_if_not_installed("vegan")
  set.seed(460)
  d <- expand.grid(time = factor(1:3), subject = factor(1:8))
  d$group <- factor(rep(1:2, each = 12L))
  counts <- matrix(rpois(24L * 5L, 4), 24L) + 1
  gaps <- d
  gaps$group[c(4L, 5L, 6L)] <- NA
  left_out <- permanova_test(counts ~ group + time + Error(subject), gaps,
                             by = "terms", permutations = 0,
                             na.action = na.omit, method = "bray",
                             sqrt.dist = TRUE)
  kept <- -(4:6)
  bray <- sqrt(vegan::vegdist(counts))
  reference <- permanova_test(as.dist(as.matrix(bray)[kept, kept]) ~ group +
                                time + Error(subject), d[kept, ],
                              by = "terms", permutations = 0)
  expect_equal(unclass(left_out)[1:4], unclass(reference)[1:4])
  expect_identical(rownames(left_out), rownames(reference))
})

test_that("dissimilarities follow a stratum's units as the data do", {
  # between units through the units' own Gower matrix (subjects; blocks
  # and their plots, whose stratum is not the units' means alone), within
  # them through the treatment model's cells (from 500 observations), each
  # against the same distances as data
  set.seed(11)
  visits <- expand.grid(time = factor(1:3), subject = factor(1:200))
  visits$trt <- factor(rep(c("a", "b"), 100))[visits$subject]
  plots <- expand.grid(B = factor(1:7), A = factor(1:2), block = factor(1:40))
  designs <- list(
    list(formula = ~ trt * time + Error(subject/time), data = visits,
         shift = rnorm(200)[visits$subject]),
    list(formula = ~ A * B + Error(block/A), data = plots,
         shift = rnorm(80)[interaction(plots$block, plots$A)]))
  for (design in designs) {
    n <- nrow(design$data)
    y <- matrix(rnorm(n * 3), n) + design$shift
    d <- dist(y)
    for (permute in c("raw", "reduced", "full")) {
      for (by in list(NULL, "terms")) {
        test <- function(response) {
          set.seed(3)
          formula <- stats::update(design$formula, response ~ .)
          environment(formula) <- environment()
          permanova_test(formula, data = design$data, permutations = 19,
                         by = by, permute = permute, progress = FALSE)
        }
        on_data <- test(y)
        on_distances <- test(d)
        expect_equal(on_distances$F, on_data$F, tolerance = 1e-10)
        expect_equal(attr(on_distances, "F.perm"), attr(on_data, "F.perm"),
                     tolerance = 1e-10)
        expect_identical(on_distances[["Pr(>F)"]], on_data[["Pr(>F)"]])
      }
    }
  }
})
