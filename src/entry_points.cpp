// The .Call boundary: each entry point opens R's random-number scope, converts
// its arguments, runs its kernel and hands the result back, while Rcpp's guard
// turns any failure into an R error raised by base R's stop(). Converting an
// argument can warn (a value beyond the integer range, discarded imaginary
// parts), so the conversions run where a handler that takes the warning
// cannot leave the views already made protected for the rest of the session.
#include "permanova.h"
#include "weak_learner.h"

#include <Rcpp.h>

RcppExport SEXP _KaVRO_kavro_permanova_f(SEXP XSEXP, SEXP labelsSEXP,
                                         SEXP n_groupsSEXP) {
    BEGIN_RCPP
    Rcpp::RObject result;
    Rcpp::RNGScope rng_scope;
    Rcpp::NumericMatrix X;
    Rcpp::IntegerVector labels;
    int n_groups = 0;
    with_r_jumps_as_exceptions([&] {
        X = Rcpp::NumericMatrix(XSEXP);
        labels = Rcpp::IntegerVector(labelsSEXP);
        n_groups = Rcpp::as<int>(n_groupsSEXP);
    });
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
    Rcpp::NumericMatrix X;
    Rcpp::IntegerVector labels;
    double learning_rate = 0.0;
    int n_iterations = 0;
    int n_groups = 0;
    // The scalars are converted from the last argument back, in statements
    // of their own so that no compiler's argument order can change which
    // conversion error a caller sees first.
    with_r_jumps_as_exceptions([&] {
        X = Rcpp::NumericMatrix(XSEXP);
        labels = Rcpp::IntegerVector(labelsSEXP);
        learning_rate = Rcpp::as<double>(learning_rateSEXP);
        n_iterations = Rcpp::as<int>(n_iterationsSEXP);
        n_groups = Rcpp::as<int>(n_groupsSEXP);
    });
    result = kavro_opt_weak_learner(X, labels, n_groups, n_iterations,
                                    learning_rate);
    return result;
    END_RCPP
}
