# Which permutations of the observations a test may use: free, within
# blocks, or any design of the permute package (plots, series, grids), or a
# matrix of permutations given by the user. A design small enough is
# enumerated in full, as permute decides (fewer possible permutations than
# requested, or than its `minperm`), so that the p-value is exact.
permutation_design <- function(permutations, blocks = NULL, n,
                               call = sys.call(-1L)) {
  if (is.matrix(permutations) || is.data.frame(permutations)) {
    if (!is.null(blocks)) {
      abort("`strata` cannot be combined with a matrix of permutations: ",
            "give the blocks in a permute::how() design instead", call = call)
    }
    return(supplied_design(permutations, n, call))
  }
  control <- design_control(permutations, blocks, n, call)
  # As in adonis2, no permutations give the table alone, each p-value 1.
  if (permute::getNperm(control) == 0L) {
    return(new_design(n, 0L, FALSE, control, NULL))
  }
  # Free orders of more than 12 observations outnumber any count: permute's
  # own checks, which take time and memory in n, cannot change them.
  if (n > 12L && is_free(control) && !isTRUE(control$complete)) {
    return(new_design(n, permute::getNperm(control), FALSE, control, NULL))
  }
  arg <- if (is.null(blocks)) "permutations" else "strata"
  possible <- fitting_design(distinct_arrangements(control, n), arg, n,
                             call)
  if (!(possible > 1)) {
    abort("`", arg, "` allows no permutation of the ", n, " observations ",
          "besides their observed order, so there is nothing to test",
          call = call)
  }
  # permute enumerates a design that allows no more orders than asked for,
  # or fewer than its minperm: all of them are then held at once
  if (possible <= max(permute::getNperm(control),
                      permute::getMinperm(control)) + 1) {
    check_permutations_fit(possible, 0, n, available_memory(), call)
  }
  requested <- permute::getNperm(control)
  # Designs we count ourselves with more orders than permute would ever
  # enumerate need none of its checks, which take seconds with thousands of
  # blocks.
  if (!counted_by_permute(control) &&
      possible > max(requested, permute::getMinperm(control)) + 1) {
    return(new_design(n, requested, FALSE, control, NULL))
  }
  # permute decides whether to enumerate; the orders are made here (see
  # design_orders())
  make <- permute::getMake(control)
  permute::setMake(control) <- FALSE
  checked <- fitting_design(permute::check(seq_len(n), control,
                                           quietly = TRUE), arg, n, call)
  control <- checked$control
  permute::setMake(control) <- make
  complete <- isTRUE(permute::getComplete(control))
  perms <- if (complete) design_orders(control, n)
  count <- if (complete) ncol(perms) else permute::getNperm(control)
  if (complete) permute::setNperm(control) <- count
  new_design(n, count, complete, control, perms, requested)
}

# Every order that a permute::how() design allows besides the observed
# one, one per column, each once. Built here rather than taken from permute,
# whose enumeration of blocks with plots gives indices within each block,
# and of plots that are not runs of consecutive observations the
# positions of other plots. Plots move as whole units within their block,
# their observations matched one by one in their order (as the units of an
# Error() stratum move); then the observations move within each plot, or
# within each block where there are no plots.
design_orders <- function(control, n) {
  blocks <- permute::getStrata(control, which = "blocks")
  plots <- permute::getStrata(control, which = "plots")
  block <- if (is.null(blocks)) integer(n) else as.integer(as.factor(blocks))
  cell <- if (is.null(plots)) block
          else as.integer(interaction(block, plots, drop = TRUE,
                                      lex.order = TRUE))
  orders <- matrix(seq_len(n))
  whole <- permute::getPlots(control)
  if (!is.null(plots) && !identical(whole$type, "none")) {
    layout <- unit_layout(cell, block, integer(n))
    units <- grouped_orders(layout$block %||% integer(length(layout$start)),
                            whole, constant = FALSE)
    orders <- observation_permutations(layout, units)
  }
  within <- control$within
  if (!identical(within$type, "none")) {
    moved <- grouped_orders(cell, within,
                            !is.null(plots) && isTRUE(within$constant))
    orders <- do.call(cbind, lapply(seq_len(ncol(moved)), function(k) {
      orders[moved[, k], , drop = FALSE]
    }))
  }
  orders <- orders[, !duplicated(t(orders)), drop = FALSE]
  identity <- colSums(orders != seq_len(n)) == 0L
  orders[, !identity, drop = FALSE]
}

