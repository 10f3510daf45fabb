// Every result of this library is defined by the order in which its products
// and sums are rounded, so a multiply followed by an add must never be fused
// into one FMA instruction, whatever the target CPU or -march of the build.
// Contraction is therefore switched off before any code of this file is seen.
#if defined(__clang__)
#pragma clang fp contract(off)
#elif defined(__GNUC__)
#pragma GCC optimize("fp-contract=off")
#endif

#include "pseudo_f.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace {

// The labels present, renumbered 0, 1, ... in ascending order. The per-group
// tables then need one entry per group that occurs, however large the labels
// and n_groups are, and still take the groups in ascending order of label;
// groups that no observation carries contribute nothing either way.
std::vector<int> dense_labels(const int* labels, int n, int& n_present) {
    std::vector<int> present(labels, labels + n);
    std::sort(present.begin(), present.end());
    present.erase(std::unique(present.begin(), present.end()), present.end());
    std::vector<int> dense(n);
    for (int c = 0; c < n; ++c) {
        dense[c] = static_cast<int>(
            std::lower_bound(present.begin(), present.end(), labels[c]) -
            present.begin());
    }
    n_present = static_cast<int>(present.size());
    return dense;
}

// The pair pass below is the hot loop of both routines. Each pair's squared
// distance is still summed one feature at a time, and the pairs still reach
// the sums one at a time in (i, j) order, so the bits are those of the plain
// double loop; the speed comes from computing many pairs side by side, one
// pair per vector lane, never from splitting one pair's sum.

#define KAVRO_ALWAYS_INLINE inline __attribute__((always_inline))

#if defined(__x86_64__) || defined(__i386__)
#define KAVRO_X86 1
#endif

typedef double lanes2 __attribute__((vector_size(16)));
#if KAVRO_X86
typedef double lanes4 __attribute__((vector_size(32)));
typedef double lanes8 __attribute__((vector_size(64)));
#endif

// Rows of a tile: each value loaded for column j serves this many rows i.
const int tile_rows = 4;

// Data beyond this many doubles no longer stay in the caches from one block
// of rows to the next. Such data are taken in blocks of several tiles of rows
// that pass over one stretch of columns after another, each stretch small
// enough to stay in a core's second-level cache meanwhile, so that the data
// are read from memory once per block rather than once per tile.
const std::ptrdiff_t cached_doubles = std::ptrdiff_t(1) << 20;
const int tiles_per_large_block = 8;
const std::ptrdiff_t stretch_doubles = 32768;

// Unaligned loads and stores; by reference, since vectors passed by value
// would have a different calling convention under each target.
template <typename V>
KAVRO_ALWAYS_INLINE void load_lanes(V& to, const double* from) {
    __builtin_memcpy(&to, from, sizeof to);
}

template <typename V>
KAVRO_ALWAYS_INLINE void store_lanes(double* to, const V& from) {
    __builtin_memcpy(to, &from, sizeof from);
}

// The data feature by feature: value k of observation c at k * stride + c,
// with zero padding after the last observation so that whole tiles can be
// loaded past it.
struct FeatureMajor {
    std::vector<double> values;
    std::ptrdiff_t stride;
};

FeatureMajor feature_major_copy(const double* obs, int p, int n,
                                std::ptrdiff_t padding) {
    FeatureMajor data;
    data.stride = n + padding;
    data.values.assign(static_cast<std::size_t>(p) * data.stride, 0.0);
    for (std::ptrdiff_t c = 0; c < n; ++c) {
        const double* from = obs + c * p;
        for (int k = 0; k < p; ++k) data.values[k * data.stride + c] = from[k];
    }
    return data;
}

// d2 when same is true, else +0.0, by masking its bits: compilers turn the
// plain conditional into a branch.
KAVRO_ALWAYS_INLINE double same_group_or_zero(double d2, bool same) {
    std::uint64_t bits;
    __builtin_memcpy(&bits, &d2, sizeof bits);
    bits &= -static_cast<std::uint64_t>(same);
    __builtin_memcpy(&d2, &bits, sizeof bits);
    return d2;
}

// The sums over pairs, and the pairs of one block of rows i still to be
// added to them, in their order: row by row, j ascending within a row. The
// additions form one long chain of dependent steps, so add_next_pair() adds a
// single pair and is called in between the vector arithmetic of the next
// block's distances: the chain then runs alongside that arithmetic instead of
// after it. Every field stays in a register, which is why the functions that
// use it are all inline.
struct PairSums {
    std::ptrdiff_t n;
    std::ptrdiff_t block_rows;
    const int* labels;
    double* within_sum;
    double total_sum;
    const double* block;  // distances of the block, block_rows rows of stride
    std::ptrdiff_t stride;
    std::ptrdiff_t i0;     // the block's first row
    std::ptrdiff_t i;      // the row being added
    std::ptrdiff_t i_end;  // the block's end
    std::ptrdiff_t left;   // pairs of row i still to add
    const double* d2;      // the next pair's distance and label
    const int* label;
    double group_sum;      // within_sum of row i's group g, in a register
    int g;
};

