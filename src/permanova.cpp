#include "permanova.h"

#include <cstddef>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

std::string describe_code(int code) {
    return code == NA_INTEGER ? std::string("NA") : std::to_string(code);
}

// The per-group tables need no entry beyond the largest code present, so they
// are sized by the labels rather than by n_groups, which may be far larger.
int group_span(const int* labels, int n) {
    int span = 0;
    for (int c = 0; c < n; ++c) {
        if (labels[c] >= span) span = labels[c] + 1;
    }
    return span;
}

// Sum of the squared distances of all pairs i < j, taken i by i and, for each
// i, j ascending; each pair also goes to within_sum of its group when both
// observations share it.
double pair_pass(const double* obs, int p, int n, const int* labels,
                 double* within_sum) {
    double total_sum = 0.0;
    for (int i = 0; i < n; ++i) {
        const int g = labels[i];
        const double* xi = obs + static_cast<std::ptrdiff_t>(i) * p;
        for (int j = i + 1; j < n; ++j) {
            const double* xj = obs + static_cast<std::ptrdiff_t>(j) * p;
            double d2 = 0.0;
            for (int k = 0; k < p; ++k) {
                const double diff = xi[k] - xj[k];
                d2 = d2 + diff * diff;
            }
            total_sum = total_sum + d2;
            if (labels[j] == g) within_sum[g] = within_sum[g] + d2;
        }
    }
    return total_sum;
}

}  // namespace

double pseudo_f(const double* obs, int p, int n, const int* labels,
                int n_groups) {
    const int span = group_span(labels, n);
    std::vector<double> within_sum(span, 0.0);
    std::vector<int> group_size(span, 0);
    for (int c = 0; c < n; ++c) ++group_size[labels[c]];

    const double total_sum = pair_pass(obs, p, n, labels, within_sum.data());

    const double ss_t = total_sum / static_cast<double>(n);
    double ss_w = 0.0;
    for (int g = 0; g < span; ++g) {
        if (group_size[g] > 0) {
            ss_w = ss_w + within_sum[g] / static_cast<double>(group_size[g]);
        }
    }
    const double ss_b = ss_t - ss_w;
    const double numerator = ss_b / static_cast<double>(n_groups - 1);
    const double denominator = ss_w / static_cast<double>(n - n_groups);
    return numerator / denominator;
}

void check_label_count(const Rcpp::IntegerVector& labels, int n) {
    if (labels.size() < n) {
        throw std::invalid_argument(
            "labels has " + std::to_string(labels.size()) + " entries for " +
            std::to_string(n) + " observations");
    }
}

void check_group_codes(const Rcpp::IntegerVector& labels, int n,
                       int n_groups) {
    check_label_count(labels, n);
    const int* codes = labels.begin();
    for (int c = 0; c < n; ++c) {
        if (codes[c] < 0 || codes[c] >= n_groups) {
            throw std::invalid_argument(
                "labels[" + std::to_string(c + 1) + "] is " +
                describe_code(codes[c]) + "; group codes must lie in 0 ... " +
                "n_groups - 1 with n_groups = " + std::to_string(n_groups));
        }
    }
}

const double* checked_data_start(const Rcpp::NumericMatrix& X) {
    const double* start = nullptr;
    // The access warns through Rf_warning, which jumps straight back into R
    // when a handler takes the warning (tryCatch(warning = ), options(warn =
    // 2)), skipping every destructor on the way. Under unwind protection the
    // jump becomes an exception instead: working storage is freed and the
    // random-number scope is left before the entry point's guard resumes it.
    Rcpp::unwindProtect([&]() -> SEXP {
        start = &X[0];
        return R_NilValue;
    });
    return start;
}

double kavro_permanova_f(const Rcpp::NumericMatrix& X,
                         const Rcpp::IntegerVector& labels, int n_groups) {
    const int p = X.nrow();
    const int n = X.ncol();
    if (n_groups < 0) {
        // Refused exactly as a vector refuses an impossible size, with the
        // standard library's own length error and message.
        std::vector<double>(static_cast<std::size_t>(n_groups));
    }
    check_group_codes(labels, n, n_groups);
    const double* obs = checked_data_start(X);
    return pseudo_f(obs, p, n, labels.begin(), n_groups);
}
