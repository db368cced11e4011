# Reference values are built from R's own pt, qnorm, pnorm, tan and atan, and
# from mvtnorm for the multivariate normal probabilities.
strength <- function(t, df) -qnorm(pt(abs(t), df, lower.tail = FALSE))
cosine <- function(U) { S <- crossprod(U); S / sqrt(outer(diag(S), diag(S))) }
unit <- function(theta) cbind(c(1, 0), c(cos(theta), sin(theta)))

# Columns with a chain of correlations between neighbouring radii, as the
# influence of nested discs would have.
chained_influence <- function(d, n = 30, rho = 0.75, seed = 1) {
  set.seed(seed)
  U <- matrix(rnorm(n * d), n, d)
  for (j in seq_len(d)[-1]) U[, j] <- rho * U[, j - 1] + sqrt(1 - rho^2) * U[, j]
  U
}

expect_near <- function(got, ref, tol, ...) expect_lte(abs(got - ref), tol, ...)

outside_ref <- function(M, C) {
  set.seed(7)
  1 - as.numeric(mvtnorm::pmvnorm(rep(-M, nrow(C)), rep(M, nrow(C)), corr = C,
                                  algorithm = mvtnorm::GenzBretz(maxpts = 2e6, abseps = 1e-7)))
}

test_that("the Cauchy combination on hand-computed cases and its two thresholds", {
  by_definition <- function(p) 0.5 - atan(mean(tan((0.5 - p) * pi))) / pi
  cases <- list(
    list(p = 0.5, ref = 0.5),                      # tan(0) = 0
    list(p = c(0.25, 0.75), ref = 0.5),            # tan(pi/4) and tan(-pi/4) cancel
    list(p = 0.25, ref = 0.25),
    list(p = c(0.25, NA, Inf, -Inf, NaN), ref = 0.25),  # non-finite entries are skipped
    list(p = c(0.1, 0.2), ref = by_definition(c(0.1, 0.2))),
    list(p = c(0.01, 0.3, 0.9), ref = by_definition(c(0.01, 0.3, 0.9))),
    # p < 1e-15 goes through 1 / (p pi), a mean above 1e15 back through
    # 1 / (T pi): a lone tiny p comes back unchanged.
    list(p = 1e-16, ref = 1e-16),
    list(p = c(1e-16, 1e-16), ref = 1e-16),
    list(p = c(1e-16, 0.5), ref = 2e-16),          # T = 1 / (2e-16 pi) > 1e15
    list(p = c(0, 0.3), ref = 0))
  for (cs in cases)
    expect_equal(rt("stats_cauchy", cs$p), cs$ref, tolerance = 1e-13,
                 label = paste(format(cs$p), collapse = ","))
  # On the other side of each threshold tan and atan run, and 0.5 - atan(T) / pi
  # keeps only an absolute accuracy of about 1e-16.
  expect_near(rt("stats_cauchy", 1e-15), 1e-15, 1e-16)
  expect_near(rt("stats_cauchy", c(2e-15, 0.5)), 4e-15, 1e-16)
})

test_that("the Cauchy combination of nothing is NaN", {
  for (p in list(numeric(0), c(NA_real_, NA_real_), c(NaN, Inf)))
    expect_true(is.nan(rt("stats_cauchy", p)))
})

test_that("the Davies bound adds the angles between consecutive valid radii", {
  df <- c(9, 15, 6)
  # Two radii at angle 0.6.
  t <- c(2.1, -2.8)
  M <- max(strength(t, df[1:2]))
  expect_equal(rt("stats_davies", unit(0.6), t, df[1:2]),
               list(p = 2 * pnorm(-M) + exp(-M^2 / 2) * 0.6 / pi, best = 2L), tolerance = 1e-12)
  # An invalid radius in the middle is skipped: the angle runs from the first
  # to the third column.
  U <- cbind(c(1, 0, 0), c(0, 0, 1), c(cos(0.4), sin(0.4), 0))
  t <- c(3, NA, 2)
  M <- strength(3, df[1])
  expect_equal(rt("stats_davies", U, t, df),
               list(p = 2 * pnorm(-M) + exp(-M^2 / 2) * 0.4 / pi, best = 1L), tolerance = 1e-12)
  # An all-zero influence column has no angle; it counts as a right angle.
  U <- cbind(c(1, 0), c(0, 0))
  t <- c(2, 4)
  M <- strength(4, df[2])
  expect_equal(rt("stats_davies", U, t, df[1:2]),
               list(p = 2 * pnorm(-M) + exp(-M^2 / 2) / 2, best = 2L), tolerance = 1e-12)
  # The cosine of u and 3u rounds to 1 + eps in double; clamped, the angle is 0.
  u <- c(0.06, 0.21, 0.18)
  M <- strength(2.5, df[2])
  expect_equal(rt("stats_davies", cbind(u, 3 * u), c(1, 2.5), df[1:2]),
               list(p = 2 * pnorm(-M), best = 2L), tolerance = 1e-12)
  # That of u and -3u rounds to -1 - eps; clamped, the angle is pi.
  expect_equal(rt("stats_davies", cbind(u, -3 * u), c(1, 2.5), df[1:2]),
               list(p = 2 * pnorm(-M) + exp(-M^2 / 2), best = 2L), tolerance = 1e-12)
})

