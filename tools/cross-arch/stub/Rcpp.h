// Just enough of Rcpp's interface for the numeric core to compile without R,
// so that it can be built for other CPUs and run under an emulator.
#ifndef KAVRO_CROSS_ARCH_RCPP_STUB_H
#define KAVRO_CROSS_ARCH_RCPP_STUB_H

#include <climits>
#include <cstddef>
#include <functional>
#include <vector>

typedef void* SEXP;
#define R_NilValue nullptr
#define NA_INTEGER INT_MIN

namespace Rcpp {

class NumericMatrix {
public:
    NumericMatrix(int nrow, int ncol, std::vector<double> values)
        : nrow_(nrow), ncol_(ncol), values_(std::move(values)) {}
    int nrow() const { return nrow_; }
    int ncol() const { return ncol_; }
    const double& operator[](std::ptrdiff_t i) const { return values_.data()[i]; }
    const double* begin() const { return values_.data(); }

private:
    int nrow_, ncol_;
    std::vector<double> values_;
};

class IntegerVector {
public:
    explicit IntegerVector(std::vector<int> values) : values_(std::move(values)) {}
    std::ptrdiff_t size() const { return static_cast<std::ptrdiff_t>(values_.size()); }
    const int* begin() const { return values_.data(); }
    int operator[](std::ptrdiff_t i) const { return values_[i]; }

private:
    std::vector<int> values_;
};

inline SEXP unwindProtect(const std::function<SEXP()>& callback) {
    return callback();
}

}  // namespace Rcpp

#endif
