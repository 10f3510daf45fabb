#ifndef KAVRO_WEAK_LEARNER_H
#define KAVRO_WEAK_LEARNER_H

#include <Rcpp.h>

// Learns one weight per feature (column of X) that pulls the observations
// coded 0 and 1 apart; draws from R's generator, so it must run inside R's
// random-number scope.
Rcpp::NumericVector kavro_opt_weak_learner(const Rcpp::NumericMatrix& X,
                                           const Rcpp::IntegerVector& labels,
                                           int n_groups, int n_iterations,
                                           double learning_rate);

#endif
