# Five of vegan::vegdist()'s dissimilarities are the Euclidean distances of a
# transform of the data: the tests take them on the data path, in time
# proportional to the data for each permutation and with no n x n matrix,
# rather than through the Gower matrix of the dissimilarities.

# vegdist()'s method and the vegan::decostand() transform it is the
# Euclidean distance of.
euclidean_transforms <- c(aitchison = "clr", robust.aitchison = "rclr",
                          chord = "normalize", hellinger = "hellinger",
                          chisq = "chi.square")

# The data transformed, named by the method for the heading of the table.
# `...` goes to the transform, as vegdist() passes it (the pseudocount of
# "aitchison").
transformed_data <- function(y, method, arg, call, ...) {
  need_vegan(method, call)
  transform <- euclidean_transforms[[method]]
  x <- tryCatch(vegan::decostand(y, transform, ...),
                error = function(e) {
                  abort("`method = \"", method, "\"` cannot transform `",
                        arg, "`: ", conditionMessage(e),
                        if (method == "aitchison") paste0(
                          " (vegdist()'s pseudocount c is the data plus c: ",
                          "give `", arg, " + 1`, say)"),
                        call = call)
                })
  # vegdist() gives NaN for the rows that these two cannot scale
  empty <- if (method %in% c("chord", "hellinger")) rowSums(y != 0) == 0
  if (any(empty) || !all(is.finite(range(x)))) {
    abort("`method = \"", method, "\"` leaves `", arg, "` with undefined ",
          "values", if (any(empty)) paste0(": ", sum(empty), " of its rows ",
                                           "are all zero"),
          call = call)
  }
  # the observations and features keep their names, as without a transform
  attributes(x) <- list(dim = dim(x), method = method)
  dimnames(x) <- dimnames(y)
  x
}
