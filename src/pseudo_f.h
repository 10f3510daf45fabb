#ifndef KAVRO_PSEUDO_F_H
#define KAVRO_PSEUDO_F_H

// The numeric core: plain C++ over raw pointers and sizes, with no R in it,
// so that it builds and runs on its own (see tools/cross-arch).

// The pseudo-F of n observations of p features stored observation by
// observation (feature k of observation c at obs[k + c * p]). labels must hold
// n group labels in 0 ... n_groups - 1.
double pseudo_f(const double* obs, int p, int n, const int* labels,
                int n_groups);

#endif
