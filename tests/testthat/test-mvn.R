quad <- function(lower, upper, cov) rt("stats_mvn_outside_quadrature", lower, upper, cov)
qmc <- function(lower, upper, cov, eps = 1e-4, max_points = 1e5) {
  rt("stats_mvn_outside_qmc", lower, upper, cov, eps, max_points)
}
mvn <- function(lower, upper, cov) rt("stats_mvn_outside", lower, upper, cov)

equicorrelated <- function(d, rho) {
  m <- matrix(rho, d, d)
  diag(m) <- 1
  m
}
ar1 <- function(d, rho) rho^abs(outer(seq_len(d), seq_len(d), "-"))

# The reference: 1 - P(inside) by Miwa's deterministic recursive integration in
# mvtnorm, accurate to about 1e-10 at 512 steps for these dimensions, far
# below the tolerances checked here. It reads an infinite bound as +/-1000.
mvtnorm_outside <- function(lower, upper, cov) {
  p <- suppressWarnings(mvtnorm::pmvnorm(lower, upper, sigma = cov,
                                         algorithm = mvtnorm::Miwa(steps = 512)))
  1 - as.numeric(p)
}

test_that("one dimension gives exactly the two tails", {
  cases <- list(
    list(l = -1.96, u = 1.96, v = 1),
    list(l = -1, u = 2.5, v = 4),
    list(l = -Inf, u = 1.5, v = 1),
    list(l = 0.3, u = Inf, v = 0.25),
    list(l = -Inf, u = Inf, v = 2),
    list(l = -40, u = -30, v = 1)
  )
  for (cs in cases) {
    s <- sqrt(cs$v)
    want <- pnorm(cs$l / s) + pnorm(cs$u / s, lower.tail = FALSE)
    cov <- matrix(cs$v, 1, 1)
    expect_equal(quad(cs$l, cs$u, cov), want, tolerance = 1e-13)
    expect_equal(mvn(cs$l, cs$u, cov), want, tolerance = 1e-13)
    # The lattice integrand is constant in one dimension: no sampling error.
    r <- qmc(cs$l, cs$u, cov)
    expect_equal(r$p, want, tolerance = 1e-13)
    expect_equal(r$points, 67)
  }
  expect_equal(quad(-1.96, 1.96, matrix(1)), 0.04999579, tolerance = 1e-6)
})

test_that("independent coordinates give the product of the inside probabilities", {
  cases <- list(
    list(l = c(-1, -2), u = c(1, 2), v = c(1, 1)),
    list(l = c(-0.5, -Inf), u = c(2, 0.7), v = c(2, 0.5)),
    list(l = c(1, -3), u = c(3, -1), v = c(1, 9))
  )
  for (cs in cases) {
    s <- sqrt(cs$v)
    inside <- pnorm(cs$u / s) - pnorm(cs$l / s)
    want <- 1 - prod(inside)
    cov <- diag(cs$v)
    expect_equal(quad(cs$l, cs$u, cov), want, tolerance = 1e-10)
    expect_equal(mvn(cs$l, cs$u, cov), want, tolerance = 1e-10)
  }
})

test_that("the quadrature agrees with mvtnorm for correlated normals in 2 to 6 dimensions", {
  skip_if_not_installed("mvtnorm")
  neg <- matrix(c(1, -0.4, 0.2, -0.4, 1, -0.3, 0.2, -0.3, 1), 3, 3)
  cases <- list(
    list(l = c(-2, -2), u = c(2, 2), cov = equicorrelated(2, 0.8)),
    list(l = c(-1, -Inf), u = c(1.5, 0.5), cov = matrix(c(2, -0.9, -0.9, 1), 2, 2)),
    list(l = rep(-2.2, 3), u = rep(2.2, 3), cov = ar1(3, 0.9)),
    list(l = c(-1, -2, -0.5), u = c(2, 1, 1.5), cov = neg),
    list(l = rep(-2.5, 4), u = rep(2.5, 4), cov = equicorrelated(4, 0.6)),
    list(l = c(-Inf, -1, -2, -1.5), u = c(1, Inf, 2, 1.5), cov = ar1(4, -0.5)),
    list(l = rep(-2.4, 5), u = rep(2.4, 5), cov = ar1(5, 0.95)),
    list(l = rep(-2, 6), u = rep(2, 6), cov = equicorrelated(6, 0.5)),
    list(l = rep(-2.7, 6), u = rep(2.7, 6), cov = ar1(6, 0.8))
  )
  for (cs in cases) {
    want <- mvtnorm_outside(cs$l, cs$u, cs$cov)
    expect_lt(abs(quad(cs$l, cs$u, cs$cov) - want), 1e-6,
              label = sprintf("quadrature error, d = %d", nrow(cs$cov)))
  }
})

