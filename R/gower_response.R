# A PERMANOVA on any dissimilarity. With A the squared dissimilarities and J
# the centring matrix, the Gower matrix G = -1/2 J A J holds every sum of
# squares: an effect with orthonormal columns W has tr(W' G W), the total is
# tr(G). Permuting the observations permutes the rows and columns of G,
# which is the same as gathering the rows of W by the inverse permutation,
# so a chunk of permutations is one product of G with the gathered columns
# and no permuted copy of G is ever made.

#' @name permanova_test
#' @rdname permanova_test
#' @section Speed on dissimilarities:
#' Dissimilarities given as such (or computed by a method other than the
#' Euclidean distance of the data or of a transform of them) take the upper
#' triangle of one \eqn{n \times n}{n x n} matrix, about 4 n^2 bytes, and
#' per permutation about n^2 / 2 multiply-adds for each model column. A
#' model of factors with all their interactions (a one-way design among
#' them), or such factors first and then covariates (`~ g + x`, `~ A * B +
#' x`, by terms or as one model), takes about that once in all for the
#' factors from 500 observations on, whatever the number of groups, where
#' that is faster with the BLAS R runs on (with R's own from three groups,
#' and from two at 2000 observations or more; with an optimised one from
#' eight), through the Matrix package, whose loading the first such test of
#' a session pays once; so do `statistic = "Wd"` and `"modified-F"`.
#' `permute = "reduced"` shares that pass among all the reduced models,
#' each adding products of the order of n times its model columns. With
#' `Error()` strata whose permutations keep the strata before them in
#' place, a stratum between units (subjects) works on the units' own
#' matrix, of the square of their number, and one within them (times
#' within subjects) takes the cells' pass of a model of factors from 500
#' observations on, whatever the BLAS; other strata take a pass per model
#' column.
#' `bench/bench-distance.R` prints the times against scikit-bio and adonis2.
NULL

# The Gower matrix is held once, as its upper triangle in slabs: the slab
# of a band of columns first:last holds rows 1:last of them, the rows above
# the band doubled, so that one product of a band with any operand over
# rows 1:last meets every pair of observations in the band's columns once,
# in the later one, and twice over those above it (the pair's other entry,
# below the diagonal, is not stored). Doubling is exact: every entry of G
# is the slab's, halved where it is above its band. The slabs take about
# half of G, n^2 / 2 + n width / 2 doubles, and nothing else of size n x n
# is made beside them.
gower_band_width <- function(n) min(n, 128L)

# The bands of columns of the slabs, fixed on n alone.
gower_bands <- function(n, width = gower_band_width(n)) {
  n <- as.integer(n)
  first <- seq.int(1L, n, by = as.integer(width))
  list(first = first, last = c(first[-1L] - 1L, n))
}

# The bytes the Gower matrix of n observations takes, held as slabs.
gower_bytes <- function(n) {
  last <- gower_bands(n)$last
  8 * sum(as.numeric(last) * diff(c(0, last)))
}

# Slabs of the symmetric matrix whose rows 1:last of columns first:last
# `rows_of(first, last)` gives, the rows above the band doubled.
symmetric_slabs <- function(n, rows_of, width = gower_band_width(n)) {
  bands <- gower_bands(n, width)
  made <- 0
  values <- Map(function(first, last) {
    made <<- collected_after(made, 8 * last * (last - first + 1))
    doubled_above(rows_of(first, last), first)
  }, bands$first, bands$last)
  list(n = n, first = bands$first, last = bands$last, values = values)
}

# The temporaries of each slab made are garbage as soon as it is: R would
# let them grow to about as much as it holds before it collects them,
# which at the size of G is most of the peak memory of a test. The
# youngest generation, where they are, is collected after every `every`
# bytes of slabs made (8 MB unless told), which takes far less time than
# making them. The count of bytes made since, added to `made`, is
# returned.
collected_after <- function(made, bytes, every = 2^23) {
  made <- made + bytes
  if (made < every) return(made)
  gc(full = FALSE)
  0
}

doubled_above <- function(slab, first) {
  if (first > 1L) {
    above <- seq_len(first - 1L)
    slab[above, ] <- 2 * slab[above, ]
  }
  slab
}

# The weight of each row of the slab of the band that starts at `first`:
# 1/2 above the band, whose rows are doubled, and 1 within it.
slab_row_weights <- function(first, last) {
  c(rep(0.5, first - 1L), rep(1, last - first + 1L))
}

slab_diagonal <- function(slabs) {
  unlist(Map(band_diagonal, slabs$values, slabs$first, slabs$last))
}

# The diagonal of G within a band's slab (rows 1:last of its columns).
band_diagonal <- function(slab, first, last) {
  columns <- seq_len(last - first + 1L)
  slab[cbind(first - 1L + columns, columns)]
}

# G 1, summed from the slabs as stored.
slab_row_sums <- function(slabs) {
  sums <- numeric(slabs$n)
  for (k in seq_along(slabs$values)) {
    first <- slabs$first[k]
    last <- slabs$last[k]
    sums <- with_band_sums(sums, slab_band_sums(slabs$values[[k]], first,
                                                last), first, last, 0.5)
  }
  sums
}

# A slab's share of G 1, as slab_row_sums() adds it.
slab_band_sums <- function(slab, first, last) {
  band_share_sums(slab, first, slab_row_weights(first, last))
}

# Per column x of `x`, the column of H with x' H_y + y' H_x = 2 x' G y and
# x' H_x = x' G x: each band's columns of H are its slab's cross-products
# with the rows 1:last of x, half of G in all. They are formed transposed,
# x' times the slab: the reference BLAS then runs its loop down the
# operand's long columns, where the cross-products would take a dot product
# at a time (about half as fast).
slab_half_products <- function(slabs, x) {
  across <- t(x)
  half <- matrix(0, nrow(across), ncol(across))
  for (k in seq_along(slabs$values)) {
    rows <- seq_len(slabs$last[k])
    columns <- slabs$first[k]:slabs$last[k]
    half[, columns] <- across[, rows, drop = FALSE] %*% slabs$values[[k]]
  }
  t(half)
}

# Per column x of `x`, x' G x: the half products of slab_half_products(),
# each band's taken with its rows of x at once rather than kept.
slab_quadratic_forms <- function(slabs, x) {
  across <- t(x)
  sums <- numeric(nrow(across))
  for (k in seq_along(slabs$values)) {
    sums <- sums + band_quadratic_forms(across, slabs$values[[k]],
                                        slabs$first[k], slabs$last[k])
  }
  sums
}

# One band's share of slab_quadratic_forms(), with the columns transposed
# (`across`): the same on a worker that holds the band (see
# R/workers_distributed.R), so that the shares added in band order give
# the same bits wherever they were made.
band_quadratic_forms <- function(across, slab, first, last) {
  half <- across[, seq_len(last), drop = FALSE] %*% slab
  rowSums(across[, first:last, drop = FALSE] * half)
}

