# The test of a model with Error() strata (see error_strata.R): each
# stratum tested as a PERMANOVA of its own, by permuting its units, and
# one table of them all.

run_stratified_test <- function(read, na.action, dissimilarity, settings) {
  call <- settings$call
  by <- settings$by
  formula <- read$formula
  data <- read$data
  parts <- model_formula_parts(read, call, na.action,
                               treatment_formula(formula, call))
  check_model_test_memory(parts$y, dissimilarity, parts, settings,
                          parts$label, strata = TRUE)
  n <- parts$y$n
  y <- observations_of(with_method(parts$y, dissimilarity, parts$label,
                                   call), parts$rows)
  columns <- check_model_memory(parts$terms, parts$frame, parts$term_labels, by,
                              available_memory(), call)
  # margins are those of each stratum, at most every term
  tested <- if (identical(by, "margin")) "terms" else by
  check_permutations_fit(settings$permutations,
                         tested_effect_count(tested, parts, columns),
                         0, available_memory(), call)
  error <- error_model(formula, data, n, parts$rows, call)
  stratified_test(y, parts, error, settings)
}

# The strata's tests of the input `y` under the treatment model of `parts`,
# as one table; the tests of a pair of groups run it on theirs.
stratified_test <- function(y, parts, error, settings) {
  call <- settings$call
  if (p_method_of(settings)$type == "moments") {
    abort("`p.method = \"moments\"` has no definition for Error() strata, ",
          "whose permutations move units within strata: use `p.method = ",
          "\"tail\"` or `\"sequential\"`, which need only the ",
          "permutations", call = call)
  }
  response <- as_response(y, parts$label, call)
  check_response_varies(response, parts$label, call)
  model_matrix <- unnamed_model_matrix(parts$terms, parts$frame)
  cells <- model_cells(model_matrix[, attr(model_matrix, "assign") > 0L,
                                    drop = FALSE])
  tests <- lapply(error_strata(error), function(stratum) {
    stratum_test(stratum, response, model_matrix, cells, parts, settings)
  })
  stratified_table(tests, response, settings)
}

# Only a number of permutations: each stratum's design follows from its
# units.
check_stratified_permutations <- function(permutations, strata, call) {
  if (!is.null(strata) || !is.numeric(permutations) ||
      length(permutations) != 1L) {
    abort("with Error() strata, the permutations of each stratum follow ",
          "from its units: give `permutations` as a number, and no ",
          "`strata`", call = call)
  }
  check_count(permutations, "permutations", 0L, call = call)
}

# The stratum's part of the response and of the treatment model, its sums
# of squares, F and permutations; `cells` those of the treatment model
# (see model_cells()), NULL where it has none.
stratum_test <- function(stratum, response, model_matrix, cells, parts,
                         settings) {
  by <- settings$by
  call <- settings$call
  dimension <- stratum$space$dimension
  stratum_response <- if (stratum$exact) {
    projected_by_units(response, stratum, cells)
  } else {
    projected(response, stratum$space$project)
  }
  test <- list(label = stratum$label, total = stratum_response$total,
               dimension = dimension, model = NULL, exact = stratum$exact)
  columns <- stratum_columns(model_matrix, stratum$space)
  if (is.null(columns)) return(test)
  droppable <- parts$term_labels
  if (identical(by, "margin")) {
    margins <- stratum_margins(parts$terms, columns)
    columns <- margins$columns
    droppable <- margins$droppable
  }
  model <- permanova_model(stratum_response, columns, parts$term_labels, by,
                           droppable, call = call)
  # a margin test whose terms all lie in the stratum's other terms
  if (!length(model$effect_names)) return(test)
  # the stratum's own dimension, not the n - 1 of the observations
  model$residual_df <- dimension - ncol(model$basis)
  test$observed <- model_sums_of_squares(model, matrix(seq_len(model$n)))
  # without the stratum's response, which goes with this call
  test$model <- model
  test$model$response <- NULL
  if (model$residual_df < 1L) return(test)
  test$statistic <- pseudo_f(model, test$observed)[1L, ]
  test$design <- stratum_design(stratum, settings$permutations, call)
  if (!stratum$exact) {
    # the stratum's orthonormal columns, held whole
    check_memory_fits(3 * 8 * response$n * dimension, available_memory(),
                      paste("the permutations of stratum", stratum$label),
                      call)
  }
  statistics <- stratum_statistics(model, stratum, settings$permute)
  # counted over the permutations that give a statistic
  test$obtained <- obtained_p_values(
    test$statistic, statistics, test$design, settings,
    counted_rows = informative_rows,
    names = paste0("[", stratum$label, "] ", model$effect_names))
  test$permuted <- test$obtained$permuted
  test$empty <- nrow(test$permuted) - nrow(informative_rows(test$permuted))
  test$p_values <- test$obtained$p_values
  test
}

