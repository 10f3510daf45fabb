#ifndef KAVRO_PERMANOVA_H
#define KAVRO_PERMANOVA_H

// The pseudo-F kernel as R calls it, and the checks and conversions that
// speak R on the way to the numeric core of pseudo_f.h.

#include <Rcpp.h>

#include <exception>

// One-way PERMANOVA pseudo-F of the columns of X (p features x n observations).
double kavro_permanova_f(const Rcpp::NumericMatrix& X,
                         const Rcpp::IntegerVector& labels, int n_groups);

// Refuses, with std::invalid_argument, labels with fewer than n entries.
void check_label_count(const Rcpp::IntegerVector& labels, int n);

// Refuses, with std::invalid_argument, labels shorter than n or holding a
// label outside 0 ... n_groups - 1 among their first n entries.
void check_labels(const Rcpp::IntegerVector& labels, int n, int n_groups);

// Runs f, whose calls into R may jump straight back to R (an R error, or a
// warning that a handler takes), skipping every C++ destructor in between.
// Under unwind protection such a jump becomes an exception instead, which
// frees what the frames own and leaves the random-number scope before the
// entry point's guard resumes the jump. f's own exceptions must not cross
// R's frames: they are caught inside and raised again outside.
template <typename F>
void with_r_jumps_as_exceptions(F f) {
    std::exception_ptr failure;
    Rcpp::unwindProtect([&]() -> SEXP {
        try {
            f();
        } catch (...) {
            failure = std::current_exception();
        }
        return R_NilValue;
    });
    if (failure) std::rethrow_exception(failure);
}

// Start of X's elements, taken through the checked element access, which
// warns when X is empty.
const double* checked_data_start(const Rcpp::NumericMatrix& X);

#endif
