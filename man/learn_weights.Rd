\name{learn_weights}
\alias{learn_weights}
\alias{learn_weights.default}
\alias{learn_weights.formula}
\alias{print.kavro_weights}
\alias{plot.kavro_weights}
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
learn_weights(x, ...)

\method{learn_weights}{default}(x, groups, classes = NULL, n_iterations = 1000L,
              learning_rate = 0.1, ...)

\method{learn_weights}{formula}(formula, data, classes = NULL,
              n_iterations = 1000L, learning_rate = 0.1, ...)

\method{print}{kavro_weights}(x, ...)

\method{plot}{kavro_weights}(x, ...)
}
\arguments{
  \item{x}{a numeric matrix or data frame with one row per observation, as
    for \code{\link{permanova_f}}; for the methods of \code{print} and
    \code{plot}, a result of \code{learn_weights}.}
  \item{groups}{the grouping of the rows of \code{x}, as for
    \code{\link{permanova_f}}.}
  \item{formula}{a formula \code{groups ~ features}, such as
    \code{Species ~ .}; every variable must be a column of \code{data}, and
    the features must be numeric.}
  \item{data}{a data frame holding the variables of \code{formula}.}
  \item{classes}{the two groups to pull apart, by name; by default the first
    two levels of \code{groups}. Each needs at least two observations. Any
    other groups are never drawn but count as groups of their own in the
    pseudo-F evaluations.}
  \item{n_iterations}{the iteration budget, a whole number of at least 1.}
  \item{learning_rate}{the base step size. Updates are in the squared units
    of the features, so a suitable rate depends on their scale; the default
    suits features of unit order (standardise features of very different
    scales first).}
  \item{\dots}{for \code{plot}, graphical parameters passed to
    \code{\link[graphics]{barplot}}; for \code{print}, passed to the print
    method of numeric vectors. The learning methods take no further
    arguments.}
}
\details{
The random draws come from R's generator, so results are reproducible, bit
for bit, after \code{\link{set.seed}}. The weights returned are those of the
last iteration run.
}
\value{
An object of class \code{"kavro_weights"}: a numeric vector of weights, one
per column of \code{x} (or feature of \code{formula}), named by the columns,
with the two classes in the attribute \code{"classes"}.
\code{as.numeric()} gives the bare weights; \code{\link{apply_weights}}
applies them to data. \code{plot} draws them as a bar chart, the heaviest on
top.
}
\seealso{\code{\link{apply_weights}}, \code{\link{permanova_f}}}
\examples{
set.seed(1)
w <- learn_weights(Species ~ ., data = iris,
                   classes = c("versicolor", "virginica"))
w
plot(w)

# the weighted data separate the two species more clearly
two <- iris$Species != "setosa"
permanova_f(iris[two, 1:4], iris$Species[two])
permanova_f(apply_weights(iris[two, 1:4], w), iris$Species[two])
}
