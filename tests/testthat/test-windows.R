# Image windows, inverse-intensity weights and the context set, against
# references computed here: hull areas from grDevices::chull, disc areas by
# integrating in polar coordinates, kernel counts over all pairs.

# Counter-clockwise window polygon of one image's cells.
window_polygon <- function(x, y, shape) {
  if (shape == "rectangle")
    return(list(x = range(x)[c(1, 2, 2, 1)], y = range(y)[c(1, 1, 2, 2)]))
  h <- rev(grDevices::chull(x, y))  # chull runs clockwise
  list(x = x[h], y = y[h])
}

shoelace_area <- function(p) {
  j <- c(seq_along(p$x)[-1], 1)
  abs(sum(p$x * p$y[j] - p$x[j] * p$y)) / 2
}

# Area of the disc of radius r around (cx, cy) inside a convex polygon that
# holds the centre (on its boundary included): the integral over directions
# of min(r, distance to the boundary)^2 / 2, split where the integrand has a
# kink (rays through vertices, crossings of the circle with edge lines).
disc_in_polygon <- function(p, cx, cy, r) {
  nv <- length(p$x)
  j <- c(seq_len(nv)[-1], 1)
  ex <- p$x[j] - p$x; ey <- p$y[j] - p$y
  len <- sqrt(ex^2 + ey^2)
  nx <- ey / len; ny <- -ex / len
  gap <- nx * (p$x - cx) + ny * (p$y - cy)  # distance of the centre to each edge line
  reach <- function(phi) {
    vapply(phi, function(a) {
      dn <- nx * cos(a) + ny * sin(a)
      t <- ifelse(dn > 0, pmax(gap, 0) / dn, Inf)
      min(r, t)^2 / 2
    }, 0)
  }
  brk <- atan2(p$y - cy, p$x - cx)
  cross <- gap < r & gap >= 0
  half <- acos(pmin(1, gap[cross] / r))
  brk <- c(brk, atan2(ny[cross], nx[cross]) + half, atan2(ny[cross], nx[cross]) - half)
  brk <- sort(unique(c((brk + 2 * pi) %% (2 * pi), 0, 2 * pi)))
  total <- 0
  for (s in seq_len(length(brk) - 1)) {
    if (brk[s + 1] - brk[s] < 1e-15) next
    total <- total + stats::integrate(reach, brk[s], brk[s + 1], rel.tol = 1e-13,
                                      abs.tol = 1e-15 * r^2, subdivisions = 1000L)$value
  }
  total
}

# Three images of three types: clustered and uniform cells in different
# shapes, and an image whose type 2 has a single cell.
window_fixture <- function() {
  set.seed(11)
  a <- list(x = runif(40, 0, 60), y = runif(40, 0, 30), t = sample(0:2, 40, TRUE))
  th <- runif(35, 0, 2 * pi); rr <- 25 * sqrt(runif(35))
  b <- list(x = 100 + rr * cos(th), y = 50 + rr * sin(th), t = sample(0:1, 35, TRUE))
  c <- list(x = c(0, 10, 20, 10, 5, 15, 10), y = c(0, 0, 0, 20, 10, 10, 5),
            t = c(0, 0, 1, 1, 0, 1, 2))
  parts <- list(a, b, c)
  list(x = unlist(lapply(parts, `[[`, "x")), y = unlist(lapply(parts, `[[`, "y")),
       type = unlist(lapply(parts, `[[`, "t")),
       off = c(0L, cumsum(vapply(parts, function(p) length(p$x), 0L))), nt = 3L)
}

# All inverse-intensity weights from the rows of every type with itself and
# with another type (an image with one cell of a type has no (t, t) rows).
weights_from_rows <- function(h, n, nt, B) {
  w <- rep(NA_real_, n)
  for (f in seq_len(nt) - 1) for (t in seq_len(nt) - 1) {
    rows <- rt("dataset_inhom_model_data", h, rep(1, B), f, t, FALSE)
    w[rows$row + 1] <- rows$weight
  }
  w
}