# The orders of the positions 1..length(groups) that move each group's
# positions among themselves by one of the orders `type` allows for as
# many items (see type_orders()), independently in each group or, when
# `constant`, by the same one in all.
grouped_orders <- function(groups, type, constant) {
  positions <- split(seq_along(groups), groups)
  orders <- matrix(seq_along(groups))
  if (constant) {
    own <- type_orders(type, length(positions[[1L]]))
    orders <- orders[, rep(1L, ncol(own)), drop = FALSE]
    for (at in positions) orders[at, ] <- at[own]
    return(orders)
  }
  for (at in positions) {
    own <- type_orders(type, length(at))
    before <- ncol(orders)
    orders <- orders[, rep(seq_len(before), ncol(own)), drop = FALSE]
    orders[at, ] <- at[own[, rep(seq_len(ncol(own)), each = before)]]
  }
  orders
}

# All the orders of k items that a permutation type of permute allows, one
# per column, as its draws make them: any order ("free"), the cyclic shifts
# of a series, the shifts of the rows and columns of a grid (filled by
# columns), each also reversed where mirrored.
type_orders <- function(type, k) {
  mirror <- isTRUE(type$mirror)
  flips <- if (mirror) c(FALSE, TRUE) else FALSE
  shifted <- function(start, size, flip) {
    order <- seq(start, length.out = size) %% size
    if (flip) rev(order) else order
  }
  switch(type$type,
    none = matrix(seq_len(k)),
    free = free_orders(k),
    series = do.call(cbind, lapply(flips, function(flip) {
      vapply(seq_len(k), function(start) shifted(start, k, flip) + 1L,
             integer(k))
    })),
    grid = {
      rows <- type$nrow
      columns <- type$ncol
      cases <- expand.grid(row = seq_len(rows), column = seq_len(columns),
                           flip_row = flips, flip_column = flips)
      vapply(seq_len(nrow(cases)), function(j) {
        row <- shifted(cases$row[j], rows, cases$flip_row[j])
        column <- shifted(cases$column[j], columns, cases$flip_column[j])
        as.integer(rep(column, each = rows) * rows + rep(row, columns) + 1L)
      }, integer(rows * columns))
    })
}

# A count becomes permute's free design; the blocks of `strata =` become
# its blocks.
design_control <- function(permutations, blocks, n, call) {
  count <- requested_permutations(permutations, call)
  control <- if (inherits(permutations, "how")) permutations
             else permute::how(nperm = count)
  if (!is.null(blocks)) {
    if (!is.null(permute::getBlocks(control))) {
      abort("give the blocks either in `strata` or in the permute::how() ",
            "design of `permutations`, not in both", call = call)
    }
    permute::setBlocks(control) <- as_grouping(blocks, n, arg = "strata",
                                               call = call)
    control$blocks.name <- "strata"
  }
  check_design_sizes(control, n, call)
  control
}

# The number of random permutations asked for: a count, or the nperm of a
# permute::how() design.
requested_permutations <- function(permutations, call) {
  if (!inherits(permutations, "how")) {
    return(check_count(permutations, "permutations", 0L, call = call))
  }
  nperm <- permute::getNperm(permutations)
  if (!is.numeric(nperm) || length(nperm) != 1L || is.na(nperm) ||
      nperm != trunc(nperm) || nperm < 0 || nperm > .Machine$integer.max) {
    abort("the permute::how() design of `permutations` has nperm = ",
          paste(format(nperm), collapse = ", "), ": it must be a single ",
          "whole number from 0 to ", .Machine$integer.max, call = call)
  }
  as.integer(nperm)
}

