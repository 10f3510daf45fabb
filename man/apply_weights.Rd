\name{apply_weights}
\alias{apply_weights}
\title{Apply feature weights to data}
\description{
Scales each weighted column of \code{x} by the square root of its weight, so
that plain Euclidean distances between the rows of the result are the
weighted distances. The result can be given to any distance-based method,
such as \code{\link[stats]{dist}}, clustering or nearest neighbours.
}
\usage{
apply_weights(x, weights)
}
\arguments{
  \item{x}{a numeric matrix, or a data frame whose weighted columns are
    numeric.}
  \item{weights}{non-negative finite weights, typically the result of
    \code{\link{learn_weights}}. Named weights apply to the columns of those
    names, and the other columns of \code{x} are left as they are; unnamed
    weights (or a matrix without column names) need one weight per column,
    in order.}
}
\value{
\code{x} with its weighted columns scaled: a data frame for a data frame,
otherwise a double matrix.
}
\seealso{\code{\link{learn_weights}}}
\examples{
set.seed(1)
w <- learn_weights(Species ~ ., data = iris,
                   classes = c("versicolor", "virginica"))
weighted <- apply_weights(iris, w)
head(weighted)

# hierarchical clustering of the two species in the learned metric
two <- iris$Species != "setosa"
clusters <- cutree(hclust(dist(weighted[two, 1:4])), k = 2)
table(clusters, droplevels(iris$Species[two]))
}
