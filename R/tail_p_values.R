# p-values beyond the permutations from a generalised Pareto distribution
# fitted to the largest permuted statistics, where too few of them reach the
# observed one for a count to say much (Knijnenburg et al. 2009, Winkler et
# al. 2016). The tail above a threshold of any continuous distribution is
# close to a generalised Pareto one; the threshold is lowered, taking more
# of the largest statistics, only as far as the fit passes its test. Where
# the exact permutation moments apply, their Pearson type III distribution
# gives the tail its shape instead, and the permutations its level at the
# threshold: the moments' shape extrapolates further than a fitted one.

# The fewest exceedances a fit takes, and how many fewer each failed test
# of the fit takes next.
fewest_exceedances <- 20L
exceedance_step <- 10L

# The p-values of the observed statistics `observed` (one per column of
# `permuted`) whose permutation p-values `p_values` count fewer than
# `way$hits` permuted statistics at least as large, from the tail fitted to
# their column; the others keep theirs. What could not be fitted keeps the
# permutation p-value, and one message says which and why. `moment_tail()`,
# where the moments apply to the one statistic, makes the log of the
# Pearson type III tail of its exact moments (moment_log_tail()), made only
# if a tail is needed.
tail_p_values <- function(observed, permuted, p_values, way,
                          names = NULL, moment_tail = NULL) {
  names <- names %||% paste("statistic", seq_along(observed))
  ways <- rep("permutation", length(observed))
  reached <- colSums(sweep(permuted, 2L,
                           reaching_threshold(observed, tie_tolerance), ">="),
                     na.rm = TRUE)
  kept <- character()
  for (j in which(!is.na(observed) & reached < way$hits)) {
    tail <- observed_tail(observed[j], permuted[, j], way$exceedances,
                          if (!is.null(moment_tail)) moment_tail())
    if (is.character(tail)) {
      kept <- c(kept, paste0(names[j], " (", tail, ")"))
      next
    }
    p_values[j] <- tail
    ways[j] <- "tail"
  }
  if (length(kept)) {
    message("no fitted tail for ", paste(kept, collapse = "; "),
            ": the permutation p-value is kept")
  }
  list(p_values = p_values, ways = ways)
}

# The tail probability of `statistic` among `values` from the fitted
# tail, or from the tail of the log survival function `log_tail` where
# there is one, or why there is none. Undefined permuted statistics (NaN)
# are left out, as the count leaves them out.
observed_tail <- function(statistic, values, most, log_tail = NULL) {
  values <- values[!is.na(values)]
  if (!is.finite(statistic) || !all(is.finite(values))) {
    return("statistics that are not finite numbers")
  }
  if (!is.null(log_tail)) {
    return(shaped_tail(statistic, values, most, log_tail))
  }
  fit <- fitted_tail(values, most)
  if (is.character(fit)) return(fit)
  excess <- statistic - fit$threshold
  # the observed statistic within the fitted exceedances is counted well
  if (excess <= 0) return("the observed statistic is below the threshold")
  p <- fit$share * gpd_survival(excess, fit$shape, fit$scale)
  if (!(p > 0)) {
    return(paste0("the observed statistic lies beyond the end of the ",
                  "fitted tail"))
  }
  p
}

# The tail probability of `statistic` as the share of `values` beyond a
# threshold times the probability, under the distribution whose log
# survival function is `log_tail`, of going from the threshold to the
# statistic. The threshold lies below the `most` largest values (at most a
# quarter of them), between two that differ.
shaped_tail <- function(statistic, values, most, log_tail) {
  count <- length(values)
  first <- min(most, count %/% 4L)
  if (first < fewest_exceedances) return(too_few_permutations(count))
  sorted <- sort(values, decreasing = TRUE)
  apart <- which(sorted[seq_len(first)] > sorted[seq_len(first) + 1L])
  if (!length(apart)) return("the largest permuted statistics are all tied")
  taken <- max(apart)
  threshold <- (sorted[taken] + sorted[taken + 1L]) / 2
  if (statistic <= threshold) {
    return("the observed statistic is below the threshold")
  }
  p <- taken / count * exp(log_tail(statistic) - log_tail(threshold))
  if (is.na(p)) {
    return(paste0("the threshold lies beyond the end of the moments' ",
                  "Pearson type III distribution"))
  }
  if (p == 0) say_beyond_the_moments()
  p
}