# G x, all of G through its slabs: each band's columns from its rows
# 1:last, with those above halved, and the rows above from the band's
# columns.
slab_products <- function(slabs, x) {
  across <- t(x)
  products <- matrix(0, nrow(across), ncol(across))
  for (k in seq_along(slabs$values)) {
    slab <- slabs$values[[k]]
    first <- slabs$first[k]
    last <- slabs$last[k]
    rows <- seq_len(last)
    columns <- first:last
    weights <- rep(slab_row_weights(first, last), each = nrow(across))
    products[, columns] <- products[, columns] +
      (across[, rows, drop = FALSE] * weights) %*% slab
    if (first > 1L) {
      above <- seq_len(first - 1L)
      products[, above] <- products[, above] +
        tcrossprod(across[, columns, drop = FALSE],
                   slab[above, , drop = FALSE]) / 2
    }
  }
  t(products)
}

# The columns `columns` (those of one band) of G, whole: the band's own
# rows from its slab, those below from the later slabs' rows above them.
slab_columns <- function(slabs, k) {
  first <- slabs$first[k]
  last <- slabs$last[k]
  columns <- first:last
  out <- matrix(0, slabs$n, length(columns))
  out[seq_len(last), ] <- slabs$values[[k]] * slab_row_weights(first, last)
  for (later in seq_along(slabs$values)[-seq_len(k)]) {
    rows <- slabs$first[later]:slabs$last[later]
    out[rows, ] <- t(slabs$values[[later]][columns, , drop = FALSE]) / 2
  }
  out
}

# The whole matrix, for the decompositions that take one.
full_slabs <- function(slabs) {
  n <- slabs$n
  full <- matrix(0, n, n)
  for (k in seq_along(slabs$values)) {
    first <- slabs$first[k]
    last <- slabs$last[k]
    columns <- first:last
    rows <- seq_len(last)
    full[rows, columns] <- slabs$values[[k]] * slab_row_weights(first, last)
    if (first > 1L) {
      above <- seq_len(first - 1L)
      full[columns, above] <- t(full[above, columns, drop = FALSE])
    }
  }
  full
}

# The Gower matrix of the dissimilarities scaled by a power of two that
# brings the largest near 1, in slabs (see above): the response's only
# matrix of the order of n x n (the tests count it, with the others they
# make, before making any: see check_test_memory()). Where its allocation
# fails all the same, the error says what it needs.
gower_response <- function(distance, arg = "x", call = sys.call(-1L)) {
  n <- distance$n
  exponent <- magnitude_exponent(largest_dissimilarity(distance))
  gower <- withCallingHandlers(
    gower_slabs(distance, exponent),
    error = function(e) {
      if (grepl("cannot allocate", conditionMessage(e))) {
        abort(square_needs(n, arg), "which cannot be allocated: ",
              conditionMessage(e), call = call)
      }
    })
  # Making G leaves garbage, which R would collect at its next trigger
  # only; the shared objects that the model and the sparse pass load next
  # (LAPACK, Matrix) are mapped outside R's heap, and under an
  # address-space limit they would find it full. That garbage is all in
  # the youngest generation (what survived the collections while G was
  # made is G itself), so that collecting the youngest alone frees it: a
  # full collection costs a tenth of a second in a session with many
  # packages loaded. Below a few MB the garbage is not worth a collection.
  if (gower_bytes(n) >= 2^23) invisible(gc(verbose = FALSE, full = FALSE))
  diagonal <- slab_diagonal(gower)
  structure(list(gower = gower, total = sum(diagonal), diagonal = diagonal,
                 row_sums = slab_row_sums(gower), exponent = exponent, n = n,
                 distance = distance,
                 fewest_cells_for_pass = fewest_cells_for_pass(n)),
            class = c("kavro_gower_response", "kavro_response"))
}

# The bytes the sparse pass of cell_model_sums() works in beside G (see
# cell_pass_batch()), which the memory model counts as well.
gower_work_bytes <- function(n) max(n^2, 2^21)

square_needs <- function(n, arg) {
  paste0("the dissimilarities of ", format(n, big.mark = ",",
                                           scientific = FALSE),
         " observations in `", arg, "` need the upper triangle of an n x n ",
         "matrix, ", format_bytes(gower_bytes(n)), ", ")
}

# Made a band at a time: the squared dissimilarities of each band's rows
# (its slab transposed, which a `dist` object's packed lower triangle
# gives in runs of consecutive entries), their sums by observation, the
# slab; then each slab centred in place. R collects garbage at a cost that
# grows with what it holds (G itself, here), so that every copy saved is
# time saved.
gower_slabs <- function(distance, exponent) {
  n <- distance$n
  bands <- gower_bands(n)
  values <- vector("list", length(bands$first))
  sums <- numeric(n)
  made <- 0
  every <- garbage_interval(n)
  for (k in seq_along(values)) {
    first <- bands$first[k]
    last <- bands$last[k]
    width <- last - first + 1L
    made <- collected_after(made, 8 * last * width, every)
    squares <- t(band_squares(distance, first, last, exponent))
    sums <- with_band_sums(sums, band_share_sums(squares, first), first, last)
    values[[k]] <- squares
  }
  rm(squares)
  means <- sums / n
  grand_mean <- mean(means)
  for (k in seq_along(values)) {
    first <- bands$first[k]
    last <- bands$last[k]
    made <- collected_after(made, 8 * last * (last - first + 1), every)
    # written over the squares: the slabs have lived through collections,
    # and R's collections of the youngest generation would not free them
    # as garbage
    values[[k]][] <- centred_band(values[[k]], means, grand_mean, first, last)
  }
  list(n = n, first = bands$first, last = bands$last, values = values)
}

# The squares of a band's dissimilarities scaled by 2^-exponent.
squared_band <- function(band, exponent) {
  scale_by_power_of_two(band, -exponent)^2
}

# A band's share of the sums of every observation's row of a symmetric
# matrix of which the band holds rows 1:last of columns first:last (the
# band's own columns, then the rows above it); with_band_sums() adds it, so
# that the shares added in band order give the same bits wherever each
# band was made (see R/workers_distributed.R).
band_share_sums <- function(band, first, row_weights = NULL) {
  own <- if (is.null(row_weights)) colSums(band)
         else drop(crossprod(band, row_weights))
  # through the BLAS, which runs down the band's columns where rowSums()
  # takes a row at a time
  above <- if (first > 1L) {
    drop(band %*% rep(1, ncol(band)))[seq_len(first - 1L)]
  }
  list(own = own, above = above)
}

with_band_sums <- function(sums, shares, first, last, above_weight = 1) {
  columns <- first:last
  sums[columns] <- sums[columns] + shares$own
  if (first > 1L) {
    above <- seq_len(first - 1L)
    sums[above] <- sums[above] + if (above_weight == 1) shares$above
                                 else shares$above * above_weight
  }
  sums
}

# -1/2 of the centred squares of a band, doubled above the band.
centred_band <- function(squares, means, grand_mean, first, last) {
  (squares - means[seq_len(last)] - rep(means[first:last], each = last) +
     grand_mean) * (-0.5 / slab_row_weights(first, last))
}

