# L-function summaries: inhomLCpp (one point pattern) and getPairwiseCpp (every
# image of a cell table). Without edge correction they are spatstat's cross-type
# K function turned into L; with it (spatstat has no such variant: the from
# point's disc fraction per radius) they are checked against the all-pairs
# reference below, written from the definition.

# All ordered pairs i != j within the largest radius, with their bin (the
# first grid radius at or above the distance; NA for none).
ordered_pairs <- function(x, y, grid) {
  n <- length(x); e <- length(grid) - 1
  if (n < 2) return(data.frame(i = integer(), j = integer(), d = numeric(), bin = integer()))
  ij <- expand.grid(i = seq_len(n), j = seq_len(n))
  ij <- ij[ij$i != ij$j, ]
  ij$d <- sqrt((x[ij$i] - x[ij$j])^2 + (y[ij$i] - y[ij$j])^2)
  ij <- ij[ij$d <= grid[e + 1], ]
  ij$bin <- vapply(ij$d, function(d) { b <- which(d <= grid[-1]); if (length(b)) b[1] else NA_integer_ }, 0L)
  ij[!is.na(ij$bin), ]
}

# K x K summary of from type f (rows) and to type t (columns), NA where none.
# ef: n x e fractions, NULL for no edge correction.
l_reference <- function(x, y, type, K, grid, bin_radii, from, to, pw, lambda, area, ef = NULL) {
  out <- matrix(NA_real_, K, K)
  e <- length(grid) - 1
  if (length(x) == 0 || e < 1 || grid[e + 1] <= 0) return(out)
  p <- ordered_pairs(x, y, grid)
  p <- p[from[type[p$i]] & to[type[p$j]], ]
  p$a <- type[p$i]; p$c <- type[p$j]
  if (is.null(ef)) {
    used <- sort(unique(p$bin))
    for (f in unique(p$a)) for (t in unique(p$c)) {
      k_at <- vapply(used, function(b) {
        q <- p[p$a == f & p$c == t & p$bin <= b, ]
        sum(pw[q$j]) / (lambda[t] * lambda[f] * area)
      }, 0)
      out[f, t] <- sum(sqrt(k_at / pi)) - sum(grid)
    }
    return(out)
  }
  # A pair of bin b counts at radius k when every radius from k on reaches
  # the bin's radius.
  counts_at <- function(b, k) all(grid[(k:e) + 1] >= bin_radii[b])
  terms <- array(NA_real_, c(K, K, e))
  for (k in seq_len(e)) {
    q <- p[vapply(p$bin, counts_at, TRUE, k = k), ]
    for (f in unique(q$a)) for (t in unique(q$c)) {
      s <- q[q$a == f & q$c == t, ]
      terms[f, t, k] <- sqrt(sum(pw[s$j] / ef[cbind(s$i, k)]) / (lambda[t] * lambda[f] * area) / pi) -
        grid[k + 1]
    }
  }
  for (f in seq_len(K)) for (t in seq_len(K)) {
    v <- terms[f, t, ]
    if (any(!is.na(v))) out[f, t] <- mean(v, na.rm = TRUE)
  }
  out
}

# Every used bin and seen type is set by the pairs themselves: a pair of types
# that never meet still gets the -sum(grid) of the reference.
expect_l_close <- function(got, want, label) {
  expect_identical(is.na(got), is.na(want), label = label)
  expect_lte(max(abs(got - want), 0, na.rm = TRUE), 1e-10, label = label)
}

no_edge <- matrix(0, 0, 0)

