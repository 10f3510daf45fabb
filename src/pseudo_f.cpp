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

// A zero-filled array whose first element starts a cache line, so that no
// vector load or store of a tile straddles two lines: every tile and every
// row of distances starts a whole number of cache lines further on. The
// offset rather than a pointer is kept, so that copies stay valid.
struct LineAlignedArray {
    std::vector<double> values;
    std::ptrdiff_t offset;
    double* start() { return values.data() + offset; }
    const double* start() const { return values.data() + offset; }
};

const std::uintptr_t line_bytes = 64;
// the doubles that aligning an array may skip
const std::ptrdiff_t alignment_slack = line_bytes / sizeof(double) - 1;

LineAlignedArray line_aligned_zeros(std::ptrdiff_t size) {
    LineAlignedArray array;
    array.values.assign(static_cast<std::size_t>(size + alignment_slack), 0.0);
    const std::uintptr_t address =
        reinterpret_cast<std::uintptr_t>(array.values.data());
    array.offset =
        static_cast<std::ptrdiff_t>((-address) % line_bytes / sizeof(double));
    return array;
}

// Loads and stores that need no alignment; by reference, since vectors passed
// by value would have a different calling convention under each target.
template <typename V>
KAVRO_ALWAYS_INLINE void load_lanes(V& to, const double* from) {
    __builtin_memcpy(&to, from, sizeof to);
}

template <typename V>
KAVRO_ALWAYS_INLINE void store_lanes(double* to, const V& from) {
    __builtin_memcpy(to, &from, sizeof from);
}

// The data in panels of `width` observations, one tile of columns each:
// panel q holds feature 0 of its observations, then feature 1, ..., so that
// a tile reads its columns as one contiguous stream whatever n and p are.
// Observation c sits in panel c / width at lane c % width; the last panel is
// padded with zeros. Beside them, the dense labels as doubles, column by
// column, padded with the label -1, which no observation carries.
struct Panels {
    LineAlignedArray values;
    LineAlignedArray labels;
    int p;
    int width;
    std::ptrdiff_t panel_size;  // p * width
    std::ptrdiff_t columns;     // n rounded up to whole panels
};

// n rounded up to whole panels
std::ptrdiff_t panel_columns(int n, int width) {
    return (static_cast<std::ptrdiff_t>(n) + width - 1) / width * width;
}

Panels panel_copy(const double* obs, int p, int n, const int* labels,
                  int width) {
    Panels data;
    data.p = p;
    data.width = width;
    data.panel_size = static_cast<std::ptrdiff_t>(p) * width;
    data.columns = panel_columns(n, width);
    const std::ptrdiff_t panels = data.columns / width;
    // a row more, so that observation() stays inside the array at p = 0
    data.values = line_aligned_zeros(panels * data.panel_size + width);
    // and a label more for the pair sums, which read them two by two
    data.labels = line_aligned_zeros(data.columns + 1);
    for (std::ptrdiff_t c = 0; c < data.columns; ++c) {
        double* to =
            data.values.start() + c / width * data.panel_size + c % width;
        if (c < n) {
            const double* from = obs + c * p;
            for (int k = 0; k < p; ++k) to[k * width] = from[k];
        }
    }
    for (std::ptrdiff_t c = 0; c <= data.columns; ++c) {
        data.labels.start()[c] = c < n ? labels[c] : -1.0;
    }
    return data;
}

// Feature 0 of observation c; feature k follows k * width further on.
KAVRO_ALWAYS_INLINE const double* observation(const Panels& data,
                                              std::ptrdiff_t c) {
    return data.values.start() + c / data.width * data.panel_size +
           c % data.width;
}

// A unit of the pass: rows i0 ... i0 + rows - 1 against the columns
// first ... end - 1, whose squared distances are written to a buffer while
// the previous unit's are added to the sums. Units follow the order of the
// sums: all of a row's pairs come before the next row's.
struct Unit {
    std::ptrdiff_t i0;
    int rows;
    std::ptrdiff_t first;  // a multiple of the panel width
    std::ptrdiff_t end;
    double* d2;            // rows of `stride` doubles, column first at 0
    std::ptrdiff_t stride;
};

// The sums over pairs, and the pairs of one unit still to be added to them,
// in their order: row by row, j ascending within a row. The additions form
// two long chains of dependent steps (the total and the row's group), so
// add_pairs() is called in between the vector arithmetic of the next unit:
// the chains then run alongside that arithmetic instead of after it. Every
// field stays in a register, which is why the functions that use it are all
// inline.
struct PairSums {
    std::ptrdiff_t n;
    const int* labels;
    const double* column_labels;  // labels as doubles, by column
    double* within_sum;
    double total_sum;
    Unit unit;
    std::ptrdiff_t i;      // the row being added
    std::ptrdiff_t left;   // its pairs in the unit still to add
    const double* d2;      // the next pair's distance
    const double* label;   // and its column's label
    double group_sum;      // within_sum of row i's group g, in a register
    double group_label;    // g as a double
    int g;
};