# The squared dissimilarities, scaled by 2^-exponent, between the
# observations first:last (rows) and 1:last (columns), from a `dist`
# object's packed lower triangle, from a matrix, or made from the data in
# bands (band_input.R, which gives the slab's layout).
band_squares <- function(distance, first, last, exponent) {
  factors <- power_of_two_factors(-exponent)
  columns <- first:last
  if (inherits(distance, "kavro_band_input")) {
    return(t(input_band(distance, first, last) * factors[1L] *
               factors[2L])^2)
  }
  if (is.matrix(distance$values)) {
    return((distance$values[columns, seq_len(last), drop = FALSE] *
              factors[1L] * factors[2L])^2)
  }
  n <- distance$n
  width <- length(columns)
  # the entry of the pair (i, j), i < j, is at starts[i] + j: in the
  # column of an observation before the band, those of the band's rows are
  # consecutive; the band's own pairs are mended, the diagonal's left NA
  starts <- function(i) (i - 1) * n - (i - 1) * i / 2 - i
  offsets <- starts(seq_len(last))
  # in integers where they hold every position, which gathers faster
  if (length(distance$values) < .Machine$integer.max) {
    offsets <- as.integer(offsets)
  }
  entries <- columns + rep(offsets, each = width)
  own <- (first - 1L) * width + seq_len(width * width)
  later <- outer(columns, columns, ">")
  entries[own[!later]] <- (starts(outer(columns, columns, pmin)) +
                             outer(columns, columns, pmax))[!later]
  entries[own[seq.int(1L, by = width + 1L, length.out = width)]] <- NA
  squares <- (distance$values[entries] * factors[1L] * factors[2L])^2
  squares[own[seq.int(1L, by = width + 1L, length.out = width)]] <- 0
  dim(squares) <- c(width, last)
  squares
}

# The dissimilarities between observation j and the observations `others`
# (all after j when NULL, in any order otherwise), from a `dist` object's
# packed lower triangle or from a matrix's lower triangle.
distances_from <- function(distance, j, others = NULL) {
  n <- distance$n
  after <- is.null(others)
  if (after) others <- seq.int(j + 1L, length.out = n - j)
  if (is.matrix(distance$values)) return(distance$values[others, j])
  # column j of the lower triangle starts after the j - 1 columns before it
  if (after) {
    return(distance$values[(j - 1) * n - (j - 1) * j / 2 + others - j])
  }
  # a pair is in the column of its first observation
  first <- pmin(j, others)
  second <- pmax(j, others)
  distance$values[(first - 1) * n - (first - 1) * first / 2 + second - first]
}

# The slabs' products take a batch's columns transposed, and each band's
# product copies the rows it meets, about n / 256 times the batch in all.
# With R's BLAS their speed hardly depends on the batch's size, and a
# sixteenth of the default's keeps that garbage near an eighth of G at 2000
# observations; an optimised BLAS is faster on the default's.
#' @export
permuted_projection_sums.kavro_gower_response <- function(response, columns,
                                                          orders) {
  entries <- if (optimised_blas()) 2^21 else 2^17
  permuted_projection_sums.default(response, columns, orders, entries)
}

#' @export
projection_sums.kavro_gower_response <- function(response, stacked) {
  stacked <- stratum_operand(response, stacked)
  sums <- slab_quadratic_forms(response$gower, stacked)
  if (is.null(response$correction)) return(sums)
  sums + correction_sums(response$correction, stacked)
}

# The sums of the model columns `columns` for the response residualised
# on each of `bases`: each residual Gower matrix differs from this one by a
# correction of the rank of its basis (see residualised()), so that one
# pass over the slabs serves every reduced model, each adding products of
# the order of n times its rank per model column; the leading cells' one
# pass, where the model has them, serves them all too.
#' @export
reduced_projection_sums.kavro_gower_response <- function(response, columns,
                                                         orders, bases,
                                                         leading = NULL) {
  if (!is.null(response$correction)) return(NULL)
  corrections <- lapply(bases, function(basis) {
    if (!is.null(basis)) residual_correction(response, basis)
  })
  through_units <- unit_projection_sums(response, columns, orders,
                                        corrections)
  if (!is.null(through_units)) return(through_units)
  n <- nrow(orders)
  width <- ncol(columns)
  spanned <- integer()
  if (!is.null(leading) &&
      max(leading$cells) >= response$fewest_cells_for_pass) {
    spanned <- seq_len(leading$width)
    columns <- columns[, -spanned, drop = FALSE]
    sizes <- tabulate(leading$cells)
  }
  dense <- ncol(columns)
  per_batch <- max(1L, floor(2^21 / (n * max(1L, dense))))
  if (length(spanned)) {
    per_batch <- min(per_batch, cell_pass_batch(response, max(leading$cells)))
  }
  sums <- sums_by_batches(orders, width * length(bases), per_batch,
                          function(order) {
    stacked <- gathered_rows(columns, order)
    dim(stacked) <- c(n, ncol(order) * dense)
    stacked <- stratum_operand(response, stacked)
    plain <- slab_quadratic_forms(response$gower, stacked)
    dense_sums <- lapply(corrections, function(correction) {
      if (is.null(correction)) return(plain)
      plain + correction_sums(correction, stacked)
    })
    if (!length(spanned)) return(unlist(dense_sums))
    cell_sums <- cell_pass_sums(response$gower,
                                matrix(leading$cells[order], n), sizes,
                                response$row_sums, corrections)
    zeros <- numeric(ncol(order) * (length(spanned) - 1L))
    unlist(lapply(seq_along(bases), function(k) {
      c(cell_sums[, k], zeros, dense_sums[[k]])
    }))
  }, after_batch = function() collected_after_batch(n))
  lapply(seq_along(bases), function(k) {
    sums[, (k - 1L) * width + seq_len(width), drop = FALSE]
  })
}

# The cross-products w_a' G w_b of the permuted model columns, for the
# statistics of location (see permuted_gram()): one pass over the slabs per
# column gives its half products H, and w_a' G w_b = (w_a' H_b + w_b' H_a)
# / 2.
#' @export
permuted_gram.kavro_gower_operand <- function(operand, basis, orders) {
  response <- operand$response
  norms <- operand$norms
  n <- response$n
  q <- ncol(basis)
  per_batch <- max(1L, floor(2^21 / (n * q)))
  sums_by_batches(orders, q * q + q, per_batch, function(order) {
    stacked <- basis[order, , drop = FALSE]
    dim(stacked) <- c(n, ncol(order) * q)
    half <- slab_half_products(response$gower, stacked)
    correction <- response$correction
    if (!is.null(correction)) {
      a <- crossprod(correction$basis, stacked)
      p <- crossprod(correction$products, stacked)
      half <- half + correction$basis %*% (0.5 * correction$inner %*% a - p)
    }
    gram_entries(function(a, b) {
      if (identical(a, b)) {
        return(colSums(stacked[, a, drop = FALSE] * half[, a, drop = FALSE]))
      }
      (colSums(stacked[, a, drop = FALSE] * half[, b, drop = FALSE]) +
         colSums(stacked[, b, drop = FALSE] * half[, a, drop = FALSE])) / 2
    }, ncol(order), q, colSums(stacked * norms))
  })
}

