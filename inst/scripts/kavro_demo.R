# The package's main job on R's iris data: the pseudo-F of the species.
library(KaVRO)

cat("PERMANOVA pseudo-F of the iris species (Euclidean distance):\n")
print(permanova_f(iris[1:4], iris$Species))
