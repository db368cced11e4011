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

# Reference implementations of both methods in plain R, written from their
# descriptions, to pin the digits: node budget, panels and Gauss-Legendre nodes
# of the quadrature; reordered Cholesky factor, Korobov generators, SplitMix64
# shifts, tent and antithetic transform, merging and stopping of the lattice
# rules. R's pnorm and qnorm stand in for the library's tails and quantile, so
# agreement is to rounding, not to the bit. Unsigned 64-bit arithmetic is done
# in four 16-bit limbs (least significant first).
u64_hex <- function(h) {
  h <- gsub(" ", "0", sprintf("%16s", h))
  vapply(0:3, function(k) as.numeric(strtoi(substr(h, 13 - 4 * k, 16 - 4 * k), 16L)), 0)
}
u64_norm <- function(r) {
  out <- numeric(4)
  carry <- 0
  for (k in 1:4) {
    v <- r[k] + carry
    out[k] <- v %% 65536
    carry <- floor(v / 65536)
  }
  out
}
u64_mul <- function(a, b) {
  r <- numeric(4)
  for (i in 1:4) for (j in 1:(5 - i)) r[i + j - 1] <- r[i + j - 1] + a[i] * b[j]
  u64_norm(r)
}
u64_bits <- function(a) unlist(lapply(a, function(l) as.integer(intToBits(as.integer(l)))[1:16]))
u64_from_bits <- function(b) vapply(0:3, function(k) sum(b[16 * k + 1:16] * 2^(0:15)), 0)
u64_shr <- function(a, r) u64_from_bits(c(u64_bits(a)[(r + 1):64], integer(r)))
u64_xor <- function(a, b) as.numeric(bitwXor(as.integer(a), as.integer(b)))
splitmix64 <- function(seed) {
  state <- u64_hex(seed)
  golden <- u64_hex("9e3779b97f4a7c15")
  m1 <- u64_hex("bf58476d1ce4e5b9")
  m2 <- u64_hex("94d049bb133111eb")
  list(raw = function() {
    state <<- u64_norm(state + golden)
    x <- u64_mul(u64_xor(state, u64_shr(state, 30)), m1)
    x <- u64_mul(u64_xor(x, u64_shr(x, 27)), m2)
    u64_xor(x, u64_shr(x, 31))
  })
}
draw_unit <- function(raw) sum(u64_bits(u64_shr(raw, 11))[1:53] * 2^(0:52)) * 2^-53

