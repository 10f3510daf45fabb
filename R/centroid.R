# With the Euclidean distance the pseudo-F needs only the group centroids:
#   SS_T = sum_i ||x_i - xbar||^2,   SS_B = sum_g n_g ||xbar_g - xbar||^2,
# O(n p) for each grouping and no distance matrix. The data are centred once,
# so neither sum loses digits to a large mean. SS_W = SS_T - SS_B then loses
# about log10(SS_T / SS_W) digits, which matters only for an observed F so
# large that no permuted F comes near it.

# What every grouping of the same data shares.
centroid_setup <- function(x, groups) {
  centred <- centre_columns(centre_columns(x))
  list(centred = centred, codes = as.integer(groups),
       sizes = tabulate(groups, nlevels(groups)),
       total = sum(centred * centred))
}

# A large mean cannot be subtracted exactly, as it is itself rounded: a
# second pass removes what the first left, which is then small.
centre_columns <- function(x) {
  x - rep(colMeans(x), each = nrow(x))
}

# SS_B of a grouping with the sizes of the setup's (any permutation of its
# codes). The groups are taken in the order in which they first occur among
# the rows, which relabelling leaves as it is: a grouping with the observed
# partition gives the observed bits.
between_ss <- function(setup, codes) {
  sums <- rowsum(setup$centred, codes, reorder = FALSE)
  sizes <- setup$sizes[as.integer(rownames(sums))]
  sum(rowSums(sums * sums) / sizes)
}

centroid_f <- function(setup, codes) {
  n <- length(codes)
  n_groups <- length(setup$sizes)
  between <- between_ss(setup, codes)
  (between / (n_groups - 1)) / ((setup$total - between) / (n - n_groups))
}

# The pseudo-F of the data taken in the order of each row of `perms`, with
# the groups fixed: the observation perm[i] then belongs to the group of row i.
centroid_statistics <- function(setup, perms) {
  codes <- integer(ncol(perms))
  vapply(seq_len(nrow(perms)), function(k) {
    codes[perms[k, ]] <- setup$codes
    centroid_f(setup, codes)
  }, numeric(1))
}