# A model of cell means projects out, per permutation, the sum over the
# cells of 1' G 1 / size (G is centred, so the mean's share is 0). With an
# indicator matrix S of the cells of a batch of permutations (a row per cell
# and permutation, a 1 per observation and permutation), one sparse product
# S G gives every cell's sum over each column; it goes through the slabs,
# one product of S's columns 1:last with each (the rows above the band come
# doubled), and each column keeps the entry of its own cell. It costs n^2 /
# 2 multiply-adds per permutation whatever the number of cells, where the
# model columns cost that for each of the k - 1 of them, however fast the
# BLAS (see fewest_cells_for_pass()). The largest cell needs no rows of its
# own, which saves its share of that: with r = G 1 and L the cell left out,
# 1_L' G 1_L = 1' r - 2 (1 - 1_L)' r + (1 - 1_L)' G (1 - 1_L), and the
# last term is the sum of the product's entries in the other cells'
# columns. r is summed from G as stored, so that nothing rests on G's rows
# summing to exactly 0. A permutation's sums do not depend on the others
# in its batch: each entry of the product is summed over the observations
# in their order. A residualised response adds its correction's share
# from the cells' sums of its basis and of G times it.
#' @export
cell_model_sums.kavro_gower_response <- function(response, cells, orders) {
  count <- max(cells)
  if (count < response$fewest_cells_for_pass) return(NULL)
  gower <- response$gower
  n <- response$n
  sizes <- tabulate(cells, count)
  sums_by_batches(orders, 1L, cell_pass_batch(response, count),
                  function(order) {
    cell_pass_sums(gower, matrix(cells[order], n), sizes, response$row_sums,
                   list(response$correction))
  }, after_batch = function() collected_after_batch(n))[, 1L]
}

# The bytes of slabs made after which their garbage is collected: about a
# quarter of the slabs, which keeps it below half of G whatever its size,
# but no more than 8 MB at a time (more often, collections would cost more
# than the slabs' making). Below 8 MB of slabs, never.
garbage_interval <- function(n) {
  if (gower_bytes(n) < 2^23) return(Inf)
  min(2^23, gower_bytes(n) / 4)
}

# A batch's temporaries are garbage once its sums are made, and so are the
# copies of the slabs that Matrix's products made of their dense operand,
# as much as the slabs whatever the batch: where they are a few MB, the
# youngest generation is collected then, so that they do not pile up to
# about as much as R holds before it collects them. (Collected within the
# batch as well, they would cost more time than they save memory: what
# lives through a collection, the batch's indicator, is no longer freed
# by the next one of the youngest generation, hence after the batch,
# when only its sums are left: see sums_by_batches().)
collected_after_batch <- function(n) {
  if (n^2 >= 2^21) gc(full = FALSE)
  invisible()
}

# The permutations of a batch of the pass: the indicator and its codes take
# about 40 bytes per observation and permutation, a band's sums 8 per
# cell, permutation and column: an eighth of G in all, which with the
# copies of the slabs (see collected_after_batch()) bounds the peak memory
# of a test, but no less than 2 MB where G is small, whose many batches
# would cost more in each band's work in R.
cell_pass_batch <- function(response, count) {
  n <- response$n
  max(1L, floor(gower_work_bytes(n) /
                  (40 * n + 8 * count * gower_band_width(n))))
}

# One column of sums per element of `corrections`, each with the sums that
# its correction adds (NULL: none).
cell_pass_sums <- function(gower, cells, sizes, row_sums,
                           corrections = list(NULL)) {
  pass <- cell_pass(cells, sizes)
  sums <- cell_pass_start(cells, sizes, row_sums)
  for (k in seq_along(gower$values)) {
    sums <- sums + band_cell_sums(pass, gower$values[[k]], gower$first[k],
                                  gower$last[k])
  }
  matrix(vapply(corrections, function(correction) {
    if (is.null(correction)) return(sums)
    sums + cell_correction_sums(correction, band_indicator(pass, nrow(cells)),
                                sizes, pass$left_out, pass$m)
  }, numeric(pass$m)), pass$m)
}

# The indicator of cell_indicator() with the shares of cell_pass_sums(): the
# share of its cell's size each observation takes of its own cell's entry
# (the cell left out has none), and of all the kept cells' entries for the
# cell left out, whose sums come from those of the observations kept.
cell_pass <- function(cells, sizes) {
  pass <- cell_indicator(cells, sizes)
  pass$m <- ncol(cells)
  pass$count <- length(sizes) - 1L
  pass$shares <- replace(1 / sizes, pass$left_out, 0)[pass$by_observation]
  pass$left_share <- 1 / sizes[pass$left_out]
  pass
}

# What the cell left out (the largest) takes from G 1 before the bands'
# shares, per permutation (column of `cells`).
cell_pass_start <- function(cells, sizes, row_sums) {
  left_out <- which.max(sizes)
  (sum(row_sums) -
     2 * .colSums(row_sums * (cells != left_out), nrow(cells), ncol(cells))) /
    sizes[left_out]
}

# One band's share of the cell pass, per permutation: the same on a worker
# that holds the band (see R/workers_distributed.R), so that the shares
# added in band order give the same bits wherever they were made.
band_cell_sums <- function(pass, slab, first, last) {
  m <- pass$m
  count <- pass$count
  width <- last - first + 1L
  taken <- seq.int((first - 1L) * m + 1L, last * m)
  products <- band_product(pass, last, slab)
  # where each observation's own cell is in its band's product, whose
  # columns of `count` rows are those of `taken` in turn (the cell left out
  # has code 1 and no share)
  own <- pass$codes[taken] +
    seq.int(0L, by = count, length.out = length(taken))
  shared <- products[own] * pass$shares[taken] +
    .colSums(products, count, length(taken)) * pass$kept[taken] *
      pass$left_share
  .rowSums(shared, m, width)
}

# The indicator of the cells of a batch of permutations (one column per
# permutation of `cells`): one row per cell but the largest (left out) and
# per permutation, one column per observation, its rows within a column
# rising with the permutation; with each observation's code among the
# cells kept (`codes`, by permutation then observation; 1 for the cell
# left out, which has no row of its own) and whether its cell is kept.
cell_indicator <- function(cells, sizes) {
  m <- ncol(cells)
  left_out <- which.max(sizes)
  count <- length(sizes) - 1L
  by_observation <- t(cells)
  storage.mode(by_observation) <- "integer"
  kept <- by_observation != left_out
  codes <- by_observation - (by_observation > left_out)
  rows <- (codes + seq.int(-1L, by = count, length.out = m))[kept]
  codes[!kept] <- 1L
  indicator <- empty_indicator()
  indicator@i <- rows
  indicator@x <- rep(1, length(rows))
  list(indicator = indicator, height = count * m,
       starts = c(0L, cumsum(as.integer(.colSums(kept, m, nrow(cells))))),
       by_observation = by_observation, kept = kept, codes = codes,
       left_out = left_out)
}

# An empty sparse matrix whose slots each batch's indicator fills: made
# once, since Matrix's constructor checks what it makes, at a cost that a
# small test's many batches would feel.
empty_indicator <- local({
  empty <- NULL
  function() {
    if (is.null(empty)) {
      empty <<- Matrix::sparseMatrix(i = integer(), j = integer(),
                                     x = numeric(), dims = c(0L, 0L))
    }
    empty
  }
})

# The indicator's columns 1:last, from its slots: Matrix's checks and its
# subsetting would each pass over, and copy, the whole indicator once per
# band; a product reads only the entries its column pointers reach.
band_indicator <- function(pass, last) {
  indicator <- pass$indicator
  indicator@Dim <- c(pass$height, last)
  indicator@p <- pass$starts[seq_len(last + 1L)]
  indicator
}

