# How well learn_weights() finds the informative features of a simulated
# problem, with one run and with repeats = 10, and what its weights do for a
# 5-nearest-neighbour classifier and a Ward clustering of new data, against
# unweighted standardised data and against plain per-feature F-ratio weights
# (and against CORElearn's ReliefF, where that package is installed). Prints
# figures only; asserts nothing.
library(KaVRO)
source("bench/timing.R")

n_problems <- sized(12L, 1L)
n <- sized(1000L, 60L)
p <- sized(100L, 10L)
informative <- 1:5

# Two equal classes; the informative features' means differ by `shift`
# standard deviations, the other features are noise.
simulate <- function(n, shift) {
  class <- factor(rep(c("a", "b"), length.out = n))
  x <- matrix(rnorm(n * p), n, p,
              dimnames = list(NULL, sprintf("f%03d", seq_len(p))))
  x[, informative] <- x[, informative] + shift * (class == "b")
  list(x = x, class = class)
}

# One-way F of each standardised feature between the two classes, as weights.
f_ratio_weights <- function(x, class) {
  x <- scale(x)
  in_b <- class == levels(class)[2L]
  between <- (colMeans(x[in_b, ]) - colMeans(x[!in_b, ]))^2 *
    sum(in_b) * sum(!in_b) / length(class)
  within <- colSums(sweep(x[in_b, ], 2L, colMeans(x[in_b, ]))^2) +
    colSums(sweep(x[!in_b, ], 2L, colMeans(x[!in_b, ]))^2)
  structure(between / (within / (length(class) - 2L)),
            scaling = list(center = attr(x, "scaled:center"),
                           scale = attr(x, "scaled:scale")))
}

informative_in_top <- function(weights) {
  sum(order(-as.numeric(weights))[seq_along(informative)] %in% informative)
}

knn_accuracy <- function(train, test, train_class, test_class) {
  mean(class::knn(train, test, train_class, k = 5L) == test_class)
}

ward_accuracy <- function(x, class) {
  clusters <- cutree(stats::hclust(stats::dist(x), method = "ward.D2"), k = 2L)
  agreement <- table(clusters, class)
  max(sum(diag(agreement)), sum(agreement) - sum(diag(agreement))) /
    length(class)
}

# ReliefF of CORElearn, NULL where that package is not installed.
relieff <- local({
  if (requireNamespace("CORElearn", quietly = TRUE)) {
    function(x, class) {
      data <- data.frame(x, class = class)
      weights <- CORElearn::attrEval(class ~ ., data,
                                     estimator = "ReliefFequalK")
      structure(pmax(weights[colnames(x)], 0),
                scaling = list(center = colMeans(x),
                               scale = apply(x, 2L, stats::sd)))
    }
  }
})

# Weights carrying a scaling are applied to standardised data, as
# apply_weights() does for learn_weights(); a ReliefF weight of 0 everywhere
# is left as unweighted data.
weigh <- function(x, weights) {
  scaling <- attr(weights, "scaling")
  apply_weights(x, structure(as.numeric(weights), names = colnames(x),
                             scaling = scaling))
}

methods <- c("unweighted", "F-ratio weights", "learn_weights, 1 run",
             "learn_weights, repeats = 10", if (!is.null(relieff)) "ReliefF",
             "the 5 informative only")
ranked <- setdiff(methods, c("unweighted", "the 5 informative only"))

cat(sprintf(paste0("learn_weights() on simulated problems: n = %d (two equal ",
                   "classes), p = %d, features %s shifted, the others noise; ",
                   "%d problems per shift
"),
            n, p, paste(range(informative), collapse = "-"), n_problems))
if (is.null(relieff)) {
  cat("CORElearn is not installed: no ReliefF comparison\n")
}

set.seed(20241101)
for (shift in c(0.5, 1)) {
  top <- matrix(NA_real_, n_problems, length(methods),
                dimnames = list(NULL, methods))
  knn <- ward <- top
  learn_time <- c(one = 0, ten = 0)
  for (problem in seq_len(n_problems)) {
    train <- simulate(n, shift)
    test <- simulate(n, shift)
    learn_time[["one"]] <- learn_time[["one"]] +
      seconds(one <- learn_weights(train$x, train$class))
    learn_time[["ten"]] <- learn_time[["ten"]] +
      seconds(ten <- learn_weights(train$x, train$class, repeats = 10L))
    weights <- list(
      "unweighted" = structure(rep(1, p), scaling = attr(one, "scaling")),
      "F-ratio weights" = f_ratio_weights(train$x, train$class),
      "learn_weights, 1 run" = one,
      "learn_weights, repeats = 10" = ten,
      "ReliefF" = if (!is.null(relieff)) relieff(train$x, train$class),
      "the 5 informative only" = structure(
        as.numeric(seq_len(p) %in% informative),
        scaling = attr(one, "scaling")))
    for (method in methods) {
      w <- weights[[method]]
      top[problem, method] <- informative_in_top(w)
      knn[problem, method] <- knn_accuracy(weigh(train$x, w),
                                           weigh(test$x, w), train$class,
                                           test$class)
      ward[problem, method] <- ward_accuracy(weigh(test$x, w), test$class)
    }
  }

  cat(sprintf("\nshift %.1f sd; time per problem: %.2f s for one run, %.2f s ",
              shift, learn_time[["one"]] / n_problems,
              learn_time[["ten"]] / n_problems),
      sprintf("for repeats = 10 (%.1fx)\n",
              learn_time[["ten"]] / learn_time[["one"]]), sep = "")
  cat("informative features among the 5 heaviest weights\n")
  cat(sprintf("  %-28s mean %.2f of 5, all 5 in %2d of %d problems\n", ranked,
              colMeans(top[, ranked, drop = FALSE]),
              colSums(top[, ranked, drop = FALSE] == 5), n_problems), sep = "")
  cat("accuracy on new data of the same problem (mean over the problems; ",
      "ratio to unweighted)\n", sep = "")
  cat(sprintf("  %-28s 5-NN %.3f (%.2fx)   Ward clustering %.3f (%.2fx)\n",
              methods, colMeans(knn), colMeans(knn) / mean(knn[, "unweighted"]),
              colMeans(ward), colMeans(ward) / mean(ward[, "unweighted"])),
      sep = "")
}
