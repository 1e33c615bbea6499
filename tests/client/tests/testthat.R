library(testthat)
library(tavrinpf)

test_check("tavrinpf")