# The product of the indicator's columns 1:last with a slab, as a vector.
band_product <- function(pass, last, slab) {
  (band_indicator(pass, last) %*% slab)@x
}

# The statistics of location's sums from the same pass (see
# cell_gram_sums()): summed over the observations of each cell b, the
# band's product gives U_ab, the sum over the observations i of each kept
# cell a, every pair of bands met twice in the later band's columns and
# once within a band, so that 1_a' G 1_b = (U_ab + U_ba) / 2; the cell
# left out takes what G 1 = r leaves, 1_L' G 1_b = r' 1_b - the others'.
#' @export
cell_gram_sums.kavro_gower_response <- function(response, cells, orders) {
  k <- max(cells)
  if (k < response$fewest_cells_for_pass ||
      !is.null(response$correction)) {
    return(NULL)
  }
  n <- response$n
  sizes <- tabulate(cells, k)
  sums <- sums_by_batches(orders, k * k + k, cell_pass_batch(response, k),
                          function(order) {
    permuted <- matrix(cells[order], n)
    gram <- cell_cross_sums(response$gower, permuted, sizes,
                            response$row_sums)
    squares <- matrix(rowsum(rep(response$diagonal, ncol(order)),
                             cell_groups(permuted, k), reorder = TRUE), k)
    cbind(gram, t(squares))
  })
  list(gram = sums[, seq_len(k * k), drop = FALSE],
       squares = sums[, k * k + seq_len(k), drop = FALSE])
}

# The cell of each observation and permutation (a column of `cells` each)
# numbered apart for each permutation, as a vector (a matrix would be taken
# for its rows).
cell_groups <- function(cells, k) {
  as.vector(cells) + rep((seq_len(ncol(cells)) - 1L) * k, each = nrow(cells))
}

# Per permutation (column of `cells`), 1_a' G 1_b for every pair of cells,
# a row of k^2 in column order; `pass` the cells' indicator, where the
# caller has made it for sums of its own.
cell_cross_sums <- function(gower, cells, sizes, row_sums,
                            pass = cell_indicator(cells, sizes)) {
  n <- nrow(cells)
  m <- ncol(cells)
  k <- length(sizes)
  left_out <- pass$left_out
  kept_cells <- seq_len(k)[-left_out]
  count <- k - 1L
  crossed <- matrix(0, k * m, count)
  for (band in seq_along(gower$values)) {
    first <- gower$first[band]
    last <- gower$last[band]
    taken <- seq.int((first - 1L) * m + 1L, last * m)
    products <- band_product(pass, last, gower$values[[band]])
    dim(products) <- c(count, length(taken))
    groups <- pass$by_observation[taken] +
      rep(seq.int(0L, by = k, length.out = m), last - first + 1L)
    summed <- rowsum(t(products), groups, reorder = TRUE)
    present <- as.integer(rownames(summed))
    crossed[present, ] <- crossed[present, ] + summed
  }
  # U[b, permutation, a]: cell b's observations against kept cell a
  U <- array(crossed, c(k, m, count))
  by_cell <- matrix(rowsum(rep(row_sums, m), cell_groups(cells, k),
                           reorder = TRUE), k)
  gram <- array(0, c(k, k, m))
  for (a in seq_len(count)) {
    for (b in seq_len(count)) {
      gram[kept_cells[a], kept_cells[b], ] <-
        (U[kept_cells[b], , a] + U[kept_cells[a], , b]) / 2
    }
  }
  to_left <- by_cell[kept_cells, , drop = FALSE] -
    apply(gram[kept_cells, kept_cells, , drop = FALSE], c(1L, 3L), sum)
  gram[kept_cells, left_out, ] <- to_left
  gram[left_out, kept_cells, ] <- to_left
  gram[left_out, left_out, ] <- by_cell[left_out, ] -
    colSums(matrix(to_left, count))
  t(matrix(gram, k * k))
}

# What a residualised response's correction adds to each permutation's
# cell sums: per cell c, a' M a - 2 a' p / size with a = B' 1_c and p =
# (G B)' 1_c, from one sparse product of the indicator with both (the cell
# left out takes the columns' sums less the others').
cell_correction_sums <- function(correction, indicator, sizes, left_out,
                                 m) {
  rank <- ncol(correction$basis)
  both <- cbind(correction$basis, correction$products)
  kept <- as.matrix(indicator %*% both)
  count <- length(sizes) - 1L
  # by permutation: the rows of its kept cells, then the one left out
  permutation <- rep(seq_len(m), each = count)
  left <- rep(colSums(both), each = m) - rowsum(kept, permutation,
                                                reorder = TRUE)
  cells <- rbind(kept, left)
  owner <- c(permutation, seq_len(m))
  size <- c(rep(sizes[-left_out], m), rep(sizes[left_out], m))
  a <- cells[, seq_len(rank), drop = FALSE]
  p <- cells[, rank + seq_len(rank), drop = FALSE]
  each <- (rowSums((a %*% correction$inner) * a) - 2 * rowSums(a * p)) / size
  rowsum(each, owner, reorder = TRUE)[, 1L]
}

# The number of cells from which the sparse pass over G beats the product
# with the k - 1 model columns, by a rule fixed when the response is made
# (and then carried to every worker), so that the sums depend on the inputs
# and the session's configuration alone, never on how fast a run happens
# to be. Measured (ms per permutation, product against pass): with the
# reference BLAS 0.044 against 0.077 for two cells at n = 500, 0.64 against
# 0.57 at 2000 and 2.9 against 2.5 at 5000, and the pass two to five times
# faster from three cells on; with an optimised BLAS the product is two to
# four times faster up to four cells, and at eight 0.80 against 0.84 (n =
# 2000) and 5.2 against 4.1 (5000). The pass needs the Matrix package,
# which comes with R but takes some tenths of a second to load: below 500
# observations, where a thousand permutations take less than that, it is
# not worth loading. That it is installed is enough here: the first pass
# loads it, in the process that runs it, and not while the test is being
# set up.
fewest_cells_for_pass <- function(n) {
  if (n < 500L || !nzchar(system.file(package = "Matrix"))) return(Inf)
  if (optimised_blas()) 8L else if (n >= 2000L) 2L else 3L
}

# The BLAS the session runs on is an optimised one (any but the reference),
# judged from the name of its library.
optimised_blas <- function() {
  library <- tolower(extSoftVersion()[["BLAS"]])
  grepl("openblas|mkl|blis|atlas|accelerate|veclib|armpl|flexiblas|goto",
        library)
}

# When the model's fitted values are the means of cells (factors with all
# their interactions, a one-way design among them), the residual is the sum
# of squared dissimilarities within cells, each divided by its cell's size,
# summed from the dissimilarities themselves, so that groups whose members
# coincide give a residual of exactly 0. Other models have no such sum.
#' @export
direct_residual_sums.kavro_gower_response <- function(response, model,
                                                      orders) {
  if (is.null(model$cells)) return(NULL)
  cell_dissimilarity_sums(response, cell_codes(model$cells, orders))
}