intensity_reference <- function(fx, sigma, min_lambda, shape) {
  w <- numeric(length(fx$x))
  for (m in seq_len(length(fx$off) - 1)) {
    idx <- (fx$off[m] + 1):fx$off[m + 1]
    poly <- window_polygon(fx$x[idx], fx$y[idx], shape)
    A <- shoelace_area(poly)
    for (t in unique(fx$type[idx])) {
      cells <- idx[fx$type[idx] == t]
      lam <- vapply(cells, function(i) {
        cnt <- sum((fx$x[cells] - fx$x[i])^2 + (fx$y[cells] - fx$y[i])^2 <= sigma^2) - 1
        cnt / disc_in_polygon(poly, fx$x[i], fx$y[i], sigma)
      }, 0)
      f <- min_lambda * length(cells) / A
      wi <- 1 / ifelse(f > lam, f, lam)
      w[cells] <- wi / mean(wi)
    }
  }
  w
}

test_that("the window and intensity routines are registered", {
  expect_registered(c("dataset_image_areas", "dataset_build_intensity", "dataset_build_context"))
})

test_that("image areas are the bounding box and the convex hull area of each image", {
  fx <- window_fixture()
  # Added images: one cell, two cells, three collinear, the unit square with
  # a cell inside, and an empty image.
  extra <- list(list(x = 3, y = 4), list(x = c(1, 4), y = c(2, 7)),
                list(x = c(0, 1, 2), y = c(0, 2, 4)),
                list(x = c(0, 1, 1, 0, 0.3), y = c(0, 0, 1, 1, 0.6)), list(x = numeric(0), y = numeric(0)))
  x <- c(fx$x, unlist(lapply(extra, `[[`, "x")))
  y <- c(fx$y, unlist(lapply(extra, `[[`, "y")))
  off <- c(fx$off, max(fx$off) + cumsum(vapply(extra, function(p) length(p$x), 0L)))
  h <- make_dataset(x, y, integer(length(x)), off, 1L)
  B <- length(off) - 1
  ref <- function(shape) vapply(seq_len(B), function(m) {
    if (off[m + 1] - off[m] < c(rectangle = 1, convex = 3)[[shape]]) return(0)
    idx <- (off[m] + 1):off[m + 1]
    shoelace_area(window_polygon(x[idx], y[idx], shape))
  }, 0)
  for (shape in c("rectangle", "convex")) {
    got <- rt("dataset_image_areas", h, shape)
    expect_equal(got, ref(shape), tolerance = 1e-12, info = shape)
  }
  # Hand values of the small images: 1 cell, 2 cells, collinear, unit square.
  expect_identical(rt("dataset_image_areas", h, "rectangle")[4:7], c(0, 15, 8, 1))
  expect_identical(rt("dataset_image_areas", h, "convex")[4:8], c(0, 0, 0, 1, 0))
  expect_error(rt("dataset_image_areas", h, "Convex"), "window must be 'convex' or 'rectangle'",
               fixed = TRUE)
})

test_that("inverse-intensity weights match all-pairs kernel counts over disc areas", {
  fx <- window_fixture()
  B <- length(fx$off) - 1
  h <- make_dataset(fx$x, fx$y, fx$type, fx$off, fx$nt)
  rt("dataset_build_radius_index", h, 5)
  cases <- list(list(sigma = 8, min_lambda = 0.2, shape = "convex"),
                list(sigma = 12, min_lambda = 0.5, shape = "rectangle"),
                # A large floor caps every weight: each block becomes all 1.
                list(sigma = 6, min_lambda = 1e6, shape = "convex"))
  for (cs in cases) {
    expect_null(rt("dataset_build_intensity", h, cs$sigma, cs$min_lambda, cs$shape))
    got <- weights_from_rows(h, length(fx$x), fx$nt, B)
    expect_equal(got, intensity_reference(fx, cs$sigma, cs$min_lambda, cs$shape),
                 tolerance = 1e-9, info = cs$shape)
  }
  expect_equal(got, rep(1, length(fx$x)), tolerance = 1e-14)
})

