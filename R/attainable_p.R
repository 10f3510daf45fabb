# How small a permutation p-value can be. A design allows a number of
# distinct arrangements of the observations; observations whose rows of the
# model are the same (the same `keys`) are interchangeable, so orders that
# only exchange them give the same statistic, and so do arrangements that
# a symmetry of the statistic takes to one another. The p-value is then at
# least one over the number of distinct statistics, and at least one over
# the permutations drawn and the observed order.

# The number of distinct orders that the permute design `control` allows.
distinct_arrangements <- function(control, n) {
  if (counted_by_permute(control)) return(design_order_count(control, n))
  distinct_orders(control, n)
}

# Series, grids and orders kept alike in every plot are counted from the
# design's orders (see design_order_count()).
counted_by_permute <- function(control) {
  units <- design_units(control, 0L)
  !units$within %in% c("free", "none") ||
    !units$plot_type %in% c("free", "none") ||
    isTRUE(permute::getConstant(control))
}

# What the arrangements of a design of `n` observations are made of: each
# observation's block, and its unit (its plot, or the observation itself
# where there are no plots); whether the observations move within their
# plots (`free_within`) and whether the units move within their blocks
# (`moved`).
design_units <- function(control, n) {
  within <- permute::getType(control, which = "within")
  plots <- permute::getStrata(control, which = "plots")
  has_plots <- !is.null(plots)
  plot_type <- if (has_plots) permute::getType(control, which = "plots")
               else "none"
  blocks <- permute::getStrata(control, which = "blocks")
  list(within = within, plot_type = plot_type,
       blocks = if (is.null(blocks)) rep(1L, n) else as.integer(blocks),
       units = if (has_plots) as.integer(plots) else seq_len(n),
       free_within = within == "free" && has_plots,
       moved = plot_type == "free" || (!has_plots && within == "free"))
}

# The count of arrangements() where every observation is distinct, without
# keys to compare: each plot's observations in any order (within = "free")
# times each block's units in any order, counted for all the blocks at once.
distinct_orders <- function(control, n) {
  made_of <- design_units(control, n)
  blocks <- made_of$blocks
  # a plot that spans blocks is a unit in each
  cell <- blocks * (max(made_of$units) + 1) + made_of$units
  first <- !duplicated(cell)
  log_count <- 0
  if (made_of$free_within) {
    log_count <- sum(lfactorial(tabulate(match(cell, cell[first]))))
  }
  if (made_of$moved) {
    log_count <- log_count +
      sum(lfactorial(tabulate(match(blocks[first], unique(blocks)))))
  }
  whole_count(exp(log_count))
}

# whole, as any count that a test could enumerate is
whole_count <- function(count) if (count < 2^52) round(count) else count

# The smallest p-value of a test of the permutation `design` (see
# permutation_design()), whose observations have the model rows `keys`.
# `equivalents` are the keys relabelled by each of the symmetries of the
# statistic (the two groups of a pair exchanged; see key_symmetries()),
# which leave it unchanged: those the design can reach pair each
# arrangement with one more that gives its statistic, and the distinct
# statistics are fewer by that factor. Exact where the design is counted or
# enumerated here, and the symmetries all found; otherwise the count of the
# design's orders bounds the distinct statistics from above, and the value
# is a lower bound: no p-value is smaller, a larger one may be the smallest.
# `by_count` is FALSE for p-values that are not counted among the
# permutations (a fitted tail, the moments), which only the arrangements
# bound.
smallest_p_value <- function(design, keys = seq_len(design_size(design)),
                             equivalents = list(), by_count = TRUE) {
  if (by_count && permutation_count(design) < 1L) return(1)
  counted <- arrangements(control_of(design), design_size(design), keys)
  # a symmetry not known to be reached is not counted: a lower bound
  reached <- sum(vapply(equivalents, counted$reaches, NA), na.rm = TRUE)
  distinct <- counted$count / (1 + reached)
  max(if (by_count) 1 / (permutation_count(design) + 1) else 0, 1 / distinct)
}

# The number of distinct arrangements of `keys` that the design of `control`
# allows, and `reaches(other)`, whether it takes `keys` to the keys `other`
# (NA where that cannot be known: the count is then that of the orders).
# Designs of plots and free orders are counted here; series, grids and
# orders kept alike in every plot are enumerated, unless they are too
# many, when the count is that of their orders.
arrangements <- function(control, n, keys) {
  if (counted_by_permute(control)) {
    orders <- design_order_count(control, n)
    if (orders > enumerated_arrangements_limit) {
      return(list(count = orders, reaches = function(other) NA))
    }
    return(enumerated_arrangements(control, n, keys))
  }
  made_of <- design_units(control, n)
  blocks <- split(seq_len(n), made_of$blocks)
  # each block's units, what they hold as the design moves them
  classes <- function(keys) {
    vapply(blocks, function(rows) {
      contents <- unit_contents(as.character(keys)[rows],
                                made_of$units[rows], made_of$within)
      paste(if (made_of$moved) sort(contents) else contents,
            collapse = "\n")
    }, "")
  }
  log_counts <- vapply(blocks, function(rows) {
    keys <- as.character(keys)[rows]
    units <- made_of$units[rows]
    inside <- if (made_of$free_within) {
      sum(vapply(split(keys, units), log_multinomial, 0))
    } else 0
    inside + if (made_of$moved) {
      log_multinomial(unit_contents(keys, units, made_of$within))
    } else 0
  }, 0)
  # made only when a symmetry is to be checked: most tests have none
  own <- NULL
  list(count = whole_count(exp(sum(log_counts))),
       reaches = function(other) {
         own <<- own %||% classes(keys)
         identical(classes(other), own)
       })
}

