# The package's main job, on R's iris data or on a CSV file:
#   Rscript kavro_demo.R [--out=DIR] [--data=FILE.csv --group=COLUMN]
# prints the pseudo-F of the groups, its permutation test and feature weights
# that pull two groups apart, and writes the two plots as PNG files into DIR.
library(KaVRO)

option <- function(name, default = "") {
  args <- commandArgs(trailingOnly = TRUE)
  hit <- grep(paste0("^--", name, "="), args, value = TRUE)
  if (length(hit)) sub(paste0("^--", name, "="), "", hit[length(hit)])
  else default
}

fail <- function(...) stop(paste0(...), call. = FALSE)

# The group column and the numeric columns of a CSV file; other columns are
# left out, with a note.
read_grouped_csv <- function(file, group) {
  if (!nzchar(group)) fail("give the group column with the data: GROUP=column")
  if (!file.exists(file)) fail("no such file: ", file)
  data <- utils::read.csv(file, check.names = FALSE)
  if (!group %in% names(data)) {
    fail(file, " has no column \"", group, "\"; its columns are: ",
         paste(names(data), collapse = ", "))
  }
  others <- setdiff(names(data), group)
  numeric <- others[vapply(data[others], is.numeric, logical(1))]
  if (!length(numeric)) fail(file, " has no numeric column besides ", group)
  if (length(numeric) < length(others)) {
    message("leaving out the non-numeric columns: ",
            paste(setdiff(others, numeric), collapse = ", "))
  }
  data[c(group, numeric)]
}

data_file <- option("data")
group <- option("group")
out_dir <- option("out", file.path(dirname(tempdir()), "kavro-demo"))
if (nzchar(data_file)) {
  data <- read_grouped_csv(data_file, group)
  data_name <- make.names(tools::file_path_sans_ext(basename(data_file)))
  classes <- levels(factor(data[[group]]))[1:2]
} else {
  if (nzchar(group)) fail("GROUP= needs a data file: DATA=file.csv")
  data <- iris
  data_name <- "iris"
  group <- "Species"
  classes <- c("versicolor", "virginica")
}
groups_vs_features <- eval(call("~", as.name(group), quote(.)))
dir.create(out_dir, recursive = TRUE, showWarnings = FALSE)

cat("PERMANOVA pseudo-F of ", group, " (Euclidean distance):\n", sep = "")
print(permanova_f(data[names(data) != group], data[[group]]))

cat("\n")
# Called as a user would write it, with the formula and the data's name
# (the CSV file's, for other data) in place, which the table's heading shows.
set.seed(1)
test <- eval(bquote(permanova_test(.(groups_vs_features),
                                   data = .(as.name(data_name)),
                                   by = "terms", progress = FALSE)),
             list2env(stats::setNames(list(data), data_name)))
print(test)

cat("\n")
# One run's weights vary with the draws; the mean of ten shows which are
# stable, and the plot draws their spread.
set.seed(1)
weights <- learn_weights(groups_vs_features, data, classes = classes,
                         repeats = 10)
print(weights)

plots <- file.path(normalizePath(out_dir),
                   c("permanova-test.png", "feature-weights.png"))
grDevices::png(plots[1L], width = 720, height = 480)
plot(test)
invisible(grDevices::dev.off())
grDevices::png(plots[2L], width = 720, height = 480)
plot(weights)
invisible(grDevices::dev.off())
cat("\nPlots written:\n", paste0("  ", plots, "\n"), sep = "")