# Per column of `cells` (the cell of each observation under one
# permutation). The observations of all permutations are sorted by
# permutation and cell, so that the pairs within a cell are those of a run
# of positions, taken in batches of about four million pairs.
cell_dissimilarity_sums <- function(response, cells) {
  n <- nrow(cells)
  codes <- as.vector(cells) + rep((seq_len(ncol(cells)) - 1) * n, each = n)
  sorted <- order(codes)
  sizes <- tabulate(match(codes[sorted], unique(codes[sorted])))
  run_sizes <- rep(sizes, sizes)
  later <- run_sizes - sequence(sizes)
  observation <- (sorted - 1L) %% n + 1L
  permutation <- (sorted - 1L) %/% n + 1L
  sums <- numeric(ncol(cells))
  batches <- split(seq_along(sorted), cumsum(as.numeric(later)) %/% 2^22)
  for (positions in batches) {
    counts <- later[positions]
    first <- rep(positions, counts)
    second <- first + sequence(counts)
    squares <- scale_by_power_of_two(
      dissimilarities_between(response$distance, observation[first],
                              observation[second]),
      -response$exponent)^2
    by_permutation <- rowsum(squares / run_sizes[first], permutation[first])
    taken <- as.integer(rownames(by_permutation))
    sums[taken] <- sums[taken] + by_permutation[, 1L]
  }
  sums
}

# The dissimilarities of the pairs of observations (a[k], b[k]), a != b,
# taken from the dissimilarities or made from the data.
dissimilarities_between <- function(distance, a, b) {
  if (inherits(distance, "kavro_band_input")) return(input_pairs(distance, a, b))
  row <- pmax(a, b)
  column <- pmin(a, b)
  if (is.matrix(distance$values)) return(distance$values[cbind(row, column)])
  n <- distance$n
  distance$values[(column - 1) * n - (column - 1) * column / 2 + row - column]
}

# With H = B B' the projection on the span of the orthonormal columns B,
# the residuals have the Gower matrix (I - H) G (I - H) = G - P B' - B P' +
# B M B', with P = G B and M = B' G B: a correction of the rank of B to the
# slabs, which are shared and not copied. A response residualised again
# (on columns orthogonal to the first, as a model's are within its
# stratum) takes both bases at once.
#' @export
residualised.kavro_gower_response <- function(response, basis) {
  if (!is.null(response$correction)) {
    earlier <- response$correction$basis
    if (max(abs(crossprod(earlier, basis))) > 1e-8) {
      stop("a Gower matrix is residualised again only on columns ",
           "orthogonal to those of its first residuals")
    }
    basis <- cbind(earlier, basis)
  }
  correction <- residual_correction(response, basis)
  response$correction <- correction
  if (is.null(response$projection)) {
    response$diagonal <- response$diagonal +
      correction_sums(correction, NULL)
    response$total <- sum(response$diagonal)
  } else {
    # a stratum's diagonal is not formed, only its total
    response$total <- response$stratum_total +
      sum(correction_sums(correction, NULL))
  }
  class(response) <- union("kavro_partial_gower_response", class(response))
  response
}

residual_correction <- function(response, basis) {
  products <- stratum_operand(response, slab_products(
    response$gower, stratum_operand(response, basis)))
  list(basis = basis, products = products,
       inner = crossprod(basis, products))
}

# Per column x of `x`, what the correction adds to x' G x: a' M a - 2 a' p
# with a = B' x and p = P' x; for NULL, what it adds to the diagonal of G.
correction_sums <- function(correction, x) {
  if (is.null(x)) {
    a <- t(correction$basis)
    p <- t(correction$products)
  } else {
    a <- crossprod(correction$basis, x)
    p <- crossprod(correction$products, x)
  }
  colSums(a * (correction$inner %*% a)) - 2 * colSums(a * p)
}

# The part within a stratum, P G P for the projection P that `project`
# applies, shares the slabs of G: x' P G P x is (P x)' G (P x), so that a
# stratum projects the columns it is given, at a cost linear in the
# observations for the strata that project unit by unit, and never forms
# P G P or P G. Only its total, tr(G P), takes a pass over G (see
# stratum_total()), unless it is given (see projected_by_units()).
#' @export
projected.kavro_gower_response <- function(response, project, total = NULL,
                                           ...) {
  if (!is.null(response$projection) || !is.null(response$correction)) {
    stop("only a Gower matrix as made is projected into a stratum")
  }
  if (is.null(total)) total <- stratum_total(response, project)
  response$projection <- project
  response$diagonal <- NULL
  response$row_sums <- NULL
  response$stratum_total <- total
  response$total <- total
  response$fewest_cells_for_pass <- Inf
  class(response) <- union("kavro_partial_gower_response", class(response))
  response
}

# tr(G P), a band of G's columns at a time.
stratum_total <- function(response, project) {
  gower <- response$gower
  total <- 0
  made <- 0
  for (k in seq_along(gower$values)) {
    columns <- gower$first[k]:gower$last[k]
    # each band's columns of G, whole, and their projection (with its
    # temporaries, several times the columns) are garbage once summed,
    # collected before they pile up (see collected_after())
    made <- collected_after(made, 8 * 8 * response$n * length(columns))
    inside <- stratum_operand(list(projection = project),
                              slab_columns(gower, k))
    total <- total + sum(inside[cbind(columns, seq_along(columns))])
  }
  total
}

# The columns of `x` as the slabs of G meet them: projected into the
# response's stratum, where it has one. A projection's temporaries are
# several times the columns it is given, which for a batch of permutations
# would be several times G: it takes the columns a few at a time, each
# projected on its own, into one matrix of the size of `x`.
stratum_operand <- function(response, x) {
  project <- response$projection
  if (is.null(project)) return(x)
  n <- nrow(x)
  count <- ncol(x)
  per_piece <- max(1L, floor(2^16 / n))
  if (count <= per_piece) return(project(x))
  out <- matrix(0, n, count)
  for (first in seq.int(1L, count, by = per_piece)) {
    columns <- first:min(count, first + per_piece - 1L)
    out[, columns] <- project(x[, columns, drop = FALSE])
  }
  out
}

