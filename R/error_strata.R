# Error() strata, as aov() forms them: `Y ~ treatment * time +
# Error(subject/time)`. The model of the Error() term, with the mean, is
# decomposed (QR, unit by unit where its terms nest: see strata_spaces());
# its orthonormal columns, grouped by the error term they come from, and
# the space orthogonal to them all ("Within") split the observations' space
# into strata. Each stratum is a PERMANOVA of its own:
# the part of the response in the stratum, the part of the treatment model
# in it (the columns that project there, fitted in their order), and its own
# residual, against which the terms estimated there are tested. A term of a
# stratum is tested by permuting that stratum's units (the cells of its
# error term) within the units of the earlier terms it contains: whole
# units where they hold several observations, observations where they are
# single. Where those permutations leave the strata in place (see
# stratum_units()), the permuted statistics are still those of the
# stratum, with its total fixed.

# TRUE when the right side of `formula` holds an Error() term.
has_error_term <- function(formula) {
  inherits(formula, "formula") && length(formula) == 3L &&
    length(error_calls(formula[[3L]])) > 0L
}

error_calls <- function(expr) {
  if (!is.call(expr)) return(list())
  if (identical(expr[[1L]], as.name("Error"))) return(list(expr))
  unlist(lapply(as.list(expr)[-1L], error_calls), recursive = FALSE)
}

# The formula without its Error() term, which must be added to the model.
treatment_formula <- function(formula, call) {
  errors <- error_calls(formula[[3L]])
  if (length(errors) > 1L) {
    abort("`formula` has ", length(errors), " Error() terms: only one is ",
          "allowed, as in aov()", call = call)
  }
  without <- function(expr) {
    if (is.call(expr) && identical(expr[[1L]], as.name("Error"))) {
      return(NULL)
    }
    if (is.call(expr) && identical(expr[[1L]], as.name("+")) &&
        length(expr) == 3L) {
      left <- without(expr[[2L]])
      right <- without(expr[[3L]])
      if (is.null(left)) return(right)
      if (is.null(right)) return(left)
      expr[[2L]] <- left
      expr[[3L]] <- right
      return(expr)
    }
    if (length(error_calls(expr))) {
      abort("the Error() term of `formula` must be added to the model, as ",
            "in Y ~ A + Error(subject)", call = call)
    }
    expr
  }
  model <- without(formula[[3L]])
  if (is.null(model)) {
    abort("`formula` has no term to test beside its Error() term",
          call = call)
  }
  formula[[3L]] <- model
  formula
}

# The Error() term's model: the spaces of its strata (see strata_spaces()),
# the error term each comes from (in order, with "Within" last), the terms'
# labels and variables, and the variables' frame.
error_model <- function(formula, data, n, rows, call) {
  error_call <- error_calls(formula[[3L]])[[1L]]
  if (length(error_call) != 2L) {
    abort("Error() takes one formula term, as in Error(subject/time)",
          call = call)
  }
  terms <- terms(stats::as.formula(base::call("~", error_call[[2L]]),
                                   env = environment(formula)))
  frame <- error_frame(terms, data, n, rows, call)
  labels <- attr(terms, "term.labels")
  factors <- attr(terms, "factors")
  width <- error_model_width(terms, frame)
  rownames(factors) <- names(frame)
  variables <- lapply(labels, function(label) {
    rownames(factors)[factors[, label] > 0]
  })
  spaces <- strata_spaces(terms, frame, variables, call)
  rank <- 1L + sum(vapply(spaces[-length(spaces)], `[[`, 0L, "dimension"))
  if (rank < width) {
    warning(simpleWarning("the Error() model is singular", call = call))
  }
  list(spaces = spaces, labels = gsub("`", "", labels, fixed = TRUE),
       variables = variables, frame = frame)
}

# The columns of aov()'s model of the Error() term, counted from the frame
# under the terms' names (in backquotes where not syntactic).
error_model_width <- function(terms, frame) {
  names(frame) <- rownames(attr(terms, "factors"))
  1 + sum(model_term_widths(terms, frame))
}