test_that("without edge correction inhomLCpp is spatstat's inhomogeneous cross K as L", {
  skip_if_not_installed("spatstat.explore")
  expect_registered(c("inhomLCpp", "getPairwiseCpp"))
  set.seed(11)
  n <- 90; K <- 3L
  x <- runif(n); y <- runif(n); type <- sample(K, n, TRUE)
  pw <- runif(n, 0.5, 2); lambda <- c(60, 25, 40); area <- 1.7
  # A first bin too narrow for any pair: its radius is subtracted, but it adds
  # no square-root term.
  grid <- c(0, 1e-4, 0.04, 0.08, 0.12)
  from <- c(TRUE, TRUE, FALSE); to <- c(TRUE, NA, TRUE)
  got <- rt("inhomLCpp", x, y, type, K, grid, grid[-1], from, to, pw, lambda, area, no_edge, FALSE)
  X <- spatstat.geom::ppp(x, y, window = spatstat.geom::owin(), marks = factor(type, 1:K))
  p <- ordered_pairs(x, y, grid)
  p <- p[from[type[p$i]] & to[type[p$j]] %in% TRUE, ]
  used <- sort(unique(p$bin))
  expect_false(1L %in% used)
  want <- matrix(NA_real_, K, K)
  for (f in unique(type[p$i])) for (t in unique(type[p$j])) {
    kc <- spatstat.explore::Kcross.inhom(X, as.character(f), as.character(t),
                                         lambdaI = rep(lambda[f], sum(type == f)),
                                         lambdaJ = lambda[t] / pw[type == t], r = grid, correction = "none")
    # spatstat divides by the unit square's area; the routine by the given one.
    k_given <- kc$un[used + 1] / area
    want[f, t] <- sum(sqrt(k_given / pi)) - sum(grid)
  }
  expect_l_close(got, want, "no edge correction")
  expect_true(all(is.na(got[3, ])))  # type 3 is never a from type
  expect_true(all(is.na(got[, 2])))  # NA in toFlag excludes type 2 as to type
})

test_that("with edge correction inhomLCpp averages L(r) - r over the radii where both types were seen", {
  set.seed(12)
  n <- 70; K <- 3L
  x <- runif(n, 0, 20); y <- runif(n, 0, 20); type <- sample(K, n, TRUE)
  pw <- runif(n, 0.5, 2); lambda <- c(0.1, 0.06, 0.08); area <- 400
  printed <- function(r) as.numeric(sprintf("%.15g", r))
  grids <- list(
    ascending = list(grid = c(0, 1, 2.5, 4), bins = c(1, 2.5, 4)),
    unsorted = list(grid = c(0, 2.5, 1, 4), bins = c(2.5, 1, 4)),
    `r0 above 0` = list(grid = c(0.7, 1.5, 3), bins = c(1.5, 3)),
    # The first bin's radius lies above every grid radius: its pairs count nowhere.
    `bin radius above the grid` = list(grid = c(0, 2, 3.5), bins = c(5, 3.5)),
    # 3 - 2^-51 prints as "3" and reads back above itself: its pairs move to 4.
    `radius that rounds up` = list(grid = c(0, 3 - 2^-51, 4), bins = printed(c(3 - 2^-51, 4))))
  for (g in names(grids)) {
    gr <- grids[[g]]$grid; br <- grids[[g]]$bins
    ef <- matrix(runif(n * (length(gr) - 1), 0.5, 1), n)
    got <- rt("inhomLCpp", x, y, type, K, gr, br, rep(TRUE, K), c(TRUE, TRUE, FALSE), pw, lambda,
              area, ef, TRUE)
    want <- l_reference(x, y, type, K, gr, br, rep(TRUE, K), c(TRUE, TRUE, FALSE), pw, lambda, area, ef)
    expect_l_close(got, want, g)
  }
  expect_identical(grids[[5]]$bins[1], 3)
})

test_that("inhomLCpp handles coincident points, exact radii and empty input by the rules", {
  L1 <- sqrt(1 / pi)
  one <- c(TRUE, TRUE)
  cases <- list(
    list(what = "no points", x = numeric(), y = numeric(), type = integer(), grid = c(0, 1),
         ec = FALSE, want = matrix(NA_real_, 2, 2)),
    list(what = "one radius", x = c(0, 0.5), y = c(0, 0), type = 1:2, grid = 1,
         ec = FALSE, want = matrix(NA_real_, 2, 2)),
    list(what = "largest radius 0", x = c(0, 0), y = c(0, 0), type = 1:2, grid = c(1, 0),
         ec = FALSE, want = matrix(NA_real_, 2, 2)),
    # Distance 0 lands in the first bin, both ways round; types 1 and 1 are
    # seen at both ends but never together.
    list(what = "coincident points", x = c(2, 2), y = c(1, 1), type = 1:2, grid = c(0, 1),
         ec = FALSE, want = matrix(c(-1, L1 - 1, L1 - 1, -1), 2)),
    # A pair at exactly the largest radius is counted.
    list(what = "pair at the largest radius", x = c(0, 3), y = c(0, 0), type = c(1L, 1L),
         grid = c(0, 3), ec = FALSE, want = matrix(c(L1 * sqrt(2) - 3, NA, NA, NA), 2)),
    # A pair at exactly the first radius is in the first bin, so it counts at
    # both radii under edge correction; each type is seen at both ends there,
    # so 1 -> 1 gets the mean of -r.
    list(what = "pair at a bin radius", x = c(0, 3), y = c(0, 0), type = 1:2, grid = c(0, 3, 5),
         ec = TRUE, want = matrix(c(-4, L1 - 4, L1 - 4, -4), 2)),
    list(what = "pair above a bin radius", x = c(0, 3.5), y = c(0, 0), type = 1:2, grid = c(0, 3, 5),
         ec = TRUE, want = matrix(c(-5, L1 - 5, L1 - 5, -5), 2)))
  for (cs in cases) {
    n <- length(cs$x); e <- max(length(cs$grid) - 1, 0)
    got <- rt("inhomLCpp", cs$x, cs$y, as.integer(cs$type), 2L, cs$grid, cs$grid[-1], one, one,
              rep(1, n), c(1, 1), 1, matrix(1, n, e), cs$ec)
    expect_identical(is.na(got), is.na(cs$want), label = cs$what)
    expect_equal(got, cs$want, tolerance = 1e-14, label = cs$what)
  }
})

