// The weights and the pseudo-F are defined by the order in which products and
// sums are rounded: no multiply and add may be fused into one FMA instruction,
// whatever the target CPU or -march of the build.
#if defined(__clang__)
#pragma clang fp contract(off)
#elif defined(__GNUC__)
#pragma GCC optimize("fp-contract=off")
#endif

#include "weak_learner.h"

#include "permanova.h"
#include "pseudo_f.h"

#include <cmath>
#include <cstddef>
#include <vector>

namespace {

const int evaluation_interval = 20;
const int stall_limit = 5;
const double weight_floor = 0.01;

struct RowPair {
    int first;
    int second;
};

// Two distinct rows of a class of m >= 2 rows: the second draw chooses among
// the m - 1 positions other than the first, so it never repeats it.
RowPair draw_two_rows(const std::vector<int>& rows) {
    const int m = static_cast<int>(rows.size());
    const int i = static_cast<int>(R_unif_index(static_cast<double>(m)));
    const int j = static_cast<int>(R_unif_index(static_cast<double>(m - 1)));
    return RowPair{rows[i], rows[j < i ? j : j + 1]};
}

// Moves every weight by how much more its feature separates the two classes
// than it varies within them; x is the n x p column-major data.
void update_weights(const double* x, std::ptrdiff_t n, RowPair class0,
                    RowPair class1, double step, std::vector<double>& weights) {
    for (std::size_t f = 0; f < weights.size(); ++f) {
        const double* column = x + static_cast<std::ptrdiff_t>(f) * n;
        const double u = column[class0.first] - column[class0.second];
        const double v = column[class1.first] - column[class1.second];
        const double z = column[class0.first] - column[class1.first];
        const double q = z * z - (u * u + v * v) * 0.5;
        const double w = q * step + weights[f];
        weights[f] = weight_floor > w ? weight_floor : w;
    }
}

// Pseudo-F of the rows of X with each column scaled by the square root of its
// weight; a non-finite statistic counts as no separation at all.
double weighted_pseudo_f(const Rcpp::NumericMatrix& X, const int* labels,
                         int n_groups, const std::vector<double>& weights) {
    const int n = X.nrow();
    const int p = static_cast<int>(weights.size());
    std::vector<double> scale(weights.size());
    for (std::size_t f = 0; f < weights.size(); ++f) {
        scale[f] = std::sqrt(weights[f] > 0.0 ? weights[f] : 0.0);
    }
    const double* x = checked_data_start(X);
    std::vector<double> copy(static_cast<std::size_t>(n) *
                             static_cast<std::size_t>(p));
    for (int r = 0; r < n; ++r) {
        for (int f = 0; f < p; ++f) {
            copy[static_cast<std::size_t>(r) * p + f] =
                x[r + static_cast<std::ptrdiff_t>(f) * n] * scale[f];
        }
    }
    const double statistic = pseudo_f(copy.data(), p, n, labels, n_groups);
    return std::isfinite(statistic) ? statistic : 0.0;
}

}  // namespace

Rcpp::NumericVector kavro_opt_weak_learner(const Rcpp::NumericMatrix& X,
                                           const Rcpp::IntegerVector& labels,
                                           int n_groups, int n_iterations,
                                           double learning_rate) {
    const int n = X.nrow();
    const int p = X.ncol();
    std::vector<double> weights(p, 1.0);

    check_label_count(labels, n);
    std::vector<int> class0;
    std::vector<int> class1;
    for (int r = 0; r < n; ++r) {
        const int label = labels[r];
        if (label == 0) {
            class0.push_back(r);
        } else if (label == 1) {
            class1.push_back(r);
        }
    }

    if (class0.size() >= 2 && class1.size() >= 2 && n_groups >= 2 &&
        n_iterations >= 1) {
        // Refused before the first draw, so a bad label never leaves the
        // generator half-way through a run.
        if (n_iterations >= evaluation_interval) {
            check_labels(labels, n, n_groups);
        }
        const double* x = X.begin();
        double previous_f = -INFINITY;
        int stalls = 0;
        // 64-bit, so that the increment after a budget of INT_MAX iterations
        // cannot overflow.
        for (long long t = 1; t <= n_iterations; ++t) {
            const RowPair rows0 = draw_two_rows(class0);
            const RowPair rows1 = draw_two_rows(class1);
            const double step =
                (1.0 / (static_cast<double>(t) * 0.1 + 1.0)) * learning_rate;
            update_weights(x, n, rows0, rows1, step, weights);
            if (t % evaluation_interval == 0) {
                const double statistic = weighted_pseudo_f(
                    X, labels.begin(), n_groups, weights);
                if (previous_f < statistic) {
                    stalls = 0;
                } else if (++stalls == stall_limit) {
                    break;
                }
                previous_f = statistic;
            }
        }
    }
    return Rcpp::NumericVector(weights.begin(), weights.end());
}
