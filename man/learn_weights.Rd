\name{learn_weights}
\alias{learn_weights}
\title{Learn feature weights that pull two classes apart}
\description{
Learns one non-negative weight per feature (a diagonal metric) under which
the observations of two classes lie further apart than the observations
within each class. Starting from weights of 1, each iteration draws two
distinct observations of each class and moves every weight by how much more
its feature separates the classes than it varies within them, with a step
that shrinks as the iterations go on and a floor of 0.01. Every 20th
iteration the pseudo-F of all groups in the weighted data (see
\code{\link{permanova_f}}) is computed; the learner stops early once it has
failed to rise at five evaluations in a row.
}
\usage{
learn_weights(x, groups, classes = NULL, n_iterations = 1000L,
              learning_rate = 0.1)
}
\arguments{
  \item{x}{a numeric matrix or data frame with one row per observation, as
    for \code{\link{permanova_f}}.}
  \item{groups}{the grouping of the rows of \code{x}, as for
    \code{\link{permanova_f}}.}
  \item{classes}{the two groups to pull apart, by name; by default the first
    two levels of \code{groups}. Each needs at least two observations. Any
    other groups are never drawn but count as groups of their own in the
    pseudo-F evaluations.}
  \item{n_iterations}{the iteration budget, a whole number of at least 1.}
  \item{learning_rate}{the base step size. Updates are in the squared units
    of the features, so a suitable rate depends on their scale; the default
    suits features of unit order (standardise features of very different
    scales first).}
}
\details{
The random draws come from R's generator, so results are reproducible, bit
for bit, after \code{\link{set.seed}}. The weights returned are those of the
last iteration run.
}
\value{
A numeric vector of weights, one per column of \code{x}, named by the
columns.
}
\seealso{\code{\link{permanova_f}}}
\examples{
set.seed(1)
w <- learn_weights(iris[1:4], iris$Species,
                   classes = c("versicolor", "virginica"))
w

# the weighted data separate the two species more clearly
two <- iris$Species != "setosa"
permanova_f(iris[two, 1:4], iris$Species[two])
permanova_f(sweep(as.matrix(iris[two, 1:4]), 2, sqrt(w), `*`),
            iris$Species[two])
}
