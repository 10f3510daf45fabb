# Which permutations of the observations a test may use: free, within
# blocks, or any design of the permute package (plots, series, grids), or a
# matrix of permutations given by the user. A design small enough is
# enumerated in full, as permute decides (fewer possible permutations than
# requested, or than its `minperm`), so that the p-value is exact.
permutation_design <- function(permutations, strata = NULL, n,
                               call = sys.call(-1L)) {
  if (is.matrix(permutations) || is.data.frame(permutations)) {
    if (!is.null(strata)) {
      abort("`strata` cannot be combined with a matrix of permutations: ",
            "give the blocks in a permute::how() design instead", call = call)
    }
    return(supplied_design(permutations, n, call))
  }
  control <- design_control(permutations, strata, n, call)
  # As in adonis2, no permutations give the table alone, each p-value 1.
  if (permute::getNperm(control) == 0L) {
    return(new_design(n, 0L, FALSE, control, NULL))
  }
  # Free orders of more than 12 observations outnumber any count: permute's
  # own checks, which take time and memory in n, cannot change them.
  if (n > 12L && is_free(control) && !isTRUE(control$complete)) {
    return(new_design(n, permute::getNperm(control), FALSE, control, NULL))
  }
  possible <- permute::numPerms(n, control)
  if (!(possible > 1)) {
    arg <- if (is.null(strata)) "permutations" else "strata"
    abort("`", arg, "` allows no permutation of the ", n, " observations ",
          "besides their observed order, so there is nothing to test",
          call = call)
  }
  checked <- permute::check(seq_len(n), control, quietly = TRUE)
  control <- checked$control
  complete <- isTRUE(permute::getComplete(control))
  perms <- if (complete) plain_permutations(permute::getAllperms(control))
  count <- if (complete) ncol(perms) else permute::getNperm(control)
  new_design(n, count, complete, control, perms)
}

# A count becomes permute's free design; strata become its blocks.
design_control <- function(permutations, strata, n, call) {
  if (inherits(permutations, "how")) {
    control <- permutations
  } else {
    control <- permute::how(nperm = check_count(permutations, "permutations",
                                                0L, call = call))
  }
  if (!is.null(strata)) {
    if (!is.null(permute::getBlocks(control))) {
      abort("give the blocks either in `strata` or in the permute::how() ",
            "design of `permutations`, not in both", call = call)
    }
    permute::setBlocks(control) <- as_grouping(strata, n, arg = "strata",
                                               call = call)
    control$blocks.name <- "strata"
  }
  check_design_sizes(control, n, call)
  control
}

check_design_sizes <- function(control, n, call) {
  for (which in c("blocks", "plots")) {
    levels <- permute::getStrata(control, which = which)
    if (!is.null(levels) && length(levels) != n) {
      abort("the ", which, " of `permutations` have ", length(levels),
            " entries but there are ", n, " observations", call = call)
    }
  }
}

supplied_design <- function(permutations, n, call) {
  perms <- as.matrix(permutations)
  valid <- is.numeric(perms) && ncol(perms) == n && nrow(perms) >= 1L &&
    !anyNA(perms) && all(perms == round(perms))
  if (valid) {
    storage.mode(perms) <- "integer"
    valid <- all(apply(perms, 1L, function(row) {
      all(tabulate(row, n) == 1L)
    }))
  }
  if (!valid) {
    abort("`permutations` given as a matrix must hold one permutation of ",
          "1, ..., ", n, " (the observations) per row", call = call)
  }
  control <- structure(list(within = list(type = "supplied matrix"),
                            nperm = nrow(perms)), class = "how")
  new_design(n, nrow(perms), FALSE, control, plain_permutations(perms))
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

new_design <- function(n, count, complete, control, perms) {
  free <- is.null(perms) && is_free(control)
  structure(list(n = n, count = as.integer(count), complete = complete,
                 heading = design_heading(control, count, complete),
                 control = control, perms = perms, free = free),
            class = "kavro_design")
}

# The lines a printed test shows about its permutations.
design_heading <- function(control, count, complete) {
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
  paste(c(lines, line, number), collapse = "\n")
}
