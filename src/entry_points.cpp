// The .Call boundary: each entry point opens R's random-number scope, converts
// its arguments, runs its kernel and hands the result back, while Rcpp's guard
// turns any failure into an R error raised by base R's stop().
#include "permanova.h"
#include "weak_learner.h"

#include <Rcpp.h>

#include <exception>

namespace {

// Converting an argument can warn (a value beyond the integer range, discarded
// imaginary parts), and a handler that takes the warning, like an R error
// raised on the way, jumps straight back into R past the destructors of the
// views already made, whose objects would then stay protected for the rest of
// the session. Under unwind protection the jump becomes an exception instead.
// The conversions' own exceptions must not cross R's frames: they are caught
// inside and raised again outside.
template <typename Conversions>
void convert_arguments(Conversions conversions) {
    std::exception_ptr failure;
    Rcpp::unwindProtect([&]() -> SEXP {
        try {
            conversions();
        } catch (...) {
            failure = std::current_exception();
        }
        return R_NilValue;
    });
    if (failure) std::rethrow_exception(failure);
}

}  // namespace

RcppExport SEXP _KaVRO_kavro_permanova_f(SEXP XSEXP, SEXP labelsSEXP,
                                         SEXP n_groupsSEXP) {
    BEGIN_RCPP
    Rcpp::RObject result;
    Rcpp::RNGScope rng_scope;
    Rcpp::NumericMatrix X;
    Rcpp::IntegerVector labels;
    int n_groups = 0;
    convert_arguments([&] {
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
    convert_arguments([&] {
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
