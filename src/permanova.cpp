#include "permanova.h"

#include "pseudo_f.h"

#include <cstddef>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

std::string describe_label(int label) {
    return label == NA_INTEGER ? std::string("NA") : std::to_string(label);
}

}  // namespace

void check_label_count(const Rcpp::IntegerVector& labels, int n) {
    if (labels.size() < n) {
        throw std::invalid_argument(
            "labels has " + std::to_string(labels.size()) + " entries for " +
            std::to_string(n) + " observations");
    }
}

void check_labels(const Rcpp::IntegerVector& labels, int n, int n_groups) {
    check_label_count(labels, n);
    const int* label = labels.begin();
    for (int c = 0; c < n; ++c) {
        if (label[c] < 0 || label[c] >= n_groups) {
            throw std::invalid_argument(
                "labels[" + std::to_string(c + 1) + "] is " +
                describe_label(label[c]) + "; group codes must lie in 0 ... " +
                "n_groups - 1 with n_groups = " + std::to_string(n_groups));
        }
    }
}

const double* checked_data_start(const Rcpp::NumericMatrix& X) {
    const double* start = nullptr;
    // The warning goes through Rf_warning, which a handler may turn into a
    // jump (tryCatch(warning = ), options(warn = 2)).
    with_r_jumps_as_exceptions([&] { start = &X[0]; });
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
    check_labels(labels, n, n_groups);
    const double* obs = checked_data_start(X);
    return pseudo_f(obs, p, n, labels.begin(), n_groups);
}
