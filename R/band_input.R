# Observations in rows whose dissimilarities a test takes in bands, a third
# kind of input beside those of dissimilarity_input.R: where the band
# kernel (dissimilarity_bands.R) makes the dissimilarities of `method =`
# faster than vegan::vegdist(), the Gower matrix is made from the data a
# band of its slabs at a time, and no `dist` object is made. A list of the
# observations (`values`, as given), their prepared data (`bands`), `n`,
# and `method` (the dissimilarity's name, as vegdist() names it). What takes
# the dissimilarities whole (the distances to the groups' centres) makes
# them as the input of dissimilarities would have them, once.

# The dissimilarities whose Gower matrix is made from the data: those of
# the band kernel whose values have a bound known before they are made (1,
# or from the observations' totals), which sets the power of two they are
# scaled by (see largest_dissimilarity()).
gower_band_methods <- c("bray", "jaccard", "kulczynski", "manhattan", "gower",
                        "canberra", "clark", "horn")

# TRUE where a test of the observations `input` under `dissimilarity` makes
# its Gower matrix from the data in bands: a method of gower_band_methods
# without `sqrt.dist` or `add`, on data for which vegdist() would neither
# warn (no observation without any non-zero value, no negative values where
# the method expects none) nor give an undefined value, and where the
# bands are the faster (band_build_is_faster()).
builds_in_bands <- function(input, dissimilarity) {
  if (!inherits(input, "kavro_observations") || is.null(dissimilarity) ||
      !dissimilarity$method %in% gower_band_methods ||
      dissimilarity$sqrt_dist || !is.null(dissimilarity$add)) {
    return(FALSE)
  }
  values <- input$values
  method <- dissimilarity$method
  if (dissimilarity$binary) values <- values > 0
  if (method != "manhattan" && method != "gower" &&
      any(rowSums(values != 0) == 0)) {
    return(FALSE)
  }
  if (!method %in% c("manhattan", "canberra", "gower") && min(values) < 0) {
    return(FALSE)
  }
  # vegdist()'s Gower is undefined where no feature varies
  if (method == "gower" && all(apply(values, 2L, min) == apply(values, 2L, max))) {
    return(FALSE)
  }
  if (!(band_bound(values, method) < 2^400)) return(FALSE)
  band_build_is_faster(method, input$n, kernel_density(values),
                       dissimilarity$binary || all(values == 0 | values == 1))
}

# The share of non-zero values as the sums over features meet them: their
# work for a pair is the sum over features of the square of each feature's
# share, so that a few features present almost everywhere weigh as much as
# many rare ones; the root mean square of the features' shares, which is
# the share of data whose features are all alike.
kernel_density <- function(values) {
  sqrt(mean(colMeans(values != 0)^2))
}

# Where the bands beat vegdist() and the Gower matrix made from its `dist`
# object, as bench/bench-dissimilarity-bands.R measures them (by the number
# of observations and the share of non-zero values, kernel_density()): the
# cross-products
# (presence and absence, Horn-Morisita) from a few hundred observations on,
# whatever the share; the sums over features, whose work grows with the
# square of the share, only where most values are zero, and the more so for
# the minima (Bray-Curtis and its kin) than for Canberra's and Clark's
# terms, which vegdist() takes longer over. Below these sizes either takes
# a few milliseconds.
band_build_is_faster <- function(method, n, density, zero_one) {
  if (zero_one || method == "horn") return(n >= 300)
  if (method %in% c("canberra", "clark")) {
    return((n >= 100 && density <= 0.25) || (n >= 300 && density <= 0.35))
  }
  (n >= 300 && density <= 0.1) || (n >= 1000 && density <= 0.15)
}

# A bound on the dissimilarities of the observations `values` under
# `method`: 1 for the dissimilarities scaled to at most 1, the largest two
# totals of absolute values for Manhattan.
band_bound <- function(values, method) {
  if (method != "manhattan") return(1)
  totals <- sort(rowSums(abs(values)), decreasing = TRUE)
  sum(totals[1:2])
}

# The input of the observations `values` (a kavro_observations' values)
# for bands of `dissimilarity`.
band_input <- function(values, dissimilarity, arg, call) {
  method <- dissimilarity$method
  bands <- band_data(values, method, dissimilarity$binary, arg, call)
  structure(list(values = values, bands = bands, n = nrow(values),
                 method = paste0(if (dissimilarity$binary) "binary ", method),
                 dissimilarity = dissimilarity, arg = arg,
                 bound = band_bound(bands$values, method),
                 made = new.env(parent = emptyenv())),
            class = "kavro_band_input")
}

# The largest dissimilarity of an input of dissimilarities, or a bound on
# those of bands: scaled by the power of two of either, the squares neither
# overflow nor underflow, so that each sum of squares is the same, in the
# units of that power.
largest_dissimilarity <- function(distance) {
  if (inherits(distance, "kavro_band_input")) return(distance$bound)
  max(distance$values)
}

# The dissimilarities between the observations 1:last and first:last, and
# between the pairs (a[k], b[k]), from the data.
input_band <- function(input, first, last) {
  band_dissimilarities(input$bands, seq_len(last), first:last)
}

input_pairs <- function(input, a, b) {
  paired_dissimilarities(input$bands, a, b)
}

# The dissimilarities of the input made as vegdist() makes them, once, for
# what takes them whole.
made_distance <- function(input) {
  if (is.null(input$made$distance)) {
    input$made$distance <- data_distance(input$values,
                                         input$dissimilarity$method,
                                         input$dissimilarity$binary,
                                         input$arg, sys.call(-1L))
  }
  input$made$distance
}

#' @export
as_response.kavro_band_input <- function(input, arg, call) {
  response <- gower_response(input, arg, call)
  response$label <- input_label(input)
  response
}

# The observations `rows` keep the data prepared for all of them (a
# feature's range, for "gower", is that of all the observations, as it is
# for the dissimilarities of all the observations taken apart).
#' @export
observations_of.kavro_band_input <- function(input, rows) {
  input$values <- input$values[rows, , drop = FALSE]
  input$bands <- band_data_rows(input$bands, rows)
  input$n <- length(rows)
  input$made <- new.env(parent = emptyenv())
  input
}

#' @export
observation_names.kavro_band_input <- function(input) {
  rownames(input$values)
}

#' @export
named_dissimilarity.kavro_band_input <- function(input) {
  paste0("\"", input$method, "\"")
}

#' @export
tested_values.kavro_band_input <- function(input) made_distance(input)

#' @export
centre_distances.kavro_band_input <- function(input, type, codes, sizes, arg,
                                              call) {
  centre_distances(made_distance(input), type, codes, sizes, arg, call)
}

#' @export
ordination_coordinates.kavro_band_input <- function(input, call) {
  ordination_coordinates.kavro_distance(input, call)
}