// Sums of 0.0 (+0.0, as every sum starts) and no block yet.
KAVRO_ALWAYS_INLINE PairSums no_pairs_yet(int n, int block_rows,
                                          const int* labels,
                                          double* within_sum) {
    PairSums sums = PairSums();
    sums.n = n;
    sums.block_rows = block_rows;
    sums.labels = labels;
    sums.within_sum = within_sum;
    return sums;
}

// Row i = n - 1, the only one without pairs, is always a block's last.
KAVRO_ALWAYS_INLINE void open_row(PairSums& sums) {
    sums.left = sums.i < sums.i_end ? sums.n - 1 - sums.i : 0;
    if (sums.left > 0) {
        sums.g = sums.labels[sums.i];
        sums.group_sum = sums.within_sum[sums.g];
        sums.d2 = sums.block + (sums.i - sums.i0) * sums.stride + sums.i + 1;
        sums.label = sums.labels + sums.i + 1;
    }
}

// Hands over a block of distances once the previous one is all added.
KAVRO_ALWAYS_INLINE void start_block(PairSums& sums, const double* block,
                                     std::ptrdiff_t stride, std::ptrdiff_t i0) {
    sums.block = block;
    sums.stride = stride;
    sums.i0 = i0;
    sums.i = i0;
    sums.i_end = i0 + sums.block_rows < sums.n ? i0 + sums.block_rows : sums.n;
    open_row(sums);
}

// The group's sum takes +0.0 for pairs of other groups instead of a branch,
// which would mispredict on mixed groups: the sum starts at +0.0 and only
// receives non-negative or NaN terms, so it is never -0.0, the one value that
// adding +0.0 would change.
KAVRO_ALWAYS_INLINE void add_next_pair(PairSums& sums) {
    if (sums.left > 0) {
        const double d2 = *sums.d2++;
        sums.total_sum = sums.total_sum + d2;
        sums.group_sum =
            sums.group_sum + same_group_or_zero(d2, *sums.label++ == sums.g);
        if (__builtin_expect(--sums.left == 0, 0)) {
            sums.within_sum[sums.g] = sums.group_sum;
            ++sums.i;
            open_row(sums);
        }
    }
}

KAVRO_ALWAYS_INLINE void add_remaining_pairs(PairSums& sums) {
    while (sums.left > 0) add_next_pair(sums);
}

// Pairs of the previous block added per feature of a tile: enough to keep up
// with a tile's tile_rows * tile_columns new distances from a few dozen
// features on, few enough to leave the vector arithmetic in charge.
const int sum_steps_per_feature = 4;

// Squared distances of rows i0 ... i0 + 3 to columns j0 ... j0 + JV * W - 1,
// written to out, one row of stride doubles per i, while sums moves on.
template <typename V, int JV>
KAVRO_ALWAYS_INLINE void tile_squared_distances(const FeatureMajor& data, int p,
                                                std::ptrdiff_t i0,
                                                std::ptrdiff_t j0, double* out,
                                                PairSums& sums) {
    const int width = sizeof(V) / sizeof(double);
    V acc[tile_rows][JV];
#pragma GCC unroll 4
    for (int r = 0; r < tile_rows; ++r) {
#pragma GCC unroll 4
        for (int v = 0; v < JV; ++v) acc[r][v] = V{};
    }
    const double* feature = data.values.data();
    for (int k = 0; k < p; ++k, feature += data.stride) {
        V xj[JV];
#pragma GCC unroll 4
        for (int v = 0; v < JV; ++v) {
            load_lanes(xj[v], feature + j0 + v * width);
        }
#pragma GCC unroll 4
        for (int r = 0; r < tile_rows; ++r) {
            const double xi = feature[i0 + r];
#pragma GCC unroll 4
            for (int v = 0; v < JV; ++v) {
                const V diff = xi - xj[v];
                acc[r][v] = acc[r][v] + diff * diff;
            }
        }
#pragma GCC unroll 4
        for (int step = 0; step < sum_steps_per_feature; ++step) {
            add_next_pair(sums);
        }
    }
#pragma GCC unroll 4
    for (int r = 0; r < tile_rows; ++r) {
#pragma GCC unroll 4
        for (int v = 0; v < JV; ++v) {
            store_lanes(out + r * data.stride + j0 + v * width, acc[r][v]);
        }
    }
}