# The generalised Pareto distribution of the exceedances over the highest
# threshold whose fit passes the Anderson-Darling test, starting with the
# `most` largest of `values` (at most a quarter of them), or why none
# passed. `share` is the exceedances' share of all the values.
fitted_tail <- function(values, most) {
  count <- length(values)
  sorted <- sort(values, decreasing = TRUE)
  first <- min(most, count %/% 4L)
  if (first < fewest_exceedances) return(too_few_permutations(count))
  for (taken in seq.int(first, fewest_exceedances, by = -exceedance_step)) {
    # a threshold within a run of ties would count some of them as exceedances
    if (sorted[taken] == sorted[taken + 1L]) next
    threshold <- (sorted[taken] + sorted[taken + 1L]) / 2
    excess <- rev(sorted[seq_len(taken)]) - threshold
    fit <- zhang_stephens_fit(excess)
    if (anderson_darling(excess, fit$shape, fit$scale) <=
        anderson_darling_critical(fit$shape)) {
      return(c(fit, list(threshold = threshold, share = taken / count,
                         exceedances = taken)))
    }
  }
  paste0("no generalised Pareto tail of ", fewest_exceedances, " to ",
         first, " exceedances passes the Anderson-Darling test at 5%")
}

# The shape (xi) and scale (sigma) of the generalised Pareto distribution
# F(x) = 1 - (1 + xi x / sigma)^(-1 / xi) of the positive values `excess`,
# sorted increasing, by Zhang and Stephens' (2009) estimator: the
# likelihood profiled in theta = -xi / sigma averaged over a fixed grid,
# with no iteration to fail, and defined for every shape.
zhang_stephens_fit <- function(excess) {
  n <- length(excess)
  grid <- 20L + floor(sqrt(n))
  quartile <- excess[floor(n / 4 + 0.5)]
  theta <- 1 / excess[n] +
    (1 - sqrt(grid / (seq_len(grid) - 0.5))) / (3 * quartile)
  shapes <- vapply(theta, function(t) mean(log1p(-t * excess)), 0)
  profile <- n * (log(-theta / shapes) - shapes - 1)
  weights <- exp(profile - max(profile))
  estimate <- sum(theta * weights) / sum(weights)
  shape <- mean(log1p(-estimate * excess))
  list(shape = shape, scale = -shape / estimate)
}

too_few_permutations <- function(count) {
  paste0(count, " permutations are too few: a tail takes at least ",
         fewest_exceedances, " exceedances, a quarter of them at most")
}

gpd_survival <- function(x, shape, scale) {
  if (abs(shape) < 1e-12) return(exp(-x / scale))
  base <- 1 + shape * x / scale
  ifelse(base > 0, exp(-log(pmax(base, 0)) / shape), 0)
}

# The Anderson-Darling statistic of `excess` (sorted increasing) against
# the fitted distribution.
anderson_darling <- function(excess, shape, scale) {
  n <- length(excess)
  tiny <- .Machine$double.eps
  u <- pmin(pmax(1 - gpd_survival(excess, shape, scale), tiny), 1 - tiny)
  -n - mean((2 * seq_len(n) - 1) * (log(u) + log1p(-rev(u))))
}

# The upper 5% point of the Anderson-Darling statistic of a generalised
# Pareto fit with both parameters estimated, by shape (Choulakian and
# Stephens 2001, Table 2, whose k is -xi), interpolated and held at the
# ends of the table.
anderson_darling_critical <- function(shape) {
  stats::approx(c(-0.9, -0.5, -0.2, -0.1, 0, 0.1, 0.2, 0.3, 0.4, 0.5),
                c(0.771, 0.830, 0.903, 0.935, 0.974, 1.020, 1.074, 1.140,
                  1.221, 1.321), xout = shape, rule = 2)$y
}