# A margin test in a stratum drops its terms that no other of its terms
# contains, a term being in the stratum where it has columns there beyond
# the earlier terms' (a treatment of whole subjects is tested between them,
# though its interaction with time, within them, contains it). Each term's
# margin is then the part of its columns not spanned by the other terms of
# the stratum; those of a term that is not in it, spanned by the earlier
# ones, would take it away.
stratum_margins <- function(terms, columns) {
  fit <- qr(columns, tol = 1e-7)
  assign <- attr(columns, "assign")
  present <- sort(unique(assign[fit$pivot[seq_len(fit$rank)]]))
  kept <- assign %in% present
  columns <- structure(columns[, kept, drop = FALSE], assign = assign[kept])
  variables <- attr(terms, "factors") > 0
  contained <- vapply(present, function(j) {
    any(vapply(setdiff(present, j), function(i) {
      all(variables[variables[, j], i])
    }, logical(1)))
  }, logical(1))
  list(columns = columns,
       droppable = attr(terms, "term.labels")[present[!contained]])
}

# The statistics of a chunk of the design's permutations of the stratum's
# units (see stratum_units()).
stratum_statistics <- function(model, stratum, permute) {
  statistic <- model_statistics
  if (!stratum$exact) {
    # the stratum's columns orthogonal to its model: the residual's
    residual_basis <- orthogonal_part(stratum$space$dense(), model$basis)
    statistic <- function(model, perms) {
      reprojected_statistics(model, residual_basis, perms)
    }
  }
  statistics <- permuted_statistics(model, permute, statistic)
  layout <- stratum$layout
  function(perms) statistics(observation_permutations(layout, perms))
}

# The design permutes the units (one permutation per column); each unit's
# observations then take the places of those of the unit put in its place,
# one by one in the layout's order.
observation_permutations <- function(layout, perms) {
  order <- layout$order
  unit <- layout$unit
  offset <- seq_along(unit) - layout$start[unit]
  positions <- layout$start[perms[unit, , drop = FALSE]] + offset
  original <- matrix(0L, length(order), ncol(perms))
  original[order, ] <- order[positions]
  original
}

# The statistics of the permuted data projected back into the stratum: its
# residual is then the sum of squares on the stratum's columns orthogonal
# to the model, rather than its fixed total less the model's. (With the
# stratum's part of the data the residuals under a model of all else, this
# is Freedman and Lane's permutation of residuals.) A permutation that
# leaves nothing in the stratum but rounding gives no statistic (NA).
reprojected_statistics <- function(model, residual_basis, perms) {
  count <- ncol(model$membership)
  model$columns <- cbind(model$columns, residual_basis)
  model$membership <- rbind(
    cbind(model$membership, 0),
    cbind(matrix(0, ncol(residual_basis), count), 1))
  sums <- model_sums_of_squares(model, perms)$effects
  statistics <- f_ratio(sums[, seq_len(count), drop = FALSE],
                        rep(model$df, each = nrow(sums)), sums[, count + 1L],
                        ncol(residual_basis))
  kept <- sums[, count + 1L] + rowSums(sums[, seq_len(count), drop = FALSE])
  statistics[kept <= empty_share * model$response$total, ] <- NA
  statistics
}

# A part of the data below this share of the stratum's sum of squares is
# rounding.
empty_share <- 1e-12

# The parts of the treatment model's columns (but the intercept) in the
# stratum, with their "assign", less those with no part there beyond
# rounding; NULL when none is left.
stratum_columns <- function(model_matrix, space) {
  assign <- attr(model_matrix, "assign")
  keep <- assign > 0L
  columns <- model_matrix[, keep, drop = FALSE]
  inside <- space$project(columns)
  colnames(inside) <- colnames(columns)
  spread <- colSums(centred_columns(columns)^2)
  present <- colSums(inside^2) > negligible_share * spread
  if (!any(present)) return(NULL)
  structure(inside[, present, drop = FALSE], assign = assign[keep][present])
}

# A column whose part in a stratum is below this share of its sum of
# squares about the mean lies there through rounding alone.
negligible_share <- 1e-10

# The permutations of the stratum's units within their blocks, as permute
# draws or enumerates those of as many observations.
stratum_design <- function(stratum, count, call) {
  layout <- stratum$layout
  units <- length(layout$start)
  control <- permute::how(nperm = count)
  if (!is.null(layout$block)) {
    permute::setBlocks(control) <- layout$block
    unequal <- length(unique(layout$sizes)) > 1L
    control$blocks.name <- paste(c(stratum$parent_label,
                                   if (unequal) "unit size"),
                                 collapse = " x ")
  }
  if (count > 0L && !(distinct_arrangements(control, units) > 1)) {
    within <- if (!is.null(stratum$parent_label)) {
      paste0(" within the cells of ", stratum$parent_label, ", which keeps ",
             "the strata before it in place,")
    }
    abort("the units of stratum ", stratum$label, " (", stratum$unit_label,
          ") allow no permutation besides their observed order: they are ",
          "exchanged only", within, " among units of the same size, and no ",
          "two such units share a cell, so its terms cannot be tested",
          call = call)
  }
  design <- permutation_design(control, NULL, units, call = call)
  if (!stratum$exact) design <- without_exactness(design)
  with_heading_line(design, paste0("Units: ", stratum$unit_label,
                                   if (length(unique(layout$sizes)) > 1L)
                                     ", each among those of its size"))
}

