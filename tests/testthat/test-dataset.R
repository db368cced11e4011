is_handle <- function(h) typeof(h) == "externalptr"

test_that("an empty table makes a store with no images", {
  for (nt in c(0L, 3L)) expect_true(is_handle(make_dataset(numeric(), numeric(), integer(), 0L, nt)))
  # One image without cells.
  expect_true(is_handle(make_dataset(numeric(), numeric(), integer(), c(0L, 0L), 2L)))
})

test_that("malformed tables are refused with their messages", {
  lengths <- "Dataset: inconsistent input lengths or image offsets"
  range <- "Dataset: cell type code out of range"
  cases <- list(
    list(x = 1:4, y = 1:4, type = c(0, 0, 0, 0), off = c(0, 5), nt = 1, msg = lengths),
    list(x = 1:4, y = 1:4, type = c(0, 0, 0, 0), off = c(1, 4), nt = 1, msg = lengths),
    list(x = 1:4, y = 1:3, type = c(0, 0, 0, 0), off = c(0, 4), nt = 1, msg = lengths),
    list(x = 1:4, y = 1:4, type = c(0, 0, 0), off = c(0, 4), nt = 1, msg = lengths),
    list(x = 1:4, y = 1:4, type = c(0, 0, 0, 0), off = integer(), nt = 1, msg = lengths),
    list(x = 1:4, y = 1:4, type = c(0, 1, 0, 0), off = c(0, 4), nt = 1, msg = range),
    list(x = 1:4, y = 1:4, type = c(0, NA, 0, 0), off = c(0, 4), nt = 1, msg = range),
    list(x = 1:4, y = 1:4, type = c(0, -1, 0, 0), off = c(0, 4), nt = 1, msg = range),
    list(x = 1:4, y = 1:4, type = c(0, 0, 0, 0), off = c(0, 4), nt = 0, msg = range),
    list(x = 1:4, y = 1:4, type = c(0, 0, 0, 0), off = c(0, 4), nt = -2, msg = range),
    list(x = 1:4, y = 1:4, type = c(0, 0, 0, 0), off = c(0, 6, 4), nt = 1,
         msg = "Dataset: image offsets must not decrease"),
    list(x = 1:4, y = 1:4, type = c(0, 0, 0, 0), off = c(0, -1, 4), nt = 1,
         msg = "Dataset: image offsets must not decrease"),
    list(x = numeric(), y = numeric(), type = integer(), off = 0, nt = -1,
         msg = "Dataset: n_types must not be negative"),
    list(x = c(1, NaN), y = 1:2, type = c(0, 0), off = c(0, 2), nt = 1,
         msg = "Dataset: coordinates must be finite"),
    list(x = 1:2, y = c(Inf, 1), type = c(0, 0), off = c(0, 2), nt = 1,
         msg = "Dataset: coordinates must be finite"),
    list(x = 1:2, y = c(NA, 1), type = c(0, 0), off = c(0, 2), nt = 1,
         msg = "Dataset: coordinates must be finite"),
    # Several faults at once: lengths and offsets first, then type codes, then
    # coordinates.
    list(x = 1:4, y = 1:4, type = c(0, 7, NA, 0), off = c(0, 5), nt = 1, msg = lengths),
    list(x = c(NaN, 2), y = 1:2, type = c(0, 3), off = c(0, 2), nt = 1, msg = range)
  )
  for (cs in cases) {
    expect_error(make_dataset(cs$x, cs$y, cs$type, cs$off, cs$nt), cs$msg, fixed = TRUE,
                 class = "std::invalid_argument")
  }
})

test_that("R argument conversion errors come from the routine frame", {
  expect_error(rt("dataset_create", 1, 1, 0L, c(0L, 1L), 1:2),
               "Expecting a single value: [extent=2].", fixed = TRUE)
  expect_error(rt("dataset_create", "a", 1, 0L, c(0L, 1L), 1L),
               "Not compatible with requested type: [type=character; target=double].", fixed = TRUE)
  # Arguments are converted from the last to the first.
  expect_error(rt("dataset_create", "a", 1, 0L, c(0L, 1L), 1:2),
               "Expecting a single value: [extent=2].", fixed = TRUE)
  expect_error(rt("knn_rows", "a", 1, 0L, 1L, integer(0)),
               "Expecting a single value: [extent=0].", fixed = TRUE)
  expect_error(rt("dataset_build_knn", 1, 1:2, 1L), "Expecting a single value: [extent=2].",
               fixed = TRUE)
  # Logical and double vectors are coerced like R does.
  expect_true(is_handle(rt("dataset_create", 1, 1, FALSE, c(0, 1), 1)))
})

test_that("a foreign or stale handle is refused before it is read", {
  expect_error(rt("dataset_build_radius_index", 1, 1),
               "Expecting an external pointer: [type=double].", fixed = TRUE,
               class = "Rcpp::not_compatible")
  expect_error(rt("dataset_build_knn", 1L, 1L, 1L),
               "Expecting an external pointer: [type=integer].", fixed = TRUE,
               class = "Rcpp::not_compatible")
  h <- make_dataset(1:3, 1:3, c(0, 0, 0), c(0, 3), 1)
  stale <- unserialize(serialize(h, NULL))
  expect_error(rt("dataset_build_radius_index", stale, 1), "external pointer is not valid",
               fixed = TRUE, class = "Rcpp::exception")
  expect_error(rt("dataset_build_knn", stale, 1L, 1L), "external pointer is not valid",
               fixed = TRUE, class = "Rcpp::exception")
  # An external pointer that some other code made, without the store's tag
  # (this one is also empty, so the tag is checked before the address).
  foreign <- new("externalptr")
  expect_error(rt("dataset_build_radius_index", foreign, 1), "handle is not a talvoR cell index",
               fixed = TRUE, class = "Rcpp::exception")
  # The handle that was saved still works; only its reloaded copy is empty.
  expect_null(rt("dataset_build_knn", h, 1L, 1L))
})

test_that("many handles can be created and collected", {
  set.seed(1)
  for (i in 1:200) {
    n <- sample(0:50, 1)
    h <- make_dataset(runif(n), runif(n), sample(0:2, n, TRUE), c(0, n), 3)
    if (i %% 20 == 0) gc()
  }
  rm(h)
  expect_silent(gc())
})