# Blocks and plots with one entry per observation, and grids whose rows and
# columns hold each of the units they permute (all observations, or those
# of each block or plot); permute itself would fail only while drawing.
check_design_sizes <- function(control, n, call) {
  for (which in c("blocks", "plots")) {
    levels <- permute::getStrata(control, which = which)
    if (!is.null(levels) && length(levels) != n) {
      abort("the ", which, " of `permutations` have ", length(levels),
            " entries but there are ", n, " observations", call = call)
    }
  }
  if (identical(control$within$type, "grid")) {
    rows <- control$within$nrow
    columns <- control$within$ncol
    plots <- permute::getStrata(control, which = "plots")
    blocks <- permute::getStrata(control, which = "blocks")
    units <- plots %||% blocks %||% rep(1L, n)
    sizes <- sort(unique(tabulate(as.integer(droplevels(as.factor(units))))))
    if (!identical(as.numeric(sizes), as.numeric(rows * columns))) {
      abort("the grid of `permutations` has ", rows, " x ", columns, " = ",
            rows * columns, " cells but there are ",
            paste(sizes, collapse = " or "), " observations ",
            if (!is.null(plots)) "in each plot"
            else if (!is.null(blocks)) "in each block" else "in all",
            call = call)
    }
  }
}

# permute's refusals of a design that the observations do not fit, said
# from the user's call.
fitting_design <- function(expr, arg, n, call) {
  tryCatch(expr, error = function(e) {
    abort("`", arg, "` does not fit the ", n, " observations: ",
          conditionMessage(e), call = call)
  })
}

# A design of all the observations restricted to some of them (the rows of
# a pair, or those that `na.action` keeps): the blocks and plots of a
# permute::how() design are taken on those rows. A series or grid, which the
# rows need not form, is refused; `what` names the rows.
check_restrictable <- function(permutations, n, what, call) {
  if (!inherits(permutations, "how")) return(invisible())
  types <- c(permute::getType(permutations, which = "within"),
             permute::getType(permutations, which = "plots"))
  if (any(types %in% c("series", "grid"))) {
    abort("`permutations` permutes series or grids, which ", what, " do ",
          "not form; give free permutations within blocks or plots",
          call = call)
  }
  check_design_sizes(permutations, n, call)
}

permutations_on_rows <- function(permutations, rows) {
  if (!inherits(permutations, "how") || is.null(rows)) return(permutations)
  blocks <- permute::getBlocks(permutations)
  if (!is.null(blocks)) permute::setBlocks(permutations) <- blocks[rows]
  plots <- permute::getStrata(permutations, which = "plots")
  if (!is.null(plots)) {
    permute::setStrata(permutations) <- droplevels(plots[rows])
  }
  permutations
}

# The permutations and blocks (`strata =`) of all the observations
# restricted to those that `na.action` keeps (all for NULL rows); a matrix
# of permutations is of the rows kept, as in adonis2.
design_on_rows <- function(permutations, blocks, rows, n, call) {
  if (is.null(rows)) return(list(permutations = permutations,
                                 blocks = blocks))
  check_restrictable(permutations, n,
                     "the rows that `na.action` keeps", call)
  if (!is.null(blocks)) blocks <- as_grouping(blocks, n, "strata", call)[rows]
  list(permutations = permutations_on_rows(permutations, rows),
       blocks = blocks)
}

supplied_design <- function(permutations, n, call) {
  perms <- as.matrix(permutations)
  valid <- is.numeric(perms) && ncol(perms) == n && nrow(perms) >= 1L &&
    !anyNA(perms) && all(perms == round(perms))
  if (valid) {
    perms <- plain_permutations(perms)
    valid <- holds_permutations(perms, n)
  }
  if (!valid) {
    abort("`permutations` given as a matrix must hold one permutation of ",
          "1, ..., ", n, " (the observations) per row", call = call)
  }
  control <- structure(list(within = list(type = supplied_type),
                            nperm = ncol(perms)), class = "how")
  new_design(n, ncol(perms), FALSE, control, perms)
}

supplied_type <- "supplied matrix"

# TRUE when each column of `perms` holds each of 1, ..., n once.
holds_permutations <- function(perms, n) {
  if (nrow(perms) != n || anyNA(perms) || any(perms < 1L | perms > n)) {
    return(FALSE)
  }
  offsets <- rep((seq_len(ncol(perms)) - 1L) * n, each = n)
  all(tabulate(perms + offsets, length(perms)) == 1L)
}

