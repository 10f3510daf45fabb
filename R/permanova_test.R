#' PERMANOVA on data or dissimilarities: adonis2-style model tests
#'
#' Tests the terms of a linear model for multivariate observations by
#' permutation, as [vegan::adonis2()] does with `method = "euclidean"`: the
#' same formulas, arguments, table and permutations, computed from the data
#' themselves rather than from a distance matrix, in time proportional to
#' the size of the data for each permutation.
#'
#' `permanova_test(Y ~ A * B + x, data = env)` fits the model on the right
#' side (anything [stats::model.matrix()] understands: factors, numeric
#' covariates, interactions, `-`, `.`) to the rows of the numeric matrix or
#' data frame `Y`, found in `data` or where the formula was made. With
#' `by = NULL` (the default, as in adonis2 since vegan 2.6-6) the whole
#' model is tested at once, in one row named `Model` (or, for a model of a
#' single term, by that term, as the one-way forms name it); with `"terms"` the
#' terms are added one after the other and each is tested given those before
#' it; with `"margin"`, each given all the others; with `"onedf"`, each
#' column of the model in turn. For term \eqn{k} with \eqn{q_k} degrees of
#' freedom and sum of squares \eqn{SS_k}, the residual sum of squares
#' \eqn{SS_R} of the whole model on \eqn{r} residual degrees of freedom,
#' \deqn{F_k = \frac{SS_k / q_k}{SS_R / r}.}{F_k = (SS_k / q_k) / (SS_R / r).}
#' With the Euclidean distance these are the sums of squares of the
#' multivariate linear model; the permutations take the rows of `Y` in
#' random orders, the model fixed, and test every term on the same
#' permutations. The p-value of a term is \eqn{(1 + k) / (1 + B)}, where
#' \eqn{k} of the \eqn{B} permuted F are at least the observed one (to within
#' a relative 1e-9, so that orders which reproduce the observed configuration
#' count although their sums are rounded differently).
#'
#' The model matrix is decomposed once (QR); each permutation then costs
#' one projection of the data, done for many permutations in one matrix
#' product. The residual sum of squares is never taken as the total less
#' the model's where that would lose digits: for a strong effect the
#' residuals themselves are summed, so that a perfect or near-perfect
#' separation gives the smallest p-value the design allows, a residual sum
#' of squares of at least 0 and a large or infinite F. With more features
#' than observations the data are replaced by their coordinates in an
#' orthonormal basis of at most \eqn{n} columns, which keeps every distance.
#'
#' The one-way forms remain: `permanova_test(x, groups)` for a matrix and a
#' grouping, and `permanova_test(Species ~ ., iris)`, where the left side is
#' a single factor, character or logical column: the groups, whose features
#' are the columns the right side makes.
#'
#' Missing values in the model's variables are refused by name, as
#' `na.action = na.fail` (the default, as in adonis2) has it; with
#' `na.action = na.omit` or `na.exclude` their rows are left out of the
#' test, from the response as well (the rows of the data, or the rows and
#' columns of the dissimilarities, which are made and corrected of all the
#' observations first, as adonis2 makes them), from `strata` and from the
#' blocks and plots of a [permute::how()] design; a matrix of permutations
#' is then one of the rows kept.
#'
#' Permutations follow the permute package: `permutations` is a count, a
#' [permute::how()] design (blocks, plots, series, grids) or a matrix with
#' one permutation of the observations per row; `strata` blocks a count or a
#' design. When the design allows no more distinct permutations than
#' requested, or fewer than the design's `minperm` (5040 by default), all of
#' them are used and the heading says so: the p-value is then exact. A
#' design that allows no permutation besides the observed order is an
#' error. Random permutations come in chunks, each seeded from its own
#' L'Ecuyer-CMRG stream derived from a single draw of the session's
#' generator, whose kind is left as it was: the result is reproducible after
#' [set.seed()] and the same with or without workers, whatever their number.
#' Free permutations are drawn by the dqrng package's generator (much faster
#' than [sample.int()] for large data), whose own state is left as it was.
#' `permute =` says what is permuted: the observations (`"raw"`, the
#' default, as adonis2 does), or residuals (see Permutation methods; with
#' `Error()` strata, residuals under the reduced model are the default).
#'
#' @param x for the default method, a numeric matrix or data frame with one
#'   row per observation, as for [permanova_f()], or dissimilarities: a
#'   `dist` object or a square symmetric matrix (see Dissimilarities); for
#'   the methods of `print`
#'   and `plot`, a result of `permanova_test`.
#' @param groups the grouping of the rows of `x`: a factor, character,
#'   integer-valued numeric or logical vector without missing values and
#'   with at least two distinct groups. Numeric groups with more distinct
#'   values than half the observations give a warning: a numeric covariate
#'   belongs in the formula interface.
#' @param formula a model formula `Y ~ model`, with an optional `Error()`
#'   term (see Error strata), or `groups ~ features` (see Details).
#' @param data a data frame holding the variables of `formula` (phyloseq's
#'   sample data, or a phyloseq object for its sample data, among them: see
#'   Names and phyloseq), or `NULL` to take them from where the formula was
#'   made. Where it and the response both name their observations, they are
#'   matched by name.
#' @param permutations the number of random permutations (a whole number;
#'   0 gives the table alone, each p-value 1, as in adonis2), a
#'   [permute::how()] design, or an integer matrix with one permutation of
#'   the observations per row.
#' @param by `NULL` (the default: the whole model), `"terms"`, `"margin"` or
#'   `"onedf"`, as described in Details.
#' @param strata `NULL`, or a vector with one entry per observation whose
#'   values define blocks: rows are then permuted only within their block.
#' @param parallel the workers to share the permutations with: `NULL` for
#'   none (unless a future plan is set, see below); a number of workers,
#'   started at the first test that pays for them and kept for the session
#'   (forks of this session where the platform has them, sockets
#'   elsewhere), at most [parallelly::availableCores()], which honours a
#'   scheduler's allocation, cgroups and `mc.cores` (a message says so when
#'   more are asked for); `"future"` for futures of the current
#'   [future::plan()] (through future.apply), which is also what `NULL`
#'   means when a plan of more than one worker is set; or, as in adonis2, a
#'   cluster, taken as `cl`. Ignored when `cl` is given. The results are the
#'   same bits whatever the workers and their number. Workers are only used
#'   where they save time: a run first works alone for about a hundredth of
#'   a second, which tells how long the rest would take; a job that ends
#'   within a few tenths of a second runs here, and a small one may use
#'   fewer workers than asked for. The workers take pieces of the work as
#'   they are free; when one is killed, the pieces are done here, with a
#'   warning and the same result. Ctrl-C ends the run at once and stops
#'   these workers (the next test starts new ones). Workers that stay from
#'   one test to the next (these, those of `cl`, and the sessions of a
#'   multisession, cluster or mirai plan) keep the last test's data, so
#'   that another test on the same data sends them only ranges of
#'   permutations; [release_workers()] frees it. Each future takes one
#'   worker's share; the jobs
#'   of a scheduler (future.batchtools) read them from one file written in
#'   the directory of future's cache (`future.cache.path`, `.future` in the
#'   working directory), and are used only for minutes of work each, a job
#'   of future.batchtools' local backends for seconds: a plan that cannot
#'   pay runs here, with a message. A plan of one worker on a scheduler is
#'   used when asked for with `parallel = "future"`. While none of its
#'   futures runs, the workers of a cluster plan that collects their
#'   garbage at each future (the default from future 1.40) are used as
#'   those of `cl` are. On hosts or a scheduler, set a plan and
#'   leave `parallel` as it is:
#'   `future::plan(future::cluster, workers = c("host1", "host2"))`, or
#'   `future::plan(future.batchtools::batchtools_slurm, workers = 8)` where
#'   each future is a Slurm job (KaVRO must be installed where the workers
#'   run); see the vignette.
#' @param cl `NULL`, or a cluster made by [parallel::makeCluster()] or
#'   [parallelly::makeClusterPSOCK()] over which to spread the
#'   permutations; it may span hosts. The workers must be able to load
#'   KaVRO, which they do from the libraries this session uses. A cluster
#'   of parallelly sends each message at once; one of parallel's waits 40
#'   ms or more a message unless made with `options(socketOptions =
#'   "no-delay")`, so that only long jobs are worth sharing. The progress
#'   moves after each round of pieces (about a second), the only moments
#'   when parallel's exported functions return. After Ctrl-C, the run
#'   returns once each worker has finished the piece it has (a fraction of
#'   a second), with the cluster as it was, ready for the next call: the
#'   workers answer each piece with a word, keeping its statistics until
#'   the end, so that an interrupt never falls within an answer. After an
#'   error on a worker, the error says so, and the cluster is usable as
#'   well. A node that stops during a test (killed, out of memory) is named
#'   in a warning and its pieces are done here, with the same result; later
#'   tests go on without it, with a warning.
#' @param progress whether to signal the progress of the permutations, as
#'   progressr's progression conditions (progressr must be installed), on
#'   every path (here, forks, a cluster, futures), at least every half
#'   second. The test never shows them itself: you choose whether and how,
#'   by running it within [progressr::with_progress()] or after
#'   `progressr::handlers(global = TRUE)`, and with
#'   [progressr::handlers()] (a text bar by default, in interactive sessions
#'   only). `FALSE` signals nothing, whatever handlers listen.
#' @param ... for `plot`, graphical parameters passed to
#'   [graphics::hist()]; for `print`, passed to the print method of
#'   `"anova"` tables. The test methods take no further arguments.
#' @return An `"anova"` data frame (of class `"kavro_permanova"`), as
#'   [vegan::adonis2()] returns: one row per tested term (or `Model`), then
#'   `Residual` and `Total`, with columns `Df`, `SumOfSqs`, `R2` (the share
#'   of the total sum of squares), `F` and `Pr(>F)`. Its attributes hold the
#'   printed `heading` (the test, the permutation design and the call), the
#'   permuted statistics `F.perm` (one column per term, one row per
#'   permutation), the permutation `design` and its permute `control`.
#'   With Error() strata (see Error strata) the rows are those of each
#'   stratum, named `"[stratum] term"`, and `design` and `control` are lists
#'   with one entry per tested stratum. `as.data.frame()` gives the table
#'   with the effect sizes (see Effect sizes) as columns `omega2`,
#'   `omega2.partial` and `R2.adj` before `Pr(>F)`, and, for strata, the
#'   columns `Stratum` and `Term` first; `summary()` prints that table with
#'   the heading. `plot` draws each term's permutation distribution with the
#'   observed F marked, the panels laid out to fit the device (see
#'   [kavro_autoplot] for ggplot2), and [ordination()] the observations with
#'   the test in the caption. With Error() strata, `F.perm` has a column for
#'   each tested row, named as the row, and as many rows as the stratum with
#'   the most permutations: a stratum enumerated in full, which has fewer,
#'   ends its column in `NA`.
#' @seealso [permanova_f()] for the pairwise pseudo-F of a grouping alone.
#' @examples
#' # two factors and their interaction, for four measurements of iris
#' flowers <- iris[1:100, ]
#' flowers$size <- ifelse(flowers$Sepal.Length > 5.5, "large", "small")
#' measures <- as.matrix(flowers[1:4])
#' set.seed(1)
#' permanova_test(measures ~ Species * size, data = flowers, by = "terms",
#'                permutations = 199)
#'
#' # each term given the others, and a numeric covariate
#' set.seed(1)
#' test <- permanova_test(measures[, 3:4] ~ Sepal.Width + Species,
#'                        data = flowers, by = "margin", permutations = 199)
#' test$"Pr(>F)"
#' plot(test)
#'
#' # the one-way forms: a grouping of the rows of a matrix
#' set.seed(1)
#' permanova_test(iris[1:4], iris$Species, permutations = 99)
#' set.seed(1)
#' permanova_test(Species ~ ., data = iris, permutations = 99)
#'
#' # labels permuted within two blocks of the data, through permute
#' block <- rep(1:2, each = 75)
#' set.seed(2)
#' permanova_test(iris[1:4], sample(iris$Species),
#'                permutations = permute::how(nperm = 199,
#'                                            blocks = factor(block)))
#' @order 1
#' @export
permanova_test <- function(x, ...) UseMethod("permanova_test")