test_that("inhomLCpp finds the pairs of a tiny radius in a very wide pattern", {
  # Cells of half the radius would number about 1e30 here.
  x <- c(0, 1e-7, 1e9, 1e9 + 5e-7, -3e8)
  y <- c(0, 0, 1e9, 1e9, 4e8)
  type <- c(1L, 2L, 1L, 2L, 1L)
  grid <- c(0, 1e-6)
  got <- rt("inhomLCpp", x, y, type, 2L, grid, grid[-1], c(TRUE, TRUE), c(TRUE, TRUE), rep(1, 5),
            c(1, 1), 1, no_edge, FALSE)
  want <- l_reference(x, y, type, 2L, grid, grid[-1], c(TRUE, TRUE), c(TRUE, TRUE), rep(1, 5),
                      c(1, 1), 1)
  expect_identical(got, want)
  expect_equal(got[1, 2], sqrt(2 / pi) - 1e-6)
})

# ---- getPairwiseCpp -------------------------------------------------------

# The image's window, counter-clockwise: bounding rectangle or convex hull.
image_window <- function(x, y, rect) {
  if (rect) return(list(x = range(x)[c(1, 2, 2, 1)], y = range(y)[c(1, 1, 2, 2)]))
  h <- rev(grDevices::chull(x, y))
  list(x = x[h], y = y[h])
}
shoelace <- function(w) {
  xp <- c(w$x[-1], w$x[1]); yp <- c(w$y[-1], w$y[1])
  sum(w$x * yp - xp * w$y) / 2
}
# Radius grid of an image: 0, then the sorted radii clipped to the window.
image_grid <- function(x, y, radii) {
  r_max <- min(diff(range(x)), diff(range(y))) / 2.01
  unique(c(0, pmin(sort(radii), r_max)))
}

# The per-image summaries rebuilt from the definition; `core` gives the K x K
# summary of the retained cells. NA rows where the image has no summary.
pairwise_reference <- function(x, y, type, offsets, K, radii, rect, from, to, pairs, ec, fill, core) {
  B <- length(offsets) - 1
  out <- matrix(NA_real_, B, nrow(pairs))
  for (m in seq_len(B)) {
    if (offsets[m + 1] <= offsets[m]) next
    rows <- (offsets[m] + 1):offsets[m + 1]
    xm <- x[rows]; ym <- y[rows]; tm <- type[rows]
    w <- image_window(xm, ym, rect)
    area <- shoelace(w)
    if (length(w$x) < 3 || !(area > 0)) next
    grid <- image_grid(xm, ym, radii)
    if (length(grid) < 2) next
    keep <- from[tm] | to[tm]
    if (!any(keep)) next
    xr <- xm[keep]; yr <- ym[keep]; tr <- tm[keep]
    counts <- tabulate(tr, K)
    res <- core(xr, yr, tr, grid, counts / area, area, w)
    v <- res[pairs]
    absent <- is.na(v)
    v[absent] <- ifelse(fill | (counts[pairs[absent, 1]] != 0 & counts[pairs[absent, 2]] != 0),
                        -sum(grid), NA)
    out[m, ] <- v
  }
  out
}