# The space of each error term's stratum and of Within, as aov() forms them
# from the decomposition of the Error() model: that of the columns of each
# term beyond the earlier ones' (and the mean's), and what all leave. Where
# every error term lies within the first one's units (subject/time, block/A,
# site), these spaces are those of each unit's own observations, put
# together: a stratum projects unit by unit, in time and memory linear in
# the observations, and units that share their layout share one small
# decomposition. Other Error() models (crossed terms, Error(row + col)) are
# decomposed whole, in memory of the observations times the model's columns.
strata_spaces <- function(terms, frame, variables, call) {
  n <- nrow(frame)
  nested <- all(vapply(variables, function(v) all(variables[[1L]] %in% v),
                       logical(1)))
  if (!nested) {
    # the model matrix, its decomposition and its orthonormal columns
    width <- error_model_width(terms, frame)
    check_memory_fits(3 * 8 * n * width, available_memory(), paste0(
      "the strata of the Error() term's ", format_count(width),
      " columns for ", format_count(n), " observations (its terms are not ",
      "all within the units of its first, so it is decomposed whole)"), call)
    return(whole_spaces(terms, frame))
  }
  unit <- cells_of(frame, variables[[1L]])
  order <- order(unit)
  start <- which(!duplicated(unit[order]))
  sizes <- diff(c(start, n + 1L))
  # within each unit, each later term's cells are coded by the position of
  # their first observation in the unit
  local <- vapply(variables[-1L], function(v) {
    cells <- cells_of(frame, v)[order]
    first <- match(cells, cells)
    first - start[rep.int(seq_along(start), sizes)] + 1L
  }, integer(n))
  dim(local) <- c(n, length(variables) - 1L)
  # units alike in size and in those codes share their layout
  ordered <- list(order = seq_len(n), start = start, sizes = sizes)
  layout <- do.call(paste, c(list(sizes), lapply(seq_len(ncol(local)),
                                                 function(j) {
    unit_sequences(local[, j], ordered)
  })))
  layouts <- match(layout, unique(layout))
  count <- length(variables)
  pieces <- lapply(seq_len(max(layouts)), function(k) {
    units <- which(layouts == k)
    rows <- start[units[1L]] - 1L + seq_len(sizes[units[1L]])
    local_pieces(local[rows, , drop = FALSE], units, start, order, count)
  })
  c(list(unit_space(unit)), lapply(seq_len(count)[-1L], function(k) {
    sparse_space(lapply(pieces, `[[`, k), n)
  }), list(sparse_space(lapply(pieces, `[[`, count + 1L), n)))
}

# For the units of one layout (the `local` cell codes of the later terms in
# each, its observations in the order `order` from `start`), the columns
# of each stratum's space within the units, as entries (row, value, key of
# the column): the decomposition of the constant and the later terms' cells
# of one unit, its orthonormal columns grouped by the term they come from,
# the rest Within.
local_pieces <- function(local, units, start, order, count) {
  size <- nrow(local)
  cells <- lapply(seq_len(ncol(local)), function(j) {
    outer(local[, j], unique(local[, j]), "==") + 0
  })
  columns <- cbind(rep(1, size), do.call(cbind, cells))
  assign <- c(1L, rep(seq_along(cells) + 1L, vapply(cells, ncol, 1L)))
  fit <- qr(columns, tol = 1e-7)
  rank <- fit$rank
  q <- qr.Q(fit, complete = TRUE)
  owner <- c(assign[fit$pivot[seq_len(rank)]], rep(count + 1L, size - rank))
  rows <- order[outer(seq_len(size) - 1L, start[units], "+")]
  dim(rows) <- c(size, length(units))
  lapply(seq_len(count + 1L), function(k) {
    own <- q[, owner == k, drop = FALSE]
    width <- ncol(own)
    list(row = as.vector(rows[rep(seq_len(size), width), , drop = FALSE]),
         value = rep(as.vector(own), length(units)),
         key = rep((units - 1) * length(order), each = size * width) +
           rep(rep(seq_len(width), each = size), length(units)))
  })
}