test_that("a window of zero area gives weights that are not finite", {
  # Image 1 has three collinear cells of one type (convex area 0).
  h <- make_dataset(c(0, 1, 2, 0, 5, 0), c(0, 1, 2, 0, 0, 5), integer(6), c(0L, 3L, 6L), 1L)
  rt("dataset_build_radius_index", h, 10)
  rt("dataset_build_intensity", h, 3, 0.1, "convex")
  w <- rt("dataset_inhom_model_data", h, c(1, 1), 0L, 0L, FALSE)
  expect_false(any(is.finite(w$weight[w$image == 0])))
  expect_true(all(is.finite(w$weight[w$image == 1])))
})

# Context count and area of every cell, brute force: the cell itself counts
# when its type is in the context.
context_reference <- function(fx, ctx, r, edge, shape) {
  n <- length(fx$x)
  cnt <- area <- numeric(n)
  for (m in seq_len(length(fx$off) - 1)) {
    idx <- (fx$off[m] + 1):fx$off[m + 1]
    poly <- window_polygon(fx$x[idx], fx$y[idx], shape)
    for (i in idx) {
      near <- idx[(fx$x[idx] - fx$x[i])^2 + (fx$y[idx] - fx$y[i])^2 <= r^2]
      cnt[i] <- sum(fx$type[near] %in% ctx)
      area[i] <- if (edge) disc_in_polygon(poly, fx$x[i], fx$y[i], r) else pi * r^2
    }
  }
  list(count = cnt, area = area)
}

test_that("context counts and areas reach the context rows, with and without edge correction", {
  fx <- window_fixture()
  r <- 9
  h <- make_dataset(fx$x, fx$y, fx$type, fx$off, fx$nt)
  rt("dataset_build_radius_index", h, r)
  for (edge in c(FALSE, TRUE)) for (shape in c("convex", "rectangle")) {
    expect_null(rt("dataset_build_context", h, c(0L, 2L), shape, edge))
    ref <- context_reference(fx, c(0, 2), r, edge, shape)
    # from 1, to 0: delta = 0, weight = pi r^2 * count / area.
    rows <- rt("dataset_plexar_model_data", h, 1L, 0L)
    keep <- which(fx$type == 1 & ref$count > 0)
    expect_identical(rows$row, as.integer(keep - 1))
    expect_equal(rows$weight, pi * r^2 * ref$count[keep] / ref$area[keep], tolerance = 1e-10,
                 info = paste(edge, shape))
  }
})

test_that("the last window build decides the shape that edge correction uses", {
  skip_if_not_installed("spatstat.geom")
  fx <- window_fixture()
  B <- length(fx$off) - 1
  h <- make_dataset(fx$x, fx$y, fx$type, fx$off, fx$nt)
  rt("dataset_build_radius_index", h, 6)
  rt("dataset_build_intensity", h, 8, 0.2, "convex")
  convex <- rt("dataset_inhom_model_data", h, rep(1, B), 0L, 1L, TRUE)
  # A context build without edge correction leaves the windows.
  rt("dataset_build_context", h, 0:1, "rectangle", FALSE)
  expect_identical(rt("dataset_inhom_model_data", h, rep(1, B), 0L, 1L, TRUE), convex)
  rt("dataset_build_context", h, 0:1, "rectangle", TRUE)
  boxed <- rt("dataset_inhom_model_data", h, rep(1, B), 0L, 1L, TRUE)
  # Same weights, edge factors from the bounding boxes now.
  expect_identical(boxed$weight, convex$weight)
  w <- weights_from_rows(h, length(fx$x), fx$nt, B)
  for (m in seq_len(B)) {
    idx <- (fx$off[m] + 1):fx$off[m + 1]
    W <- spatstat.geom::owin(range(fx$x[idx]), range(fx$y[idx]))
    for (k in which(boxed$image == m - 1)) {
      c0 <- boxed$row[k] + 1
      nb <- idx[fx$type[idx] == 1 & (fx$x[idx] - fx$x[c0])^2 + (fx$y[idx] - fx$y[c0])^2 <= 36]
      e <- vapply(nb, function(j) {
        ov <- spatstat.geom::overlap.owin(W, spatstat.geom::shift(W, c(fx$x[j] - fx$x[c0], fx$y[j] - fx$y[c0])))
        min(100, spatstat.geom::area.owin(W) / ov)
      }, 0)
      expect_equal(boxed$n[k], sum(e * w[c0] * w[nb]), tolerance = 1e-10)
    }
  }
})

