#' One-way PERMANOVA pseudo-F with the Euclidean distance.
permanova_f <- function(x, groups) {
  x <- as_feature_matrix(x)
  groups <- as_groups(groups, nrow(x))
  .Call(`_KaVRO_kavro_permanova_f`, t(x), group_codes(groups),
        nlevels(groups))
}