#' @name permanova_test
#' @rdname permanova_test
#' @order 8
#' @section Dissimilarities:
#' Any dissimilarity can take the place of the data, as in
#' [vegan::adonis2()]: `permanova_test(d ~ A + B, data = env)` or
#' `permanova_test(d, groups)`, with `d` a `dist` object (from [stats::dist()],
#' [vegan::vegdist()], a UniFrac computation, ...) or a square symmetric
#' matrix. The table is that of adonis2 on the same dissimilarities: with
#' \eqn{A} the squared dissimilarities and \eqn{J} the centring matrix, the
#' Gower matrix \eqn{G = -\frac{1}{2} J A J}{G = -1/2 J A J} gives every sum
#' of squares as a trace, \eqn{tr(W' G W)} for an effect whose orthonormal
#' model columns are \eqn{W}, and the total as \eqn{tr(G)}; semimetric
#' dissimilarities, whose \eqn{G} has negative eigenvalues, are used as they
#' are unless `add` says otherwise. The designs, `by`, the parallel runs
#' and the result are those of the Euclidean test, and the permutations
#' drawn after the same [set.seed()] are the same. Each chunk of
#' permutations costs one product of \eqn{G} with the model columns of all
#' its permutations,
#' \eqn{O(n^2 q)}{O(n^2 q)} per permutation for \eqn{q} model columns; no
#' permuted copy of \eqn{G} is made. For models of factors with all their
#' interactions (a one-way design among them), where the model explains more
#' than half of the total, the residual sum of squares is summed from the
#' dissimilarities within cells rather than taken as the total less the
#' model's: groups whose members coincide give a residual of 0.
#'
#' A square matrix is taken as dissimilarities when it is symmetric or has a
#' zero diagonal; it must then be symmetric (to a relative 1e-12), have a
#' zero diagonal and hold only finite, non-negative values, as a `dist`
#' object must, or it is refused with an error that says which. (To test
#' the rows of such a matrix as observations instead, give it as a data
#' frame.) With `method =` other than `"euclidean"`, observations in rows
#' are first turned into the dissimilarities that [vegan::vegdist()]
#' computes by that name (`"bray"` is adonis2's default); the vegan package
#' is then needed, and the first such call of a session loads it, once, in
#' about 1.5 s (mostly the packages vegan itself loads); no other call
#' loads it. Dissimilarities given as such are used as they are,
#' whatever `method` says. Five of vegdist's methods are the Euclidean
#' distances of a transform of the data, which [vegan::decostand()] makes:
#' `"aitchison"` (of the centred log-ratios, `"clr"`, for positive data;
#' there is no `pseudocount =` argument: add the pseudocount to the data
#' yourself, `permanova_test(dune + 1 ~ Management, dune.env, method =
#' "aitchison")` being adonis2's `pseudocount = 1`),
#' `"robust.aitchison"` (`"rclr"`, which keeps zeros),
#' `"chord"` (rows normalised to unit length), `"hellinger"` and `"chisq"`
#' (`"chi.square"`). These take the data path, with no \eqn{n \times n}{n x
#' n} matrix, and give adonis2's table with the same method.
#'
#' The arguments of adonis2 that change the dissimilarities do so here:
#' `binary = TRUE` reduces observations to presence and absence before their
#' dissimilarities are computed (for the Euclidean distance, on the data
#' themselves); `sqrt.dist = TRUE` takes the square roots of the
#' dissimilarities; `add` adds the smallest constant that makes them
#' Euclidean, `"lingoes"` (or `TRUE`) \eqn{2c} to every squared
#' dissimilarity off the diagonal, for \eqn{c} the largest magnitude of a
#' negative eigenvalue of \eqn{G}, `"cailliez"` \eqn{c} to every
#' dissimilarity, for \eqn{c} the largest real eigenvalue of
#' \eqn{(0, 2G; -I, -4G_1)}{(0, 2 G; -I, -4 G1)}, \eqn{G_1}{G1} the Gower
#' matrix of the dissimilarities themselves rather than of their squares.
#' Each is applied in that order, to the dissimilarities of all the
#' observations, and the heading names what was tested (`"sqrt(bray) +
#' lingoes"`, say). The corrections take an eigendecomposition of order
#' \eqn{n} (Lingoes) or \eqn{2n} (Cailliez, of a non-symmetric matrix):
#' \eqn{O(n^3)}{O(n^3)} time, minutes beyond a few thousand observations.
#'
#' Memory: besides the dissimilarities themselves, the test holds \eqn{G}
#' once, the upper triangle of an \eqn{n \times n}{n x n} matrix of doubles
#' (about \eqn{4 n^2} bytes), and little more where it permutes residuals:
#' `permute = "full"` and `"reduced"` correct \eqn{G} by the columns of each
#' reduced model (\eqn{8 n} bytes per column) rather than copy it, and an
#' `Error()` stratum holds its own part of \eqn{G}, as large again, with a
#' whole \eqn{n \times n}{n x n} matrix (\eqn{8 n^2} bytes) while that part
#' is made. Dissimilarities made of data (by `method = "bray"`, say) add
#' their `dist` object, \eqn{4 n^2} bytes, twice that while
#' [vegan::vegdist()] makes it; a factor model's sparse pass works in an
#' eighth of \eqn{8 n^2} bytes or less, and the permutations in chunks of
#' about 180 MB. \eqn{G} is 0.38 GiB at \eqn{n = 10,000}, 1.5 GiB at 20,000
#' and 9.3 GiB at 50,000: the largest \eqn{n} is about \eqn{\sqrt{M /
#' 4}}{sqrt(M / 4)} for \eqn{M} bytes of free memory, some 65,000 with 16
#' GiB. The test counts all of this (the residuals as copies of \eqn{G},
#' more than they take) before it makes any, and where the memory available
#' (on Linux the least of what the system reports, what the process's
#' address-space limit and its control group's limit leave) cannot hold it,
#' it stops at once with an error that says what it needs. R's heap may
#' grow beyond what the test holds between two collections of its garbage,
#' but R collects it before an allocation fails. The data themselves, with
#' the Euclidean distance, need no \eqn{n \times n}{n x n} matrix at all:
#' their test holds their centred copy (and, with more features than
#' observations, their \eqn{n \times n}{n x n} cross-products), and the
#' copies that `permute =` makes of it.
#'
#' Whatever the response, a test is refused before it starts, with what it
#' needs, where the free memory cannot hold its model (about six copies of
#' an \eqn{n \times}{n x} (model columns) matrix, twelve for `by =
#' "margin"`: a factor of many levels makes as many columns) or the results
#' of its permutations (about 32 bytes per permutation and tested term, and
#' 20 per permutation and observation for a design that is enumerated or
#' given as a matrix): `permutations = 1e9` needs some 30 GiB.
#' @param method for observations in rows, the dissimilarity to test them
#'   with: `"euclidean"` (the default, computed from the data themselves) or
#'   any other method of [vegan::vegdist()], such as `"bray"` or
#'   `"jaccard"`; ignored for dissimilarities given as such.
#' @param binary whether to reduce observations in rows to presence (values
#'   above 0) and absence before their dissimilarities are computed, as
#'   [vegan::vegdist()] does; refused for dissimilarities.
#' @param sqrt.dist whether to test the square roots of the dissimilarities.
#' @param add `FALSE` for no correction, `"lingoes"` (or `TRUE`) or
#'   `"cailliez"` for the constant that makes the dissimilarities Euclidean
#'   (see Dissimilarities).
#' @param na.action what to do with observations whose model variables are
#'   missing: [stats::na.fail()] (the default) refuses them, naming the
#'   variables; [stats::na.omit()] and [stats::na.exclude()] leave them out;
#'   a function or its name.
#' @examples
#'
#' # dissimilarities: Bray-Curtis on vegan's dune meadows
#' if (requireNamespace("vegan", quietly = TRUE)) {
#'   data(dune, dune.env, package = "vegan")
#'   bray <- vegan::vegdist(dune)
#'   set.seed(1)
#'   print(permanova_test(bray ~ Management + A1, data = dune.env,
#'                        by = "terms", permutations = 199))
#'   set.seed(1)
#'   print(permanova_test(dune ~ Management, data = dune.env,
#'                        method = "jaccard", permutations = 199))
#'   # adonis2's arguments: square roots of Bray-Curtis, made Euclidean
#'   set.seed(1)
#'   print(permanova_test(dune ~ Management + A1, data = dune.env,
#'                        method = "bray", sqrt.dist = TRUE,
#'                        add = "lingoes", by = "margin",
#'                        permutations = 199))
#' }
NULL


