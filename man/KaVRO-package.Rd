\name{KaVRO-package}
\alias{KaVRO-package}
\alias{KaVRO}
\docType{package}
\title{PERMANOVA pseudo-F and stochastic feature-weight learning}
\description{
KaVRO computes the one-way PERMANOVA pseudo-F statistic with the Euclidean
distance (\code{\link{permanova_f}}) without forming a distance matrix, tests
it by permutation (\code{\link{permanova_test}}), and learns feature weights
that pull two labelled classes apart (\code{\link{learn_weights}}), which
\code{\link{apply_weights}} applies to data. The pseudo-F and the weights are
the same bit for bit on every machine, and all random draws are reproducible
after \code{\link{set.seed}}.
}
\seealso{\code{\link{permanova_f}}, \code{\link{permanova_test}},
\code{\link{learn_weights}}, \code{\link{apply_weights}}}
