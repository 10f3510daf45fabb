# Workers that stay from one test to the next (a user's cluster, the
# package's started workers, the sessions of a future plan) keep the large
# objects of the last runner they were sent (the Gower matrix, the
# observations), each under a key: a later test on the same data sends its
# runner with references in their place, and every piece then carries only
# its range of permutations. A key is made of the object's contents (the
# digest of its serialized bits, exact to the bit as identical() is) and of
# a token drawn once for each load of this package, so that no other load,
# process or data can name what a worker keeps; this session keeps the keys
# alone, never the objects, whose memory goes when the user's does. A worker
# that lacks a key says so, and is sent the objects then.

# Objects smaller than this go with the runner each time.
large_object_bytes <- 2^20

# Objects larger than this are sent for each test and dropped by the
# workers after it, rather than held by each worker between tests.
kept_bytes_limit <- 2^30

# The runner without its large objects, which come back by key in `data`;
# `keep` names those that the workers may keep after the test, and `unsent`
# is how many bytes of them this session has not sent before.
runner_parts <- function(runner) {
  data <- list()
  key_of <- function(x) {
    for (k in seq_along(data)) {
      if (identical(data[[k]], x, num.eq = FALSE)) return(names(data)[k])
    }
    # what is never kept needs no digest, only a name of its own
    name <- if (utils::object.size(x) > kept_bytes_limit) {
      worker_state$unkept <- (worker_state$unkept %||% 0) + 1
      paste0("unkept", worker_state$unkept)
    } else {
      content_digest(x)
    }
    paste("kavro", load_token(), name, sep = "-")
  }
  light <- without_large_objects(runner, function(x) {
    key <- key_of(x)
    data[[key]] <<- x
    structure(list(key = key), class = "kavro_kept")
  })
  sizes <- vapply(data, function(x) as.numeric(utils::object.size(x)),
                  numeric(1))
  unsent <- sum(sizes[!names(data) %in% worker_state$sent])
  keep <- names(data)[sizes <= kept_bytes_limit]
  worker_state$sent <- keep
  list(runner = light, data = data, keep = keep, unsent = unsent)
}

# The MD5 digest of `x` as serialized: one pass over its bits, through a
# file since base R digests files only.
content_digest <- function(x) {
  file <- tempfile("kavro-digest-", tmpdir = tempdir(check = TRUE))
  on.exit(unlink(file))
  con <- file(file, "wb")
  serialize(x, con, xdr = FALSE)
  close(con)
  unname(tools::md5sum(file))
}

# A token of this load of the package, the same for the rest of it: the
# host, the process, its temporary directory (named at random by the
# system), the time to the microsecond and the C library's generator, which
# tempfile() draws from, so that the user's random numbers (R's generator
# and `.Random.seed`) are left as they were.
load_token <- function() {
  if (is.null(worker_state$token)) {
    worker_state$token <- paste(
      Sys.info()[["nodename"]], Sys.getpid(), basename(tempdir()),
      format(Sys.time(), "%Y%m%d%H%M%OS6"), basename(tempfile("")),
      sep = ":")
  }
  worker_state$token
}

# `f` with each large object in the environments that go with it (those
# up to a package's or the session's, copied, never changed) and in the
# lists they hold replaced by `stand_in(object)`.
without_large_objects <- function(f, stand_in) {
  originals <- copies <- list()
  copy_frame <- function(env) {
    if (is_top_frame(env)) return(env)
    for (k in seq_along(originals)) {
      if (identical(originals[[k]], env)) return(copies[[k]])
    }
    copy <- new.env(parent = emptyenv())
    originals[[length(originals) + 1L]] <<- env
    copies[[length(copies) + 1L]] <<- copy
    parent.env(copy) <- copy_frame(parent.env(env))
    for (name in ls(env, all.names = TRUE)) {
      assign(name, light(get(name, envir = env, inherits = FALSE)),
             envir = copy)
    }
    copy
  }
  light <- function(x) {
    if (is.function(x)) {
      if (!is.primitive(x)) environment(x) <- copy_frame(environment(x))
      return(x)
    }
    if (is.environment(x)) return(copy_frame(x))
    if (utils::object.size(x) < large_object_bytes) return(x)
    if (is.list(x)) return(map_list(x, light))
    stand_in(x)
  }
  light(f)
}

is_top_frame <- function(env) {
  identical(env, topenv(env)) || identical(env, emptyenv())
}

# `x`, a list, with `f` applied to its elements and its attributes kept.
map_list <- function(x, f) {
  attrs <- attributes(x)
  y <- lapply(unclass(x), f)
  attributes(y) <- attrs
  y
}


#' Release what the workers keep between tests
#'
#' Workers that stay from one test to the next keep the last test's data
#' (the dissimilarities, or the observations, as the test holds them, or
#' their share of the Gower matrix with `distributed`), so that another
#' test on the same data sends them only ranges of permutations.
#' `release_workers()` frees that memory at once: the workers of `cl` drop
#' what they keep, as do those of a cluster or multisession plan that tests
#' use directly (see `parallel` in [permanova_test()]), and the package's
#' own workers (`parallel = k`) are stopped; the next test that pays for
#' them starts them anew and sends its data again.
#'
#' This session keeps none of that data itself, only names for it, so the
#' memory here goes with the user's objects. The workers' copies go at the
#' next test on other data, when the workers are stopped, or by this
#' function; the sessions of other future plans drop theirs at their next
#' test.
#'
#' @param cl `NULL`, or a cluster given to the tests as `cl`. A node that
#'   cannot be reached is passed over.
#' @return `NULL`, invisibly.
#' @seealso [permanova_test()], whose `parallel` and `cl` say which workers
#'   keep data.
#' @examples
#' release_workers()
#' \donttest{
#' cl <- parallel::makeCluster(2)
#' x <- matrix(rnorm(2000 * 3), 2000)
#' g <- gl(4, 500)
#' fit <- permanova_test(x ~ g, permutations = 999, cl = cl)
#' release_workers(cl)
#' parallel::stopCluster(cl)
#' }
#' @export
release_workers <- function(cl = NULL) {
  if (!is.null(cl) && !inherits(cl, "cluster")) {
    abort("`cl` must be NULL or a cluster made by parallel::makeCluster(), ",
          "not ", describe_object(cl))
  }
  worker_state$sent <- NULL
  worker_state$known_shares <- NULL
  # (jobs that run in this session, as future.batchtools' interactive ones,
  # keep here what workers keep)
  keep_only(character())
  stop_started_workers()
  plan_cluster <- staying_plan_cluster()
  for (workers in list(cl, plan_cluster)) {
    if (!is.null(workers)) in_step(workers, forget_kept_call())
  }
  invisible(NULL)
}

# A call of forget_kept() made of base functions alone: a function of the
# package's namespace would make a worker that has never loaded the package
# load it, and one that cannot find it fail to read the call and stop.
forget_kept_call <- function() {
  call <- function(token) {
    if (!isNamespaceLoaded("KaVRO")) return(token)
    getNamespace("KaVRO")$forget_kept(token)
  }
  environment(call) <- baseenv()
  call
}
