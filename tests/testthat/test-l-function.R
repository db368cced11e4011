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
