// The baseline the benchmark measures against: the pseudo-F as one plain
// scalar loop in its defining order (one running sum per pair, a branch on
// the label), compiled in the benchmark's own process.
#if defined(__clang__)
#pragma clang fp contract(off)
#elif defined(__GNUC__)
#pragma GCC optimize("fp-contract=off")
#endif

#include <Rcpp.h>
#include <cstddef>
#include <vector>

// [[Rcpp::export]]
double scalar_pseudo_f(Rcpp::NumericMatrix X, Rcpp::IntegerVector labels,
                       int n_groups) {
    const int p = X.nrow(), n = X.ncol();
    const double* x = X.begin();
    const int* lab = labels.begin();
    std::vector<double> within_sum(n_groups, 0.0);
    std::vector<int> group_size(n_groups, 0);
    for (int c = 0; c < n; ++c) ++group_size[lab[c]];
    double total_sum = 0.0;
    for (int i = 0; i < n; ++i) {
        const int g = lab[i];
        const double* xi = x + static_cast<std::ptrdiff_t>(i) * p;
        for (int j = i + 1; j < n; ++j) {
            const double* xj = x + static_cast<std::ptrdiff_t>(j) * p;
            double d2 = 0.0;
            for (int k = 0; k < p; ++k) {
                const double diff = xi[k] - xj[k];
                d2 = d2 + diff * diff;
            }
            total_sum = total_sum + d2;
            if (lab[j] == g) within_sum[g] = within_sum[g] + d2;
        }
    }
    const double ss_t = total_sum / n;
    double ss_w = 0.0;
    for (int g = 0; g < n_groups; ++g) {
        if (group_size[g] > 0) ss_w = ss_w + within_sum[g] / group_size[g];
    }
    return ((ss_t - ss_w) / (n_groups - 1)) / (ss_w / (n - n_groups));
}