# A stratum's space from its entries in the units of every layout: the
# projection of the columns of a matrix into it, and its orthonormal
# columns.
sparse_space <- function(pieces, n) {
  row <- unlist(lapply(pieces, `[[`, "row"))
  value <- unlist(lapply(pieces, `[[`, "value"))
  key <- unlist(lapply(pieces, `[[`, "key"))
  column <- match(key, unique(key))
  dimension <- length(unique(key))
  rows <- sort(unique(row))
  list(dimension = dimension,
       project = function(m) {
         inner <- rowsum(value * m[row, , drop = FALSE], column,
                         reorder = TRUE)
         out <- matrix(0, n, ncol(m))
         out[rows, ] <- rowsum(value * inner[column, , drop = FALSE], row,
                               reorder = TRUE)
         out
       },
       dense = function() {
         basis <- matrix(0, n, dimension)
         basis[cbind(row, column)] <- value
         basis
       })
}

# The space of the first error term's units, less the mean: each unit's
# mean of each column, less the column's mean.
unit_space <- function(unit) {
  n <- length(unit)
  sizes <- tabulate(unit)
  list(dimension = length(sizes) - 1L,
       project = function(m) {
         means <- rowsum(m, unit, reorder = TRUE) / sizes
         means[unit, , drop = FALSE] - rep(colMeans(m), each = n)
       },
       dense = function() {
         indicators <- outer(unit, seq_along(sizes), "==") /
           rep(sqrt(sizes), each = n)
         orthogonal_part(indicators, matrix(1 / sqrt(n), n))
       })
}

# The spaces of the strata from one decomposition of the whole Error()
# model, as aov() makes it.
whole_spaces <- function(terms, frame) {
  n <- nrow(frame)
  # as aov() fits it: its strata follow from the spans of the columns alone,
  # save where the model is singular and the contrasts choose the columns
  # that the decomposition keeps
  contrasts <- lapply(frame, function(v) {
    if (is.ordered(v)) "contr.poly" else "contr.helmert"
  })
  matrix <- model.matrix(terms, frame, contrasts.arg = contrasts)
  fit <- qr(unname(matrix), tol = 1e-7)
  rank <- fit$rank
  q <- qr.Q(fit)[, seq_len(rank), drop = FALSE]
  owner <- attr(matrix, "assign")[fit$pivot[seq_len(rank)]]
  strata <- lapply(seq_along(attr(terms, "term.labels")), function(k) {
    basis <- q[, owner == k, drop = FALSE]
    list(dimension = ncol(basis),
         project = function(m) basis %*% crossprod(basis, m),
         dense = function() basis)
  })
  within <- list(dimension = n - rank,
                 project = function(m) m - q %*% crossprod(q, m),
                 dense = function() {
                   qr.Q(fit, complete = TRUE)[, -seq_len(rank), drop = FALSE]
                 })
  c(strata, list(within))
}

# The variables of the Error() term: factors, one entry per observation
# of the `rows` that `na.action` keeps (NULL: all).
error_frame <- function(terms, data, n, rows, call) {
  frame <- tryCatch(model.frame(terms, data, na.action = na.pass),
                    error = function(e) {
                      abort("the Error() term of `formula` cannot be ",
                            "evaluated: ", conditionMessage(e), call = call)
                    })
  if (nrow(frame) == n && !is.null(rows)) frame <- frame[rows, , drop = FALSE]
  numeric <- names(frame)[vapply(frame, is.numeric, logical(1))]
  if (length(numeric)) {
    abort("the variables of Error() must be factors, as they name units; ",
          "numeric: ", paste(numeric, collapse = ", "), " (use factor())",
          call = call)
  }
  incomplete <- names(frame)[vapply(frame, anyNA, logical(1))]
  if (length(incomplete)) {
    abort("the variables of Error() must not contain missing values; found ",
          "some in: ", paste(incomplete, collapse = ", "), call = call)
  }
  if (nrow(frame) != length(rows %||% seq_len(n))) {
    abort("the variables of Error() have ", nrow(frame), " rows but there ",
          "are ", n, " observations", call = call)
  }
  frame[] <- lapply(frame, function(v) droplevels(as.factor(v)))
  frame
}

