test_that("every registered routine is in the routine table with its argument count", {
  reg <- getDLLRegisteredRoutines("talvoR")$.Call
  got <- data.frame(name = vapply(reg, `[[`, "", "name"),
                    args = vapply(reg, `[[`, 0L, "numParameters"), stringsAsFactors = FALSE)
  expect_true(all(startsWith(got$name, "_talvoR_")))
  got$name <- sub("^_talvoR_", "", got$name)
  unknown <- setdiff(got$name, routine_table$name)
  expect_identical(unknown, character(0))
  expected <- routine_table$args[match(got$name, routine_table$name)]
  expect_identical(got$args[!is.na(expected)], as.integer(expected[!is.na(expected)]))
  expect_false(anyDuplicated(got$name) > 0)
  expect_length(getDLLRegisteredRoutines("talvoR")$.C, 0)
  expect_length(getDLLRegisteredRoutines("talvoR")$.Fortran, 0)
  expect_length(getDLLRegisteredRoutines("talvoR")$.External, 0)
})

test_that("the routines built so far are all registered", {
  built <- c(
    "dataset_create", "dataset_build_radius_index", "dataset_build_knn", "knn_rows",
    "dataset_pair_neighbour_totals", "dataset_pair_neighbour_sq_totals",
    "dataset_pair_neighbour_out_sq_totals", "dataset_pair_neighbour_any_totals",
    "dataset_self_any_expected", "dataset_self_variances", "dataset_multi_radius_totals",
    "stats_pt_two_sided", "stats_norm_quantile", "stats_cauchy", "stats_max_t", "stats_davies",
    "stats_mvn_outside", "stats_mvn_outside_qmc", "stats_mvn_outside_quadrature")
  reg <- sub("^_talvoR_", "", names(getDLLRegisteredRoutines("talvoR")$.Call))
  expect_identical(setdiff(built, reg), character(0))
})

test_that("dynamic symbol lookup is off", {
  dll <- getLoadedDLLs()[["talvoR"]]
  expect_false(unclass(dll)$dynamicLookup)
})