upper_tail <- function(x) pnorm(x, lower.tail = FALSE)
ref_interval <- function(a, b) {
  if (!(a < b)) return(0)
  if (a > 0) return(upper_tail(a) - upper_tail(b))
  if (b < 0) return(upper_tail(-b) - upper_tail(-a))
  (1 - upper_tail(-a)) - upper_tail(b)
}
ref_split <- function(a, b) {
  below <- ifelse(a > 0, 1 - upper_tail(a), upper_tail(-a))
  above <- ifelse(a <= 0 & b < 0, 1 - upper_tail(-b), upper_tail(b))
  inside <- ifelse(a > 0, upper_tail(a) - upper_tail(b),
                   ifelse(b < 0, upper_tail(-b) - upper_tail(-a), 1 - below - above))
  list(below = below, above = above, inside = inside)
}
ref_problem <- function(lower, upper, cov) {
  d <- nrow(cov)
  L <- matrix(0, d, d)
  y <- numeric(d)
  degenerate <- logical(d)
  dens <- function(x) ifelse(is.infinite(x), 0, exp(-x^2 / 2) / 2.5066282746310002)
  for (i in seq_len(d)) {
    prev <- seq_len(i - 1)
    score <- vapply(i:d, function(j) {
      v <- cov[j, j] - sum(L[j, prev]^2)
      mu <- sum(L[j, prev] * y[prev])
      if (v > 1e-10) ref_interval((lower[j] - mu) / sqrt(v), (upper[j] - mu) / sqrt(v)) else 2
    }, 0)
    b <- i - 1 + which.min(score)
    perm <- seq_len(d)
    perm[c(i, b)] <- c(b, i)
    lower <- lower[perm]
    upper <- upper[perm]
    cov <- cov[perm, perm, drop = FALSE]
    L <- L[perm, , drop = FALSE]
    v <- cov[i, i] - sum(L[i, prev]^2)
    mu <- sum(L[i, prev] * y[prev])
    if (v > 1e-10) {
      L[i, i] <- sqrt(v)
      for (j in seq_len(d)[-seq_len(i)]) L[j, i] <- (cov[j, i] - sum(L[j, prev] * L[i, prev])) / L[i, i]
      a <- (lower[i] - mu) / L[i, i]
      bb <- (upper[i] - mu) / L[i, i]
      P <- ref_interval(a, bb)
      y[i] <- if (P > 1e-300) (dens(a) - dens(bb)) / P else if (is.finite(a)) a else if (is.finite(bb)) bb else 0
    } else {
      degenerate[i] <- TRUE
    }
  }
  first <- if (!degenerate[1]) ref_split(lower[1] / L[1, 1], upper[1] / L[1, 1]) else
    list(below = 0, above = 0, inside = 0)
  log_inside <- if (first$inside > 0 && first$inside <= 0.5) log(first$inside) else
    if (first$inside > 0.5) log1p(-(first$below + first$above)) else 0
  list(d = d, L = L, lower = lower, upper = upper, degenerate = degenerate, first = first,
       log_inside = log_inside)
}
ref_draw <- function(u, s) {
  t <- u * s$inside + s$below
  suppressWarnings(ifelse(t < 0.5, qnorm(pmax(1e-300, t)),
                          -qnorm(pmax(1e-300, (1 - u) * s$inside + s$above))))
}
# Integrand at every row of W at once.
ref_integrand <- function(p, W) {
  n <- nrow(W)
  d <- p$d
  logp <- numeric(n)
  out <- logical(n)
  Y <- matrix(0, n, d)
  for (i in seq_len(d)) {
    if (i == 1) {
      if (p$degenerate[1]) {
        if (0 < p$lower[1] || 0 > p$upper[1]) return(rep(1, n))
        next
      }
      if (!(p$first$inside > 0)) return(rep(1, n))
      logp <- logp + p$log_inside
      if (d == 1) break
      Y[, 1] <- ref_draw(W[, 1], p$first)
      next
    }
    mu <- as.vector(Y[, seq_len(i - 1), drop = FALSE] %*% p$L[i, seq_len(i - 1)])
    if (p$degenerate[i]) {
      out <- out | mu < p$lower[i] | mu > p$upper[i]
      next
    }
    s <- ref_split((p$lower[i] - mu) / p$L[i, i], (p$upper[i] - mu) / p$L[i, i])
    out <- out | !(s$inside > 0)
    logp <- logp + suppressWarnings(ifelse(s$inside <= 0.5, log(s$inside), log1p(-(s$below + s$above))))
    if (i == d) break
    Y[, i] <- ref_draw(W[, i], s)
  }
  r <- -expm1(logp)
  r[out] <- 1
  r
}
ref_qmc <- function(lower, upper, cov, eps, max_points) {
  n_rule <- c(67, 97, 149, 223, 331, 487, 733, 1093, 1657, 2459, 3691, 5531, 8297, 12451,
              18671, 27997, 41999, 62987)
  z_rule <- c(16, 18, 29, 38, 88, 190, 87, 120, 393, 414, 781, 2049, 3294, 1375, 1948, 9012,
              1316, 5820)
  d <- nrow(cov)
  p <- ref_problem(lower, upper, cov)
  s <- max(1, d - 1)
  rng <- splitmix64("5eed5eed2026")
  points <- 0
  for (r in seq_along(n_rule)) {
    n <- n_rule[r]
    g <- 1
    for (k in seq_len(s - 1)) g <- c(g, (g[k] * z_rule[r]) %% n)
    q_shift <- numeric(12)
    for (sh in 1:12) {
      delta <- vapply(seq_len(s), function(k) draw_unit(rng$raw()), 0)
      x <- outer(0:(n - 1), g) %% n / n + rep(delta, each = n)
      x[x >= 1] <- x[x >= 1] - 1
      w <- abs(2 * x - 1)
      q_shift[sh] <- mean((ref_integrand(p, w) + ref_integrand(p, 1 - w)) / 2)
    }
    q <- mean(q_shift)
    v <- sum((q_shift - q)^2) / 132
    points <- points + n
    if (r == 1) {
      est <- q
      var <- v
    } else if (var + v > 0) {
      est <- est + (q - est) * var / (var + v)
      var <- var * v / (var + v)
    } else {
      est <- q
    }
    err <- 3.5 * sqrt(var)
    if (err < eps || r == length(n_rule)) break
    if (points + n_rule[r + 1] > max_points) break
  }
  list(p = min(1, max(0, est)), error = err, points = points)
}

