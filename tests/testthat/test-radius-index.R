test_that("build_radius_index returns NULL and refuses radii that are not positive", {
  h <- make_dataset(c(0, 1, 5), c(0, 0, 0), c(0, 0, 0), c(0, 3), 1)
  expect_null(rt("dataset_build_radius_index", h, 1))
  expect_null(rt("dataset_build_radius_index", h, 1e-300))
  expect_null(rt("dataset_build_radius_index", h, Inf))
  for (r in list(0, -1, NaN, NA_real_, -Inf)) {
    expect_error(rt("dataset_build_radius_index", h, r), "r must be positive", fixed = TRUE,
                 class = "std::invalid_argument")
  }
  expect_error(rt("dataset_build_radius_index", h, c(1, 2)),
               "Expecting a single value: [extent=2].", fixed = TRUE)
})

test_that("stores without cells or without images accept any positive radius", {
  for (off in list(0L, c(0L, 0L), c(0L, 0L, 0L))) {
    h <- make_dataset(numeric(), numeric(), integer(), off, 2)
    expect_null(rt("dataset_build_radius_index", h, 3))
  }
})