#' @rdname permanova_test
#' @order 2
#' @export
permanova_test.default <- function(x, groups, permutations = 999,
                                   strata = NULL,
                                   parallel = getOption("mc.cores"),
                                   cl = NULL, progress = TRUE,
                                   method = "euclidean", binary = FALSE,
                                   sqrt.dist = FALSE, add = FALSE,
                                   permute = c("raw", "reduced", "full"),
                                   statistic = "pseudo-F",
                                   p.method = "permutation", ...) {
  # Errors name the call as the user wrote it, through the generic.
  call <- sys.call(-1L)
  label <- grouping_label(substitute(groups))
  check_no_extra_arguments(..., call = call)
  x <- as_test_input(x, "x", call)
  dissimilarity <- dissimilarity_settings(method, binary, sqrt.dist, add, call)
  check_numeric_groups(groups, x$n, call = call)
  groups <- as_groups(groups, x$n, call = call)
  settings <- permanova_settings(
    permutations = permutations, strata = strata, by = "terms",
    permute = permute, statistic = statistic, p.method = p.method,
    parallel = parallel, cl = cl, progress = progress, call = call,
    entry = permanova_test.default)
  model <- grouping_model(groups, label)
  check_model_test_memory(x, dissimilarity, model, settings, "x")
  permanova_run(with_method(x, dissimilarity, "x", call), model, "x",
                settings)
}