test_that("the lattice estimate lies within its error of the quadrature", {
  cases <- list(
    list(l = c(-2, -2), u = c(2, 2), cov = equicorrelated(2, 0.8)),
    list(l = c(-1, -Inf), u = c(1.5, 0.5), cov = matrix(c(2, -0.9, -0.9, 1), 2, 2)),
    list(l = rep(-2.2, 3), u = rep(2.2, 3), cov = ar1(3, 0.9)),
    list(l = c(-1, -2, -0.5), u = c(2, 1, 1.5), cov = equicorrelated(3, -0.3)),
    list(l = c(-3, -1, -Inf), u = c(0.5, 2, 1), cov = equicorrelated(3, 0.5))
  )
  for (cs in cases) {
    exact <- quad(cs$l, cs$u, cs$cov)
    for (eps in c(1e-3, 1e-5)) {
      r <- qmc(cs$l, cs$u, cs$cov, eps = eps, max_points = 1e6)
      expect_gt(r$error, 0)
      expect_lt(abs(r$p - exact), 2 * r$error + 1e-12)
      expect_lt(r$error, eps)
    }
  }
})

test_that("every lattice rule is usable, the largest included", {
  # eps = 0 never stops early, so all rules run; the largest ones overflow a
  # 32-bit product of generator and index from four dimensions on.
  rules <- c(67, 97, 149, 223, 331, 487, 733, 1093, 1657, 2459, 3691, 5531, 8297, 12451,
             18671, 27997, 41999, 62987)
  for (d in 4) {
    cov <- ar1(d, 0.7)
    l <- rep(-2.3, d)
    u <- rep(2.3, d)
    r <- qmc(l, u, cov, eps = 0, max_points = 1e7)
    expect_equal(r$points, sum(rules))
    expect_lt(abs(r$p - quad(l, u, cov)), max(2 * r$error, 1e-6))
    expect_lt(r$error, 1e-5)
  }
})

test_that("the stopping rule counts points inclusively and always runs the first rule", {
  cov <- ar1(3, 0.6)
  l <- rep(-2, 3)
  u <- rep(2, 3)
  cases <- data.frame(eps = c(0, 0, 0, 0, 1, 0, 0),
                      max_points = c(164, 163, 10, -5, 1e6, 67 + 97 + 149, 2147483647),
                      points = c(164, 67, 67, 67, 67, 313, 188920))
  for (i in seq_len(nrow(cases))) {
    r <- qmc(l, u, cov, eps = cases$eps[i], max_points = cases$max_points[i])
    expect_equal(r$points, cases$points[i], label = sprintf("points for case %d", i))
  }
  # A fractional max_points is truncated toward zero.
  expect_equal(qmc(l, u, cov, eps = 0, max_points = 164.9)$points, 164)
  expect_equal(names(qmc(l, u, cov)), c("p", "error", "points"))
})

test_that("repeated calls give identical results", {
  cov <- ar1(5, 0.8)
  l <- c(-2, -1.5, -Inf, -2.5, -1)
  u <- c(2, 2.5, 1, 2.5, Inf)
  first <- qmc(l, u, cov)
  for (i in 1:3) expect_identical(qmc(l, u, cov), first)
  expect_identical(mvn(l, u, cov), first$p)
  expect_identical(quad(l, u, cov), quad(l, u, cov))
})

test_that("dispatch uses the quadrature up to two dimensions and the lattice beyond", {
  two <- equicorrelated(2, 0.5)
  expect_identical(mvn(c(-1, -2), c(1, 2), two), quad(c(-1, -2), c(1, 2), two))
  for (d in 3:6) {
    cov <- equicorrelated(d, 0.4)
    b <- rep(2.1, d)
    expect_identical(mvn(-b, b, cov), qmc(-b, b, cov, 1e-4, 1e5)$p)
  }
})

test_that("degenerate and boundary cases", {
  # Equal bounds leave all mass outside.
  expect_equal(quad(c(0, 0), c(0, 0), equicorrelated(2, 0.3)), 1)
  # A zero variance pins the coordinate at 0.
  zero_first <- diag(c(0, 1))
  expect_equal(quad(c(-1, -1), c(1, 1), zero_first), 2 * pnorm(-1), tolerance = 1e-13)
  expect_equal(quad(c(0.5, -1), c(1, 1), zero_first), 1)
  z3 <- diag(c(0, 1, 1))
  expect_equal(qmc(c(-1, -1, -1), c(1, 1, 1), z3)$p, 1 - (1 - 2 * pnorm(-1))^2, tolerance = 1e-3)
  expect_equal(qmc(c(0.5, -1, -1), c(1, 1, 1), z3)$p, 1)
  # A perfectly correlated pair is one variable.
  same <- matrix(1, 3, 3)
  expect_equal(qmc(rep(-2, 3), rep(2, 3), same)$p, 2 * pnorm(-2), tolerance = 1e-6)
  # No dimensions: nothing can be outside.
  none <- matrix(numeric(0), 0, 0)
  expect_identical(quad(numeric(0), numeric(0), none), 0)
  expect_identical(mvn(numeric(0), numeric(0), none), 0)
  expect_identical(qmc(numeric(0), numeric(0), none), list(p = 0, error = 0, points = 0))
  # d is the row count: no rows means no dimensions, whatever the columns.
  wide_none <- matrix(numeric(0), 0, 3)
  expect_identical(quad(numeric(0), numeric(0), wide_none), 0)
  expect_identical(mvn(numeric(0), numeric(0), wide_none), 0)
  expect_identical(qmc(numeric(0), numeric(0), wide_none), list(p = 0, error = 0, points = 0))
  # Columns past the d-th are never read.
  two <- equicorrelated(2, 0.5)
  wide <- cbind(two, c(NaN, 7))
  expect_identical(quad(c(-1, -2), c(1, 2), wide), quad(c(-1, -2), c(1, 2), two))
  expect_identical(mvn(c(-1, -2), c(1, 2), wide), mvn(c(-1, -2), c(1, 2), two))
  three <- ar1(3, 0.6)
  expect_identical(qmc(rep(-2, 3), rep(2, 3), cbind(three, NaN)), qmc(rep(-2, 3), rep(2, 3), three))
  # Reversed bounds: everything is outside, never more than probability 1.
  expect_equal(quad(1, -1, matrix(1)), 1)
  expect_equal(quad(c(1, -1), c(-1, 1), diag(2)), 1)
})

