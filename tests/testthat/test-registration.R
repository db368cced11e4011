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

test_that("every routine of the table is registered", {
  reg <- sub("^_talvoR_", "", names(getDLLRegisteredRoutines("talvoR")$.Call))
  expect_identical(setdiff(routine_table$name, reg), character(0))
  expect_length(reg, nrow(routine_table))
})

test_that("dynamic symbol lookup is off", {
  dll <- getLoadedDLLs()[["talvoR"]]
  expect_false(unclass(dll)$dynamicLookup)
})
