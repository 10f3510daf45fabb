# Permutations within blocks and of whole plots, the designs of strata and
# repeated measures, drawn for a whole chunk at once from dqrng's stream
# seeded from the chunk's own, as free permutations are: permute draws them
# one block at a time, a hundred times slower at n = 2000. The designs
# are still written with permute::how(); those drawn here are free
# permutations within the plots (or blocks) and, or, free permutations of
# the plots as wholes within the blocks. Others (series, grids, the same
# permutation in every plot) go to permute.

# What a chunk of the design needs: the units whose observations are
# shuffled among themselves (NULL where none are), and the units that are
# moved as wholes with the blocks they are moved within (NULL where none
# are); NULL where the design is not one of those drawn here.
restricted_layout <- function(control, n) {
  within <- control$within
  plots <- permute::getStrata(control, which = "plots")
  plot_type <- if (is.null(plots)) "none" else control$plots$type
  if (!within$type %in% c("free", "none") || isTRUE(within$constant) ||
      !plot_type %in% c("free", "none")) {
    return(NULL)
  }
  blocks <- permute::getStrata(control, which = "blocks")
  blocks <- codes_of(blocks %||% rep(1L, n))
  units <- codes_of(blocks * (max(codes_of(plots %||% rep(1L, n))) + 1) +
                      codes_of(plots %||% rep(1L, n)))
  layout <- list(within = if (within$type == "free") units)
  if (plot_type == "free") {
    unit_blocks <- blocks[!duplicated(units)]
    sizes <- tabulate(units)
    # moved as wholes, the plots of a block must be alike
    if (any(tapply(sizes, unit_blocks, function(s) any(s != s[1L])))) {
      return(NULL)
    }
    layout$plots <- list(units = units, blocks = unit_blocks)
  }
  layout
}

codes_of <- function(x) match(x, unique(x))

# `count` permutations of the design, one per column, from dqrng's stream
# seeded with `seed`: those of the plots as wholes, then within the plots.
# Each is uniform over the design's permutations, as the two kinds make
# every one of them once each.
restricted_permutations <- function(layout, n, count, seed) {
  with_dqrng_seed(seed, {
    inner <- if (!is.null(layout$within)) shuffled_within(layout$within, count)
    if (is.null(layout$plots)) return(inner)
    perms <- plot_permutations(layout$plots, count)
    if (is.null(inner)) return(perms)
    matrix(inner[perms + rep(seq.int(0L, by = n, length.out = count),
                             each = n)], n)
  })
}

# The plots in each column of shuffled_within(): each plot's observations go,
# in their order, to those of the plot that takes its place.
plot_permutations <- function(plots, count) {
  units <- plots$units
  moved <- shuffled_within(plots$blocks, count)
  rank <- stats::ave(seq_along(units), units, FUN = seq_along)
  # the positions of the observations of each plot, a plot per row
  positions <- matrix(0L, max(units), max(rank))
  positions[cbind(units, rank)] <- seq_along(units)
  offsets <- rep(seq.int(0L, by = nrow(moved), length.out = count),
                 each = length(units))
  matrix(positions[moved[units + offsets] + (rank - 1L) * nrow(positions)],
         length(units))
}

# `count` permutations of 1, ..., length(groups), one per column, each
# taking every item to one of its own group, uniformly: a Fisher-Yates
# shuffle of every group of every column at once, a step per place in the
# groups, the groups largest first so that those still shuffled at a step
# are the first ones.
shuffled_within <- function(groups, count) {
  total <- length(groups)
  sizes <- tabulate(groups)
  largest_first <- order(-sizes)
  sizes <- sizes[largest_first]
  starts <- cumsum(c(0L, sizes))[seq_along(sizes)]
  members <- order(match(groups, largest_first))
  offsets <- seq.int(0L, by = total, length.out = count)
  slots <- rep(members, count)
  # where each group of each column starts, for the groups still shuffled
  firsts <- NULL
  for (place in rev(seq_len(max(sizes))[-1L])) {
    shuffled <- sum(sizes >= place)
    if (length(firsts) != shuffled * count) {
      firsts <- rep(starts[seq_len(shuffled)], count) +
        rep(offsets, each = shuffled)
    }
    swapped <- firsts + dqrng::dqsample.int(place, shuffled * count,
                                            replace = TRUE)
    at <- firsts + place
    held <- slots[at]
    slots[at] <- slots[swapped]
    slots[swapped] <- held
  }
  # groups of runs of positions, largest first, are their own layout
  if (!identical(members, seq_len(total))) {
    perms <- integer(total * count)
    perms[rep(members, count) + rep(offsets, each = total)] <- slots
    slots <- perms
  }
  dim(slots) <- c(total, count)
  slots
}