# A stratum whose permutations leave the strata before it in place moves
# its units whole, and the permuted columns of its part of the model, W
# with its rows in a permutation's order, are already in it: they need no
# projection, and their sums of squares follow the units. Where the units
# hold several observations each (the subjects of a between-subject
# stratum), W is constant within them, W = E A for the units' indicator E
# and W's value A in each unit, and a permutation's sums are A_p' (E' G E)
# A_p, with A_p A's rows in the units' permuted order: the Gower matrix of
# the units, E' G E, made once in one pass over the slabs, takes the place
# of G, a matrix of the square of the units (no more than a quarter of G).
# Where the units are the observations (times within subjects), W = P E_c
# C for the treatment model's cells E_c, the stratum's projection P and
# some values C of the cells, and the permuted W is E_p C - L, with E_p
# the indicator of the permuted cells and L = E_c C - W in the cells of
# the stratum's parents, which the permutations keep: its sums are C' (E_p'
# G E_p) C - 2 C' E_p' (G L) + L' G L, the first from the cells' sums over
# pairs of cells (one sparse pass per batch of permutations, whatever the
# number of columns), the others from G L, made once. Elsewhere (units of
# fewer than two observations on average but not all single, a later
# crossed term's stratum in an unbalanced design, single observations with
# a covariate in the model or fewer than 500 of them) the columns go
# through the slabs, projected.
#' @export
projected_by_units.kavro_gower_response <- function(response, stratum,
                                                    cells) {
  n <- response$n
  project <- stratum$space$project
  layout <- stratum$layout
  sizes <- layout$sizes
  unit <- integer(n)
  unit[layout$order] <- layout$unit
  count <- length(sizes)
  if (count <= n / 2 && within_units(project, unit)) {
    gram <- unit_gram(response$gower, unit, count)
    total <- if (between_units(project, unit)) {
      sum(diag(gram) / tabulate(unit, count)) - sum(gram) / n
    } else {
      sum(gram * unit_projection(project, unit, count))
    }
    projection <- projected(response, project, total)
    projection$unit_sums <- list(unit = unit,
                                 first = layout$order[layout$start],
                                 gram = gram)
    return(projection)
  }
  parents <- stratum$parents
  count <- max(parents)
  # the cells' pass wherever it serves at all (see fewest_cells_for_pass()):
  # a stratum's columns through the slabs are projected as well, and the
  # pass is the faster from two cells on with either kind of BLAS
  if (all(sizes == 1L) && !is.null(cells) && max(cells) >= 2L &&
      is.finite(response$fewest_cells_for_pass) &&
      stratum$space$dimension == n - count &&
      rest_of_cells(project, parents)) {
    # the stratum is all that the cells of its parents leave
    within <- sum(unit_gram_diagonal(response$gower, parents, count) /
                    tabulate(parents, count))
    projection <- projected(response, project, response$total - within)
    indicators <- outer(cells, seq_len(max(cells)), "==") + 0
    projection$unit_sums <- list(
      cells = cells, sizes = tabulate(cells), parents = parents,
      fit = qr(stratum_operand(projection, indicators), tol = 1e-7),
      row_sums = response$row_sums, kept = new.env(parent = emptyenv()))
    return(projection)
  }
  projected(response, project)
}

# The stratum lies within the units `unit`: a projection into it is
# constant within each unit.
within_units <- function(project, unit) {
  probe <- project(matrix(sin(seq_along(unit)), ncol = 1L))
  follows(probe[match(seq_len(max(unit)), unit)][unit], probe)
}

# The stratum is that of the units less the mean (P = E D^-1 E' - 1 1' /
# n, the first error term's): its total is then that of the units' means.
between_units <- function(project, unit) {
  probe <- matrix(sin(seq_along(unit)), ncol = 1L)
  means <- rowsum(probe, unit, reorder = TRUE) / tabulate(unit)
  follows(project(probe), means[unit, , drop = FALSE] - mean(probe))
}

# The stratum is the space orthogonal to the cells `parents` (with the
# right dimension, checked apart): it leaves nothing of a combination of
# their indicators.
rest_of_cells <- function(project, parents) {
  probe <- project(matrix(sin(parents), ncol = 1L))
  max(abs(probe)) <= 1e-9
}

# For the stratum's projection P = E M E' within the units E: M's matrix
# D^-1 E' P E D^-1, from the projections of the units' indicators, a few
# at a time.
unit_projection <- function(project, unit, count) {
  sizes <- tabulate(unit, count)
  inner <- matrix(0, count, count)
  per_piece <- max(1L, floor(2^16 / length(unit)))
  made <- 0
  for (first in seq.int(1L, count, by = per_piece)) {
    units <- first:min(count, first + per_piece - 1L)
    # the indicators and their projection's temporaries (see
    # stratum_operand()) are garbage once summed
    made <- collected_after(made, 8 * 8 * length(unit) * length(units))
    indicators <- outer(unit, units, "==") + 0
    inner[, units] <- rowsum(project(indicators), unit, reorder = TRUE)
  }
  inner / outer(sizes, sizes)
}

# The diagonal of E' G E for the cells `unit`: each cell's sum of G over
# its pairs, from each slab's entries of pairs in one cell (those above the
# band, doubled, stand for both of their pair's entries).
unit_gram_diagonal <- function(gower, unit, count) {
  sums <- numeric(count)
  made <- 0
  for (k in seq_along(gower$values)) {
    first <- gower$first[k]
    last <- gower$last[k]
    own <- unit[first:last]
    # the rows of the cells that the band's columns are in
    rows <- which(unit[seq_len(last)] %in% own)
    made <- collected_after(made, 8 * 2 * length(rows) * length(own))
    slab <- gower$values[[k]]
    if (length(rows) < last) slab <- slab[rows, , drop = FALSE]
    by_row <- rowsum(slab, unit[rows], reorder = TRUE)
    taken <- by_row[cbind(match(own, as.integer(rownames(by_row))),
                          seq_along(own))]
    sums <- sums + tabulate_sum(own, taken, count)
  }
  sums
}

tabulate_sum <- function(codes, values, count) {
  sums <- numeric(count)
  summed <- rowsum(values, codes, reorder = TRUE)
  sums[as.integer(rownames(summed))] <- summed[, 1L]
  sums
}

# E' G E for the indicator E of `unit` (codes 1..count): each slab's sums
# over the units of its rows and of its columns, halved and added in
# either order, as every pair of observations is met once in the slab of
# the later one (see cell_gram_sums()), written into the one matrix.
unit_gram <- function(gower, unit, count) {
  sums <- matrix(0, count, count)
  made <- 0
  for (k in seq_along(gower$values)) {
    first <- gower$first[k]
    last <- gower$last[k]
    # each band's sums are garbage once added (see collected_after())
    made <- collected_after(made, 3 * 8 * count * (last - first + 1))
    by_row <- rowsum(gower$values[[k]], unit[seq_len(last)], reorder = TRUE)
    rows <- as.integer(rownames(by_row))
    by_both <- rowsum(t(by_row), unit[first:last], reorder = TRUE) / 2
    columns <- as.integer(rownames(by_both))
    sums[columns, rows] <- sums[columns, rows] + by_both
    sums[rows, columns] <- sums[rows, columns] + t(by_both)
  }
  sums
}

# The sums of permuted_projection_sums() for the stratum's columns
# `columns` with the response corrected by each of `corrections` (NULL:
# none), one matrix each, through its units (see projected_by_units()); NULL
# where the columns do not follow them.
unit_projection_sums <- function(response, columns, orders, corrections) {
  unit_sums <- response$unit_sums
  if (is.null(unit_sums)) return(NULL)
  if (is.null(unit_sums$unit)) {
    return(cell_stratum_sums(response, columns, orders, corrections))
  }
  unit_stratum_sums(response, columns, orders, corrections)
}