test_that("Davies and max-T edge cases", {
  U <- chained_influence(3)
  for (rule in c("stats_davies", "stats_max_t")) {
    # No strength above 0: M = 0, the whole mass lies outside [0, 0].
    expect_identical(rt(rule, U, c(0, 0, 0), c(5, 5, 5)), list(p = 1, best = 1L), label = rule)
    # The same with two radii, which max-T integrates by quadrature.
    expect_identical(rt(rule, U[, 1:2], c(0, -0), c(5, 5)), list(p = 1, best = 1L), label = rule)
    # Only one valid radius: its two-sided t p-value, whatever its index.
    got <- rt(rule, U, c(NA, Inf, -2.5), c(5, 5, 7))
    expect_equal(got, list(p = 2 * pt(-2.5, 7), best = 3L), tolerance = 1e-13, label = rule)
    got <- rt(rule, U, c(2, 1, 3), c(NaN, Inf, 8))   # infinite df is not valid either
    expect_equal(got, list(p = 2 * pt(-3, 8), best = 3L), tolerance = 1e-13, label = rule)
    # Nothing valid, or nothing at all: NaN with the first radius named.
    for (args in list(list(U, rep(NA_real_, 3), c(5, 5, 5)),
                      list(matrix(numeric(0), 4, 0), numeric(0), numeric(0)))) {
      got <- do.call(rt, c(rule, args))
      expect_true(is.nan(got$p), label = rule)
      expect_identical(got$best, 1L, label = rule)
    }
    # Ties go to the earlier radius; |t| is what counts.
    expect_identical(rt(rule, U, c(1, -2, 2), c(5, 5, 5))$best, 2L, label = rule)
  }
})

test_that("max-T matches the outside probability of mvtnorm", {
  for (d in 2:6) {
    U <- chained_influence(d, seed = d)
    t <- c(1.2, 2.6, -2.2, 1.9, 2.4, 0.7)[1:d]
    df <- c(8, 12, 20, 9, 30, 14)[1:d]
    s <- strength(t, df)
    got <- rt("stats_max_t", U, t, df)
    # Two radii are integrated by quadrature; from three on the lattice
    # integration targets an error of 1e-4 (3.5 standard errors).
    tol <- if (d == 2) 1e-10 else 3e-4
    expect_near(got$p, outside_ref(max(s), cosine(U)), tol, label = paste("d =", d))
    expect_identical(got$best, which.max(s), label = paste("d =", d))
  }
  # One radius with df past the normal switch: twice the normal tail.
  expect_equal(rt("stats_max_t", matrix(1:3, 3, 1), 2.3, 1e12)$p, 2 * pnorm(-2.3), tolerance = 1e-14)
})

test_that("max-T integrates by quadrature for two radii and by lattice rules from three on", {
  # The same box and correlation handed to the MVN routines directly: the
  # quadrature for two radii, the lattice rules with eps 1e-4 and 100000
  # points from three on. The lattice estimate is deterministic, so any other
  # method or setting shows far above rounding.
  for (d in 2:6) {
    U <- chained_influence(d, seed = 20 + d)
    t <- c(2.2, -1.7, 2.6, 1.1, -2.4, 0.9)[1:d]
    df <- c(7, 11, 16, 9, 25, 13)[1:d]
    # P(T > |t|) is half the two-sided tail.
    upper_tail <- mapply(function(x, k) rt("stats_pt_two_sided", x, k), abs(t), df) / 2
    M <- max(-rt("stats_norm_quantile", upper_tail))
    C <- cosine(U)
    diag(C) <- 1
    ref <- if (d == 2) rt("stats_mvn_outside_quadrature", rep(-M, d), rep(M, d), C)
           else rt("stats_mvn_outside_qmc", rep(-M, d), rep(M, d), C, 1e-4, 1e5)$p
    expect_near(rt("stats_max_t", U, t, df)$p, ref, 1e-12, label = paste("d =", d))
    if (d > 2) {
      coarse <- rt("stats_mvn_outside_qmc", rep(-M, d), rep(M, d), C, 1e-2, 1e5)$p
      quad <- rt("stats_mvn_outside_quadrature", rep(-M, d), rep(M, d), C)
      expect_gt(min(abs(ref - coarse), abs(ref - quad)), 1e-10, label = paste("d =", d))
    }
  }
})