#' @rdname permanova_test
#' @order 3
#' @export
permanova_test.formula <- function(formula, data = NULL, permutations = 999,
                                   by = NULL,
                                   parallel = getOption("mc.cores"),
                                   strata = NULL, cl = NULL, progress = TRUE,
                                   method = "euclidean", binary = FALSE,
                                   sqrt.dist = FALSE, add = FALSE,
                                   na.action = na.fail,
                                   permute = c("raw", "reduced", "full"),
                                   statistic = "pseudo-F", random = NULL,
                                   type = c("I", "II", "III"),
                                   p.method = "permutation", ...) {
  call <- sys.call(-1L)
  check_no_extra_arguments(..., call = call)
  data <- as_model_data(data, call)
  random <- random_variables(random, call)
  type <- check_choice(type, mixed_types, "type", call = call)
  read <- read_formula(formula, data, call)
  if (read$stratified && !is.null(random)) {
    abort("`random` and an Error() term both say how the model's ",
          "variation is stratified: give the random factors in one of ",
          "them", call = call)
  }
  settings <- permanova_settings(
    permutations = permutations, strata = strata,
    design = model_design(read, random), by = by, permute = permute,
    statistic = statistic, p.method = p.method, parallel = parallel, cl = cl,
    progress = progress, call = call)
  # checked when y is turned into them, so that a fault of y is told first
  delayedAssign("dissimilarity",
                dissimilarity_settings(method, binary, sqrt.dist, add, call))
  if (read$stratified) {
    return(run_stratified_test(read, na.action, dissimilarity, settings))
  }
  if (read$grouping_y) {
    parts <- formula_parts(read, call, na.action)
    x <- observations(parts$x)
    model <- grouping_model(parts$groups, parts$label)
    check_model_test_memory(x, dissimilarity, model, settings, "data")
    return(permanova_run(with_method(x, dissimilarity, "data", call), model,
                         "data", settings_on_rows(settings, parts$rows,
                                                  parts$n)))
  }
  parts <- model_formula_parts(read, call, na.action)
  check_model_test_memory(parts$y, dissimilarity, parts, settings,
                          parts$label)
  # dissimilarities of all the observations, as adonis2 makes them, before
  # those of the rows that `na.action` leaves out are dropped
  n <- parts$y$n
  y <- observations_of(with_method(parts$y, dissimilarity, parts$label,
                                   call), parts$rows)
  settings <- settings_on_rows(settings, parts$rows, n)
  if (!is.null(random)) return(mixed_run(y, parts, random, type, settings))
  permanova_run(y, parts, parts$label, settings)
}