// Sums of 0.0 (+0.0, as every sum starts) and no unit yet.
KAVRO_ALWAYS_INLINE PairSums no_pairs_yet(int n, const int* labels,
                                          const double* column_labels,
                                          double* within_sum) {
    PairSums sums = PairSums();
    sums.n = n;
    sums.labels = labels;
    sums.column_labels = column_labels;
    sums.within_sum = within_sum;
    return sums;
}

// Row i's pairs in the unit, j from max(first, i + 1) on; a row whose pairs
// start in this unit takes up its group's sum.
KAVRO_ALWAYS_INLINE void open_row(PairSums& sums) {
    const Unit& unit = sums.unit;
    sums.left = 0;
    if (sums.i >= unit.i0 + unit.rows || sums.i + 1 >= unit.end) return;
    const std::ptrdiff_t j = unit.first > sums.i + 1 ? unit.first : sums.i + 1;
    sums.left = unit.end - j;
    sums.d2 = unit.d2 + (sums.i - unit.i0) * unit.stride + (j - unit.first);
    sums.label = sums.column_labels + j;
    if (j == sums.i + 1) {
        sums.g = sums.labels[sums.i];
        sums.group_label = sums.g;
        sums.group_sum = sums.within_sum[sums.g];
    }
}

// A row whose pairs end in this unit hands its group's sum back.
KAVRO_ALWAYS_INLINE void close_row(PairSums& sums) {
    if (sums.unit.end == sums.n) sums.within_sum[sums.g] = sums.group_sum;
    ++sums.i;
    open_row(sums);
}

// Hands over a unit of distances once the previous one is all added.
KAVRO_ALWAYS_INLINE void start_unit(PairSums& sums, const Unit& unit) {
    sums.unit = unit;
    sums.i = unit.i0;
    open_row(sums);
}

// Pairs t and t + 1 from d2, and the same masked to +0.0 where the column's
// group is not the row's. The mask gives the group's sum +0.0 for pairs of
// other groups instead of a branch, which would mispredict on mixed groups:
// the sum starts at +0.0 and only receives non-negative or NaN terms, so it
// is never -0.0, the one value that adding +0.0 would change.
KAVRO_ALWAYS_INLINE void two_pairs(const double* d2, const double* label,
                                   const lanes2& group_label, lanes2& pairs,
                                   lanes2& same_group) {
    lanes2 column_label;
    load_lanes(pairs, d2);
    load_lanes(column_label, label);
    same_group = (lanes2)((decltype(pairs == pairs))pairs &
                          (column_label == group_label));
}

// Adds the next `count` pairs of row i, two at a time; an odd last pair
// reads one distance and label beyond it, which the buffers hold, and leaves
// them.
KAVRO_ALWAYS_INLINE void add_row_pairs(PairSums& sums, std::ptrdiff_t count) {
    const double* d2 = sums.d2;
    const double* label = sums.label;
    const lanes2 group_label = {sums.group_label, sums.group_label};
    double total_sum = sums.total_sum;
    double group_sum = sums.group_sum;
    lanes2 pairs, same_group;
    std::ptrdiff_t t = 0;
    for (; t + 1 < count; t += 2) {
        two_pairs(d2 + t, label + t, group_label, pairs, same_group);
        total_sum = total_sum + pairs[0];
        group_sum = group_sum + same_group[0];
        total_sum = total_sum + pairs[1];
        group_sum = group_sum + same_group[1];
    }
    if (t < count) {
        two_pairs(d2 + t, label + t, group_label, pairs, same_group);
        total_sum = total_sum + pairs[0];
        group_sum = group_sum + same_group[0];
    }
    sums.total_sum = total_sum;
    sums.group_sum = group_sum;
    sums.d2 = d2 + count;
    sums.label = label + count;
    sums.left -= count;
}

// Adds up to `steps` pairs, row after row. Nearly every call stays inside
// one row, and that case skips the bookkeeping of rows and units.
KAVRO_ALWAYS_INLINE void add_pairs(PairSums& sums, std::ptrdiff_t steps) {
    if (steps < sums.left) {
        add_row_pairs(sums, steps);
        return;
    }
    while (steps > 0 && sums.left > 0) {
        const std::ptrdiff_t count = steps < sums.left ? steps : sums.left;
        add_row_pairs(sums, count);
        steps -= count;
        if (sums.left == 0) close_row(sums);
    }
}

