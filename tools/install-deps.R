# Installs into the project library (the first entry of .libPaths(), set by
# the Makefile through R_LIBS) whatever the build and tests need and the
# machine lacks, from R's configured repositories. Packages named on the
# command line are optional extras: failing to install one only warns.
optional <- commandArgs(trailingOnly = TRUE)
lib <- .libPaths()[1L]

needed <- list(Rcpp = "1.0.13", dqrng = "0.4.0", permute = "0.9-0",
               parallelly = "1.30.0",
               testthat = "3.0.0")
for (extra in optional) needed[[extra]] <- "0.0"

repos <- getOption("repos")
if (is.null(repos) || identical(unname(repos["CRAN"]), "@CRAN@")) {
  stop("no CRAN repository is configured: set options(repos = ...) in ",
       "your Rprofile", call. = FALSE)
}

outdated <- function(pkg, minimum) {
  installed <- suppressWarnings(packageDescription(pkg, fields = "Version"))
  is.na(installed) || package_version(installed) < package_version(minimum)
}
missing <- names(needed)[mapply(outdated, names(needed), unlist(needed))]
if (length(missing)) {
  message("installing into ", lib, ": ", paste(missing, collapse = ", "))
  install.packages(missing, lib = lib, repos = repos, quiet = TRUE)
  still <- names(needed)[mapply(outdated, names(needed), unlist(needed))]
  if (length(setdiff(still, optional))) {
    stop("could not install: ", paste(setdiff(still, optional), collapse = ", "),
         call. = FALSE)
  }
  if (length(still)) {
    warning("optional packages not installed: ", paste(still, collapse = ", "),
            call. = FALSE)
  }
}