# Edge fractions: 1 unless the disc may leave the window, then the disc-area
# share of the disc.
edge_fractions <- function(x, y, grid, w) {
  nv <- length(w$x); nx <- c(w$x[-1], w$x[1]); ny <- c(w$y[-1], w$y[1])
  to_edge <- vapply(seq_along(x), function(i)
    min(((y[i] - w$y) * (nx - w$x) - (ny - w$y) * (x[i] - w$x)) / sqrt((nx - w$x)^2 + (ny - w$y)^2)), 0)
  ef <- matrix(1, length(x), length(grid) - 1)
  for (k in seq_len(ncol(ef))) {
    r <- grid[k + 1]
    sel <- r + 1e-9 * max(r, 1) >= to_edge
    if (any(sel))
      ef[sel, k] <- rt("discWindowArea", x[sel], y[sel], r, 128L, list(w)) / (r * pi * r)
  }
  ef
}

# A cell table of B images in [0, s]^2: types 1-3 take part, type 4 is only
# a to type and type 5 takes no part (it shapes the window only).
pairwise_table <- function(B, per, s, seed) {
  set.seed(seed)
  sizes <- rep(per, B)
  list(x = runif(B * per, 0, s), y = runif(B * per, 0, s),
       type = sample(5L, B * per, TRUE, prob = c(3, 3, 2, 1, 1)),
       offsets = c(0L, cumsum(sizes)))
}
from5 <- c(TRUE, TRUE, TRUE, FALSE, FALSE)
to5 <- c(TRUE, TRUE, TRUE, TRUE, NA)
pairs5 <- rbind(c(1, 2), c(2, 1), c(1, 1), c(3, 2), c(4, 1), c(5, 1), c(2, 4))

get_pairwise <- function(d, radii, rect, ec, fill, pairs = pairs5, cores = 1L, K = 5L,
                         from = from5, to = to5, member = list(NULL, NULL, NULL)) {
  rt("getPairwiseCpp", d$x, d$y, d$type, as.integer(d$offsets), K, radii, rect, from, to,
     as.integer(pairs[, 1]), as.integer(pairs[, 2]), ec, fill, as.integer(cores),
     member[[1]], member[[2]], member[[3]])
}

test_that("without edge correction getPairwiseCpp is spatstat's cross K per image", {
  skip_if_not_installed("spatstat.explore")
  d <- pairwise_table(3, 70, 1, 21)
  radii <- c(0.2, 0.05, 0.12, 5, 7)  # unsorted; 5 and 7 clip to one radius
  for (rect in c(TRUE, FALSE)) for (fill in c(FALSE, TRUE)) {
    got <- get_pairwise(d, radii, rect, FALSE, fill)
    core <- function(xr, yr, tr, grid, lambda, area, w) {
      X <- spatstat.geom::ppp(xr, yr, window = spatstat.geom::owin(poly = w), marks = factor(tr, 1:5))
      p <- ordered_pairs(xr, yr, grid)
      p <- p[from5[tr[p$i]] & to5[tr[p$j]] %in% TRUE, ]
      used <- sort(unique(p$bin))
      res <- matrix(NA_real_, 5, 5)
      for (f in unique(tr[p$i])) for (t in unique(tr[p$j])) {
        # An uneven grid only costs spatstat its fast path, which it warns about.
        kc <- suppressWarnings(spatstat.explore::Kcross(X, as.character(f), as.character(t), r = grid,
                                                        correction = "none"))
        # spatstat divides same-type pairs by n(n - 1), the routine by n^2.
        nf <- sum(tr == f)
        k <- kc$un[used + 1] * if (f == t) (nf - 1) / nf else 1
        res[f, t] <- sum(sqrt(k / pi)) - sum(grid)
      }
      res
    }
    want <- pairwise_reference(d$x, d$y, d$type, d$offsets, 5L, radii, rect, from5, to5 %in% TRUE,
                               pairs5, FALSE, fill, core)
    expect_l_close(got, want, sprintf("rect %s, fill %s", rect, fill))
    # Type 5 takes no part, so its pair is filled only on request.
    expect_identical(all(is.na(got[, 6])), !fill)
  }
})