KAVRO_ALWAYS_INLINE void add_remaining_pairs(PairSums& sums) {
    add_pairs(sums, PTRDIFF_MAX);
}

// How far the sums move on during a tile: by `steps` pairs after every
// `features` features.
struct SumsPace {
    int features;
    std::ptrdiff_t steps;
};

// Enough pairs for the sums to keep up with the tiles, and even, since they
// are added two at a time. Each call of add_pairs() has a fixed cost beyond
// its pairs, so with many features the calls come every few features, with
// at least eight pairs each.
KAVRO_ALWAYS_INLINE SumsPace sums_pace(int p, int tile_pairs) {
    SumsPace pace = {1, 0};
    if (p == 0) return pace;
    const std::ptrdiff_t features = static_cast<std::ptrdiff_t>(p);
    pace.features =
        static_cast<int>((8 * features + tile_pairs - 1) / tile_pairs);
    const std::ptrdiff_t calls = (features + pace.features - 1) / pace.features;
    pace.steps = (tile_pairs + 2 * calls - 1) / (2 * calls) * 2;
    return pace;
}

// Squared distances of rows i0 ... i0 + R - 1 to the JV * W columns from j0
// (a panel's first), written to the unit's buffer, while the sums move on at
// `pace`.
template <typename V, int JV, int R>
KAVRO_ALWAYS_INLINE void tile_squared_distances(const Panels& data,
                                                std::ptrdiff_t i0,
                                                std::ptrdiff_t j0,
                                                const Unit& unit,
                                                PairSums& sums,
                                                const SumsPace& pace) {
    const int width = sizeof(V) / sizeof(double);
    V acc[R][JV];
#pragma GCC unroll 8
    for (int r = 0; r < R; ++r) {
#pragma GCC unroll 4
        for (int v = 0; v < JV; ++v) acc[r][v] = V{};
    }
    const double* xi = observation(data, i0);
    const double* xj = observation(data, j0);
    int features_to_sums = pace.features;
    for (int k = 0; k < data.p; ++k, xi += data.width, xj += data.width) {
        V column[JV];
#pragma GCC unroll 4
        for (int v = 0; v < JV; ++v) load_lanes(column[v], xj + v * width);
#pragma GCC unroll 8
        for (int r = 0; r < R; ++r) {
#pragma GCC unroll 4
            for (int v = 0; v < JV; ++v) {
                const V diff = xi[r] - column[v];
                acc[r][v] = acc[r][v] + diff * diff;
            }
        }
        if (--features_to_sums == 0) {
            add_pairs(sums, pace.steps);
            features_to_sums = pace.features;
        }
    }
    double* out = unit.d2 + (i0 - unit.i0) * unit.stride + (j0 - unit.first);
#pragma GCC unroll 8
    for (int r = 0; r < R; ++r) {
#pragma GCC unroll 4
        for (int v = 0; v < JV; ++v) {
            store_lanes(out + r * unit.stride + v * width, acc[r][v]);
        }
    }
}

// Two units of distances: one being computed, one being added; and a
// distance more for add_pairs() to read beyond the last.
struct UnitBuffers {
    LineAlignedArray values;
    std::ptrdiff_t stride;
    std::ptrdiff_t size;  // of one unit
};

UnitBuffers unit_buffers(int rows, std::ptrdiff_t stride) {
    UnitBuffers buffers;
    buffers.stride = stride;
    buffers.size = rows * stride;
    buffers.values = line_aligned_zeros(2 * buffers.size + 1);
    return buffers;
}

// Computes every unit of rows i0 ... i0 + R - 1 (one per stretch of
// `stretch` columns), each while the previous unit is added.
template <typename V, int JV, int R>
KAVRO_ALWAYS_INLINE void pass_over_rows(const Panels& data, int n,
                                        std::ptrdiff_t stretch,
                                        UnitBuffers& buffers, int& parity,
                                        std::ptrdiff_t i0, PairSums& sums) {
    const int tile_columns = JV * (sizeof(V) / sizeof(double));
    const SumsPace pace = sums_pace(data.p, R * tile_columns);
    const std::ptrdiff_t first = (i0 + 1) / tile_columns * tile_columns;
    for (std::ptrdiff_t s0 = first; s0 < n; s0 += stretch) {
        Unit unit;
        unit.i0 = i0;
        unit.rows = R;
        unit.first = s0;
        unit.end = s0 + stretch < n ? s0 + stretch : n;
        unit.d2 = buffers.values.start() + parity * buffers.size;
        unit.stride = buffers.stride;
        for (std::ptrdiff_t j0 = s0; j0 < unit.end; j0 += tile_columns) {
            tile_squared_distances<V, JV, R>(data, i0, j0, unit, sums, pace);
        }
        add_remaining_pairs(sums);
        start_unit(sums, unit);
        parity ^= 1;
    }
}

