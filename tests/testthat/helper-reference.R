# Plain-R references, written from the definitions one rounded operation at a
# time, against which the native results are compared bit for bit.

native_pseudo_f <- function(X, labels, n_groups) {
  .Call("_KaVRO_kavro_permanova_f", X, labels, n_groups, PACKAGE = "KaVRO")
}

native_learner <- function(X, labels, n_groups, n_iterations, learning_rate) {
  .Call("_KaVRO_kavro_opt_weak_learner", X, labels, n_groups, n_iterations,
        learning_rate, PACKAGE = "KaVRO")
}

# Adds the terms one at a time, left to right (sum() and cumsum() would use
# extended precision).
serial_sum <- function(start, terms) {
  for (term in terms) start <- start + term
  start
}

# X is p x n, one column per observation; labels are 0-based codes.
reference_pseudo_f <- function(X, labels, n_groups) {
  n <- ncol(X)
  group_size <- integer(n_groups)
  within_sum <- numeric(n_groups)
  total_sum <- 0
  for (c in seq_len(n)) {
    g <- labels[c] + 1L
    group_size[g] <- group_size[g] + 1L
  }
  for (i in seq_len(max(n - 1L, 0L))) {
    js <- (i + 1L):n
    d2 <- numeric(length(js))
    for (k in seq_len(nrow(X))) {
      diff <- X[k, i] - X[k, js]
      d2 <- d2 + diff * diff
    }
    total_sum <- serial_sum(total_sum, d2)
    g <- labels[i] + 1L
    within_sum[g] <- serial_sum(within_sum[g], d2[labels[js] == labels[i]])
  }
  ss_t <- total_sum / n
  ss_w <- 0
  for (g in seq_len(n_groups)) {
    if (group_size[g] > 0L) ss_w <- ss_w + within_sum[g] / group_size[g]
  }
  ((ss_t - ss_w) / (n_groups - 1L)) / (ss_w / (n - n_groups))
}

# One draw of R_unif_index(m): sample.int() of a single value makes exactly
# that call (shown by the learner tests, which compare .Random.seed too).
unif_index <- function(m) sample.int(m, 1L) - 1L

draw_two_rows <- function(rows) {
  i <- unif_index(length(rows))
  j <- unif_index(length(rows) - 1L)
  c(rows[i + 1L], rows[if (j < i) j + 1L else j + 2L])
}

# X is n x p, one row per observation.
reference_learner <- function(X, labels, n_groups, n_iterations,
                              learning_rate) {
  n <- nrow(X)
  weights <- rep(1, ncol(X))
  class0 <- which(labels[seq_len(n)] == 0L)
  class1 <- which(labels[seq_len(n)] == 1L)
  if (length(class0) < 2L || length(class1) < 2L || n_groups < 2L ||
      n_iterations < 1L) {
    return(weights)
  }
  previous_f <- -Inf
  stalls <- 0L
  for (t in seq_len(n_iterations)) {
    rows0 <- draw_two_rows(class0)
    rows1 <- draw_two_rows(class1)
    step <- (1 / (t * 0.1 + 1)) * learning_rate
    u <- X[rows0[1L], ] - X[rows0[2L], ]
    v <- X[rows1[1L], ] - X[rows1[2L], ]
    z <- X[rows0[1L], ] - X[rows1[1L], ]
    q <- z * z - (u * u + v * v) * 0.5
    weights <- q * step + weights
    weights[!is.na(weights) & 0.01 > weights] <- 0.01
    if (t %% 20L == 0L) {
      scale <- numeric(length(weights))
      positive <- !is.na(weights) & weights > 0
      scale[positive] <- sqrt(weights[positive])
      statistic <- reference_pseudo_f(t(X) * scale, labels, n_groups)
      if (!is.finite(statistic)) statistic <- 0
      if (previous_f < statistic) {
        stalls <- 0L
      } else {
        stalls <- stalls + 1L
        if (stalls == 5L) break
      }
      previous_f <- statistic
    }
  }
  weights
}

# The worked example: four observations of two features, as columns.
example_X <- matrix(c(0, 0, 1, 0, 0, 3, 1, 3), nrow = 2L)

condition_of <- function(expr) {
  tryCatch(expr, error = function(e) e)
}

# The three sums of squares of a one-way analysis, straight from their
# definitions about the overall and the group means.
reference_sums_of_squares <- function(x, groups) {
  squares_about_mean <- function(rows) {
    sum(sweep(rows, 2L, colMeans(rows))^2)
  }
  total <- squares_about_mean(x)
  within <- sum(vapply(split(seq_len(nrow(x)), groups), function(rows) {
    squares_about_mean(x[rows, , drop = FALSE])
  }, numeric(1)))
  c(between = total - within, within = within, total = total)
}

# TRUE when a memory checker's runtime is loaded into this R ("libasan" for
# AddressSanitizer, "vgpreload" for valgrind).
runs_under <- function(runtime) {
  maps <- "/proc/self/maps"
  file.exists(maps) && any(grepl(runtime, readLines(maps, warn = FALSE)))
}

# All orderings of 1, ..., k, one per row.
all_orders <- function(k) {
  if (k == 1L) return(matrix(1L, 1L, 1L))
  smaller <- all_orders(k - 1L)
  do.call(rbind, lapply(seq_len(k), function(first) {
    cbind(first, matrix(setdiff(seq_len(k), first)[smaller], nrow(smaller)))
  }))
}
