# Omega-squared, partial omega-squared and the adjusted R2 of the tested
# rows, read by name from as.data.frame() and summary().

omega_squared <- function(ss, df, residual_ms, total) {
  (ss - df * residual_ms) / (total + residual_ms)
}
partial_omega_squared <- function(ss, df, residual_ms, n) {
  (ss - df * residual_ms) / (ss + (n - df) * residual_ms)
}

test_that("effect sizes follow their formulas, and the adjusted R2 lm()'s", {
  set.seed(601)
  env <- data.frame(A = factor(rep(1:3, c(7L, 7L, 6L))), x = rnorm(20L),
                    B = factor(rep(1:2, 10L)))
  y <- rnorm(20L) + as.integer(env$A) * 0.8 + env$x * 0.5
  adjusted <- function(terms) {
    if (!length(terms)) return(0)
    summary(lm(reformulate(terms, "y"), env))$adj.r.squared
  }
  labels <- c("A", "x", "B")
  cases <- list(
    list(by = "terms", r2 = diff(vapply(0:3, function(k) {
      adjusted(labels[seq_len(k)])
    }, numeric(1)))),
    list(by = "margin", r2 = adjusted(labels) - vapply(labels, function(term) {
      adjusted(setdiff(labels, term))
    }, numeric(1))),
    list(by = NULL, r2 = adjusted(labels)))
  for (case in cases) {
    test <- permanova_test(y ~ A + x + B, env, by = case$by,
                           permutations = 9)
    table <- as.data.frame(test)
    tested <- seq_len(nrow(table) - 2L)
    residual_ms <- table["Residual", "SumOfSqs"] / table["Residual", "Df"]
    total <- table["Total", "SumOfSqs"]
    ss <- table$SumOfSqs[tested]
    df <- table$Df[tested]
    info <- case$by %||% "model"
    expect_named(table, c("Df", "SumOfSqs", "R2", "F", "omega2",
                          "omega2.partial", "R2.adj", "Pr(>F)"))
    expect_equal(table$omega2[tested],
                 omega_squared(ss, df, residual_ms, total), info = info)
    expect_equal(table$omega2.partial[tested],
                 partial_omega_squared(ss, df, residual_ms, 20L), info = info)
    expect_equal(table$R2.adj[tested], unname(case$r2), info = info)
    expect_true(all(is.na(unlist(table[-tested, c("omega2", "omega2.partial",
                                                  "R2.adj")]))))
    expect_identical(table[names(test)], as.data.frame(unclass(test)[names(test)],
                                                       row.names = rownames(test),
                                                       check.names = FALSE))
  }
})

test_that("each stratum's terms are measured against its own residual", {
  set.seed(602)
  d <- expand.grid(time = factor(1:3), subject = factor(1:8))
  d$group <- factor(rep(1:2, each = 12L))
  y <- rnorm(24L) + rnorm(8L, sd = 2)[d$subject] + as.integer(d$time)
  test <- permanova_test(y ~ group * time + Error(subject), d, by = "terms",
                         permutations = 9)
  table <- as.data.frame(test)
  expect_identical(table$Stratum, c(rep("subject", 2L), rep("Within", 3L),
                                    NA))
  expect_identical(table$Term, c("group", "Residual", "time", "group:time",
                                 "Residual", "Total"))
  residual <- table[table$Term == "Residual", ]
  ms <- setNames(residual$SumOfSqs / residual$Df, residual$Stratum)
  tested <- which(!table$Term %in% c("Residual", "Total"))
  stratum_ms <- ms[table$Stratum[tested]]
  expect_equal(table$omega2[tested],
               omega_squared(table$SumOfSqs[tested], table$Df[tested],
                             stratum_ms, table$SumOfSqs[6L]),
               ignore_attr = TRUE)
  expect_equal(table$omega2.partial[tested],
               partial_omega_squared(table$SumOfSqs[tested], table$Df[tested],
                                     stratum_ms, 24L), ignore_attr = TRUE)
  expect_true(all(is.na(table$R2.adj)))
})

test_that("the default print keeps adonis2's columns; summary() shows all", {
  set.seed(603)
  test <- permanova_test(iris[1:4], iris$Species, permutations = 9)
  expect_false(any(grepl("omega", capture.output(print(test)))))
  expect_output(print(summary(test)), paste0(
    "Permutation test for PERMANOVA.*Df SumOfSqs +R2 +F +omega2 ",
    "+omega2.partial +R2.adj +Pr\\(>F\\).*\nSpecies +2 "))
  expect_s3_class(summary(test), "anova")
})