# The strata that have any dimension, in order: each error term's, then
# Within, each with its space, its units and how they are permuted.
error_strata <- function(error) {
  labels <- c(error$labels, "Within")
  strata <- lapply(seq_along(labels), function(k) {
    space <- error$spaces[[k]]
    if (space$dimension == 0L) return(NULL)
    within <- k == length(labels)
    c(list(label = labels[k], space = space),
      stratum_units(error, if (!within) error$variables[[k]],
                    error$variables[seq_len(k - 1L)]))
  })
  Filter(Negate(is.null), strata)
}

# A stratum's units are the cells of its error term (the observations for
# Within), permuted within the cells of the earlier terms it contains
# (subject:time within subject). Whole units are matched observation by
# observation in the order of the earlier terms' other variables
# (subject:B within subject, in the order of A), so that every earlier
# term's cells go to cells of the same term: the strata up to this one are
# then left in place, and so is its total. Where the units differ in those
# variables, or where the earlier terms leave no unit free to move
# (subject:A:B after subject:A and subject:B), the units are permuted within
# the variables the largest of them share, and the permuted data are
# projected back into the stratum (`exact = FALSE`). Units of unequal sizes
# are permuted only among those of their size.
stratum_units <- function(error, variables, earlier) {
  frame <- error$frame
  n <- nrow(frame)
  contained <- Filter(function(v) all(v %in% variables), earlier)
  if (is.null(variables)) contained <- earlier
  parent <- unique(unlist(contained))
  free <- is.null(variables) || length(setdiff(variables, parent)) > 0L
  if (!free) {
    largest <- Filter(function(v) {
      !any(vapply(contained, function(w) {
        length(w) > length(v) && all(v %in% w)
      }, logical(1)))
    }, contained)
    parent <- Reduce(intersect, largest)
  }
  others <- setdiff(unique(unlist(earlier)), variables)
  codes <- function(variables) {
    if (length(variables)) cells_of(frame, variables)
    else integer(n)
  }
  units <- if (is.null(variables)) seq_len(n) else codes(variables)
  layout <- unit_layout(units, codes(parent), codes(others))
  # each unit's sequence of the other variables, alike in each block
  sequences <- unit_sequences(codes(others), layout)
  blocks <- as.integer(layout$block %||% rep(1L, length(sequences)))
  alike <- !anyDuplicated(blocks[!duplicated(paste(blocks, sequences))])
  kept <- all(vapply(earlier, function(v) all(v %in% c(parent, others)),
                     logical(1)))
  list(layout = layout, parents = codes(parent),
       unit_label = if (is.null(variables)) "observations"
                    else paste(variables, collapse = ":"),
       parent_label = if (length(parent)) paste(parent, collapse = ":"),
       exact = free && alike && kept)
}

# The observations in the order of their parent, unit and other variables,
# in which each unit is a run: `unit` the unit of each position, `start`
# the first position of each unit, and `block` the units each may be
# exchanged with (the same parent and size; NULL where that is all).
unit_layout <- function(units, parents, others) {
  order <- order(parents, units, others)
  unit <- match(units[order], unique(units[order]))
  start <- which(!duplicated(unit))
  sizes <- tabulate(unit)
  block <- interaction(parents[order][start], sizes, drop = TRUE)
  list(order = order, unit = unit, start = start, sizes = sizes,
       block = if (nlevels(block) > 1L) block)
}

# The codes 1, 2, ... of the cells of `variables` (factors of `frame`),
# numbered in the order of their levels, the first variable's slowest.
cells_of <- function(frame, variables) {
  combined <- 0
  for (v in variables) {
    combined <- combined * nlevels(frame[[v]]) + as.integer(frame[[v]]) - 1
  }
  match(combined, sort(unique(combined)))
}

# Each unit's sequence of `values` in the layout's order, as one string.
unit_sequences <- function(values, layout) {
  sizes <- layout$sizes
  ordered <- values[layout$order]
  sequences <- character(length(sizes))
  for (size in unique(sizes)) {
    units <- which(sizes == size)
    at <- outer(seq_len(size) - 1L, layout$start[units], "+")
    columns <- matrix(ordered[at], length(units), byrow = TRUE)
    sequences[units] <- do.call(paste, c(list(size), as.data.frame(columns)))
  }
  sequences
}