# A grouping is the model of one factor.
grouping_model <- function(groups, label) {
  list(terms = terms(~ groups), frame = data.frame(groups = groups),
       term_labels = label)
}

# Numeric groups that cannot be labels, or that look like a covariate.
check_numeric_groups <- function(groups, n, call) {
  if (!is.numeric(groups) || anyNA(groups) || length(groups) != n) return()
  if (any(groups != round(groups))) {
    abort("`groups` has values that are not whole numbers, so it cannot ",
          "be a grouping; a numeric covariate belongs in the formula ",
          "interface: permanova_test(x ~ covariate, data)", call = call)
  }
  levels <- length(unique(groups))
  if (levels > n / 2) {
    warning(simpleWarning(paste0(
      "`groups` is numeric with ", levels, " distinct values for ", n,
      " observations: each value is taken as a group; for a numeric ",
      "covariate use the formula interface: permanova_test(x ~ covariate, ",
      "data)"), call = call))
  }
}

# The test of the input `y` under the model of `parts` (its terms, frame
# and term labels), as `settings` say; the tests of a pair of groups run it
# on theirs.
permanova_run <- function(y, parts, arg, settings) {
  call <- settings$call
  by <- settings$by
  n <- y$n
  statistic <- tested_statistic(settings$statistic, parts, by,
                                settings$permute, call)
  design <- permutation_design(settings$permutations, settings$blocks, n,
                               call = call)
  columns <- check_model_memory(parts$terms, parts$frame, parts$term_labels, by,
                              available_memory(), call)
  check_permutations_fit(permutation_count(design),
                         tested_effect_count(by, parts, columns),
                         if (is.null(held_perms(design))) 0 else n,
                         available_memory(), call)
  # The statistics permute the model rows; a given matrix orders the data,
  # as in adonis2.
  if (is_supplied(design)) {
    held_perms(design) <- inverse_permutations(held_perms(design))
  }
  response <- as_response(y, arg, call)
  check_response_varies(response, arg, call)
  model <- permanova_model(response,
                           unnamed_model_matrix(parts$terms, parts$frame),
                           parts$term_labels, by,
                           parts$droppable %||% parts$term_labels, call = call)
  model <- statistic$prepared(model)
  way <- p_method_of(settings)
  if (way$type == "moments") check_moments_apply(settings, model, design, call)
  statistic_of <- statistic$values
  identity <- matrix(seq_len(n))
  observed <- model_sums_of_squares(model, identity)
  values <- statistic_of(model, identity)[1L, ]
  obtained <- obtained_p_values(
    values, permuted_statistics(model, settings$permute, statistic_of),
    design, settings, moments = function() {
      moment_p_value(model, observed$effects[1L, 1L])
    },
    moment_tail = if (way$type == "tail" &&
                      is.null(moments_refusal(settings, model, design))) {
      function() {
        total <- observed$effects[1L, 1L] + observed$residual[1L]
        moment_log_tail(model, total)
      }
    },
    names = model$effect_names,
    smallest = function() {
      smallest_p_value(design, model$cells %||% seq_len(n), by_count = FALSE)
    })
  permuted <- obtained$permuted
  colnames(permuted) <- model$effect_names
  with_p_ways(permanova_table(model, observed, values, obtained$p_values,
                              permuted, obtained$design, settings, statistic),
              obtained, way, model$effect_names)
}

