# Area of a window inside the regular polygon standing for the disc around
# each point, against spatstat's polygon clipping run at a fine resolution
# (its default grid is only good to about 1e-8).

disc_oracle <- function(cx, cy, r, N, window) {
  ow <- spatstat.geom::owin(poly = lapply(window, function(p) list(x = p$x, y = p$y)))
  box <- range(unlist(lapply(window, `[[`, "x")), cx - r, cx + r,
               unlist(lapply(window, `[[`, "y")), cy - r, cy + r)
  p <- list(eps = diff(box) * 1e-14, x0 = box[1], y0 = box[1])
  vapply(seq_along(cx), function(i) spatstat.geom::area.owin(spatstat.geom::intersect.owin(
    ow, spatstat.geom::disc(r, c(cx[i], cy[i]), npoly = N), p = p)), 0)
}

# Absolute agreement, all elements at once.
expect_within <- function(got, want, tol, label) {
  expect_identical(length(got), length(want), label = label)
  expect_lte(max(abs(got - want), 0), tol, label = label)
}

# Shoelace area of the disc polygon itself: 1/2 N r^2 sin(2 pi / N).
disc_polygon_area <- function(r, N) 0.5 * N * r^2 * sin(2 * pi / N)

rect <- list(list(x = c(0, 10, 10, 0), y = c(0, 0, 6, 6)))

test_that("a convex window matches the clipped area wherever the centre lies", {
  skip_if_not_installed("spatstat.geom")
  expect_registered("discWindowArea")
  r <- 1.3
  cases <- data.frame(
    what = c("inside", "near one edge", "on an edge", "near a vertex", "just outside one edge",
             "outside near a vertex", "far outside"),
    x = c(5, 5, 5, 0.5, 10.4, 10.6, 14),
    y = c(3, 0.4, 0, 0.7, 3, -0.5, 3))
  for (N in c(16L, 128L)) {
    got <- rt("discWindowArea", cases$x, cases$y, r, N, rect)
    want <- disc_oracle(cases$x, cases$y, r, N, rect)
    for (i in seq_len(nrow(cases)))
      expect_within(got[i], want[i], 1e-10 * pi * r^2, label = sprintf("N = %d, centre %s", N, cases$what[i]))
  }
  # Wholly inside: the polygon's own area, not pi r^2; on an edge: half of it.
  expect_equal(got[1], disc_polygon_area(r, 128), tolerance = 1e-14)
  expect_equal(got[3], disc_polygon_area(r, 128) / 2, tolerance = 1e-12)
  expect_identical(got[7], 0)
})

test_that("a disc polygon of few vertices cut by one edge gets the right area", {
  skip_if_not_installed("spatstat.geom")
  # With few vertices the cap around the outward normal would wrap round the
  # whole polygon; every such count must still give the true overlap.
  r <- 1
  cx <- c(5, 5, 5, 4.8, 5.3)
  cy <- c(0.2, 0.5, 0.9, 0.05, 0.7)
  for (N in 3:10) {
    got <- rt("discWindowArea", cx, cy, r, N, rect)
    want <- disc_oracle(cx, cy, r, N, rect)
    expect_within(got, want, 1e-10 * pi * r^2, label = sprintf("N = %d", N))
  }
})

test_that("a disc wholly around a window of many edges gives the window's area, however fine", {
  # Every edge of the window cuts no disc edge but lies near the centre, so
  # the whole boundary of the overlap is measured: the window's own shoelace.
  a <- seq(0, 2 * pi, length.out = 2001)[-1]
  gon <- list(list(x = cos(a), y = sin(a)))
  want <- 0.5 * 2000 * sin(2 * pi / 2000)
  cx <- c(0, 0.5, -1.5, 3)
  cy <- c(0, -0.2, 2, 0.5)
  for (N in c(3L, 7L, 128L, 20000L))
    expect_equal(rt("discWindowArea", cx, cy, 10, N, gon), rep(want, 4), tolerance = 1e-12,
                 label = sprintf("N = %d", N))
})