# Through the Gower matrix of the units: a permutation moves unit u to
# where unit `unit[order[first[u]]]` was.
unit_stratum_sums <- function(response, columns, orders, corrections) {
  unit_sums <- response$unit_sums
  unit <- unit_sums$unit
  values <- columns[unit_sums$first, , drop = FALSE]
  if (!follows(values[unit, , drop = FALSE], columns)) return(NULL)
  fixed <- lapply(corrections, function(correction) {
    if (!is.null(correction)) {
      list(basis = rowsum(correction$basis, unit, reorder = TRUE),
           products = rowsum(correction$products, unit, reorder = TRUE),
           inner = correction$inner)
    }
  })
  count <- length(unit_sums$first)
  width <- ncol(columns)
  per_batch <- max(1L, floor(2^21 / (count * width)))
  sums <- sums_by_batches(orders, width * length(corrections), per_batch,
                          function(order) {
    moved <- matrix(unit[order[unit_sums$first, , drop = FALSE]], count)
    if (!identical(unit[order], as.vector(moved[unit, , drop = FALSE]))) {
      stop("a stratum's permutation split its units")
    }
    stacked <- values[moved, , drop = FALSE]
    dim(stacked) <- c(count, ncol(order) * width)
    plain <- colSums(stacked * (unit_sums$gram %*% stacked))
    unlist(lapply(fixed, function(correction) {
      if (is.null(correction)) plain
      else plain + correction_sums(correction, stacked)
    }))
  })
  by_correction(sums, width, length(corrections))
}

# Through the cells' sums over pairs of the treatment model's cells, in
# batches of the cells' pass.
cell_stratum_sums <- function(response, columns, orders, corrections) {
  unit_sums <- response$unit_sums
  cells <- unit_sums$cells
  sizes <- unit_sums$sizes
  k <- length(sizes)
  values <- qr.coef(unit_sums$fit, columns)
  values[is.na(values)] <- 0
  fitted <- values[cells, , drop = FALSE]
  left <- fitted - columns
  if (!follows(stratum_operand(response, fitted), columns)) return(NULL)
  n <- response$n
  width <- ncol(columns)
  gower <- response$gower
  # G L (kept for the next columns, which are most often the same: the
  # observed statistics' and the permutations') and what each correction
  # needs of the columns' fixed part
  kept <- unit_sums$kept
  if (!identical(kept$left, left)) {
    kept$left <- left
    kept$products <- slab_products(gower, left)
  }
  products <- kept$products
  fixed_sums <- colSums(left * products)
  fixed <- lapply(corrections, function(correction) {
    if (!is.null(correction)) {
      list(basis = correction$basis, products = correction$products,
           inner = correction$inner,
           left_basis = crossprod(correction$basis, left),
           left_products = crossprod(correction$products, left))
    }
  })
  pairs <- vapply(seq_len(width), function(j) {
    as.vector(outer(values[, j], values[, j]))
  }, numeric(k * k))
  dim(pairs) <- c(k * k, width)
  sums <- sums_by_batches(orders, width * length(corrections),
                          cell_pass_batch(response, k), function(order) {
    m <- ncol(order)
    # L lies in the parents' cells, which the permutations keep
    if (!all(unit_sums$parents[order] == unit_sums$parents)) {
      stop("a stratum's permutation moved the strata before it")
    }
    permuted <- matrix(cells[order], n)
    pass <- cell_indicator(permuted, sizes)
    gram <- cell_cross_sums(gower, permuted, sizes, unit_sums$row_sums, pass)
    cell_rows <- function(x) cells_sums_of(pass, x, k, m)
    # per permutation and column, (E_p C)' x from the cells' sums of x
    across <- function(by_cell) {
      out <- matrix(0, m, width)
      for (j in seq_len(width)) {
        out[, j] <- colSums(matrix(by_cell[, j] * values[, j], k))
      }
      out
    }
    plain <- gram %*% pairs - 2 * across(cell_rows(products)) +
      rep(fixed_sums, each = m)
    result <- unlist(lapply(fixed, function(correction) {
      if (is.null(correction)) return(plain)
      rank <- ncol(correction$basis)
      by_cell <- cell_rows(cbind(correction$basis, correction$products))
      a <- cross_of(by_cell[, seq_len(rank), drop = FALSE], values, k, m) -
        correction$left_basis[, rep(seq_len(width), each = m), drop = FALSE]
      p <- cross_of(by_cell[, rank + seq_len(rank), drop = FALSE], values,
                    k, m) -
        correction$left_products[, rep(seq_len(width), each = m),
                                 drop = FALSE]
      plain + colSums(a * (correction$inner %*% a)) - 2 * colSums(a * p)
    }))
    collected_after_batch(n)
    result
  })
  by_correction(sums, width, length(corrections))
}

# Per cell and permutation of the cells' pass `pass` (a row each, the
# cells within each permutation), the sums of the rows of `x` over the
# cell's observations: one sparse product for the cells kept, and what the
# columns' sums leave for the one left out.
cells_sums_of <- function(pass, x, k, m) {
  count <- k - 1L
  kept <- as.matrix(band_indicator(pass, nrow(x)) %*% x)
  left <- rep(colSums(x), each = m) -
    rowsum(kept, rep(seq_len(m), each = count), reorder = TRUE)
  # the kept cells' rows are those of each permutation but the one left
  # out, in order
  is_left <- rep(seq_len(k) == pass$left_out, m)
  out <- matrix(0, k * m, ncol(x))
  out[!is_left, ] <- kept
  out[is_left, ] <- left
  out
}

# Per column j of `values` and permutation p, the columns' cells' sums
# (`by_cell`, a row per cell within each permutation) taken with the
# values: rows of the columns, columns by column then permutation, as the
# corrections take their operands.
cross_of <- function(by_cell, values, k, m) {
  width <- ncol(values)
  out <- matrix(0, ncol(by_cell), m * width)
  for (j in seq_len(width)) {
    weighted <- by_cell * values[, j]
    out[, (j - 1L) * m + seq_len(m)] <-
      t(rowsum(weighted, rep(seq_len(m), each = k), reorder = TRUE))
  }
  out
}

# The columns are those that `approximation` gives, to rounding.
follows <- function(approximation, columns) {
  max(abs(approximation - columns)) <= 1e-9 * max(1, abs(columns))
}

# One matrix of sums per correction from the batches' columns.
by_correction <- function(sums, width, count) {
  lapply(seq_len(count), function(k) {
    sums[, (k - 1L) * width + seq_len(width), drop = FALSE]
  })
}

#' @export
permuted_projection_sums.kavro_gower_response <- function(response, columns,
                                                          orders) {
  sums <- unit_projection_sums(response, columns, orders,
                               list(response$correction))
  if (is.null(sums)) return(NextMethod())
  sums[[1L]]
}

# The response's Gower matrix whole, for what takes the n x n matrix itself.
whole_gower <- function(response) {
  if (!is.null(response$projection)) {
    stop("a stratum's Gower matrix is not formed whole")
  }
  if (is.null(response$correction)) return(full_slabs(response$gower))
  gower <- response$gower
  whole <- matrix(0, response$n, response$n)
  for (k in seq_along(gower$values)) {
    whole[, gower$first[k]:gower$last[k]] <- response_columns(response, k)
  }
  whole
}

# The columns of the k-th band of the response's Gower matrix, whole.
response_columns <- function(response, k) {
  gower <- response$gower
  columns <- slab_columns(gower, k)
  correction <- response$correction
  if (is.null(correction)) return(columns)
  band <- gower$first[k]:gower$last[k]
  basis <- correction$basis
  products <- correction$products
  own <- t(basis[band, , drop = FALSE])
  columns - products %*% own - basis %*% t(products[band, , drop = FALSE]) +
    basis %*% (correction$inner %*% own)
}

# Its residual sums are no longer those of the dissimilarities within cells.
#' @export
direct_residual_sums.kavro_partial_gower_response <- function(response, model,
                                                              orders) {
  NULL
}