# What each unit holds, as a string: its keys in order, or sorted where its
# observations move freely within it.
unit_contents <- function(keys, units, within) {
  # units of one observation each hold just its key
  if (!anyDuplicated(units)) return(keys[order(units)])
  vapply(split(keys, units), function(unit) {
    paste(if (within == "free") sort(unit) else unit, collapse = "\r")
  }, "")
}

# Designs of more orders than this are not enumerated to count their
# distinct arrangements.
enumerated_arrangements_limit <- 1e5

# The distinct arrangements of `keys` among all the orders of the design,
# the observed one included.
enumerated_arrangements <- function(control, n, keys) {
  codes <- match(keys, unique(keys))
  arranged <- cbind(codes, matrix(codes[design_orders(control, n)], n))
  distinct <- arranged[, !duplicated(t(arranged)), drop = FALSE]
  list(count = ncol(distinct), reaches = function(other) {
    wanted <- match(other, unique(keys))
    !anyNA(wanted) && any(colSums(distinct != wanted) == 0L)
  })
}

# The relabellings of the distinct rows of the model matrix `model_matrix`
# that leave the statistic of its columns `tested` (after the others)
# unchanged whatever the data, as `keys` (one per observation) relabelled
# by each. A relabelling of rows changes no statistic when it keeps both
# column spaces, the whole model's and that of the columns before the
# tested ones: then the permuted model matrix is the same one times an
# invertible matrix. With R the distinct rows and S = X'X, that is when it
# keeps each observation's number of copies and the matrix R S^-1 R' (the
# hat matrix among the distinct rows), and that of the columns before: an
# automorphism of two weighted graphs, found here by backtracking through
# rows of the same copies and leverages. At most `limit` of them are found,
# within 100 `limit` trials; a model of more than `searched` distinct rows
# (a covariate of many values, whose orders are then far more than any
# permutations) is given only the exchange of the two groups (the smallest
# p-value is then a lower bound).
key_symmetries <- function(model_matrix, keys, tested, limit = 1000L,
                           searched = 200L) {
  distinct <- !duplicated(keys)
  labels <- keys[distinct]
  rows <- model_matrix[distinct, , drop = FALSE]
  copies <- tabulate(match(keys, labels), length(labels))
  if (length(labels) > searched) {
    return(exchanged_groups(rows, copies, labels, keys, tested))
  }
  hat <- function(columns) {
    inner <- crossprod(model_matrix[, columns, drop = FALSE])
    form <- rows[, columns, drop = FALSE]
    form %*% pseudo_inverse(inner) %*% t(form)
  }
  forms <- list(hat(rep(TRUE, ncol(model_matrix))), hat(!tested))
  scale <- max(vapply(forms, function(form) max(abs(form)), 0))
  forms <- lapply(forms, `/`, scale)
  signature <- do.call(paste, c(list(copies), lapply(forms, function(form) {
    round(diag(form), 6L)
  })))
  found <- relabellings(forms, signature, limit)
  lapply(found, function(image) labels[image][match(keys, labels)])
}

# The keys with the pair's two groups exchanged, where that relabels the
# distinct `rows` among themselves with their `copies`: the tested column
# (one, for two groups) takes each of its two values in place of the
# other, which keeps the column spaces.
exchanged_groups <- function(rows, copies, labels, keys, tested) {
  if (sum(tested) != 1L) return(list())
  column <- which(tested)
  values <- unique(rows[, column])
  if (length(values) != 2L) return(list())
  flipped <- rows
  flipped[, column] <- sum(values) - rows[, column]
  signed <- function(x) do.call(paste, as.data.frame(signif(x, 10L)))
  image <- match(signed(flipped), signed(rows))
  if (anyNA(image) || any(copies[image] != copies)) return(list())
  list(labels[image][match(keys, labels)])
}

# The inverse of a symmetric matrix, or where it is singular its
# pseudo-inverse.
pseudo_inverse <- function(x) {
  parts <- svd(x)
  kept <- parts$d > max(parts$d) * 1e-10
  parts$v[, kept, drop = FALSE] %*%
    (t(parts$u[, kept, drop = FALSE]) / parts$d[kept])
}

# Entries of the hat matrices scaled to at most 1 closer than this are
# taken as equal.
symmetry_tolerance <- 1e-8

# The permutations p of 1..k, other than the identity, with forms[p, p]
# equal to each of `forms` (k x k) and signature[p] to `signature`, at most
# `limit` of them, within 100 `limit` trials of an image.
relabellings <- function(forms, signature, limit) {
  k <- length(signature)
  found <- list()
  image <- integer(k)
  used <- logical(k)
  trials <- 0
  extend <- function(i) {
    if (length(found) >= limit || trials > 100 * limit) return()
    if (i > k) {
      if (any(image != seq_len(k))) found[[length(found) + 1L]] <<- image
      return()
    }
    before <- seq_len(i - 1L)
    for (j in which(!used & signature == signature[i])) {
      trials <<- trials + 1
      fits <- all(vapply(forms, function(form) {
        all(abs(form[j, c(image[before], j)] - form[i, c(before, i)]) <
              symmetry_tolerance)
      }, NA))
      if (!fits) next
      image[i] <<- j
      used[j] <<- TRUE
      extend(i + 1L)
      used[j] <<- FALSE
    }
  }
  extend(1L)
  found
}

# The log of the number of distinct orders of `keys`.
log_multinomial <- function(keys) {
  lfactorial(length(keys)) - sum(lfactorial(table(keys)))
}