// Every row of every unit, R rows at a time, each unit while the previous
// one is added.
template <typename V, int JV, int R>
KAVRO_ALWAYS_INLINE void pass_in_units(const Panels& data, int n,
                                       std::ptrdiff_t stretch,
                                       PairSums& sums) {
    UnitBuffers buffers = unit_buffers(R, stretch);
    int parity = 0;
    for (std::ptrdiff_t i0 = 0; i0 + 1 < n; i0 += R) {
        pass_over_rows<V, JV, R>(data, n, stretch, buffers, parity, i0, sums);
    }
    add_remaining_pairs(sums);
}

// The doubles that the two units may take together, 16 MB: rows go four
// at a time (eight, on AVX-512 with many features and few observations)
// while whole rows fit, then two, and then one at a time, in stretches that
// stay in the core's caches. Each row more in a unit saves a pass over the data. The tests also
// run against a build with tiny units, so that small data take every way
// through the units that large data take.
// Beyond the rows, the buffers hold the distance that add_pairs() may read
// past the last and the slack that aligns them to a cache line.
const std::ptrdiff_t unit_slack = 1 + alignment_slack;
#if defined(KAVRO_SMALL_UNITS)
const std::ptrdiff_t unit_budget = 2 * 8 * 16 + unit_slack;
const std::ptrdiff_t one_row_stretch = 48;
#else
const std::ptrdiff_t unit_budget = std::ptrdiff_t(1) << 21;
const std::ptrdiff_t one_row_stretch = 4096;
#endif

KAVRO_ALWAYS_INLINE bool whole_rows_fit(int rows, std::ptrdiff_t columns) {
    return 2 * rows * columns + unit_slack <= unit_budget;
}

template <typename V, int JV>
KAVRO_ALWAYS_INLINE double tiled_pair_pass(const double* obs, int p, int n,
                                           const int* labels,
                                           double* within_sum) {
    const int tile_columns = JV * (sizeof(V) / sizeof(double));
    const Panels data = panel_copy(obs, p, n, labels, tile_columns);
    PairSums sums =
        no_pairs_yet(n, labels, data.labels.start(), within_sum);
    if (whole_rows_fit(4, data.columns)) {
        pass_in_units<V, JV, 4>(data, n, data.columns, sums);
    } else if (whole_rows_fit(2, data.columns)) {
        pass_in_units<V, JV, 2>(data, n, data.columns, sums);
    } else {
        pass_in_units<V, JV, 1>(
            data, n, one_row_stretch / tile_columns * tile_columns, sums);
    }
    return sums.total_sum;
}

#if KAVRO_X86 && !defined(KAVRO_NO_AVX512)
// Eight rows at a time against JV vectors of columns, in units of whole
// rows, which the caller has checked fit.
template <typename V, int JV>
KAVRO_ALWAYS_INLINE double eight_row_pair_pass(const double* obs, int p,
                                               int n, const int* labels,
                                               double* within_sum) {
    const int tile_columns = JV * (sizeof(V) / sizeof(double));
    const Panels data = panel_copy(obs, p, n, labels, tile_columns);
    PairSums sums =
        no_pairs_yet(n, labels, data.labels.start(), within_sum);
    pass_in_units<V, JV, 8>(data, n, data.columns, sums);
    return sums.total_sum;
}

// Eight rows against two vectors of columns take as many instructions per
// pair as four rows against three, and pass over the data half as often, but
// their units take twice the memory. That pays where many features make the
// vector arithmetic, not the chains of sums, set the pace (with few, the
// larger tiles leave the sums behind), and while both units stay in the
// core's own cache: beyond it they crowd the data out of the shared one.
const int many_features = 16;
const std::ptrdiff_t core_cache_doubles = std::ptrdiff_t(1) << 17;  // 1 MiB

KAVRO_ALWAYS_INLINE bool eight_rows_pay(int p, std::ptrdiff_t columns) {
    return p >= many_features && whole_rows_fit(8, columns) &&
           2 * 8 * columns <= core_cache_doubles;
}

__attribute__((target("avx512f"))) double pair_pass_avx512(
    const double* obs, int p, int n, const int* labels, double* within_sum) {
    // tiles of two vectors of eight columns
    if (eight_rows_pay(p, panel_columns(n, 2 * 8))) {
        return eight_row_pair_pass<lanes8, 2>(obs, p, n, labels, within_sum);
    }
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
