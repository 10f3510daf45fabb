// The .Call boundary: each entry point opens R's random-number scope, converts
// its arguments, runs its kernel and hands the result back, while Rcpp's guard
// turns any failure into an R error raised by base R's stop().
#include "permanova.h"
#include "weak_learner.h"

#include <Rcpp.h>

RcppExport SEXP _KaVRO_kavro_permanova_f(SEXP XSEXP, SEXP labelsSEXP,
                                         SEXP n_groupsSEXP) {
    BEGIN_RCPP
    Rcpp::RObject result;
    Rcpp::RNGScope rng_scope;
    Rcpp::traits::input_parameter<const Rcpp::NumericMatrix&>::type X(XSEXP);
    Rcpp::traits::input_parameter<const Rcpp::IntegerVector&>::type labels(
        labelsSEXP);
    const int n_groups = Rcpp::as<int>(n_groupsSEXP);
    result = Rcpp::wrap(kavro_permanova_f(X, labels, n_groups));
    return result;
    END_RCPP
}

RcppExport SEXP _KaVRO_kavro_opt_weak_learner(SEXP XSEXP, SEXP labelsSEXP,
                                              SEXP n_groupsSEXP,
                                              SEXP n_iterationsSEXP,
                                              SEXP learning_rateSEXP) {
    BEGIN_RCPP
    Rcpp::RObject result;
    Rcpp::RNGScope rng_scope;
    Rcpp::traits::input_parameter<const Rcpp::NumericMatrix&>::type X(XSEXP);
    Rcpp::traits::input_parameter<const Rcpp::IntegerVector&>::type labels(
        labelsSEXP);
    // The scalars are converted from the last argument back, in statements
    // of their own so that no compiler's argument order can change which
    // conversion error a caller sees first.
    const double learning_rate = Rcpp::as<double>(learning_rateSEXP);
    const int n_iterations = Rcpp::as<int>(n_iterationsSEXP);
    const int n_groups = Rcpp::as<int>(n_groupsSEXP);
    result = kavro_opt_weak_learner(X, labels, n_groups, n_iterations,
                                    learning_rate);
    return result;
    END_RCPP
}
