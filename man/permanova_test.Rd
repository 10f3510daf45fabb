\name{permanova_test}
\alias{permanova_test}
\alias{permanova_test.default}
\alias{permanova_test.formula}
\alias{print.kavro_permanova}
\alias{plot.kavro_permanova}
\title{One-way PERMANOVA permutation test with the Euclidean distance}
\description{
Tests whether the groups differ in their multivariate centroids: the
pseudo-F of the observed grouping (see \code{\link{permanova_f}}) is compared
with its values when the group labels are randomly permuted among the
observations, optionally only within blocks. The result prints as the
familiar analysis-of-variance table.
}
\usage{
permanova_test(x, ...)

\method{permanova_test}{default}(x, groups, permutations = 999, strata = NULL,
               cl = NULL, progress = TRUE, ...)

\method{permanova_test}{formula}(formula, data, permutations = 999,
               strata = NULL, cl = NULL, progress = TRUE, ...)

\method{print}{kavro_permanova}(x, ...)

\method{plot}{kavro_permanova}(x, ...)
}
\arguments{
  \item{x}{a numeric matrix or data frame with one row per observation, as
    for \code{\link{permanova_f}}; for the methods of \code{print} and
    \code{plot}, a result of \code{permanova_test}.}
  \item{groups}{the grouping of the rows of \code{x}: a factor, character,
    numeric or logical vector without missing values and with at least two
    distinct groups.}
  \item{formula}{a formula \code{groups ~ features}, such as
    \code{Species ~ .}; every variable must be a column of \code{data}, and
    the features must be numeric.}
  \item{data}{a data frame holding the variables of \code{formula}.}
  \item{permutations}{the number of random permutations, a whole number of
    at least 1.}
  \item{strata}{\code{NULL}, or a vector with one entry per observation
    whose values define blocks: labels are then permuted only among the
    observations of the same block.}
  \item{cl}{\code{NULL}, or a cluster made by \code{parallel::makeCluster()}
    over which to spread the permutations. The workers must be able to load
    KaVRO, which they do from the library this session loaded it from.}
  \item{progress}{whether to show a progress bar; it is shown only in
    interactive sessions, without \code{cl}, and only once the permutations
    have run for more than a second.}
  \item{\dots}{for \code{plot}, graphical parameters passed to
    \code{\link[graphics]{hist}}; for \code{print}, passed to the print
    method of the table. The test methods take no further arguments.}
}
\details{
With the Euclidean distance the pseudo-F depends only on the group
centroids: with \eqn{\bar x} the overall and \eqn{\bar x_g} the group means,
\deqn{SS_T = \sum_i \|x_i - \bar x\|^2, \qquad
SS_W = \sum_g \sum_{i \in g} \|x_i - \bar x_g\|^2,}{SS_T = sum_i ||x_i - xbar||^2,
SS_W = sum_g sum_(i in g) ||x_i - xbar_g||^2,}
so each permutation costs time proportional to the size of \code{x}, and no
distance matrix is ever formed. The data are centred once, before the
permutations, which keeps the sums accurate for data with a large mean. The observed statistic is computed
in the same way for the comparison, so that permutations which reproduce the
observed partition tie with it exactly; the F reported in the table is the
one of \code{\link{permanova_f}}, from the pairwise distances, with which it
agrees to within a relative 1e-10. That one computation takes time growing
with the square of the number of observations: for large data (some tens of
thousands of observations and more) it takes longer than all the
permutations together, and it runs after them.

The p-value is \eqn{(1 + k) / (1 + B)}, where \eqn{k} of the
\eqn{B} = \code{permutations} permuted statistics are at least the observed
one.

The permutations are drawn in chunks of 100, each from its own
L'Ecuyer-CMRG stream (see \code{\link[parallel]{nextRNGStream}}); the
streams derive from a single draw of the session's generator, whose kind
is left as it was. The result is therefore reproducible after
\code{\link{set.seed}}, and the same with or without \code{cl} and whatever
the number of workers.
}
\value{
An object of class \code{"kavro_permanova"}, a list with
  \item{table}{the table of the test, an \code{"anova"} data frame with rows
    for the groups, the residual and the total, and columns \code{Df},
    \code{SumOfSqs}, \code{R2} (the share of the total sum of squares),
    \code{F} and \code{Pr(>F)}.}
  \item{statistic}{the observed pseudo-F.}
  \item{p.value}{the permutation p-value.}
  \item{permuted}{the \code{permutations} pseudo-F values of the permuted
    groupings.}
  \item{permutations}{the number of permutations.}
\code{plot} draws the histogram of the permuted statistics with the
observed one marked.
}
\seealso{\code{\link{permanova_f}} for the statistic alone.}
\examples{
set.seed(1)
test <- permanova_test(Species ~ ., data = iris)
test
plot(test)

# the same test through the matrix interface
set.seed(1)
permanova_test(iris[1:4], iris$Species)$p.value

# no effect: labels permuted within two blocks of the data
block <- rep(1:2, each = 75)
set.seed(2)
permanova_test(iris[1:4], sample(iris$Species), permutations = 199,
               strata = block)
}