test_that("general windows add their polygons' signed overlaps", {
  skip_if_not_installed("spatstat.geom")
  r <- 1.5
  cx <- c(1, 3, 4.5, 2, 6, 8.5, 1.2)
  cy <- c(1, 3, 1, 4.5, 1, 2.5, 5.6)
  l_shape <- list(list(x = c(0, 5, 5, 2, 2, 0), y = c(0, 0, 2, 2, 6, 6)))
  with_hole <- list(list(x = c(0, 8, 8, 0), y = c(0, 0, 6, 6)),
                    list(x = c(2, 2, 5, 5), y = c(2, 4, 4, 2)))
  several <- list(list(x = c(0, 3, 3, 0), y = c(0, 0, 3, 3)),
                  list(x = c(5, 9, 7), y = c(0, 1, 4)))
  windows <- list(`an L shape` = l_shape, `a hole` = with_hole, `several polygons` = several)
  for (w in names(windows)) {
    got <- rt("discWindowArea", cx, cy, r, 64L, windows[[w]])
    want <- disc_oracle(cx, cy, r, 64L, windows[[w]])
    expect_within(got, want, 1e-10 * pi * r^2, label = w)
  }
  # The hole is the outer overlap minus the hole's own overlap.
  outer <- rt("discWindowArea", cx, cy, r, 64L, with_hole[1])
  hole <- rt("discWindowArea", cx, cy, r, 64L, list(lapply(with_hole[[2]], rev)))
  expect_equal(rt("discWindowArea", cx, cy, r, 64L, with_hole), outer - hole, tolerance = 1e-12)
})

test_that("degenerate windows give 0 or the plain convex answer", {
  cx <- c(5, 0.3, 20)
  cy <- c(3, 0.3, 3)
  convex <- rt("discWindowArea", cx, cy, 1, 32L, rect)
  clockwise <- list(lapply(rect[[1]], rev))
  repeated <- list(list(x = c(0, 10, 10, 0, 0), y = c(0, 0, 6, 6, 0)))
  cases <- list(
    list(what = "clockwise polygon", window = clockwise, want = c(0, 0, 0)),
    list(what = "empty window", window = list(), want = c(0, 0, 0)),
    list(what = "two-vertex polygon", window = list(list(x = c(0, 10), y = c(0, 6))), want = c(0, 0, 0)),
    list(what = "repeated first vertex", window = repeated, want = convex))
  for (cs in cases)
    expect_equal(rt("discWindowArea", cx, cy, 1, 32L, cs$window), cs$want, tolerance = 1e-13,
                 label = cs$what)
  expect_identical(rt("discWindowArea", numeric(0), numeric(0), 1, 32L, rect), numeric(0))
  # Any object with elements x and y serves as a polygon.
  expect_equal(rt("discWindowArea", cx, cy, 1, 32L, list(data.frame(x = rect[[1]]$x, y = rect[[1]]$y))),
               convex)
})

test_that("an area lost to overflow is NaN, never a plausible 0", {
  # A point on the top edge of a square of side 2e160, r = 1e150: the side
  # values of the one-chord cap are products of the 2e160 edge with offsets
  # of about 1e150, so they overflow to +-Inf and the crossing is Inf / Inf.
  # The true area, half the disc polygon, is finite; 0 would pass for "no
  # overlap". The centre and a point far outside keep their exact answers.
  s <- 1e160; r <- 1e150
  square <- list(list(x = c(-s, s, s, -s), y = c(-s, -s, s, s)))
  got <- rt("discWindowArea", c(0, 0, 0), c(s, 0, -2 * s), r, 16L, square)
  expect_identical(is.nan(got), c(TRUE, FALSE, FALSE))
  expect_equal(got[2:3], c(disc_polygon_area(r, 16), 0), tolerance = 1e-14)
})
