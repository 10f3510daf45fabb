# The package's main job on R's iris data: the pseudo-F of the species, then
# feature weights that pull versicolor and virginica apart.
library(KaVRO)

cat("PERMANOVA pseudo-F of the iris species (Euclidean distance):\n")
print(permanova_f(iris[1:4], iris$Species))

cat("\nFeature weights separating versicolor from virginica:\n")
set.seed(1)
weights <- learn_weights(iris[1:4], iris$Species,
                         classes = c("versicolor", "virginica"))
print(weights)
