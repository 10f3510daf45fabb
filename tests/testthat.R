library(testthat)
library(KaVRO)

test_check("KaVRO")
