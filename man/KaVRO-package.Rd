\name{KaVRO-package}
\alias{KaVRO-package}
\alias{KaVRO}
\docType{package}
\title{PERMANOVA pseudo-F and stochastic feature-weight learning}
\description{
KaVRO computes the one-way PERMANOVA pseudo-F statistic with the Euclidean
distance (\code{\link{permanova_f}}) without forming a distance matrix, and
learns feature weights that pull two labelled classes apart
(\code{\link{learn_weights}}). Both give the same results bit for bit on
every machine, and the learner is reproducible after \code{\link{set.seed}}.
}
\seealso{\code{\link{permanova_f}}, \code{\link{learn_weights}}}
