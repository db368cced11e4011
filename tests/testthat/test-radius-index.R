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

totals_of <- function(h, nt) rt("dataset_pair_neighbour_totals", h, FALSE, as.integer(nt))

test_that("a refused radius keeps the previous index, a new one replaces it", {
  h <- make_dataset(c(0, 1, 3), c(0, 0, 0), c(0, 0, 0), c(0, 3), 1)
  rt("dataset_build_radius_index", h, 1)
  at_one <- totals_of(h, 1)
  expect_identical(c(at_one), 5)  # three selves and the pair 1 apart
  expect_error(rt("dataset_build_radius_index", h, 0), "r must be positive", fixed = TRUE)
  expect_identical(totals_of(h, 1), at_one)
  rt("dataset_build_radius_index", h, 2)
  expect_identical(c(totals_of(h, 1)), 7)
})

test_that("grid shapes at the edges find every pair within r", {
  # Each case: coordinates of one image and a radius; the all-pairs count
  # (itself included) must match.
  set.seed(3)
  ux <- runif(1000, 0, 1000); uy <- runif(1000, 0, 1000)
  cases <- list(
    one_cell = list(x = 5, y = -3, r = 1e-6),
    vertical_line = list(x = rep(2, 30), y = seq(0, 29) * 0.5, r = 1),  # neighbours exactly at r
    horizontal_line = list(x = seq(0, 29) * 0.5, y = rep(-1, 30), r = 0.5),
    one_point = list(x = rep(1, 6), y = rep(1, 6), r = 1e-9),
    tiny_r = list(x = ux, y = uy, r = 1e-9),
    sparse_large_r = list(x = ux, y = uy, r = 60),
    huge_r = list(x = ux[1:50], y = uy[1:50], r = 1e6),
    lattice = list(x = rep(0:19, 20) * 0.25, y = rep(0:19, each = 20) * 0.25, r = 0.5),
    negative = list(x = -ux[1:200] * 1e-3, y = -uy[1:200] * 1e3, r = 40))
  for (nm in names(cases)) {
    cs <- cases[[nm]]
    n <- length(cs$x)
    h <- make_dataset(cs$x, cs$y, integer(n), c(0, n), 1)
    rt("dataset_build_radius_index", h, cs$r)
    want <- sum(outer(cs$x, cs$x, "-")^2 + outer(cs$y, cs$y, "-")^2 <= cs$r * cs$r)
    expect_identical(c(totals_of(h, 1)), as.double(want), info = nm)
  }
})

test_that("an image whose coordinate range overflows a double is refused, not binned", {
  # Each coordinate is finite, but the extent max - min is not: no bin side
  # can be derived from it.
  wide <- "Dataset: the coordinates of an image span a range too wide to bin"
  cases <- list(
    along_x = list(x = c(-1e308, 1e308), y = c(0, 0), err = wide),
    along_both = list(x = c(-1e308, 1e308), y = c(-1e308, 1e308), err = wide),
    along_y_second_image = list(x = c(0, 0, 0), y = c(5, -1.5e308, 1e308), err = wide),
    # Extents just below the largest double are still binned.
    wide_but_finite = list(x = c(-4e307, 4e307), y = c(-4e307, 4e307), err = NULL))
  for (nm in names(cases)) {
    cs <- cases[[nm]]
    n <- length(cs$x)
    off <- if (n == 3) c(0, 1, 3) else c(0, n)
    h <- make_dataset(cs$x, cs$y, integer(n), off, 1)
    if (is.null(cs$err)) {
      rt("dataset_build_radius_index", h, 1)
      expect_identical(c(totals_of(h, 1)), as.double(n), info = nm)  # each cell only itself
    } else {
      expect_error(rt("dataset_build_radius_index", h, 1), cs$err, fixed = TRUE,
                   class = "std::invalid_argument", info = nm)
      expect_error(totals_of(h, 1), "call build_radius_index first", fixed = TRUE, info = nm)
    }
  }
})
