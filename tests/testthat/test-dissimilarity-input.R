# The two classes of a test's input, observations in rows and checked
# dissimilarities, must answer alike for the same observations: a subset of
# either is the input of those observations, with their names and the name
# of the dissimilarity.

test_that("data and dissimilarities give the same subsets, names, totals", {
  set.seed(21)
  data <- matrix(rexp(40), 10, dimnames = list(paste0("o", 1:10), NULL))
  call <- quote(test())
  with_method <- function(x, method) {
    KaVRO:::with_method(KaVRO:::as_test_input(x, "x", call),
                        KaVRO:::dissimilarity_settings(method, FALSE, FALSE,
                                                       FALSE, call),
                        "x", call)
  }
  chord <- data / sqrt(rowSums(data^2))
  cases <- list(
    list(name = "data", input = with_method(data, "euclidean"),
         values = data, label = "the Euclidean distance",
         distances = "Euclidean distances"),
    list(name = "dist", input = with_method(dist(data), "euclidean"),
         values = data, label = "the dissimilarities \"euclidean\"",
         distances = "Dissimilarities \"euclidean\""),
    list(name = "square", input = with_method(as.matrix(dist(data)), "bray"),
         values = data, label = "the given dissimilarities",
         distances = "Distances"),
    list(name = "transformed", input = with_method(data, "chord"),
         values = chord, label = paste(
           "the dissimilarities \"chord\" (Euclidean distances of the",
           "transformed data)"),
         distances = paste("Dissimilarities \"chord\" (Euclidean distances",
                           "of the transformed data)")))
  rows <- c(2L, 3L, 7L, 10L)
  for (case in cases) {
    input <- case$input
    expect_identical(input$n, 10L, info = case$name)
    expect_identical(KaVRO:::observation_names(input), rownames(data),
                     info = case$name)
    subset <- KaVRO:::observations_of(input, rows)
    expect_identical(class(subset), class(input), info = case$name)
    expect_identical(subset$n, length(rows), info = case$name)
    expect_identical(KaVRO:::observation_names(subset), rownames(data)[rows],
                     info = case$name)
    expect_identical(KaVRO:::input_label(subset), case$label,
                     info = case$name)
    expect_identical(KaVRO:::centre_distance_label(subset), case$distances,
                     info = case$name)
    response <- KaVRO:::as_response(subset, "x", call)
    expect_identical(KaVRO:::response_label(response), case$label,
                     info = case$name)
    expect_equal(KaVRO:::scale_by_power_of_two(response$total,
                                                2 * response$exponent),
                 sum(scale(case$values[rows, ], scale = FALSE)^2),
                 tolerance = 1e-12, info = case$name)
  }
  # a subset's dissimilarities are taken from the whole, as given
  whole <- as.matrix(dist(data))
  expect_identical(
    as.vector(KaVRO:::observations_of(cases[[2L]]$input, rows)$values),
    whole[rows, rows][lower.tri(diag(length(rows)))])
})