edge_core <- function(xr, yr, tr, grid, lambda, area, w) {
  ef <- edge_fractions(xr, yr, grid, w)
  l_reference(xr, yr, tr, 5L, grid, as.numeric(sprintf("%.15g", grid[-1])), from5, to5 %in% TRUE,
              rep(1, length(xr)), lambda, area, ef)
}

test_that("with edge correction getPairwiseCpp matches the all-pairs reference", {
  d <- pairwise_table(3, 60, 20, 22)
  # 3 - 2^-51 prints as 3: its pairs count only from radius 4 on.
  radii <- c(4, 3 - 2^-51, 1.5, 0, 30)
  for (rect in c(TRUE, FALSE)) {
    got <- get_pairwise(d, radii, rect, TRUE, FALSE)
    want <- pairwise_reference(d$x, d$y, d$type, d$offsets, 5L, radii, rect, from5, to5 %in% TRUE,
                               pairs5, TRUE, FALSE, edge_core)
    expect_l_close(got, want, sprintf("rect %s", rect))
  }
})

test_that("a point just within reach of the boundary is measured, one beyond it keeps 1", {
  # Unit window from four corner cells of a type that takes no part; the
  # type-1 cell sits at distance x from the left edge, the type-2 cell 0.2 to
  # its right (and far from every edge). Intensities and area are 1.
  r <- 0.25
  reach <- r + 1e-9
  run <- function(x1) {
    d <- list(x = c(0, 1, 0, 1, x1, x1 + 0.2), y = c(0, 0, 1, 1, 0.5, 0.5),
              type = c(3L, 3L, 3L, 3L, 1L, 2L), offsets = c(0L, 6L))
    get_pairwise(d, r, TRUE, TRUE, FALSE, rbind(c(1, 2), c(2, 1)), K = 3L,
                 from = c(TRUE, TRUE, FALSE), to = c(TRUE, TRUE, FALSE))
  }
  # Measured, the disc polygon lies inside: fraction A0 / (pi r^2).
  a0 <- 0.5 * 128 * r^2 * sin(2 * pi / 128)
  unmeasured <- sqrt(1 / pi) - r
  expect_equal(run(reach), matrix(c(sqrt(r^2 / a0) - r, unmeasured), 1), tolerance = 1e-12)
  expect_equal(run(reach * (1 + 1e-15)), matrix(unmeasured, 1, 2), tolerance = 1e-14)
})

test_that("degenerate images and pair lists give NA rows or empty matrices", {
  one <- c(TRUE, TRUE)
  pr <- rbind(c(1, 2), c(2, 1))
  call <- function(x, y, type, offsets, radii, rect = TRUE, pairs = pr, ec = FALSE, fill = FALSE)
    rt("getPairwiseCpp", as.double(x), as.double(y), as.integer(type), as.integer(offsets), 2L,
       as.double(radii), rect, one, one, as.integer(pairs[, 1]), as.integer(pairs[, 2]), ec, fill,
       1L, NULL, NULL, NULL)
  na_row <- matrix(NA_real_, 1, 2)
  cases <- list(
    list(what = "empty image", args = list(numeric(), numeric(), integer(), c(0, 0), 1), want = na_row),
    list(what = "one cell", args = list(1, 1, 1, c(0, 1), 1), want = na_row),
    list(what = "cells on a line, hull", args = list(1:4, 2 * (1:4), c(1, 2, 1, 2), c(0, 4), 1, FALSE),
         want = na_row),
    list(what = "cells on a line, rectangle", args = list(1:4, rep(3, 4), c(1, 2, 1, 2), c(0, 4), 1),
         want = na_row),
    list(what = "radii all 0", args = list(c(0, 1, 0, 1), c(0, 0, 1, 1), c(1, 2, 1, 2), c(0, 4), c(0, 0)),
         want = na_row),
    # Both types present but never within r_max = 1 / 2.01: -(0 + r_max), also
    # under edge correction where no radius saw them.
    list(what = "types that never meet", args = list(c(0, 0.1, 1, 1), c(0, 0.1, 1, 0.9), c(1, 1, 2, 2),
                                                      c(0, 4), 2), want = matrix(-1 / 2.01, 1, 2)),
    list(what = "types that never meet, edge corrected",
         args = list(c(0, 0.1, 1, 1), c(0, 0.1, 1, 0.9), c(1, 1, 2, 2), c(0, 4), 2, TRUE, pr, TRUE),
         want = matrix(-1 / 2.01, 1, 2)),
    list(what = "no image", args = list(1:3, 1:3, c(1, 1, 2), 0, 1), want = matrix(0, 0, 2)),
    list(what = "no pair", args = list(c(0, 1, 0), c(0, 0, 1), c(1, 2, 1), c(0, 3), 1, TRUE,
                                       matrix(0L, 0, 2)), want = matrix(0, 1, 0)),
    # Images after the first have no column to start at.
    list(what = "no pair, three images",
         args = list(c(0, 1, 0, 5, 6, 5), c(0, 0, 1, 5, 5, 6), c(1, 2, 1, 2, 1, 2), c(0, 3, 3, 6), 1,
                     TRUE, matrix(0L, 0, 2)), want = matrix(0, 3, 0)),
    list(what = "no pair, three images, hull and edge correction",
         args = list(c(0, 1, 0, 5, 6, 5), c(0, 0, 1, 5, 5, 6), c(1, 2, 1, 2, 1, 2), c(0, 3, 3, 6), 1,
                     FALSE, matrix(0L, 0, 2), TRUE, TRUE), want = matrix(0, 3, 0)))
  for (cs in cases) expect_identical(do.call(call, cs$args), cs$want, label = cs$what)
})