# One table: each stratum's terms and residual, then the total.
stratified_table <- function(tests, response, settings) {
  by <- settings$by
  total <- response$total
  n <- response$n
  rows <- lapply(tests, stratum_rows, total = total, n = n)
  keys <- do.call(rbind, lapply(rows, `[[`, "keys"))
  names <- paste0("[", keys$Stratum, "] ", keys$Term)
  table <- data.frame(
    Df = c(unlist(lapply(rows, `[[`, "df")), n - 1L),
    SumOfSqs = scale_by_power_of_two(
      c(unlist(lapply(rows, `[[`, "ss")), total),
      2 * response$exponent),
    R2 = c(unlist(lapply(rows, `[[`, "ss")), total) / total,
    F = c(unlist(lapply(rows, `[[`, "F")), NA),
    "Pr(>F)" = c(unlist(lapply(rows, `[[`, "p")), NA),
    row.names = c(names, "Total"), check.names = FALSE)
  sizes <- do.call(rbind, c(lapply(rows, `[[`, "sizes"),
                            list(effect_sizes(NA, NA, NA, total, n))))
  rownames(sizes) <- NULL
  tested <- vapply(tests, function(test) !is.null(test$permuted), logical(1))
  permuted <- stratified_permutations(tests[tested])
  designs <- lapply(tests[tested], function(test) {
    design <- test$design
    held_perms(design) <- NULL
    design
  })
  names(designs) <- vapply(tests[tested], `[[`, "", "label")
  method_line <- if (is.null(by)) "Each stratum's model as a whole"
                 else paste(by_heading(by), "within each stratum")
  tested_lines <- paste0(
    "Error strata: ", paste(vapply(tests, `[[`, "", "label"),
                            collapse = ", "), "\n",
    method_line, ", against its residual\n", permute_line(settings), "\n")
  design_lines <- paste(vapply(tests[tested], function(test) {
    lines <- c(heading_of(test$design),
               if (!test$exact) reprojection_note,
               if (test$empty > 0L) {
                 paste0(test$empty, " of them leave nothing in the stratum ",
                        "and are not counted")
               })
    paste0("Stratum ", test$label, ":\n  ",
           gsub("\n", "\n  ", paste(lines, collapse = "\n"), fixed = TRUE))
  }, ""), collapse = "\n")
  heading <- table_heading(response, tested_lines, design_lines,
                           settings$call, settings$entry)
  table <- structure(table, heading = heading, F.perm = permuted, design = designs,
            control = lapply(designs, control_of),
            effect.sizes = sizes,
            strata = data.frame(Stratum = c(keys$Stratum, NA),
                                Term = c(keys$Term, "Total")),
            class = c("kavro_permanova", "anova", "data.frame"))
  with_stratum_p_ways(table, tests[tested], settings)
}

reprojection_note <- paste0(
  "Approximate: the units cannot move without moving those of the strata ",
  "before;\nthe stratum's part of the data is permuted and projected back ",
  "into it")

# A stratum's rows: its terms, then its residual where it has any degree of
# freedom left.
stratum_rows <- function(test, total, n) {
  model <- test$model
  if (is.null(model)) {
    return(list(keys = data.frame(Stratum = test$label, Term = "Residual"),
                df = test$dimension, ss = test$total, F = NA,
                p = NA, sizes = effect_sizes(NA, NA, NA, total, n)))
  }
  effects <- test$observed$effects[1L, ]
  residual <- test$observed$residual
  residual_df <- model$residual_df
  k <- length(effects)
  if (residual_df < 1L) {
    return(list(keys = data.frame(Stratum = test$label,
                                  Term = model$effect_names),
                df = model$df, ss = effects, F = rep(NA, k), p = rep(NA, k),
                sizes = effect_sizes(rep(NA, k), rep(NA, k), NA, total, n)))
  }
  list(keys = data.frame(Stratum = test$label,
                         Term = c(model$effect_names, "Residual")),
       df = c(model$df, residual_df), ss = c(effects, residual),
       F = c(test$statistic, NA), p = c(test$p_values, NA),
       sizes = effect_sizes(c(effects, NA), c(model$df, NA),
                            residual / residual_df, total, n))
}

# The permuted F of every tested row, one column each, named as its row;
# strata enumerated in full may have fewer permutations than others, and
# their columns end in NA.
stratified_permutations <- function(tests) {
  count <- max(0L, vapply(tests, function(test) nrow(test$permuted), 0L))
  columns <- lapply(tests, function(test) {
    permuted <- test$permuted
    colnames(permuted) <- paste0("[", test$label, "] ", test$model$effect_names)
    rbind(permuted, matrix(NA_real_, count - nrow(permuted),
                           ncol(permuted)))
  })
  if (!length(columns)) return(matrix(numeric(), 0L, 0L))
  do.call(cbind, columns)
}