# The memory of the test of `input` under the model of `parts`, checked
# before the dissimilarities and the response are made (check_test_memory());
# with Error() strata, that of their parts.
check_model_test_memory <- function(input, dissimilarity, parts, settings,
                                    arg, strata = FALSE, tested = input$n) {
  by <- settings$by
  columns <- 1 + sum(model_term_widths(parts$terms, parts$frame))
  effects <- tested_effect_count(by, parts, columns)
  # the terms of random factors take their reduced models' residuals one
  # at a time
  if (identical(settings$design, "random")) {
    by <- "terms"
    effects <- min(length(parts$term_labels), 2)
  }
  check_test_memory(input, dissimilarity,
                    response_copies(settings$permute, by, effects, strata),
                    arg, settings$call, tested = tested)
}

# The number of statistics a test permutes, at most: one per term, per
# term that a margin test may drop, per model column, or one for the model.
tested_effect_count <- function(by, parts, columns) {
  switch(by %||% "model",
         terms = length(parts$term_labels),
         margin = length(parts$droppable %||% parts$term_labels),
         onedf = columns - 1,
         model = 1)
}

check_response_varies <- function(response, arg, call) {
  if (!(response$total > 0)) {
    abort("`", arg, "` does not vary: every observation is the same, so ",
          "the pseudo-F is undefined", call = call)
  }
}
