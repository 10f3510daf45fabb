/*
 * Registers the two .Call entry points with R when the shared library is loaded.
 */
#include <R.h>
#include <Rinternals.h>
#include <R_ext/Rdynload.h>

extern "C" {
SEXP _KaVRO_kavro_permanova_f(SEXP X, SEXP labels, SEXP n_groups);
SEXP _KaVRO_kavro_opt_weak_learner(SEXP X, SEXP labels, SEXP n_groups,
                                   SEXP n_iterations, SEXP learning_rate);
}

// Each count must equal the parameters declared above, because R checks a .Call against it; the
// NULL row marks the table's end.
static const R_CallMethodDef call_routines[] = {
    {"_KaVRO_kavro_permanova_f", (DL_FUNC)&_KaVRO_kavro_permanova_f, 3},
    {"_KaVRO_kavro_opt_weak_learner", (DL_FUNC)&_KaVRO_kavro_opt_weak_learner,
     5},
    {NULL, NULL, 0}};

// Only the registered routines can be called: symbol search is switched off.
extern "C" void R_init_KaVRO(DllInfo* dll) {
    R_registerRoutines(dll, NULL, call_routines, NULL, NULL);
    R_useDynamicSymbols(dll, FALSE);
}
