# The exact permutation p-value of a two-group test on a dissimilarity, by
# complete enumeration of the splits of the observations into groups of the
# observed sizes, in plain R over the BLAS: the reference that the
# approximations of bench-p-values.R are measured against. Sourced from the
# repository's root (`source("bench/enumeration.R")`).
#
# With G the Gower matrix (centred, so G 1 = 0) and z the indicator of one
# group, the between-group sum of squares is z'G z (1 / n1 + 1 / n2) and the
# total is tr(G), so the pseudo-F of a split increases with q = z'G z alone.
# Meet in the middle: z = (a, b) on the two halves of the observations, and
#   q = a'G11 a + b'G22 b + 2 a'G12 b,
# so for each size |a| = k (and |b| = m - k) the q of every pair of subsets
# is one matrix product of the first half's subsets, [2 a'G12, a'G11 a, 1],
# by the second half's, [b; 1; b'G22 b], taken in chunks of columns and
# counted against the observed q without being kept. Where the groups have
# the same size, z and 1 - z are the same split, so the first observation
# stays in the counted group and half the pairs are enough.

# The Gower matrix of the dissimilarities `d` (a "dist" or a square matrix).
gower_matrix <- function(d) {
  a <- as.matrix(d)^2
  centred <- sweep(a, 1L, rowMeans(a))
  -0.5 * sweep(centred, 2L, colMeans(centred))
}

# The smallest q that reaches the observed split's pseudo-F under the
# engine's rule for ties: a permuted F counts where it is at least the
# observed one less 1e-9 of it.
reaching_q <- function(q, total, sizes, tolerance = 1e-9) {
  n <- sum(sizes)
  scale <- sum(1 / sizes)
  f <- (n - 2) * scale * q / (total - scale * q)
  ratio <- (f - tolerance * abs(f)) / (n - 2)
  ratio * total / ((1 + ratio) * scale)
}

# The rows of the indicators of the subsets of size `k` of `h` elements,
# those holding the first element only where `with_first`.
subset_indicators <- function(h, k, with_first = FALSE) {
  if (with_first) {
    rest <- if (k > 1L) subset_indicators(h - 1L, k - 1L)
            else matrix(0, 1L, h - 1L)
    return(cbind(1, rest))
  }
  if (k == 0L) return(matrix(0, 1L, h))
  members <- utils::combn(h, k)
  x <- matrix(0, ncol(members), h)
  x[cbind(rep(seq_len(ncol(members)), each = k), as.vector(members))] <- 1
  x
}

# The number of splits of G's observations into a group of `m` and the rest
# whose q reaches `threshold`, and the number of splits counted; `cells`
# bounds the entries of one chunk's product.
splits_reaching <- function(g, m, threshold, cells = 4e6) {
  n <- nrow(g)
  first <- seq_len(n %/% 2L)
  second <- setdiff(seq_len(n), first)
  symmetric <- 2L * m == n
  reached <- 0
  counted <- 0
  for (k in max(0L, m - length(second)):min(m, length(first))) {
    if (symmetric && k == 0L) next
    a <- subset_indicators(length(first), k, with_first = symmetric)
    b <- subset_indicators(length(second), m - k)
    left <- cbind(2 * a %*% g[first, second, drop = FALSE],
                  rowSums((a %*% g[first, first, drop = FALSE]) * a), 1)
    right <- rbind(t(b), 1,
                   rowSums((b %*% g[second, second, drop = FALSE]) * b))
    width <- max(1L, floor(cells / nrow(left)))
    for (start in seq(1L, ncol(right), by = width)) {
      columns <- start:min(ncol(right), start + width - 1L)
      reached <- reached +
        sum(left %*% right[, columns, drop = FALSE] >= threshold)
    }
    counted <- counted + nrow(a) * ncol(right)
  }
  c(reached = reached, splits = counted)
}

# The exact p-value of the pseudo-F of the two groups `groups` on the
# dissimilarities `d`, with the count of reaching splits and of all splits.
exact_permutation_p <- function(d, groups) {
  g <- gower_matrix(d)
  groups <- as.factor(groups)
  stopifnot(nlevels(groups) == 2L, nrow(g) == length(groups))
  sizes <- tabulate(groups)
  z <- as.numeric(groups == levels(groups)[which.min(sizes)])
  q <- sum(z * (g %*% z))
  count <- splits_reaching(g, min(sizes), reaching_q(q, sum(diag(g)), sizes))
  c(p = count[["reached"]] / count[["splits"]], count)
}

# The same p-value by listing every split and its pseudo-F from the group
# sums of G: the independent check of exact_permutation_p() on small groups.
listed_permutation_p <- function(d, groups) {
  g <- gower_matrix(d)
  groups <- as.factor(groups)
  sizes <- tabulate(groups)
  n <- length(groups)
  splits <- utils::combn(n, sizes[1L])
  f_of <- function(members) {
    z <- matrix(0, n, ncol(members))
    z[cbind(as.vector(members), rep(seq_len(ncol(members)),
                                     each = nrow(members)))] <- 1
    between <- colSums(z * (g %*% z)) * sum(1 / sizes)
    between / ((sum(diag(g)) - between) / (n - 2))
  }
  f <- unlist(lapply(split(seq_len(ncol(splits)),
                           ceiling(seq_len(ncol(splits)) / 50000)),
                     function(band) f_of(splits[, band, drop = FALSE])))
  observed <- f_of(matrix(which(groups == levels(groups)[1L])))
  mean(f >= observed - 1e-9 * abs(observed))
}