#' @name permanova_test
#' @rdname permanova_test
#' @order 10
#' @section Error strata:
#' An `Error()` term in the formula, as [stats::aov()] takes it, splits the
#' observations into strata: `permanova_test(Y ~ treatment * time +
#' Error(subject/time), data = d)` for repeated measures of subjects,
#' `Y ~ A + Error(B)` for units B nested in the levels of A (sites within
#' regions), `Y ~ A * B + Error(block/A)` for a split plot. Each term is
#' tested in the stratum where aov() estimates it (a term that an
#' unbalanced design spreads over several strata, in each), its F the
#' ratio of its mean square to the residual mean square of that stratum: a
#' treatment given to whole subjects is tested against the variation
#' between subjects, not within them, where adonis2 (with or without
#' `strata`) tests every term against the residual within subjects, which
#' rejects far more often than it should when subjects differ. With one
#' response column and the Euclidean distance the table's `Df`, `SumOfSqs`
#' and `F` are those of `summary(aov(...))` for the same formula; with
#' several columns each sum of squares is the sum of the columns' own; any
#' dissimilarity takes the place of the data through its Gower matrix. The
#' rows of a stratum are named `"[stratum] term"` and `"[stratum]
#' Residual"`; `by` applies within each stratum.
#'
#' The permutations of a stratum move its units, the cells of its error
#' term (the observations for `Within`), within the cells of the earlier
#' error terms it contains: whole subjects for a between-subject term
#' (the units of permute's plots, moved as wholes), observations within
#' subjects for a within-subject term (permute's blocks). Whole units are
#' matched observation by observation in the order of the other variables
#' of the Error() term, so that every stratum up to the tested one is left
#' as it was and the test is exact. Units of unequal sizes (subjects with
#' missing visits) are permuted only among those of the same size; where
#' no unit has another of its size the stratum cannot be tested and the
#' test is refused, but `permutations = 0` gives the table alone. Where no
#' permutation of a stratum's units leaves the strata before it in place
#' (`subject:A:B` after `subject:A` and `subject:B`, with two factors within
#' subjects), the units are permuted within the cells that those strata
#' share, and the stratum's part of the data, permuted, is projected back
#' into it; this is Freedman and Lane's permutation of the residuals under
#' a model of all the other strata, approximate, and the heading says so.
#' `permutations` is then a number; each stratum's design is printed in
#' the heading and enumerated in full where it is small. The error terms'
#' variables must be factors. Where every error term lies within the units
#' of the first (`subject/time`, `block/A`, `site`), each stratum projects
#' the data unit by unit, in time and memory linear in the observations;
#' other Error() models (crossed terms, `Error(row + col)`) are decomposed
#' whole, in memory of the number of observations times the Error() model's
#' columns, which is checked before the work.
#'
#' With `Error()` strata the default is `permute = "reduced"`, the
#' permutation of each term's residuals under the model without it, within
#' the stratum: there is no adonis2 result to keep, and raw permutations,
#' which move the effects of the other terms of the stratum with the
#' tested one's, reject an interaction beside a main effect far less often
#' than its level. Rejected at 5% when the interaction has no effect, over
#' 400 simulated data sets of 3 columns each, 199 permutations
#' (`bench/bench-error-permute.R`):
#'
#' | null term, beside an effect | `"raw"` | `"reduced"` | `"full"` |
#' |---|---|---|---|
#' | `g:A` in `Error(subject/(A * B))`, an effect of A | 0.5% | 3.5% | 2.8% |
#' | `A:B` in `Error(block/A)`, an effect of B | 1.5% | 6.0% | 6.2% |
#'
#' `permute = "raw"` gives the permutations of the data as they are.
#' @examples
#'
#' # repeated measures: a treatment of whole subjects, times within them;
#' # the treatment is tested against the variation between subjects
#' set.seed(1)
#' visits <- expand.grid(time = factor(1:4), subject = factor(1:12))
#' visits$treatment <- rep(c("control", "drug"), each = 24)
#' scores <- matrix(rnorm(48 * 3), 48) + rnorm(12, sd = 2)[visits$subject] +
#'   as.integer(visits$time) * 0.5
#' test <- permanova_test(scores ~ treatment * time + Error(subject/time),
#'                        data = visits, by = "terms", permutations = 199)
#' test
#' summary(test)  # with the effect sizes
NULL