# All the orders of k items, one per column.
free_orders <- function(k) {
  if (k <= 1L) return(matrix(seq_len(k)))
  fewer <- free_orders(k - 1L)
  do.call(cbind, lapply(seq_len(k), function(first) {
    rbind(first, matrix(seq_len(k)[-first][fewer], k - 1L))
  }))
}

# permute's one permutation per row, turned into the engine's one per column
plain_permutations <- function(perms) {
  matrix(as.integer(t(perms)), ncol(perms))
}

is_free <- function(control) {
  identical(control$within$type, "free") &&
    is.null(permute::getStrata(control, which = "blocks")) &&
    is.null(permute::getStrata(control, which = "plots"))
}

new_design <- function(n, count, complete, control, perms,
                       requested = count) {
  # whatever made them, the held orders are checked before any is used:
  # one that is not a permutation of the observations, or that moves one
  # out of its block, would give a wrong p-value and no error
  blocks <- permute::getStrata(control, which = "blocks")
  if (!is.null(perms) && !(holds_permutations(perms, n) &&
      (is.null(blocks) || all(blocks[perms] == blocks)))) {
    stop("the enumerated orders of the design are not permutations of the ",
         n, " observations within their blocks", call. = FALSE)
  }
  free <- is.null(perms) && is_free(control)
  structure(list(n = n, count = as.integer(count), complete = complete,
                 heading = design_heading(control, count, complete,
                                          requested),
                 control = control, perms = perms, free = free),
            class = "kavro_design")
}

# A design is read and changed through these alone, outside this file.

# The number of permutations a test of the design makes.
permutation_count <- function(design) design$count

# The number of observations it permutes.
design_size <- function(design) design$n

# Its permute::how() control (for a matrix the user gave, a control that
# says so).
control_of <- function(design) design$control

# TRUE where the engine draws free permutations of all the observations.
is_free_design <- function(design) design$free

# TRUE where the design is enumerated in full.
is_complete <- function(design) design$complete

# TRUE where its orders are a matrix the user gave.
is_supplied <- function(design) {
  identical(design$control$within$type, supplied_type)
}

# The orders the design holds, one column each (NULL where the engine draws
# them).
held_perms <- function(design) design$perms

`held_perms<-` <- function(design, value) {
  design$perms <- value
  design
}

# The lines a printed test shows about the design.
heading_of <- function(design) design$heading

# The design described with `line` first.
with_heading_line <- function(design, line) {
  design$heading <- paste0(line, "\n", design$heading)
  design
}

# The design described without the claim that its complete enumeration
# makes the p-value exact, for a test that is not exact however completely
# it is enumerated (a stratum whose permuted data are projected back into
# it).
without_exactness <- function(design) {
  design$heading <- sub(": the p-value is exact", "", design$heading,
                        fixed = TRUE)
  design
}

# The lines a printed test shows about its permutations, with the number
# that the design allows where it is below the number requested.
design_heading <- function(control, count, complete, requested = count) {
  lines <- character()
  blocks <- permute::getStrata(control, which = "blocks")
  if (!is.null(blocks)) {
    lines <- c(lines, paste("Blocks:", control$blocks.name))
  }
  if (!is.null(permute::getStrata(control, which = "plots"))) {
    plots <- permute::getPlots(control)
    lines <- c(lines, paste0("Plots: ", plots$plots.name,
                             ", plot permutation: ", plots$type,
                             if (isTRUE(plots$mirror)) " mirrored"))
  }
  within <- control$within
  line <- paste("Permutation:", within$type)
  if (within$type %in% c("series", "grid") && isTRUE(within$mirror)) {
    line <- paste(line, "mirrored")
  }
  if (identical(within$type, "grid")) {
    line <- paste0(line, " ", within$nrow, " rows ", within$ncol, " columns")
  }
  if (isTRUE(within$constant)) {
    line <- paste(line, "constant permutation within each plot")
  }
  number <- paste("Number of permutations:", count)
  if (complete) {
    number <- paste0(number, " (complete enumeration: the p-value is exact)")
  }
  if (complete && requested > count) {
    number <- paste0(number, "\nThe design allows ", count, " permutations ",
                     "besides the observed order, fewer than the ",
                     requested, " requested")
  }
  paste(c(lines, line, number), collapse = "\n")
}