test_that("refused builds name their argument and change nothing", {
  fx <- window_fixture()
  B <- length(fx$off) - 1
  h <- make_dataset(fx$x, fx$y, fx$type, fx$off, fx$nt)
  rt("dataset_build_radius_index", h, 7)
  rt("dataset_build_intensity", h, 8, 0.2, "convex")
  rt("dataset_build_context", h, c(0L, 1L), "convex", TRUE)
  state <- function() list(
    inhom = rt("dataset_inhom_model_data", h, rep(1, B), 1L, 0L, TRUE),
    plexar = rt("dataset_plexar_model_data", h, 2L, 1L),
    plexar_same = rt("dataset_plexar_model_data", h, 0L, 0L))
  before <- state()
  cases <- list(
    list(call = quote(rt("dataset_build_intensity", h, 0, 0.2, "rectangle")), msg = "sigma must be positive"),
    list(call = quote(rt("dataset_build_intensity", h, NaN, 0.2, "rectangle")), msg = "sigma must be positive"),
    list(call = quote(rt("dataset_build_intensity", h, 3, -1, "rectangle")), msg = "min_lambda must be positive"),
    list(call = quote(rt("dataset_build_intensity", h, 3, NA_real_, "rectangle")), msg = "min_lambda must be positive"),
    list(call = quote(rt("dataset_build_intensity", h, 3, 0.2, "Convex")), msg = "window must be 'convex' or 'rectangle'"),
    # The bad code comes after a good one, which must not stay set either.
    list(call = quote(rt("dataset_build_context", h, c(2L, 5L), "rectangle", TRUE)), msg = "context cell type code out of range"),
    list(call = quote(rt("dataset_build_context", h, c(2L, NA), "rectangle", TRUE)), msg = "context cell type code out of range"),
    list(call = quote(rt("dataset_build_context", h, c(2L, -1L), "rectangle", TRUE)), msg = "context cell type code out of range"),
    # The name is parsed even when edge correction is off.
    list(call = quote(rt("dataset_build_context", h, 2L, "box", FALSE)), msg = "window must be 'convex' or 'rectangle'"),
    list(call = quote(rt("dataset_build_context", h, 2L, "rectangle", NA)), msg = "edge must be TRUE or FALSE"))
  for (cs in cases) {
    expect_error(eval(cs$call), cs$msg, fixed = TRUE, info = deparse(cs$call))
    expect_identical(state(), before, info = deparse(cs$call))
  }
})

test_that("a context set without a radius index holds the types but no counts", {
  fx <- window_fixture()
  h <- make_dataset(fx$x, fx$y, fx$type, fx$off, fx$nt)
  rt("dataset_build_knn", h, 3L, 1L)
  rt("dataset_build_context", h, 1L, "convex", TRUE)
  # The type set exists: the context binomial rows can be built.
  expect_named(rt("dataset_plexar_binomial_model_data", h, 0L, 1L),
               c("row", "image", "n", "trials", "p0"))
  expect_error(rt("dataset_plexar_model_data", h, 0L, 1L),
               "call build_radius_index, then build_context", fixed = TRUE)
  # A radius index built afterwards does not fill them.
  rt("dataset_build_radius_index", h, 5)
  expect_error(rt("dataset_plexar_model_data", h, 0L, 1L),
               "call build_radius_index, then build_context", fixed = TRUE)
})