template <typename V, int JV>
KAVRO_ALWAYS_INLINE double tiled_pair_pass(const double* obs, int p, int n,
                                           const int* labels,
                                           double* within_sum) {
    const int tile_columns = JV * (sizeof(V) / sizeof(double));
    const FeatureMajor data = feature_major_copy(
        obs, p, n, tile_columns > tile_rows ? tile_columns : tile_rows);
    const bool large = static_cast<std::ptrdiff_t>(p) * n > cached_doubles;
    const int block_rows = tile_rows * (large ? tiles_per_large_block : 1);
    std::ptrdiff_t stretch = stretch_doubles / (p > 0 ? p : 1);
    stretch = stretch < tile_columns ? tile_columns : stretch - stretch % tile_columns;
    // Two blocks of distances: one being computed, one being summed.
    const std::ptrdiff_t block_size = block_rows * data.stride;
    std::vector<double> d2(2 * static_cast<std::size_t>(block_size));
    PairSums sums = no_pairs_yet(n, block_rows, labels, within_sum);
    for (std::ptrdiff_t b0 = 0; b0 < n; b0 += block_rows) {
        double* block = d2.data() + (b0 / block_rows % 2) * block_size;
        const std::ptrdiff_t b_end = b0 + block_rows < n ? b0 + block_rows : n;
        for (std::ptrdiff_t s0 = b0 + 1; s0 < n; s0 += stretch) {
            const std::ptrdiff_t s_end = s0 + stretch < n ? s0 + stretch : n;
            for (std::ptrdiff_t i0 = b0; i0 < b_end; i0 += tile_rows) {
                double* rows = block + (i0 - b0) * data.stride;
                for (std::ptrdiff_t j0 = s0; j0 < s_end; j0 += tile_columns) {
                    tile_squared_distances<V, JV>(data, p, i0, j0, rows, sums);
                }
            }
        }
        add_remaining_pairs(sums);
        start_block(sums, block, data.stride, b0);
    }
    add_remaining_pairs(sums);
    return sums.total_sum;
}

#if KAVRO_X86 && !defined(KAVRO_NO_AVX512)
__attribute__((target("avx512f"))) double pair_pass_avx512(
    const double* obs, int p, int n, const int* labels, double* within_sum) {
    return tiled_pair_pass<lanes8, 3>(obs, p, n, labels, within_sum);
}
#endif

#if KAVRO_X86 && !defined(KAVRO_NO_AVX2)
__attribute__((target("avx2"))) double pair_pass_avx2(
    const double* obs, int p, int n, const int* labels, double* within_sum) {
    return tiled_pair_pass<lanes4, 2>(obs, p, n, labels, within_sum);
}
#endif

double pair_pass_baseline(const double* obs, int p, int n, const int* labels,
                          double* within_sum) {
    return tiled_pair_pass<lanes2, 2>(obs, p, n, labels, within_sum);
}

// Sum of the squared distances of all pairs i < j, taken i by i and, for each
// i, j ascending; each pair also goes to within_sum of its group when both
// observations share it. Runs on the widest vector unit the CPU offers.
double pair_pass(const double* obs, int p, int n, const int* labels,
                 double* within_sum) {
#if KAVRO_X86 && !defined(KAVRO_NO_AVX512)
    if (__builtin_cpu_supports("avx512f")) {
        return pair_pass_avx512(obs, p, n, labels, within_sum);
    }
#endif
#if KAVRO_X86 && !defined(KAVRO_NO_AVX2)
    if (__builtin_cpu_supports("avx2")) {
        return pair_pass_avx2(obs, p, n, labels, within_sum);
    }
#endif
    return pair_pass_baseline(obs, p, n, labels, within_sum);
}

}  // namespace

double pseudo_f(const double* obs, int p, int n, const int* labels,
                int n_groups) {
    int n_present = 0;
    const std::vector<int> dense = dense_labels(labels, n, n_present);
    std::vector<double> within_sum(n_present, 0.0);
    std::vector<int> group_size(n_present, 0);
    for (int c = 0; c < n; ++c) ++group_size[dense[c]];

    const double total_sum =
        pair_pass(obs, p, n, dense.data(), within_sum.data());

    const double ss_t = total_sum / static_cast<double>(n);
    // Dense labels leave no group empty: none needs skipping.
    double ss_w = 0.0;
    for (int g = 0; g < n_present; ++g) {
        ss_w = ss_w + within_sum[g] / static_cast<double>(group_size[g]);
    }
    const double ss_b = ss_t - ss_w;
    const double numerator = ss_b / static_cast<double>(n_groups - 1);
    const double denominator = ss_w / static_cast<double>(n - n_groups);
    return numerator / denominator;
}
