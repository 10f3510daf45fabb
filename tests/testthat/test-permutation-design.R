# The orders a permute::how() design allows, enumerated, against every order
# of the observations that keeps the blocks, kept where the design's
# definition allows it.

# TRUE when `r`, an order of k items, is one that permutation type `type`
# allows: any ("free"), none but 1..k, a cyclic shift of a series, shifts
# of the rows and columns of a grid filled by columns; mirrored, reversed.
fits_type <- function(r, type) {
  k <- length(r)
  shift <- function(v, size) {
    steps <- unique(diff(v) %% size)
    length(steps) <= 1L && (all(steps == 1L) ||
                              (isTRUE(type$mirror) && all(steps == size - 1L)))
  }
  switch(type$type,
         none = all(r == seq_len(k)),
         free = TRUE,
         series = shift(r, k),
         grid = {
           cell <- matrix(r - 1L, type$nrow)
           rows <- cell %% type$nrow
           columns <- cell %/% type$nrow
           all(rows == rows[, 1L]) && all(t(columns) == columns[1L, ]) &&
             shift(rows[, 1L], type$nrow) && shift(columns[1L, ], type$ncol)
         })
}

# TRUE when the observations in `order` keep their blocks, each plot's go
# to one plot of the block as the plots' type allows, and within each plot
# they take an order that the within type allows (the same in every plot
# when constant).
design_allows <- function(order, control, n) {
  block <- permute::getStrata(control, which = "blocks") %||% integer(n)
  plot <- permute::getStrata(control, which = "plots") %||% integer(n)
  cell <- as.integer(interaction(block, plot, drop = TRUE, lex.order = TRUE))
  at <- split(seq_len(n), cell)
  source <- vapply(at, function(rows) {
    from <- unique(cell[order[rows]])
    if (length(from) == 1L) from else NA_integer_
  }, integer(1))
  if (anyNA(source)) return(FALSE)
  plots <- control$plots
  if (is.null(permute::getStrata(control, which = "plots"))) {
    plots$type <- "none"
  }
  block_of <- vapply(at, function(rows) as.integer(block[rows[1L]]), 1L)
  moved <- all(vapply(split(seq_along(at), block_of), function(cells) {
    fits_type(match(source[cells], cells), plots)
  }, logical(1)))
  ranks <- lapply(seq_along(at), function(k) {
    match(order[at[[k]]], at[[source[k]]])
  })
  constant <- !is.null(permute::getStrata(control, which = "plots")) &&
    isTRUE(control$within$constant)
  moved && all(vapply(ranks, fits_type, logical(1), type = control$within)) &&
    (!constant || length(unique(ranks)) == 1L)
}

# Every order that keeps the blocks, one per column.
block_orders <- function(block) {
  n <- length(block)
  orders <- matrix(seq_len(n))
  for (rows in split(seq_len(n), block)) {
    own <- t(all_orders(length(rows)))
    before <- ncol(orders)
    orders <- orders[, rep(seq_len(before), ncol(own)), drop = FALSE]
    orders[rows, ] <- rows[own[, rep(seq_len(ncol(own)), each = before)]]
  }
  orders
}

order_keys <- function(orders) apply(orders, 2L, paste, collapse = " ")

design_cases <- list(
  blocks = permute::how(blocks = factor(c(1, 2, 1, 2, 1, 2, 2))),
  "free plots, interleaved" = permute::how(
    plots = permute::Plots(strata = factor(c(1, 2, 3, 1, 2, 3)), type = "free"),
    within = permute::Within("none")),
  "free within interleaved plots" = permute::how(
    plots = permute::Plots(strata = factor(c(1, 2, 1, 2, 3, 3))),
    within = permute::Within("free")),
  "blocks and free plots" = permute::how(
    blocks = gl(2, 4), plots = permute::Plots(strata = gl(4, 2), type = "free"),
    within = permute::Within("none")),
  "blocks, series of plots, series within" = permute::how(
    blocks = gl(2, 4),
    plots = permute::Plots(strata = gl(4, 2), type = "series"),
    within = permute::Within("series")),
  "mirrored series of 5" = permute::how(within = permute::Within(
    "series", mirror = TRUE)),
  "mirrored series of plots" = permute::how(
    plots = permute::Plots(strata = gl(3, 2), type = "series", mirror = TRUE),
    within = permute::Within("none")),
  "mirrored grid" = permute::how(within = permute::Within(
    "grid", nrow = 2, ncol = 3, mirror = TRUE)),
  "blocks of grids" = permute::how(blocks = gl(2, 4), within = permute::Within(
    "grid", nrow = 2, ncol = 2)),
  "free plots, constant within" = permute::how(
    plots = permute::Plots(strata = gl(3, 2), type = "free"),
    within = permute::Within("free", constant = TRUE)),
  "constant series within interleaved plots" = permute::how(
    plots = permute::Plots(strata = factor(rep(1:2, 3L))),
    within = permute::Within("series", constant = TRUE))
)

# where neither blocks nor plots say
nobs_of <- list("mirrored series of 5" = 5L, "mirrored grid" = 6L)

test_that("a small design is enumerated as its definition allows, each order once", {
  set.seed(470)
  for (name in names(design_cases)) {
    control <- design_cases[[name]]
    n <- nobs_of[[name]] %||%
      length(permute::getStrata(control, which = "blocks") %||%
               permute::getStrata(control, which = "plots"))
    candidates <- block_orders(
      permute::getStrata(control, which = "blocks") %||% integer(n))
    allowed <- candidates[, apply(candidates, 2L, design_allows,
                                  control = control, n = n), drop = FALSE]
    expected <- setdiff(order_keys(allowed), paste(seq_len(n), collapse = " "))
    design <- KaVRO:::permutation_design(control, NULL, n)
    expect_true(KaVRO:::is_complete(design), info = name)
    expect_setequal(order_keys(KaVRO:::held_perms(design)), expected)
    expect_identical(KaVRO:::permutation_count(design), length(expected),
                     info = name)
    # and permute's draws are among them
    drawn <- t(permute::shuffleSet(n, 50L, control = control, check = FALSE))
    expect_true(all(order_keys(drawn) %in% c(expected, paste(seq_len(n),
                                                              collapse = " "))),
                info = name)
  }
})

test_that("blocks with whole plots give the exact p-value of the plots' permutations", {
  set.seed(5)
  n <- 36
  d <- data.frame(block = factor(rep(1:3, each = 12)),
                  plot = factor(rep(1:9, each = 4)), x = rnorm(n))
  d$trt <- factor(rep(c("a", "b", "c"), each = 4, length.out = n))
  y <- matrix(rnorm(n * 3), n) + rnorm(9)[d$plot] + 0.6 * (d$trt == "a")
  control <- permute::how(
    blocks = d$block, plots = permute::Plots(strata = d$plot, type = "free"),
    within = permute::Within("none"))
  test <- permanova_test(y ~ trt, data = d, permutations = control)
  # each block's three plots in each of their 6 orders
  orders <- block_orders(rep(1:3, each = 3L))[, -1L]
  rows <- matrix(seq_len(n), 4L)
  f <- apply(orders, 2L, function(order) {
    permanova_f(y[as.vector(rows[, order]), ], d$trt)
  })
  expect_match(attr(test, "heading")[1L],
               "Number of permutations: 215 (complete enumeration", fixed = TRUE)
  expect_equal(test[["Pr(>F)"]][1L],
               (1 + sum(f >= test$F[1L] * (1 - 1e-9))) / 216)
})