test_that("soft membership of one full entry per cell reproduces the hard types", {
  d <- pairwise_table(4, 50, 20, 23)
  n <- length(d$x)
  single <- list(0:n, d$type, rep(1, n))
  halves <- list(seq(0L, 2L * n, 2L), rep(d$type, each = 2), rep(0.5, 2 * n))
  for (ec in c(FALSE, TRUE)) {
    hard <- get_pairwise(d, c(1.5, 3, 4), TRUE, ec, FALSE)
    expect_identical(get_pairwise(d, c(1.5, 3, 4), TRUE, ec, FALSE, member = single), hard,
                     label = sprintf("one entry, ec %s", ec))
    expect_equal(get_pairwise(d, c(1.5, 3, 4), TRUE, ec, FALSE, member = halves), hard,
                 tolerance = 1e-12, label = sprintf("two halves, ec %s", ec))
  }
})

test_that("soft entries of weight 0 still mark bins and types as used", {
  # Types 1 and 2 meet once, at 0.6 (first bin); the two type-3 cells, 1 apart,
  # are the only pair of the second bin. Window 6 x 5, area 30.
  d <- list(x = c(0, 0.6, 5, 6), y = c(0, 0, 5, 5), type = c(1L, 2L, 3L, 3L), offsets = c(0L, 4L))
  pr <- rbind(c(1, 2), c(3, 3))
  on <- c(TRUE, TRUE, TRUE)
  run <- function(from, to, member = list(NULL, NULL, NULL))
    get_pairwise(d, c(0.7, 1.2), TRUE, FALSE, FALSE, pr, K = 3L, from = from, to = to, member = member)
  soft <- run(on, on, list(0:4, d$type, c(1, 1, 0, 0)))
  # K(0.6) = area / (n1 n2) = 30 at both radii once the second bin is in use.
  L <- sqrt(30 / pi)
  expect_equal(soft[1, 1], 2 * L - 1.9, tolerance = 1e-14)
  expect_identical(soft[1, 1], run(on, on)[1, 1])
  # With type 3 out of every pair the second bin stays unused.
  expect_equal(run(c(TRUE, TRUE, FALSE), c(TRUE, TRUE, FALSE))[1, 1], L - 1.9, tolerance = 1e-14)
  expect_true(is.na(soft[1, 2]))  # type 3 has total weight 0: absent
})

test_that("getPairwiseCpp gives identical results on 1, 3 and 8 threads", {
  skip_on_cran()  # more than 2 threads
  d <- pairwise_table(12, 40, 20, 24)
  n <- length(d$x)
  member <- list(seq(0L, 2L * n, 2L), c(rbind(d$type, (d$type %% 5L) + 1L)), rep(c(0.7, 0.3), n))
  for (ec in c(FALSE, TRUE)) for (m in list(list(NULL, NULL, NULL), member)) {
    runs <- lapply(c(1L, 3L, 8L), function(cores) get_pairwise(d, c(1, 2.5, 4), FALSE, ec, FALSE,
                                                                cores = cores, member = m))
    expect_identical(runs[[2]], runs[[1]])
    expect_identical(runs[[3]], runs[[1]])
  }
})