ref_quadrature <- function(lower, upper, cov) {
  d <- nrow(cov)
  budget <- if (d <= 2) 720 else max(20, floor((2e6)^(1 / (d - 1))))
  gl_x <- c(0.0765265211334973, 0.2277858511416451, 0.3737060887154195, 0.5108670019508271,
            0.6360536807265150, 0.7463319064601508, 0.8391169718222188, 0.9122344282513259,
            0.9639719272779138, 0.9931285991850949)
  gl_w <- c(0.1527533871307258, 0.1491729864726037, 0.1420961093183820, 0.1316886384491766,
            0.1181945319615184, 0.1019301198172404, 0.0832767415767048, 0.0626720483341091,
            0.0406014298003869, 0.0176140071391521)
  upper_tail <- function(x) pnorm(x, lower.tail = FALSE)
  # One coordinate, vectorised over its mean.
  last <- function(l, u, mu, v) {
    if (v < 0 || sqrt(v) < 1e-10) return(as.numeric(mu < l | mu > u))
    upper_tail(-(l - mu) / sqrt(v)) + upper_tail((u - mu) / sqrt(v))
  }
  rec <- function(lower, upper, mean, cov) {
    d <- length(mean)
    mu <- mean[1]
    v0 <- cov[1, 1]
    if (d == 1) return(last(lower, upper, mu, v0))
    if (v0 < 0 || sqrt(v0) < 1e-10) {
      if (mu < lower[1] || mu > upper[1]) return(1)
      return(rec(lower[-1], upper[-1], mean[-1], cov[-1, -1, drop = FALSE]))
    }
    sigma <- sqrt(v0)
    tails <- upper_tail(-(lower[1] - mu) / sigma) + upper_tail((upper[1] - mu) / sigma)
    beta <- cov[-1, 1] / v0
    cond <- cov[-1, -1, drop = FALSE] - outer(cov[-1, 1], cov[1, -1]) / v0
    lo <- max(mu - 9 * sigma, lower[1])
    hi <- min(mu + 9 * sigma, upper[1])
    if (hi <= lo) return(tails)
    m <- if (budget < 40) 1 else min(max(ceiling((hi - lo) / (0.5 * sigma)), 1), budget %/% 20)
    h <- (hi - lo) / m
    t <- as.vector(outer(c(-gl_x, gl_x) * h / 2, lo + (seq_len(m) - 0.5) * h, "+"))
    weight <- rep(c(gl_w, gl_w), m) * h / 2 * exp(-((t - mu) / sigma)^2 / 2) / (sigma * 2.5066282746310002)
    inner <- if (d == 2) last(lower[2], upper[2], mean[2] + beta * (t - mu), cond[1, 1]) else
      vapply(t, function(x) rec(lower[-1], upper[-1], mean[-1] + beta * (x - mu), cond), 0)
    min(1, tails + sum(weight * inner))
  }
  rec(lower, upper, numeric(d), cov)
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

test_that("SplitMix64 in limbs reproduces the published sequence", {
  g <- splitmix64(sprintf("%x", 1234567L))
  # First outputs for seed 1234567, as doubles.
  for (want in c(6457827717110365317, 3203168211198807973, 9817491932198370423)) {
    expect_equal(sum(g$raw() * 65536^(0:3)), want, tolerance = 1e-15)
  }
})

test_that("the quadrature agrees with a plain R implementation to rounding", {
  cases <- list(
    list(l = c(-1, -Inf), u = c(1.5, 0.5), cov = matrix(c(2, -0.9, -0.9, 1), 2, 2)),
    list(l = c(-0.3, -2), u = c(0.2, 2), cov = equicorrelated(2, 0.5)),
    list(l = c(-1, -2, -0.5), u = c(2, 1, 1.5), cov = ar1(3, 0.5)),
    list(l = c(-1, -1.5, -2, -1.2), u = c(1, 2, 2, 1.5), cov = diag(c(0, 1, 1, 1))),
    # One panel of 20 nodes per level: the budget shows at 1e-10 here.
    list(l = rep(-2.4, 5), u = rep(2.4, 5), cov = ar1(5, 0.95))
  )
  for (cs in cases) {
    expect_equal(quad(cs$l, cs$u, cs$cov), ref_quadrature(cs$l, cs$u, cs$cov), tolerance = 1e-13,
                 label = sprintf("quadrature, d = %d", nrow(cs$cov)))
  }
})

test_that("the lattice estimate agrees with a plain R implementation to rounding", {
  six <- equicorrelated(6, 0.5)
  cases <- list(
    list(l = -1, u = 2, cov = matrix(1.5)),
    list(l = c(-1, -2), u = c(1.5, 0.5), cov = matrix(c(2, -0.9, -0.9, 1), 2, 2)),
    list(l = c(-1.5, -2.5, -0.7), u = c(2, 1.2, 3), cov = ar1(3, 0.6)),
    list(l = c(-Inf, -1, -2, -1.5), u = c(1, Inf, 2, 1.5), cov = ar1(4, -0.5)),
    list(l = c(-2, -1.5, -Inf, -2.5, -1), u = c(2, 2.5, 1, 2.5, Inf), cov = ar1(5, 0.8)),
    list(l = c(-2.1, -1.9, -2.3, -2, -1.7, -2.2), u = c(2.1, 1.9, 2.3, 2, 1.7, 2.2), cov = six),
    # Later variables degenerate: conditional variances vanish.
    list(l = c(-2, -1, -2), u = c(2, 2, 1.5), cov = matrix(1, 3, 3)),
    # Every variable degenerate, with 0 inside and outside the box.
    list(l = rep(-1, 3), u = rep(1, 3), cov = matrix(0, 3, 3)),
    list(l = c(-1, 0.5, -1), u = rep(1, 3), cov = matrix(0, 3, 3))
  )
  for (cs in cases) {
    # The first rule alone, then three rules merged.
    for (max_points in c(10, 67 + 97 + 149)) {
      want <- ref_qmc(cs$l, cs$u, cs$cov, 0, max_points)
      got <- qmc(cs$l, cs$u, cs$cov, 0, max_points)
      label <- sprintf("lattice, d = %d, max_points = %d", nrow(cs$cov), max_points)
      expect_equal(got$p, want$p, tolerance = 1e-13, label = label)
      expect_equal(got$error, want$error, tolerance = 1e-8, label = label)
      expect_equal(got$points, want$points, label = label)
    }
  }
})