test_that("max-T drops radii almost collinear with a kept one", {
  df <- c(10, 10, 10)
  # |rho| above 0.995, either sign, leaves only the first radius: its own
  # two-sided p-value, even though the dropped one has the larger t.
  for (theta in c(acos(0.9951), acos(-0.9951), 0)) {
    expect_equal(rt("stats_max_t", unit(theta), c(2, 3), df[1:2]),
                 list(p = 2 * pt(-2, 10), best = 1L), tolerance = 1e-13,
                 label = paste("cos", cos(theta)))
  }
  # Just below the cut both stay.
  C <- matrix(c(1, 0.9949, 0.9949, 1), 2)
  got <- rt("stats_max_t", unit(acos(0.9949)), c(2, 3), df[1:2])
  expect_near(got$p, outside_ref(strength(3, 10), C), 1e-10)
  expect_identical(got$best, 2L)
  # A radius is compared with every kept one, not only its neighbour: the
  # third column is collinear with the first and goes, though the second
  # (kept) is far from both.
  U <- cbind(c(1, 0, 0), c(0.5, sqrt(0.75), 0), c(0.999, 0, sqrt(1 - 0.999^2)))
  t <- c(1, 1.5, 3)
  got <- rt("stats_max_t", U, t, df)
  expect_near(got$p, outside_ref(strength(1.5, 10), cosine(U[, 1:2])), 1e-10)
  expect_identical(got$best, 2L)
  # Seven radii thinned to six run; the best index stays one of the input.
  U7 <- chained_influence(6, rho = 0.6, seed = 11)
  U7 <- cbind(U7[, 1:3], U7[, 3] * 2 + 1e-3 * U7[, 1], U7[, 4:6])
  t7 <- c(1.1, 1.4, 1.3, 2.9, 1.6, 2.2, 1.8)
  got <- rt("stats_max_t", U7, t7, rep(12, 7))
  s <- strength(t7[-4], 12)
  expect_near(got$p, outside_ref(max(s), cosine(U7[, -4])), 3e-4)
  expect_identical(got$best, 6L)  # radius 4 was dropped; radius 6 has the largest t left
})

test_that("malformed combination arguments are refused with their messages", {
  U <- chained_influence(3)
  U7 <- chained_influence(7, rho = 0.5)
  cases <- list(
    list(rule = "stats_max_t", U = U, t = c(1, 2), df = c(5, 5),
         msg = "max_t: influence must have one column per entry of t"),
    list(rule = "stats_max_t", U = U[, 1:2], t = c(1, 2, 3), df = c(5, 5, 5),
         msg = "max_t: influence must have one column per entry of t"),
    list(rule = "stats_max_t", U = U, t = c(1, 2, 3), df = c(5, 5),
         msg = "max_t: df must have one entry per entry of t"),
    list(rule = "stats_max_t", U = U, t = c(1, 2, 3), df = c(5, 5, 5, 5),
         msg = "max_t: df must have one entry per entry of t"),
    list(rule = "stats_davies", U = U, t = c(1, 2), df = c(5, 5),
         msg = "davies_max: influence must have one column per entry of t"),
    list(rule = "stats_davies", U = U, t = c(1, 2, 3), df = 5,
         msg = "davies_max: df must have one entry per entry of t"),
    list(rule = "stats_max_t", U = matrix(numeric(0), 3, 0), t = numeric(0), df = 1,
         msg = "max_t: df must have one entry per entry of t"),
    list(rule = "stats_max_t", U = U7, t = seq(1, 2.2, by = 0.2), df = rep(9, 7),
         msg = "mvn_outside_qmc supports at most 6 dimensions"))
  for (cs in cases)
    expect_error(rt(cs$rule, cs$U, cs$t, cs$df), cs$msg, fixed = TRUE,
                 class = "std::invalid_argument")
  # Seven radii are fine for the Davies bound, and invalid radii do not count
  # towards the six of max-T.
  expect_true(is.finite(rt("stats_davies", U7, seq(1, 2.2, by = 0.2), rep(9, 7))$p))
  expect_true(is.finite(rt("stats_max_t", U7, c(NA, seq(1.2, 2.2, by = 0.2)), rep(9, 7))$p))
  # Shapes R cannot convert fail in the routine frame.
  expect_error(rt("stats_max_t", c(1, 2), 1, 1), "Not a matrix.", fixed = TRUE)
  expect_error(rt("stats_davies", U, "a", c(5, 5, 5)),
               "Not compatible with requested type: [type=character; target=double].", fixed = TRUE)
  expect_error(rt("stats_cauchy", list(0.1)),
               "Not compatible with requested type: [type=list; target=double].", fixed = TRUE)
})
