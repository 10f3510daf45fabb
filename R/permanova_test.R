permanova_test <- function(x, ...) UseMethod("permanova_test")

permanova_test.default <- function(x, groups, permutations = 999,
                                   strata = NULL, cl = NULL, progress = TRUE,
                                   ...) {
  # Errors name the call as the user wrote it, through the generic.
  call <- sys.call(-1L)
  label <- grouping_label(substitute(groups))
  check_no_extra_arguments(..., call = call)
  x <- as_feature_matrix(x, call = call)
  groups <- as_groups(groups, nrow(x), call = call)
  run_permanova_test(x, groups, label, permutations, strata, cl, progress,
                     call)
}

permanova_test.formula <- function(formula, data, permutations = 999,
                                   strata = NULL, cl = NULL, progress = TRUE,
                                   ...) {
  call <- sys.call(-1L)
  check_no_extra_arguments(..., call = call)
  parts <- formula_parts(formula, data, call)
  run_permanova_test(parts$x, parts$groups, parts$label, permutations, strata,
                     cl, progress, call)
}

run_permanova_test <- function(x, groups, label, permutations, strata, cl,
                               progress, call) {
  n <- nrow(x)
  if (n <= nlevels(groups)) {
    abort("there must be more observations than groups: ", n,
          " observations in ", nlevels(groups), " groups", call = call)
  }
  permutations <- check_count(permutations, "permutations", 1L, call = call)
  blocks <- permutation_blocks(strata, n, call = call)
  if (!is.null(cl) && !inherits(cl, "cluster")) {
    abort("`cl` must be NULL or a cluster made by parallel::makeCluster(), ",
          "not ", describe_object(cl), call = call)
  }
  progress <- check_flag(progress, "progress", call = call)

  setup <- centroid_setup(x, groups)
  if (!(setup$total > 0)) {
    abort("`x` does not vary: every observation is the same, so the ",
          "pseudo-F is undefined", call = call)
  }
  permuted <- permuted_statistics(setup, blocks, permutations, cl, progress)
  # The observed statistic is compared in the same form as the permuted
  # ones, so that a permutation giving the observed partition ties with it.
  exceeding <- sum(permuted >= centroid_f(setup, setup$codes))
  p_value <- (1 + exceeding) / (1 + permutations)
  statistic <- permanova_f(x, groups)
  structure(
    list(table = anova_table(setup, statistic, p_value, label, permutations,
                             stratified = !is.null(strata)),
         statistic = statistic, p.value = p_value, permuted = permuted,
         permutations = permutations),
    class = "kavro_permanova")
}

anova_table <- function(setup, statistic, p_value, label, permutations,
                        stratified) {
  n <- length(setup$codes)
  n_groups <- length(setup$sizes)
  between <- between_ss(setup, setup$codes)
  sums <- c(between, setup$total - between, setup$total)
  table <- data.frame(
    Df = c(n_groups - 1L, n - n_groups, n - 1L), SumOfSqs = sums,
    R2 = sums / setup$total, F = c(statistic, NA, NA),
    "Pr(>F)" = c(p_value, NA, NA),
    row.names = c(label, "Residual", "Total"), check.names = FALSE)
  structure(table, class = c("anova", "data.frame"), heading = c(
    "Permutation test of a one-way PERMANOVA (Euclidean distance)",
    paste0("Permutations: ", permutations,
           if (stratified) ", within strata" else ", free"), ""))
}

print.kavro_permanova <- function(x, ...) {
  print(x$table, ...)
  invisible(x)
}

# The histogram of the permuted statistics with the observed one marked: by a
# line, or, when it lies far beyond them (as it does for a clear effect), by
# an arrow at the right edge, so that the histogram keeps a readable scale.
plot.kavro_permanova <- function(x, ...) {
  largest <- max(x$permuted[is.finite(x$permuted)])
  off_scale <- !(x$statistic <= 1.5 * largest)
  right_edge <- 1.05 * max(largest, if (!off_scale) x$statistic)
  defaults <- list(main = "Permutation distribution of the pseudo-F",
                   xlab = "pseudo-F", col = "grey80", border = "white",
                   breaks = 30, xlim = c(0, right_edge))
  do.call(hist, c(list(x$permuted), modifyList(defaults, list(...))))
  label <- sprintf("observed F = %.4g, p = %.3g", x$statistic, x$p.value)
  if (off_scale) {
    height <- mean(par("usr")[3:4])
    arrows(0.8 * right_edge, height, right_edge, height, col = "firebrick",
           lwd = 2, length = 0.1)
    label <- paste(label, "(off the scale, to the right)")
  } else {
    abline(v = x$statistic, col = "firebrick", lwd = 2)
  }
  mtext(label, side = 3, line = 0.3, col = "firebrick", cex = 0.9)
  invisible(x)
}
