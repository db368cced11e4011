library(testthat)
library(talvoR)

test_check("talvoR")