test_that("a failed integration is NaN, not a probability", {
  cases <- list(
    list(l = NaN, u = 1, cov = matrix(1)),
    list(l = c(-1, NaN), u = c(1, 1), cov = diag(2)),
    list(l = c(-1, -1), u = c(1, NA), cov = diag(2)),
    list(l = c(-1, -1), u = c(1, 1), cov = matrix(c(1, NaN, NaN, 1), 2, 2)),
    list(l = c(-1, -1), u = c(1, 1), cov = matrix(c(NaN, 0, 0, 1), 2, 2))
  )
  for (cs in cases) {
    # NA stays NA, NaN stays NaN.
    expect_true(is.na(quad(cs$l, cs$u, cs$cov)))
    expect_true(is.na(mvn(cs$l, cs$u, cs$cov)))
  }
})

test_that("malformed arguments are refused with their messages", {
  i7 <- diag(7)
  b7 <- rep(2, 7)
  int_range <- "max_points must be a finite number within the int range"
  cases <- list(
    list(f = quad, args = list(-b7, b7, i7), msg = "max-T supports at most 6 radii"),
    list(f = mvn, args = list(-b7, b7, i7), msg = "mvn_outside_qmc supports at most 6 dimensions"),
    list(f = qmc, args = list(-b7, b7, i7), msg = "mvn_outside_qmc supports at most 6 dimensions"),
    list(f = quad, args = list(c(-1, -1, -1), c(1, 1, 1), matrix(0, 3, 2)), msg = "cov must be a square matrix"),
    list(f = mvn, args = list(c(-1, -1), c(1, 1), matrix(0, 3, 2)), msg = "cov must be a square matrix"),
    list(f = qmc, args = list(c(-1, -1), c(1, 1), matrix(0, 2, 1)), msg = "cov must be a square matrix"),
    list(f = quad, args = list(-1, c(1, 1), diag(2)), msg = "lower needs one entry per row of cov"),
    list(f = mvn, args = list(c(-1, -1, -1), 1, diag(3)), msg = "upper needs one entry per row of cov"),
    list(f = qmc, args = list(numeric(0), c(1, 1, 1), diag(3)), msg = "lower needs one entry per row of cov"),
    list(f = qmc, args = list(-1, 1, matrix(1), 1e-4, NaN), msg = int_range),
    list(f = qmc, args = list(-1, 1, matrix(1), 1e-4, NA_real_), msg = int_range),
    list(f = qmc, args = list(-1, 1, matrix(1), 1e-4, Inf), msg = int_range),
    list(f = qmc, args = list(-1, 1, matrix(1), 1e-4, -Inf), msg = int_range),
    list(f = qmc, args = list(-1, 1, matrix(1), 1e-4, 2^31), msg = int_range),
    list(f = qmc, args = list(-1, 1, matrix(1), 1e-4, -2^31 - 1), msg = int_range)
  )
  for (cs in cases) {
    expect_error(do.call(cs$f, cs$args), cs$msg, fixed = TRUE, class = "std::invalid_argument")
  }
  # Beyond 6 dimensions no bound is read, so the dimension limit speaks first.
  expect_error(quad(1, 1, i7), "max-T supports at most 6 radii", fixed = TRUE)
  expect_error(mvn(1, 1, i7), "mvn_outside_qmc supports at most 6 dimensions", fixed = TRUE)
  expect_error(qmc(numeric(0), 1, i7), "mvn_outside_qmc supports at most 6 dimensions", fixed = TRUE)
  # The argument conversion refuses a plain vector where a matrix is expected.
  for (f in list(quad, mvn, qmc)) expect_error(f(c(-1, -1), c(1, 1), c(1, 0, 0, 1)), "Not a matrix.",
                                               fixed = TRUE)
  # The int limits themselves are accepted.
  expect_equal(qmc(-1, 1, matrix(1), 1, -2^31)$points, 67)
  expect_equal(qmc(-1, 1, matrix(1), 1, 2^31 - 1)$points, 67)
})
