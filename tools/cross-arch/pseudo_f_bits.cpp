// Prints the bits of the pseudo-F of fixed pseudo-random data sets, computed
// by the package's own numeric core; the output of builds for different CPUs
// must be identical.
#include "../../src/pseudo_f.h"

#include <cinttypes>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <vector>

namespace {

// A fixed 64-bit generator, so that every build sees the same data.
std::uint64_t state = 0x9e3779b97f4a7c15u;
std::uint64_t next_bits() {
    state ^= state << 13;
    state ^= state >> 7;
    state ^= state << 17;
    return state;
}
double next_value() {
    const double u = static_cast<double>(next_bits() >> 11) * 0x1.0p-53;
    return (u - 0.5) * 8.0;
}

}  // namespace

int main() {
    const int ns[] = {2, 3, 5, 9, 24, 25, 49, 97, 301};
    const int ps[] = {1, 2, 3, 7, 9, 33};
    for (int n : ns) {
        for (int p : ps) {
            std::vector<double> x(static_cast<std::size_t>(n) * p);
            for (double& v : x) v = next_value();
            std::vector<int> labels(n);
            for (int& g : labels) g = static_cast<int>(next_bits() % 3);
            const double f = pseudo_f(x.data(), p, n, labels.data(), 3);
            // NaN's sign and payload are the CPU's own (x86 and ARM differ)
            if (f != f) {
                std::printf("n=%d p=%d NaN\n", n, p);
                continue;
            }
            std::uint64_t bits;
            std::memcpy(&bits, &f, sizeof bits);
            std::printf("n=%d p=%d %016" PRIx64 " %.17g\n", n, p, bits, f);
        }
    }
    return 0;
}
