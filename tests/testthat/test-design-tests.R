# Design tests. The oracle: the CR2 of these tests is the CR2 of the model
# whitened unit by unit, so an unweighted lm() of the whitened rows with
# clubSandwich's CR2 (which uses the symmetric inverse square root of I - H_uu
# there) gives se, the Bell-McCaffrey df and the HTZ test. clubSandwich on a
# weighted lm or an rma.mv fit takes another matrix square root and is no
# oracle for these numbers.

# A study of U units with 1 to 3 images each, two groups and an image covariate.
design_study <- function(seed, U = 12, sizes = 1:3, tau = 0.3) {
  set.seed(seed)
  r_u <- sizes[sample.int(length(sizes), U, replace = TRUE)]
  unit <- rep(seq_len(U) - 1L, r_u)
  J <- length(unit)
  grp <- rep(rep_len(0:1, U)[sample.int(U)], r_u)
  n <- runif(J, 5, 30); E <- runif(J, 10, 50); v <- runif(J, 2, 20)
  cov <- rnorm(J)
  b <- rnorm(U, sd = tau)[unit + 1L]
  O <- E + n * (0.2 * grp + 0.1 * cov + b) + rnorm(J, sd = sqrt(v))
  list(rows = list(img = seq_len(J) - 1L, O = O, E = E, n = n, v = v), unit = unit,
       grp = grp, cov = cov, U = U, J = J)
}
group_design <- function(s) cbind(s$grp == 0, s$grp == 1) * 1
full_design <- function(s) cbind(group_design(s), s$cov)

# Rows of X = n * design and y = O - E, whitened by each unit's Cholesky factor.
whiten <- function(rows, unit, D, tau2) {
  D <- as.matrix(D)
  X <- matrix(0, length(unit), ncol(D)); y <- numeric(length(unit))
  for (u in unique(unit)) {
    i <- which(unit == u)
    V <- tau2 * tcrossprod(rows$n[i]) + diag(rows$v[i], length(i))
    L <- t(chol(V))
    X[i, ] <- forwardsolve(L, rows$n[i] * D[i, , drop = FALSE])
    y[i] <- forwardsolve(L, rows$O[i] - rows$E[i])
  }
  list(X = X, y = y)
}
whitened_fit <- function(rows, unit, D, tau2) {
  w <- whiten(rows, unit, D, tau2)
  X <- w$X; y <- w$y
  lm(y ~ 0 + X)
}

# The generalised Q of the fit at tau2: unit score residuals over their model
# variances, with beta from the whitened lm.
q_stat <- function(rows, unit, D, tau2) {
  beta <- coef(whitened_fit(rows, unit, D, tau2))
  r <- (rows$O - rows$E) - rows$n * drop(as.matrix(D) %*% beta)
  S <- tapply(r * rows$n / rows$v, unit, sum)
  T <- tapply(rows$n^2 / rows$v, unit, sum)
  sum(S^2 / ((tau2 * T + 1) * T))
}

# se, df and p of contrast L from clubSandwich, beta and bread from lm.
oracle <- function(rows, unit, D, tau2, L) {
  fit <- whitened_fit(rows, unit, D, tau2)
  V <- clubSandwich::vcovCR(fit, cluster = unit, type = "CR2")
  w <- clubSandwich::Wald_test(fit, constraints = matrix(L, 1), vcov = "CR2", cluster = unit,
                               test = "HTZ")
  list(beta = unname(coef(fit)), bread = unname(summary(fit)$cov.unscaled),
       vcr = unname(as.matrix(V)), estimate = sum(L * coef(fit)),
       se = sqrt(drop(t(L) %*% as.matrix(V) %*% L)), df = w$df_denom, fit = fit)
}

expect_refused <- function(res, reason) {
  expect_identical(res[c("ok", "reason")], list(ok = FALSE, reason = reason))
  expect_identical(unlist(res[c("estimate", "se", "df", "tau2")], use.names = FALSE), rep(0, 4))
  expect_identical(res$p, 1)
  expect_length(res$theta, 0)
  expect_length(res$influence, 0)
}

test_that("the design routines are registered", {
  expect_registered(c("stats_design_test", "stats_design_tests", "stats_design_joint_test",
                      "stats_availability_test"))
})

test_that("a contrast test at a given tau2 is the CR2 test of the whitened model", {
  skip_if_not_installed("clubSandwich")
  s1 <- design_study(1)
  s2 <- design_study(2, U = 15, sizes = 1)            # one image per unit
  s3 <- design_study(3, U = 9, sizes = 2:4)
  cases <- list(
    list(s = s1, D = group_design(s1), L = c(-1, 1), tau2 = 0.05),
    list(s = s1, D = full_design(s1), L = c(-1, 1, 0), tau2 = 0.05),
    list(s = s1, D = full_design(s1), L = c(0.5, 0.5, 2), tau2 = 0),
    list(s = s2, D = full_design(s2), L = c(0, 0, 1), tau2 = 0.3),
    list(s = s3, D = cbind(1, s3$cov, s3$cov^2), L = c(0, 1, -1), tau2 = 0.02))
  for (k in seq_along(cases)) {
    cs <- cases[[k]]
    ref <- oracle(cs$s$rows, cs$s$unit, cs$D, cs$tau2, cs$L)
    res <- rt("stats_design_test", cs$s$rows, cs$s$unit, cs$s$U, cs$D, cs$L, cs$tau2)
    expect_true(res$ok, label = k)
    expect_equal(res$theta, ref$beta, tolerance = 1e-9, label = k)
    expect_equal(res$estimate, ref$estimate, tolerance = 1e-9, label = k)
    expect_equal(res$se, ref$se, tolerance = 1e-9, label = k)
    expect_equal(res$df, ref$df, tolerance = 1e-9, label = k)
    expect_equal(res$p, 2 * pt(-abs(ref$estimate / ref$se), ref$df), tolerance = 1e-9, label = k)
    expect_identical(res$tau2, cs$tau2)
  }
})

test_that("units of many images, beside units of one, are the whitened lm's CR2 and HTZ", {
  skip_if_not_installed("clubSandwich")
  # Units of 1 to 40 images: the adjustment works in each unit's r x p
  # block, where r is above, at and below p.
  s <- design_study(29, U = 12, sizes = c(1, 2, 3, 25, 40))
  D <- full_design(s)
  C <- rbind(c(-1, 1, 0), c(0, 0, 1))
  for (tau2 in c(0, 0.07)) {
    ref <- oracle(s$rows, s$unit, D, tau2, C[1, ])
    res <- rt("stats_design_tests", s$rows, s$unit, s$U, D, C, tau2, FALSE, 0L)
    expect_equal(c(res[[1]]$estimate, res[[1]]$se, res[[1]]$df),
                 c(ref$estimate, ref$se, ref$df), tolerance = 1e-10)
    expect_equal(res[[2]]$se, sqrt(ref$vcr[3, 3]), tolerance = 1e-10)
    w <- clubSandwich::Wald_test(ref$fit, constraints = C, vcov = "CR2", cluster = s$unit,
                                 test = "HTZ")
    joint <- rt("stats_design_joint_test", s$rows, s$unit, D, C, tau2, FALSE)
    expect_equal(c(joint$statistic, joint$df2, joint$p), c(w$Fstat, w$df_denom, w$p_val),
                 tolerance = 1e-10)
  }
})

test_that("influence holds each unit's CR2-adjusted contribution at its unit code", {
  skip_if_not_installed("clubSandwich")
  s <- design_study(4, U = 8)
  # Codes 1, 3, ..., 15 of 17: the even codes have no rows and keep 0.
  code <- 2L * s$unit + 1L
  D <- full_design(s); L <- c(-1, 1, 0.5); tau2 <- 0.1
  res <- rt("stats_design_test", s$rows, code, 17L, D, L, tau2)
  ref <- oracle(s$rows, code, D, tau2, L)
  # g_u = L' (X'X)^-1 X_u' (I - H_uu)^(-1/2) e_u on the whitened model.
  X <- model.matrix(ref$fit); e <- residuals(ref$fit)
  g <- numeric(17)
  for (u in unique(code)) {
    i <- which(code == u)
    H <- X[i, , drop = FALSE] %*% ref$bread %*% t(X[i, , drop = FALSE])
    ev <- eigen(diag(length(i)) - H, symmetric = TRUE)
    A <- ev$vectors %*% diag(1 / sqrt(ev$values), length(i)) %*% t(ev$vectors)
    g[u + 1] <- drop(t(L) %*% ref$bread %*% t(X[i, , drop = FALSE]) %*% A %*% e[i])
  }
  expect_equal(res$influence, g, tolerance = 1e-9)
  expect_identical(res$influence[seq(1, 17, by = 2)], rep(0, 9))
  expect_equal(sqrt(sum(g^2)), ref$se, tolerance = 1e-9)
})

test_that("tau2 = -1 solves Q(tau2) = units - p", {
  skip_if_not_installed("metafor")
  # With a unit-level design the fit is the meta-regression of the unit
  # aggregates y_u = sum(n (O - E) / v) / T_u with variances 1 / T_u: Paule-Mandel.
  s <- design_study(5, U = 20, tau = 0.5)
  z <- rep(rnorm(s$U), tabulate(s$unit + 1L))      # a unit-level covariate
  D <- cbind(group_design(s), z)
  res <- rt("stats_design_test", s$rows, s$unit, s$U, D, c(-1, 1, 0), -1)
  T <- as.vector(tapply(s$rows$n^2 / s$rows$v, s$unit, sum))
  yu <- as.vector(tapply(s$rows$n * (s$rows$O - s$rows$E) / s$rows$v, s$unit, sum)) / T
  Du <- D[!duplicated(s$unit), ]
  pm <- metafor::rma.uni(yi = yu, vi = 1 / T, mods = Du, intercept = FALSE, method = "PM",
                         control = list(tol = 1e-12, maxiter = 1000))
  expect_gt(res$tau2, 0)
  expect_equal(res$tau2, pm$tau2, tolerance = 1e-8)
  expect_equal(res$theta, unname(drop(coef(pm))), tolerance = 1e-8)

  # With an image covariate: the root of Q found by uniroot on the whitened fits.
  s <- design_study(6, U = 16, tau = 0.6)
  D <- full_design(s)
  gap <- function(t) q_stat(s$rows, s$unit, D, t) - (s$U - 3)
  root <- uniroot(gap, c(0, 10), tol = 1e-15)$root
  res <- rt("stats_design_test", s$rows, s$unit, s$U, D, c(0, 0, 1), -1)
  expect_gt(res$tau2, 0)
  expect_equal(res$tau2, root, tolerance = 1e-9)
  # The joint test uses the same estimate.
  joint <- rt("stats_design_joint_test", s$rows, s$unit, D, rbind(c(-1, 1, 0)), -1, FALSE)
  expect_identical(joint$tau2, res$tau2)
})

test_that("the tau2 estimate is 0 when Q(0) is at most units - p, the root beyond 1717986.9184, refused when unbounded", {
  # Residual spread well below sqrt(v): Q(0) < units - p.
  s <- design_study(7, U = 10, sizes = 1:2, tau = 0)
  D <- group_design(s)
  fitted <- s$rows$E + s$rows$n * 0.2 * s$grp
  s$rows$O <- fitted + 0.01 * (s$rows$O - fitted)
  expect_lt(q_stat(s$rows, s$unit, D, 0), s$U - 2)
  expect_identical(rt("stats_design_test", s$rows, s$unit, s$U, D, c(-1, 1), -1)$tau2, 0)
  # Q still above units - p at 1717986.9184: the bracket grows on to the root.
  wild <- s
  wild$rows$O <- s$rows$E + s$rows$n * 1e5 * rnorm(s$J)
  expect_gt(q_stat(wild$rows, wild$unit, D, 1e-4 * 4^17), wild$U - 2)
  t_hat <- rt("stats_design_test", wild$rows, wild$unit, wild$U, D, c(-1, 1), -1)$tau2
  root <- uniroot(function(t) q_stat(wild$rows, wild$unit, D, t) - (wild$U - 2),
                  c(1e-4 * 4^17, 1e12), tol = 1e-10 * t_hat)$root
  expect_equal(t_hat, root, tolerance = 1e-8)
  # Units of one image: Q is metafor's generalised Q and the estimate its Paule-Mandel.
  set.seed(71)
  U <- 30; g <- rep(0:1, U / 2); y <- 7000 * rnorm(U) + 100 * g; vi <- runif(U, 0.5, 2)
  rows <- list(img = 0:(U - 1), O = y, E = rep(0, U), n = rep(1, U), v = vi)
  Dg <- cbind(g == 0, g == 1) * 1
  res <- rt("stats_design_test", rows, 0:(U - 1), U, Dg, c(-1, 1), -1)
  expect_true(res$ok)
  expect_gt(res$tau2, 1e-4 * 4^17)
  if (requireNamespace("metafor", quietly = TRUE)) {
    pm <- metafor::rma.uni(y, vi, mods = ~ 0 + Dg, method = "PM",
                           control = list(tau2.max = 1e12, threshold = 1e-12, maxiter = 1000))
    expect_equal(res$tau2, pm$tau2, tolerance = 1e-6)
  }
  # Q above units - p at the largest finite tau2: no estimate, refused by name.
  huge <- list(img = 0:9, O = 1e155 * rnorm(10), E = rep(0, 10), n = rep(1, 10), v = rep(1e10, 10))
  Dh <- cbind(rep(0:1, 5) == 0, rep(0:1, 5) == 1) * 1
  expect_refused(rt("stats_design_test", huge, 0:9, 10L, Dh, c(-1, 1), -1), "tau2_unbounded")
  expect_identical(rt("stats_design_joint_test", huge, 0:9, Dh, rbind(c(-1, 1)), -1, FALSE),
                   list(ok = FALSE, reason = "tau2_unbounded", statistic = 0, df1 = 1, df2 = 0,
                        p = 1, wald = 0, tau2 = 0))
  # At a given tau2 the same rows are tested.
  expect_true(rt("stats_design_test", huge, 0:9, 10L, Dh, c(-1, 1), 1e300)$ok)
})

test_that("the Hartung-Knapp floor and the pooled ratio", {
  skip_if_not_installed("clubSandwich")
  plain <- design_study(8, U = 14)
  # A covariate slope that varies by unit: the CR2 variance outgrows the floor.
  sloped <- design_study(21, U = 14)
  sloped$rows$O <- sloped$rows$O + sloped$rows$n * rnorm(14, sd = 1.5)[sloped$unit + 1] * sloped$cov
  floor_larger <- logical(0)
  for (s in list(plain, sloped)) {
    D <- full_design(s); tau2 <- 0.04
    C <- rbind(c(-1, 1, 0), c(0, 0, 1))
    ref <- oracle(s$rows, s$unit, D, tau2, C[1, ])
    Q <- q_stat(s$rows, s$unit, D, tau2)
    hk <- rt("stats_design_tests", s$rows, s$unit, s$U, D, C, tau2, TRUE, 0L)
    for (j in 1:2) {
      L <- C[j, ]
      model <- max(Q / (s$U - 3), 1) * drop(t(L) %*% ref$bread %*% L)
      robust <- drop(t(L) %*% ref$vcr %*% L)
      floor_larger <- c(floor_larger, model > robust)
      expect_equal(hk[[j]]$se, sqrt(max(robust, model)), tolerance = 1e-9)
      expect_identical(hk[[j]]$df, s$U - 3)
      expect_equal(hk[[j]]$p, 2 * pt(-abs(hk[[j]]$estimate / hk[[j]]$se), s$U - 3),
                   tolerance = 1e-9)
    }
    # pooled_k = 2: phi weighs the CR2-to-model ratios of the two group levels
    # by their numbers of units; the df stays Bell-McCaffrey.
    users <- c(length(unique(s$unit[s$grp == 0])), length(unique(s$unit[s$grp == 1])))
    phi <- sum(users * diag(ref$vcr)[1:2] / diag(ref$bread)[1:2]) / sum(users)
    pooled <- rt("stats_design_tests", s$rows, s$unit, s$U, D, C, tau2, FALSE, 2L)
    expect_equal(pooled[[1]]$se, sqrt(phi * drop(t(C[1, ]) %*% ref$bread %*% C[1, ])),
                 tolerance = 1e-9)
    expect_equal(pooled[[1]]$df, ref$df, tolerance = 1e-9)
    # With Hartung-Knapp the pooled ratio is not used.
    expect_identical(rt("stats_design_tests", s$rows, s$unit, s$U, D, C, tau2, TRUE, 2L), hk)
  }
  # Both sides of the floor were taken.
  expect_true(any(floor_larger) && !all(floor_larger))
})

test_that("several contrasts share the fit; one contrast equals the single test", {
  s <- design_study(10)
  D <- full_design(s)
  C <- rbind(c(-1, 1, 0), c(0, 0, 1), c(1, 0, 0))
  res <- rt("stats_design_tests", s$rows, s$unit, s$U, D, C, -1, FALSE, 0L)
  expect_length(res, 3)
  for (j in 1:3) {
    single <- rt("stats_design_test", s$rows, s$unit, s$U, D, C[j, ], -1)
    expect_identical(res[[j]], single)
  }
  expect_identical(res[[1]]$theta, res[[2]]$theta)
  expect_false(isTRUE(all.equal(res[[1]]$influence, res[[2]]$influence)))
  expect_equal(res[[2]]$estimate, res[[1]]$theta[3])
  expect_identical(rt("stats_design_tests", s$rows, s$unit, s$U, D, C[0, , drop = FALSE], -1,
                      FALSE, 0L), list())
  # Only the first p values of a contrast count, and contrasts beyond p columns are ignored.
  expect_identical(rt("stats_design_test", s$rows, s$unit, s$U, D, c(C[1, ], 7, 8), -1),
                   res[[1]])
  expect_identical(rt("stats_design_tests", s$rows, s$unit, s$U, D, cbind(C, 9), -1, FALSE, 0L),
                   res)
  expect_named(res[[1]], c("ok", "reason", "theta", "estimate", "se", "df", "p", "tau2",
                           "influence"))
})

test_that("refusals come in their order and keep the initial values", {
  s <- design_study(11, U = 6)
  D <- full_design(s)
  zero_v <- s; zero_v$rows$v[2] <- 0
  nan_v <- s; nan_v$rows$v[5] <- NaN
  few <- lapply(s, identity); keep <- s$unit < 3
  few$rows <- lapply(s$rows, `[`, keep); few$unit <- s$unit[keep]
  few_zero_v <- few; few_zero_v$rows$v[1] <- 0
  exact <- s
  exact$rows$O <- s$rows$E + s$rows$n * drop(D %*% c(0.25, -0.5, 2))
  cases <- list(
    list(s = few, D = D[keep, ], tau2 = -1, reason = "too_few_units"),
    list(s = few, D = D[keep, ], tau2 = 0.3, reason = "too_few_units"),
    list(s = few_zero_v, D = D[keep, ], tau2 = 0, reason = "too_few_units"),
    # A covariance that does not factorise is refused before the rank check.
    list(s = zero_v, D = D, tau2 = 0, reason = "singular_covariance"),
    list(s = zero_v, D = D, tau2 = -1, reason = "singular_covariance"),
    list(s = zero_v, D = cbind(D, 0), tau2 = 0, reason = "singular_covariance"),
    list(s = nan_v, D = D, tau2 = 0.2, reason = "singular_covariance"),
    list(s = s, D = cbind(D, 0), tau2 = -1, reason = "design_not_full_rank"),
    list(s = s, D = cbind(D, 2 * s$cov), tau2 = 0.1, reason = "design_not_full_rank"),
    list(s = exact, D = D, tau2 = 0.1, reason = "no_variation"),
    list(s = exact, D = D, tau2 = -1, reason = "no_variation"))
  for (k in seq_along(cases)) {
    cs <- cases[[k]]
    p <- ncol(cs$D)
    C <- rbind(c(-1, 1, rep(0, p - 2)), c(rep(0, p - 1), 1))
    res <- rt("stats_design_tests", cs$s$rows, cs$s$unit, 6L, cs$D, C, cs$tau2, TRUE, 0L)
    for (r in res) expect_refused(r, cs$reason)
    joint <- rt("stats_design_joint_test", cs$s$rows, cs$s$unit, cs$D, C, cs$tau2, FALSE)
    expect_identical(joint, list(ok = FALSE, reason = cs$reason, statistic = 0, df1 = 2, df2 = 0,
                                 p = 1, wald = 0, tau2 = 0), label = k)
  }
})

# For units of one row the CR2 of the whitened model is HC2, and the HTZ test
# of one contrast is the t test on Bell-McCaffrey df, both in closed form:
# with the whitened X = QR, leverages h, a = X (X'X)^-1 L and d = a^2 / (1 - h),
# the variance is sum(d e^2) for the residuals e = (I - H) y, and the df under
# the working model (identity once whitened) is tr((I - H) D)^2 over
# tr(((I - H) D)^2), that is sum(a^2)^2 over sum(d^2 (1 - 2 h)) + |Q' D Q|^2.
hc2_contrast <- function(w, L) {
  qx <- qr(w$X)
  stopifnot(identical(qx$pivot, seq_len(ncol(w$X))))
  Q <- qr.Q(qx); Ri <- backsolve(qr.R(qx), diag(ncol(w$X)))
  h <- rowSums(Q^2); e <- qr.resid(qx, w$y)
  a <- drop(w$X %*% (Ri %*% crossprod(Ri, L)))
  d <- a^2 / (1 - h)
  estimate <- sum(L * qr.coef(qx, w$y)); se <- sqrt(sum(d * e^2))
  df <- sum(a^2)^2 / (sum(d^2 * (1 - 2 * h)) + sum(crossprod(Q, d * Q)^2))
  list(estimate = estimate, se = se, df = df, p = 2 * pt(-abs(estimate / se), df))
}

test_that("for units of one row the closed-form HC2 is clubSandwich's CR2 and HTZ on rma.uni", {
  skip_if_not_installed("metafor")
  skip_if_not_installed("clubSandwich")
  # Equal weights and two groups (the shape of the next test), then unequal
  # weights with a skewed covariate (leverages up to 0.9), at tau2 0 and given.
  cases <- list(list(seed = 1, J = 30, covariate = FALSE, tau2 = 0),
                list(seed = 3, J = 36, covariate = TRUE, tau2 = 0),
                list(seed = 20, J = 24, covariate = TRUE, tau2 = 0.3))
  for (cs in cases) {
    set.seed(cs$seed)
    J <- cs$J; g <- rep(0:1, length.out = J); x <- rnorm(J)^3
    if (cs$covariate) {
      n <- runif(J, 1, 5); v <- runif(J, 0.1, 10); E <- runif(J, 0, 2)
      D <- cbind(g == 0, g == 1, x) * 1; L <- c(-1, 1, 0.5)
    } else {
      n <- rep(1, J); v <- rep(1, J); E <- rep(0, J)
      D <- cbind(g == 0, g == 1) * 1; L <- c(-1, 1)
    }
    O <- E + n * (0.4 * g + 0.3 * x + rnorm(J, 0, 0.5)) + rnorm(J, 0, sqrt(v))
    rows <- list(img = 0:(J - 1), O = O, E = E, n = n, v = v)
    ref <- hc2_contrast(whiten(rows, 0:(J - 1), D, cs$tau2), L)
    yi <- (O - E) / n; vi <- v / n^2
    fit <- if (cs$tau2 == 0) {
      metafor::rma.uni(yi, vi, mods = ~ 0 + D, method = "FE")
    } else {
      metafor::rma.uni(yi, vi, mods = ~ 0 + D, tau2 = cs$tau2)
    }
    V <- clubSandwich::vcovCR(fit, cluster = 0:(J - 1), type = "CR2")
    w <- clubSandwich::Wald_test(fit, constraints = matrix(L, 1), vcov = "CR2",
                                 cluster = 0:(J - 1), test = "HTZ")
    expect_equal(ref[c("estimate", "se", "df", "p")],
                 list(estimate = sum(L * coef(fit)), se = sqrt(drop(L %*% as.matrix(V) %*% L)),
                      df = w$df_denom, p = w$p_val), tolerance = 1e-10, label = cs$seed)
  }
})

test_that("no_variation is decided at the rounding the rows carry, not at a multiple of the row count", {
  # 2,000 single-image units whose values lie a relative 1e-11 or 1e-12 apart
  # around 1e6: far above the rounding of O (1e-16 relative), so tested, as
  # metafor tests them; at a relative 1e-13 the spread is a few hundred ulps
  # of O over 2,000 rows, at the rounding the fit carries.
  set.seed(7)
  J <- 2000; grp <- rep(0:1, J / 2); z <- rnorm(J)
  D <- cbind(grp == 0, grp == 1) * 1
  for (rel in c(1e-11, 1e-12)) {
    O <- 1e6 * (1 + rel * (z + 0.08 * grp))
    rows <- list(img = 0:(J - 1), O = O, E = rep(0, J), n = rep(1, J), v = rep(1, J))
    res <- rt("stats_design_test", rows, 0:(J - 1), J, D, c(-1, 1), -1)
    # The rows of metafor's fixed-effect fit (v = n = 1), whitened at tau2 0.
    ref <- hc2_contrast(whiten(rows, 0:(J - 1), D, 0), c(-1, 1))
    # Two groups of m rows of equal weight: the Bell-McCaffrey df is 2 (m - 1).
    expect_equal(ref$df, J - 2, tolerance = 1e-12)
    expect_true(res$ok, label = rel)
    expect_identical(res$tau2, 0)
    # Both sides round the data at 1e-16 of 1e6, a few thousand ulps of the spread.
    expect_equal(res$p, ref$p, tolerance = 2e-2, label = rel)
    expect_equal(res$df, ref$df, tolerance = 1e-9, label = rel)
    joint <- rt("stats_design_joint_test", rows, 0:(J - 1), D, rbind(c(-1, 1)), -1, FALSE)
    expect_true(joint$ok, label = rel)
  }
  O <- 1e6 * (1 + 1e-14 * (z + 0.08 * grp))
  rows <- list(img = 0:(J - 1), O = O, E = rep(0, J), n = rep(1, J), v = rep(1, J))
  expect_refused(rt("stats_design_test", rows, 0:(J - 1), J, D, c(-1, 1), -1), "no_variation")
  # Rows that fit the design exactly but for the rounding of O = E + n D beta
  # are no variation, at every shift of a covariate and every tau2 rule.
  for (seed in 1:30) {
    set.seed(seed)
    U <- sample(5:60, 1); r_u <- sample(1:8, U, TRUE); unit <- rep(0:(U - 1), r_u)
    J <- length(unit); g <- rep(rep_len(0:1, U), r_u)
    x <- rnorm(J) + c(0, 1e4, 1e8)[seed %% 3 + 1]
    n <- runif(J, 1, 50); E <- runif(J, 0, 1e3) * (seed %% 2); v <- runif(J, 0.01, 100)
    Dx <- cbind(g == 0, g == 1, x) * 1
    O <- E + n * drop(Dx %*% c(rnorm(2, 0, 10), rnorm(1)))
    rows <- list(img = 0:(J - 1), O = O, E = E, n = n, v = v)
    expect_refused(rt("stats_design_test", rows, unit, U, Dx, c(-1, 1, 0),
                      c(-1, 0, 0.3)[seed %% 3 + 1]), "no_variation")
  }
})

test_that("a saturated joint test has df2 (3 - q) / 2: 0 for three contrasts is too_few_df", {
  # p + 1 single-image units leave one residual direction: whatever the
  # design, the HTZ eta is (q + 1) / 2, so df2 = eta - q + 1 = (3 - q) / 2.
  for (seed in 1:60) {
    set.seed(seed)
    p <- 3 + seed %% 3; U <- p + 1
    D <- cbind(1, matrix(rnorm(U * (p - 1)), U))
    rows <- list(img = 0:(U - 1), O = rnorm(U, 20, 5), E = runif(U, 10, 30), n = runif(U, 1, 20),
                 v = runif(U, 0.5, 5))
    tau2 <- runif(1, 0, 0.2) * (seed %% 2)
    for (q in 1:3) {
      res <- rt("stats_design_joint_test", rows, 0:(U - 1), D, matrix(rnorm(q * p), q), tau2,
                FALSE)
      if (q < 3) {
        expect_true(res$ok, label = paste(seed, q))
        expect_equal(res$df2, (3 - q) / 2, tolerance = 1e-8, label = paste(seed, q))
      } else {
        expect_identical(res[c("ok", "reason", "df2", "p", "statistic")],
                         list(ok = FALSE, reason = "too_few_df", df2 = 0, p = NaN,
                              statistic = 0), label = seed)
      }
    }
  }
})

test_that("a contrast whose robust variance is exactly 0 is refused alone", {
  # Group 2's rows (n = v = 1, tau2 = 0, O - E = 2 exactly) sit at its level:
  # its information is 4, so its coefficient is exactly 2, its whitened
  # residuals vanish and the contrast of that level has CR2 variance 0, while
  # groups 0 and 1 vary.
  s <- design_study(12, U = 8, sizes = 2)
  g <- rep(0:2, c(6, 6, 4))
  two <- g == 2
  s$rows$n[two] <- 1; s$rows$v[two] <- 1; s$rows$E[two] <- 20; s$rows$O[two] <- 22
  D <- outer(g, 0:2, `==`) * 1
  res <- rt("stats_design_tests", s$rows, s$unit, s$U, D, diag(3), 0, FALSE, 0L)
  expect_true(res[[1]]$ok); expect_true(res[[2]]$ok)
  expect_gt(res[[1]]$se, 0)
  expect_refused(res[[3]], "no_variation")
  # The model-based floor gives that contrast a variance again.
  hk <- rt("stats_design_tests", s$rows, s$unit, s$U, D, diag(3), 0, TRUE, 0L)
  expect_true(hk[[3]]$ok)
  expect_gt(hk[[3]]$se, 0)
})

test_that("a single-image unit of leverage 1 adds nothing to the CR2 variance, and does not fail", {
  skip_if_not_installed("clubSandwich")
  s <- design_study(13, U = 8, sizes = 2)
  s$rows <- lapply(s$rows, function(x) c(x, x[1]))
  s$rows$O[s$J + 1] <- s$rows$O[1] + 20
  s$unit <- c(s$unit, 8L); s$cov <- c(s$cov, 0); s$grp <- c(s$grp, 0)
  D <- cbind(full_design(s), c(rep(0, s$J), 1))     # a column only that unit uses
  res <- rt("stats_design_test", s$rows, s$unit, 9L, D, c(-1, 1, 0, 0), 0.1)
  ref <- oracle(s$rows, s$unit, D, 0.1, c(-1, 1, 0, 0))
  expect_true(res$ok)
  # Its I - H is 0: the Moore-Penrose root is 0, so is its contribution.
  expect_identical(res$influence[9], 0)
  expect_equal(res$se, ref$se, tolerance = 1e-9)
  expect_equal(res$df, ref$df, tolerance = 1e-9)
  expect_equal(res$p, 2 * pt(-abs(ref$estimate / ref$se), ref$df), tolerance = 1e-9)
})

# Fixtures with a unit of leverage one: a direction of the design that one
# unit alone carries, so that I - H of that unit is singular.
lone_group_pairs <- function() {
  # Six units of two images, the last one alone in group 1.
  set.seed(1); u <- rep(0:5, each = 2); g <- as.integer(u == 5); n <- rep(4, 12)
  v <- runif(12, 1, 3); E <- rep(10, 12)
  O <- E + n * (0.5 * g + rnorm(6, 0, 0.3)[u + 1] + rnorm(12, 0, sqrt(v) / n))
  list(rows = list(img = 0:11, O = O, E = E, n = n, v = v), unit = u, U = 6L, g = g)
}
lone_group_of <- function(s, k) {
  # Unit k of a study alone in group 1.
  s$grp <- as.integer(s$unit == k)
  s
}
with_single_image_unit <- function(s) {
  # One more unit, of one image.
  s$rows <- lapply(s$rows, function(x) c(x, x[1]))
  s$rows$O[s$J + 1] <- s$rows$O[1] + 5
  s$unit <- c(s$unit, s$U); s$cov <- c(s$cov, 0.4); s$grp <- c(s$grp, 0L)
  s$U <- s$U + 1L; s$J <- s$J + 1L
  s
}

# The largest eigenvalue over the units' hat blocks of the whitened lm.
max_unit_leverage <- function(fit, unit) {
  X <- model.matrix(fit); B <- summary(fit)$cov.unscaled
  max(vapply(unique(unit), function(u) {
    i <- which(unit == u)
    max(eigen(X[i, , drop = FALSE] %*% B %*% t(X[i, , drop = FALSE]), symmetric = TRUE,
              only.values = TRUE)$values)
  }, 0))
}

leverage_one_cases <- function() {
  a <- lone_group_pairs()
  b <- lone_group_of(design_study(31, U = 13), 4L)
  c <- lone_group_of(with_single_image_unit(design_study(32, U = 9, sizes = 2)), 9L)
  d <- design_study(33, U = 10, sizes = 2:3)
  alone <- as.numeric(d$unit == 3) * (1 + d$cov)     # a covariate of unit 3 only
  e <- with_single_image_unit(design_study(13, U = 8, sizes = 2))
  f <- lone_group_of(design_study(34, U = 9, sizes = 3), 2L)
  list(
    list(name = "the lone group of the example", s = a, D = cbind(1 - a$g, a$g), L = c(-1, 1),
         C2 = NULL, tau2 = 0.1),
    list(name = "one unit of 13 in group 1", s = b, D = cbind(1 - b$grp, b$grp, b$cov),
         L = c(-1, 1, 0), C2 = rbind(c(-1, 1, 0), c(0, 0, 1)), tau2 = -1),
    list(name = "group 1 a single image", s = c, D = cbind(1 - c$grp, c$grp, c$cov),
         L = c(-1, 1, 0), C2 = rbind(c(-1, 1, 0), c(0, 0, 1)), tau2 = 0.05),
    list(name = "a covariate of one unit", s = d, D = cbind(full_design(d), alone),
         L = c(-1, 1, 0, 0), C2 = rbind(c(-1, 1, 0, 0), c(0, 0, 1, 1)), tau2 = 0.08),
    list(name = "the same covariate's own effect", s = d, D = cbind(full_design(d), alone),
         L = c(0, 0, 0, 1), C2 = rbind(c(0, 0, 1, 0), c(0, 0, 0, 1)), tau2 = -1),
    list(name = "a column of one single-image unit", s = e,
         D = cbind(full_design(e), c(rep(0, e$J - 1), 1)), L = c(-1, 1, 0, 0),
         C2 = rbind(c(-1, 1, 0, 0), c(0, 0, 0, 1)), tau2 = 0.1),
    list(name = "a lone group with a slope of its own", s = f,
         D = cbind(1 - f$grp, f$grp, f$grp * f$cov), L = c(-1, 1, 0), C2 = NULL, tau2 = 0.1))
}

# The smallest share of the model variance of the contrasts C that their CR2
# variance sees under the working model, from the whitened lm: the smallest
# eigenvalue of sum_u (C B X_u' K_u)(C B X_u' K_u)' against C B C', K_u the
# eigenvectors of I - H_uu (R's eigen) that are not null. Without a unit of
# leverage one it is 1.
visible_share <- function(fit, unit, C) {
  C <- rbind(C)
  X <- model.matrix(fit); B <- summary(fit)$cov.unscaled
  seen <- matrix(0, nrow(C), nrow(C))
  for (u in unique(unit)) {
    i <- which(unit == u)
    Xu <- X[i, , drop = FALSE]
    e <- eigen(diag(length(i)) - Xu %*% B %*% t(Xu), symmetric = TRUE)
    Y <- t(e$vectors[, e$values > 1e-10, drop = FALSE]) %*% Xu %*% B %*% t(C)
    seen <- seen + crossprod(Y)
  }
  R <- chol(C %*% B %*% t(C))
  min(eigen(solve(t(R), t(solve(t(R), seen))), symmetric = TRUE)$values)
}

# With units of leverage one a contrast is tested when its CR2 variance sees
# at least half of its model variance, and then it is clubSandwich's; below
# half it rests on the units that carry it alone and is refused, in every
# variant and jointly.
test_that("with units of leverage one, a contrast seen at least half is clubSandwich's CR2 and HTZ, else refused", {
  skip_if_not_installed("clubSandwich")
  refused <- function(C, tau2)
    list(ok = FALSE, reason = "too_few_units", statistic = 0, df1 = nrow(rbind(C)) + 0, df2 = 0,
         p = 1, wald = 0, tau2 = tau2)
  d <- design_study(33, U = 10, sizes = 2:3)
  alone <- cbind(full_design(d), as.numeric(d$unit == 3) * (1 + d$cov))
  extra <- list(
    list(name = "half seen, 0.83", s = d, D = alone, L = c(-1, 1, 0, 0.5),
         C2 = rbind(c(-1, 1, 0, 0), c(0, 0, 1, 0)), tau2 = 0.08, share = 0.831),
    list(name = "half seen, 0.51", s = d, D = alone, L = c(-1, 1, 0, 1),
         C2 = rbind(c(-1, 1, 0, 0.1), c(0, 0, 1, 0)), tau2 = 0.08, share = 0.514),
    list(name = "half seen, 0.29", s = d, D = alone, L = c(-1, 1, 0, 1.5), C2 = NULL,
         tau2 = 0.08, share = 0.293))
  for (cs in c(leverage_one_cases(), extra)) {
    s <- cs$s
    res <- rt("stats_design_test", s$rows, s$unit, s$U, cs$D, cs$L, cs$tau2)
    tau2 <- if (cs$tau2 < 0) rt("stats_design_test", s$rows, s$unit, s$U, cs$D,
                                c(1, numeric(ncol(cs$D) - 1)), -1)$tau2 else cs$tau2
    ref <- oracle(s$rows, s$unit, cs$D, tau2, cs$L)
    # The fixture has what it is about.
    expect_equal(max_unit_leverage(ref$fit, s$unit), 1, tolerance = 1e-12, label = cs$name)
    share <- visible_share(ref$fit, s$unit, cs$L)
    if (!is.null(cs$share)) expect_equal(share, cs$share, tolerance = 1e-3, label = cs$name)
    p <- ncol(cs$D)
    hk <- rt("stats_design_tests", s$rows, s$unit, s$U, cs$D, rbind(cs$L), tau2, TRUE, 0L)[[1]]
    pooled <- rt("stats_design_tests", s$rows, s$unit, s$U, cs$D, rbind(cs$L), tau2, FALSE,
                 2L)[[1]]
    one <- rt("stats_design_joint_test", s$rows, s$unit, cs$D, rbind(cs$L), tau2, FALSE)
    if (share < 0.5) {
      for (r in list(res, hk, pooled)) expect_refused(r, "too_few_units")
      expect_identical(one, refused(cs$L, tau2), label = cs$name)
    } else {
      expect_true(res$ok, label = cs$name)
      expect_equal(res$estimate, ref$estimate, tolerance = 1e-9, label = cs$name)
      expect_equal(res$se, ref$se, tolerance = 1e-9, label = cs$name)
      expect_equal(res$df, ref$df, tolerance = 1e-9, label = cs$name)
      expect_equal(res$p, 2 * pt(-abs(ref$estimate / ref$se), ref$df), tolerance = 1e-9,
                   label = cs$name)
      # One contrast jointly: F = t^2 on the Bell-McCaffrey df.
      expect_true(one$ok, label = cs$name)
      expect_equal(one$df2, ref$df, tolerance = 1e-9, label = cs$name)
      expect_equal(one$p, res$p, tolerance = 1e-9, label = cs$name)
      # The variants build on the same CR2 variance.
      model <- drop(t(cs$L) %*% ref$bread %*% cs$L)
      robust <- drop(t(cs$L) %*% ref$vcr %*% cs$L)
      floor <- max(q_stat(s$rows, s$unit, cs$D, tau2) / (s$U - p), 1) * model
      expect_equal(hk$se, sqrt(max(robust, floor)), tolerance = 1e-9, label = cs$name)
      expect_identical(hk$df, s$U - p + 0)
      users <- vapply(1:2, function(k) length(unique(s$unit[cs$D[, k] != 0])), 0)
      phi <- sum(users * diag(ref$vcr)[1:2] / diag(ref$bread)[1:2]) / sum(users)
      expect_equal(pooled$se, sqrt(phi * model), tolerance = 1e-9, label = cs$name)
      expect_equal(pooled$df, ref$df, tolerance = 1e-9, label = cs$name)
    }
    if (!is.null(cs$C2)) {
      two <- rt("stats_design_joint_test", s$rows, s$unit, cs$D, cs$C2, tau2, FALSE)
      if (visible_share(ref$fit, s$unit, cs$C2) < 0.5) {
        expect_identical(two, refused(cs$C2, tau2), label = cs$name)
        for (hk_joint in c(FALSE, TRUE))
          expect_identical(rt("stats_design_joint_test", s$rows, s$unit, cs$D, cs$C2, tau2,
                              hk_joint), refused(cs$C2, tau2), label = cs$name)
      } else {
        w <- clubSandwich::Wald_test(ref$fit, constraints = cs$C2, vcov = "CR2",
                                     cluster = s$unit, test = "HTZ")
        expect_true(two$ok, label = cs$name)
        expect_equal(two$statistic, w$Fstat, tolerance = 1e-9, label = cs$name)
        expect_equal(two$df2, w$df_denom, tolerance = 1e-9, label = cs$name)
        expect_equal(two$p, w$p_val, tolerance = 1e-9, label = cs$name)
      }
    }
  }
})

test_that("a contrast that only units of leverage one carry is refused, alone and jointly", {
  a <- lone_group_pairs()
  f <- lone_group_of(design_study(34, U = 9, sizes = 3), 2L)
  # The level of a group that one unit alone carries: with two images and
  # two coefficients in that unit its I - H is 0; with three images it keeps
  # one direction, and the contrast's share of it is rounding.
  cases <- list(
    list(s = a, D = cbind(1 - a$g, a$g), L = c(0, 1), other = c(1, 0)),
    list(s = f, D = cbind(1 - f$grp, f$grp, f$grp * f$cov), L = c(0, 1, 0), other = c(1, 0, 0)),
    list(s = f, D = cbind(1 - f$grp, f$grp, f$grp * f$cov), L = c(0, 0, 1), other = c(1, 0, 0)))
  tau2 <- 0.1
  for (k in seq_along(cases)) {
    cs <- cases[[k]]; s <- cs$s
    fit <- whitened_fit(s$rows, s$unit, cs$D, tau2)
    expect_lt(visible_share(fit, s$unit, cs$L), 1e-10)
    expect_refused(rt("stats_design_test", s$rows, s$unit, s$U, cs$D, cs$L, tau2), "too_few_units")
    for (hk in c(FALSE, TRUE)) for (k_pool in 0:2)
      expect_refused(rt("stats_design_tests", s$rows, s$unit, s$U, cs$D, rbind(cs$L), tau2, hk,
                        k_pool)[[1]], "too_few_units")
    # Beside it a contrast that the other units inform is tested.
    both <- rt("stats_design_tests", s$rows, s$unit, s$U, cs$D, rbind(cs$other, cs$L), tau2,
               FALSE, 0L)
    expect_true(both[[1]]$ok, label = k)
    expect_refused(both[[2]], "too_few_units")
    # Jointly, alone or beside a contrast that other units inform.
    for (C in list(rbind(cs$L), rbind(cs$other, cs$L)))
      for (hk_joint in c(FALSE, TRUE))
        expect_identical(rt("stats_design_joint_test", s$rows, s$unit, cs$D, C, tau2, hk_joint),
                         list(ok = FALSE, reason = "too_few_units", statistic = 0,
                              df1 = nrow(C) + 0, df2 = 0, p = 1, wald = 0, tau2 = tau2),
                         label = k)
  }
})

test_that("in dat.assink2016 the level that one study carries is refused, the others tested", {
  skip_if_not_installed("metadat")
  skip_if_not_installed("clubSandwich")
  d <- metadat::dat.assink2016; d$yr <- d$year - mean(d$year)
  X <- cbind(1, d$yr, d$deltype == "covert", d$deltype == "overt") * 1
  rows <- list(img = seq_len(nrow(d)) - 1L, O = d$yi, E = rep(0, nrow(d)), n = rep(1, nrow(d)),
               v = d$vi)
  u <- as.integer(factor(d$study, levels = unique(d$study))) - 1L
  # "covert" occurs in study 16 only.
  expect_identical(unique(d$study[d$deltype == "covert"]), 16L)
  tau2 <- rt("stats_design_test", rows, u, 17L, X, c(1, 0, 0, 0), -1)$tau2
  fit <- whitened_fit(rows, u, X, tau2)
  covert <- c(0, 0, 1, 0); overt <- c(0, 0, 0, 1)
  expect_lt(visible_share(fit, u, covert), 0.02)
  expect_refused(rt("stats_design_test", rows, u, 17L, X, covert, -1), "too_few_units")
  joint <- rt("stats_design_joint_test", rows, u, X, rbind(covert, overt), -1, FALSE)
  expect_identical(joint[c("ok", "reason", "p")], list(ok = FALSE, reason = "too_few_units", p = 1))
  # The levels the other studies inform are the whitened lm's CR2 tests.
  for (L in list(overt, c(0, 1, 0, 0))) {
    expect_gt(visible_share(fit, u, L), 0.5)
    res <- rt("stats_design_test", rows, u, 17L, X, L, -1)
    ref <- oracle(rows, u, X, tau2, L)
    expect_true(res$ok)
    expect_equal(c(res$estimate, res$se, res$df), c(ref$estimate, ref$se, ref$df),
                 tolerance = 1e-9)
  }
})

test_that("the joint test is the HTZ Wald test of the whitened model", {
  skip_if_not_installed("clubSandwich")
  s <- design_study(14, U = 14)
  D <- full_design(s)
  for (cs in list(list(C = rbind(c(-1, 1, 0), c(0, 0, 1)), tau2 = 0.05),
                  list(C = diag(3), tau2 = 0),
                  list(C = rbind(c(1, 1, 0), c(0, 1, 0), c(1, 0, -1)), tau2 = -1))) {
    res <- rt("stats_design_joint_test", s$rows, s$unit, D, cs$C, cs$tau2, FALSE)
    tau2 <- if (cs$tau2 < 0) res$tau2 else cs$tau2
    fit <- whitened_fit(s$rows, s$unit, D, tau2)
    ref <- clubSandwich::Wald_test(fit, constraints = cs$C, vcov = "CR2", cluster = s$unit,
                                   test = "HTZ")
    expect_true(res$ok)
    expect_identical(res$df1, nrow(cs$C) + 0)
    expect_equal(res$statistic, ref$Fstat, tolerance = 1e-9)
    expect_equal(res$df2, ref$df_denom, tolerance = 1e-9)
    expect_equal(res$p, ref$p_val, tolerance = 1e-9)
    theta <- drop(cs$C %*% coef(fit))
    V <- cs$C %*% as.matrix(clubSandwich::vcovCR(fit, cluster = s$unit, type = "CR2")) %*% t(cs$C)
    expect_equal(res$wald, drop(theta %*% solve(V, theta)), tolerance = 1e-9)
  }
  # One contrast: the square of the contrast test's t with its df.
  one <- rt("stats_design_joint_test", s$rows, s$unit, D, rbind(c(-1, 1, 0)), 0.05, FALSE)
  single <- rt("stats_design_test", s$rows, s$unit, s$U, D, c(-1, 1, 0), 0.05)
  expect_equal(one$statistic, (single$estimate / single$se)^2, tolerance = 1e-12)
  expect_equal(one$df2, single$df, tolerance = 1e-12)
  expect_equal(one$p, single$p, tolerance = 1e-12)
})

test_that("the joint Hartung-Knapp test takes the smaller Wald statistic on units - p df", {
  skip_if_not_installed("clubSandwich")
  s <- design_study(15, U = 11)
  D <- full_design(s); tau2 <- 0.03
  C <- rbind(c(-1, 1, 0), c(0, 0, 1))
  fit <- whitened_fit(s$rows, s$unit, D, tau2)
  theta <- drop(C %*% coef(fit))
  W <- drop(theta %*% solve(C %*% as.matrix(clubSandwich::vcovCR(fit, cluster = s$unit,
                                                                   type = "CR2")) %*% t(C), theta))
  phi <- max(q_stat(s$rows, s$unit, D, tau2) / (s$U - 3), 1)
  WM <- drop(theta %*% solve(phi * C %*% summary(fit)$cov.unscaled %*% t(C), theta))
  res <- rt("stats_design_joint_test", s$rows, s$unit, D, C, tau2, TRUE)
  expect_true(res$ok)
  expect_equal(res$wald, min(W, WM), tolerance = 1e-9)
  expect_equal(res$statistic, min(W, WM) / 2, tolerance = 1e-9)
  expect_identical(res$df2, s$U - 3)
  expect_equal(res$p, pf(min(W, WM) / 2, 2, s$U - 3, lower.tail = FALSE), tolerance = 1e-9)
  # p + 1 units, two in each group (one unit alone in a group would carry its
  # level): df2 = 1.
  keep <- s$unit %in% c(head(unique(s$unit[s$grp == 0]), 2), head(unique(s$unit[s$grp == 1]), 2))
  few <- lapply(s$rows, `[`, keep)
  res <- rt("stats_design_joint_test", few, s$unit[keep], D[keep, ], C, tau2, TRUE)
  expect_true(res$ok)
  expect_identical(res$df2, 1)
})

test_that("the joint test refuses a singular robust covariance after setting tau2", {
  s <- design_study(16)
  D <- full_design(s)
  twice <- rbind(c(-1, 1, 0), c(-1, 1, 0))
  for (hk in c(FALSE, TRUE))
    expect_identical(rt("stats_design_joint_test", s$rows, s$unit, D, twice, 0.3, hk),
                     list(ok = FALSE, reason = "singular_covariance", statistic = 0, df1 = 2,
                          df2 = 0, p = 1, wald = 0, tau2 = 0.3))
})

test_that("an HTZ denominator df of 0 or less is refused with p NaN, the statistics kept", {
  skip_if_not_installed("clubSandwich")
  # Three contrasts on four units: eta - q + 1 < 0.
  s <- design_study(1, U = 4, sizes = 1:4)
  D <- full_design(s)
  res <- rt("stats_design_joint_test", s$rows, s$unit, D, diag(3), 0.05, FALSE)
  ref <- clubSandwich::Wald_test(whitened_fit(s$rows, s$unit, D, 0.05), constraints = diag(3),
                                 vcov = "CR2", cluster = s$unit, test = "HTZ")
  expect_identical(res[c("ok", "reason", "df1", "p", "tau2")],
                   list(ok = FALSE, reason = "too_few_df", df1 = 3, p = NaN, tau2 = 0.05))
  expect_lt(res$df2, 0)
  expect_equal(res$df2, ref$df_denom, tolerance = 1e-9)
  # clubSandwich reports no F statistic there; it is (df2 / (eta q)) W, eta = df2 + q - 1.
  expect_equal(res$statistic, res$df2 / ((res$df2 + 2) * 3) * res$wald, tolerance = 1e-12)
  expect_lt(res$statistic, 0)
})

test_that("the availability test is the design test of its kept rows", {
  s <- design_study(17, U = 14)
  group <- s$grp
  group[c(2, 9)] <- -1L          # left out
  group[c(4, 12)] <- 2L          # kept, in neither indicator column
  keep <- group >= 0
  rows <- lapply(s$rows, `[`, keep)
  g <- group[keep]; x <- s$cov[keep]
  D <- cbind(g == 0, g == 1, x - mean(x)) * 1
  for (tau2 in c(-1, 0.2)) {
    res <- rt("stats_availability_test", s$rows, s$unit, group, s$U, s$cov, tau2)
    expect_true(res$ok)
    # R's mean() refines its sum, so the centred covariate may differ in the last bit.
    expect_equal(res, rt("stats_design_test", rows, s$unit[keep], s$U, D, c(-1, 1, 0), tau2),
                 tolerance = 1e-12)
  }
  expect_refused(rt("stats_availability_test", s$rows, s$unit, rep(-1L, s$J), s$U, s$cov, -1),
                 "too_few_units")
  expect_refused(rt("stats_availability_test", s$rows, s$unit, s$grp, s$U, rep(3, s$J), -1),
                 "design_not_full_rank")
})

test_that("malformed arguments are refused, naming the argument", {
  s <- design_study(18, U = 6, sizes = 1)          # 6 rows
  D <- full_design(s); C <- rbind(c(-1, 1, 0)); u <- s$unit; r <- s$rows
  bad_u <- function(i, x) { u[i] <- x; u }
  nan_tau2 <- "tau2 must be a number (below 0 to estimate it), not NaN"
  cases <- list(
    list("stats_design_test", list(r, u[-1], 6L, D, C[1, ], 0), "unit must have 6 values, not 5"),
    list("stats_design_test", list(r, bad_u(2, NA), 6L, D, C[1, ], 0),
         "unit has an NA or negative code at position 2"),
    list("stats_design_test", list(r, bad_u(3, -1L), 6L, D, C[1, ], 0),
         "unit has an NA or negative code at position 3"),
    list("stats_design_test", list(r, bad_u(4, 6L), 6L, D, C[1, ], 0),
         "unit has a code outside [0, 6) at position 4"),
    list("stats_design_test", list(r, u, NA_integer_, D, C[1, ], 0),
         "n_units must be a non-negative integer"),
    list("stats_design_test", list(r, u, 6L, D[-1, ], C[1, ], 0), "design must have 6 rows, not 5"),
    list("stats_design_test", list(r, u, 6L, D, c(1, 2), 0),
         "contrast must have at least 3 values, not 2"),
    list("stats_design_test", list(r, u, 6L, c(D), C[1, ], 0), "Not a matrix."),
    # No design column: nothing to fit (the rank check of the empty
    # information matrix used to crash).
    list("stats_design_test", list(r, u, 6L, D[, 0], numeric(0), 0),
         "design must have at least one column"),
    list("stats_design_tests", list(r, u, 6L, D[, 0], matrix(0, 1, 0), -1, FALSE, 0L),
         "design must have at least one column"),
    list("stats_design_joint_test", list(r, u, D[, 0], matrix(0, 1, 0), 0, FALSE),
         "design must have at least one column"),
    list("stats_design_tests", list(r, bad_u(1, 9L), 6L, D, C, 0, FALSE, 0L),
         "unit has a code outside [0, 6) at position 1"),
    list("stats_design_tests", list(r, u, 6L, D, C[, 1:2, drop = FALSE], 0, FALSE, 0L),
         "contrasts must have at least 3 columns, not 2"),
    list("stats_design_tests", list(r, u, 6L, D, C, 0, NA, 0L), "hartung_knapp must be TRUE or FALSE"),
    list("stats_design_tests", list(r, u, 6L, D, C, 0, FALSE, NA_integer_), "pooled_k must not be NA"),
    list("stats_design_tests", list(r, u, 6L, D, C, 0, FALSE, 4L),
         "pooled_k must not exceed the 3 columns of design"),
    list("stats_design_joint_test", list(r, bad_u(5, NA), D, C, 0, FALSE),
         "unit has an NA or negative code at position 5"),
    list("stats_design_joint_test", list(r, u, D[1:3, ], C, 0, FALSE), "design must have 6 rows, not 3"),
    list("stats_design_joint_test", list(r, u, D, C[, 1:2, drop = FALSE], 0, FALSE),
         "contrasts must have at least 3 columns, not 2"),
    list("stats_design_joint_test", list(r, u, D, C[0, , drop = FALSE], 0, FALSE),
         "contrasts must have at least one row"),
    list("stats_design_joint_test", list(r, u, D, C, 0, NA), "hartung_knapp must be TRUE or FALSE"),
    list("stats_availability_test", list(r, u, s$grp[-1], 6L, s$cov, 0), "group must have 6 values, not 5"),
    list("stats_availability_test", list(r, u, replace(s$grp, 6, NA), 6L, s$cov, 0),
         "group has an NA code at position 6"),
    list("stats_availability_test", list(r, u, s$grp, 6L, s$cov[1:4], 0),
         "covariate must have 6 values, not 4"),
    list("stats_availability_test", list(r, bad_u(6, 7L), s$grp, 6L, s$cov, 0),
         "unit has a code outside [0, 6) at position 6"),
    # NaN is no tau2: the fit would report it as a singular covariance.
    list("stats_design_test", list(r, u, 6L, D, C[1, ], NaN), nan_tau2),
    list("stats_design_tests", list(r, u, 6L, D, C, NA_real_, FALSE, 0L), nan_tau2),
    list("stats_design_joint_test", list(r, u, D, C, NaN, FALSE), nan_tau2),
    list("stats_availability_test", list(r, u, s$grp, 6L, s$cov, NaN), nan_tau2))
  for (cs in cases)
    expect_error(do.call(rt, c(cs[[1]], cs[[2]])), cs[[3]], fixed = TRUE, label = cs[[3]])
})

# The pair pipeline under the excess null on hand-made totals: one radius,
# three cell types, the pair (0, 1), observed total O[m] in image m; it
# returns the image rows it tested, which the peer route takes as given.
pipe_totals <- function(O) {
  a <- array(0, c(3, 3, length(O))); b <- a
  a[1, 2, ] <- O; a[1, 3, ] <- 41 - O; b[2, 1, ] <- 150.5; b[3, 1, ] <- 150.5
  list(a = list(as.numeric(a)), b = list(as.numeric(b)), self_var = list(numeric(0)))
}
pipe_call <- function(ps, design, random = FALSE, variance = "standard") {
  tot <- pipe_totals(ps$O); B <- length(ps$O)
  rt("stats_pair_tests", tot$a, tot$b, tot$self_var, FALSE, FALSE, matrix(7, B, 3),
     matrix(0, 0, B), 0L, 1L, ps$unit, ps$grp, ps$U, FALSE, random, variance, FALSE, design, 1L,
     "none", 1L)
}
pipe_study <- function(seed) {
  set.seed(seed)
  unit <- rep(0:9, c(1, 2, 3, 2, 1, 2, 3, 2, 1, 2))
  B <- length(unit)
  grp <- as.integer(unit %in% c(1, 4, 5, 8, 9))
  O <- round(runif(B, 5, 30) + 4 * grp)
  list(O = O, unit = unit, grp = grp, U = 10L, x = rnorm(B), w = rnorm(10)[unit + 1])
}

test_that("the pipeline's design step with a covariate of one unit: seen effects are clubSandwich's, the others NaN", {
  skip_if_not_installed("clubSandwich")
  ps <- pipe_study(41)
  cases <- list(
    list(name = "three images", design = cbind(ifelse(ps$unit == 2, ps$x, 0))),
    list(name = "a single image", design = cbind(ifelse(ps$unit == 0, 1, 0))),
    list(name = "beside an ordinary covariate", design = cbind(ps$x, ifelse(ps$unit == 6, ps$x, 0))))
  refused <- 0
  for (cs in cases) {
    res <- pipe_call(ps, cs$design)
    expect_identical(res$design[1, 1], 1L, label = cs$name)
    rows <- res$rows[[1]]
    D <- cbind(ps$grp == 0, ps$grp == 1, scale(cs$design, scale = FALSE)) * 1
    e <- ncol(cs$design)
    for (k in 0:e) {
      L <- if (k == 0) c(-1, 1, rep(0, e)) else replace(numeric(e + 2), k + 2, 1)
      ref <- oracle(rows, ps$unit, D, 0, L)
      p_ref <- 2 * pt(-abs(ref$estimate / ref$se), ref$df)
      seen <- visible_share(ref$fit, ps$unit, L)
      if (k == 0) {
        expect_gt(seen, 0.5)
        expect_equal(c(res$difference, res$se, res$df, res$p),
                     c(ref$estimate, ref$se, ref$df, p_ref), tolerance = 1e-9, label = cs$name)
      } else if (seen < 0.5) {
        # The covariate's effect rests on the one unit that carries it.
        refused <- refused + 1
        expect_identical(c(res$effect[k + 1, 1, 1], res$effect_p[k + 1, 1, 1]), c(NaN, NaN),
                         label = cs$name)
      } else {
        expect_equal(c(res$effect[k + 1, 1, 1], res$effect_p[k + 1, 1, 1]),
                     c(ref$estimate, p_ref), tolerance = 1e-9, label = cs$name)
      }
    }
  }
  expect_identical(refused, 3)
})

test_that("the pipeline's design step takes a covariate as constant in a unit up to its rounding", {
  ps <- pipe_study(46)
  w <- 1000 + ps$w                         # a patient-level covariate far from 0
  call <- function(x) pipe_call(ps, cbind(x), random = TRUE)
  ref <- call(w)
  expect_identical(ref$design[1, 1], 1L)
  # Estimated by the design model, not taken from the excess test.
  excess <- pipe_call(ps, matrix(0, length(w), 0), random = TRUE)
  expect_gt(abs(ref$tau2[1, 1] - excess$tau2[1, 1]), 1e-3)
  two <- which(duplicated(ps$unit))[1]     # an image beside another of its patient
  for (ulps in c(1, 2, 4)) {
    x <- w; x[two] <- x[two] * (1 + ulps * .Machine$double.eps)
    expect_false(identical(x, w))
    res <- call(x)
    expect_equal(res$tau2[1, 1], ref$tau2[1, 1], tolerance = 1e-10, label = ulps)
    expect_equal(res$p[1, 1], ref$p[1, 1], tolerance = 1e-6, label = ulps)
  }
  # A spread of 1e-8 of the scale varies within the patient: the excess
  # test's tau2 is kept.
  x <- w; x[two] <- x[two] * (1 + 1e-8)
  expect_identical(call(x)$tau2[1, 1], excess$tau2[1, 1])
})

# Rescaling a design column by f rescales its coefficient by 1/f and leaves
# every other number as it is: the fit does not depend on the units a
# covariate is measured in.
scale_factors <- 10^c(-10, -7, -3, 3, 7, 10)

test_that("a design column rescaled by 1e-10 to 1e10 changes only its coefficient", {
  s <- design_study(22, U = 14)
  columns <- list(centred = s$cov, uncentred = 1 + 0.1 * s$cov^2)   # an image area, say
  C <- rbind(c(-1, 1, 0), c(0, 0, 1))
  modes <- list(list(hk = FALSE, k = 0L), list(hk = TRUE, k = 0L), list(hk = FALSE, k = 2L))
  for (name in names(columns)) for (tau2 in c(0.05, -1)) for (m in modes) {
    D <- cbind(group_design(s), columns[[name]])
    ref <- rt("stats_design_tests", s$rows, s$unit, s$U, D, C, tau2, m$hk, m$k)
    jref <- rt("stats_design_joint_test", s$rows, s$unit, D, C, tau2, m$hk)
    expect_true(ref[[1]]$ok && ref[[2]]$ok && jref$ok)
    for (f in scale_factors) {
      label <- sprintf("%s column x %g, tau2 %g, hk %s, pooled_k %d", name, f, tau2, m$hk, m$k)
      Df <- D; Df[, 3] <- f * D[, 3]
      res <- rt("stats_design_tests", s$rows, s$unit, s$U, Df, C, tau2, m$hk, m$k)
      unit_free <- c("ok", "reason", "estimate", "se", "df", "p", "tau2", "influence")
      expect_equal(res[[1]][unit_free], ref[[1]][unit_free], tolerance = 1e-10, label = label)
      expect_equal(res[[1]]$theta * c(1, 1, f), ref[[1]]$theta, tolerance = 1e-10, label = label)
      # The contrast of the rescaled coefficient: estimate, se and influence
      # in its units, df and p unchanged.
      expect_equal(c(res[[2]]$estimate, res[[2]]$se, res[[2]]$influence) * f,
                   c(ref[[2]]$estimate, ref[[2]]$se, ref[[2]]$influence), tolerance = 1e-10,
                   label = label)
      expect_equal(res[[2]][c("df", "p")], ref[[2]][c("df", "p")], tolerance = 1e-10, label = label)
      expect_equal(rt("stats_design_joint_test", s$rows, s$unit, Df, C, tau2, m$hk), jref,
                   tolerance = 1e-10, label = label)
    }
  }
})

test_that("the availability test and the pipeline's design step do not depend on a covariate's units", {
  s <- design_study(23, U = 14)
  for (tau2 in c(0.2, -1)) {
    ref <- rt("stats_availability_test", s$rows, s$unit, s$grp, s$U, s$cov, tau2)
    expect_true(ref$ok)
    for (f in scale_factors) {
      res <- rt("stats_availability_test", s$rows, s$unit, s$grp, s$U, f * s$cov, tau2)
      expect_equal(res[names(res) != "theta"], ref[names(ref) != "theta"], tolerance = 1e-10,
                   label = f)
      expect_equal(res$theta * c(1, 1, f), ref$theta, tolerance = 1e-10, label = f)
    }
  }

  ps <- pipe_study(42)
  unit_free <- c("difference", "se", "df", "p", "tau2", "design", "design_reason")
  # An image covariate and a patient-level one; with the latter alone the
  # design step estimates its own between-unit variance.
  for (cs in list(list(design = cbind(ps$x, ps$w), random = TRUE),
                  list(design = cbind(ps$x, ps$w), random = FALSE),
                  list(design = cbind(ps$w), random = TRUE))) {
    e <- ncol(cs$design)
    ref <- pipe_call(ps, cs$design, random = cs$random)
    expect_identical(ref$design[1, 1], 1L)
    for (j in seq_len(e)) for (f in scale_factors) {
      label <- sprintf("column %d of %d x %g, random %s", j, e, f, cs$random)
      scaled <- cs$design; scaled[, j] <- f * scaled[, j]
      res <- pipe_call(ps, scaled, random = cs$random)
      expect_equal(res[unit_free], ref[unit_free], tolerance = 1e-10, label = label)
      units <- replace(rep(1, e + 1), j + 1, f)
      expect_equal(res$effect[-1, 1, 1] * units[-1], ref$effect[-1, 1, 1], tolerance = 1e-10,
                   label = label)
      expect_equal(res$effect_p, ref$effect_p, tolerance = 1e-10, label = label)
    }
  }
})

test_that("exactly collinear design columns are refused at every scale", {
  s <- design_study(24, U = 14)
  ps <- pipe_study(43)
  for (f in c(1, scale_factors)) {
    x <- f * s$cov
    cases <- list(
      twice = cbind(group_design(s), x, 2 * x),
      thrice = cbind(group_design(s), x, 3 * x),
      intercept = cbind(group_design(s), f, s$cov),
      scaled_indicator = cbind(f * (s$grp == 0), s$grp == 1, 1))
    for (name in names(cases)) {
      D <- cases[[name]]
      C <- rbind(c(-1, 1, 0, 0), c(0, 0, 1, 0))
      label <- sprintf("%s at %g", name, f)
      for (tau2 in c(0.1, -1)) {
        for (hk in c(FALSE, TRUE))
          for (r in rt("stats_design_tests", s$rows, s$unit, s$U, D, C, tau2, hk, 0L))
            expect_refused(r, "design_not_full_rank")
        expect_identical(rt("stats_design_joint_test", s$rows, s$unit, D, C, tau2, FALSE)$reason,
                         "design_not_full_rank", label = label)
      }
    }
    # A constant covariate: after centring, nothing or rounding beside the
    # group levels.
    for (value in c(0.1, 3, 1 / 3))
      expect_refused(rt("stats_availability_test", s$rows, s$unit, s$grp, s$U,
                        rep(f * value, s$J), -1), "design_not_full_rank")
    # In the pipeline: a covariate twice another, or a group indicator.
    for (design in list(cbind(f * ps$x, 2 * f * ps$x), cbind(f * ps$grp))) {
      res <- pipe_call(ps, design)
      expect_identical(res$design[1, 1], 2L, label = f)
      expect_identical(res$design_reason[1, 1], "design_not_full_rank", label = f)
    }
  }
})

# A column moved far from zero changes only the coefficients it must: up to
# 1e6 of its spread every reported number holds to 1e-6 relative; beyond, to
# 1e-4, or the design is refused as one the arithmetic cannot resolve.
shifts <- c(1e3, 1e5, 1e6, 1e7, 1e8)
expect_shift_free <- function(res, ref, keys, shift, label) {
  if (shift > 1e6 && !isTRUE(res$ok)) {
    expect_identical(res$reason, "design_not_full_rank", label = label)
  } else {
    expect_true(res$ok, label = label)
    expect_equal(res[keys], ref[keys], tolerance = if (shift > 1e6) 1e-4 else 1e-6, label = label)
  }
}
# The issue's study: twelve patients, a group and a patient covariate.
shift_study <- function() {
  set.seed(4); U <- 12; unit <- sort(sample(0:(U - 1), 60, TRUE)); J <- length(unit)
  n <- sample(5:40, J, TRUE); E <- runif(J, 2, 30); v <- n * runif(J, .5, 2); xu <- rnorm(U)
  grp <- (0:(U - 1)) %% 2
  O <- E + n * (0.2 * xu[unit + 1] + 0.3 * grp[unit + 1] + rnorm(U, 0, .2)[unit + 1] +
                  rnorm(J, 0, sqrt(v) / n))
  list(rows = list(img = seq_len(J) - 1L, O = O, E = E, n = as.numeric(n), v = v),
       unit = as.integer(unit), U = U, g = grp[unit + 1], x = xu[unit + 1], z = rnorm(J))
}

test_that("a covariate shifted by up to 1e8 of its spread leaves every test as it was", {
  s <- shift_study()
  codings <- list(
    intercept = list(D = function(x) cbind(1, s$g, x, s$z),
                     C = rbind(c(0, 1, 0, 0), c(0, 0, 1, 0), c(0, 0, 0, 1))),
    cell_means = list(D = function(x) cbind(1 - s$g, s$g, x, s$z),
                      C = rbind(c(-1, 1, 0, 0), c(0, 0, 1, 0), c(0, 0, 0, 1))))
  keys <- c("estimate", "se", "df", "p", "tau2", "influence")
  modes <- list(list(tau2 = 0.05, hk = FALSE, k = 0L), list(tau2 = -1, hk = FALSE, k = 0L),
                list(tau2 = -1, hk = TRUE, k = 0L))
  # (The pooled ratio weighs the first two coefficients, the intercept or
  # the group levels at x = 0, which the shift moves: it is not shift-free.)
  for (name in names(codings)) for (m in modes) {
    cd <- codings[[name]]
    ref <- rt("stats_design_tests", s$rows, s$unit, s$U, cd$D(s$x), cd$C, m$tau2, m$hk, m$k)
    jref <- list(rt("stats_design_joint_test", s$rows, s$unit, cd$D(s$x), cd$C[1:2, ], m$tau2, m$hk),
                 rt("stats_design_joint_test", s$rows, s$unit, cd$D(s$x), cd$C, m$tau2, m$hk))
    for (r in c(ref, jref)) expect_true(r$ok)
    for (shift in shifts) {
      label <- sprintf("%s, x + %g, tau2 %g, hk %s, pooled_k %d", name, shift, m$tau2, m$hk, m$k)
      D <- cd$D(s$x + shift)
      res <- rt("stats_design_tests", s$rows, s$unit, s$U, D, cd$C, m$tau2, m$hk, m$k)
      for (j in seq_along(res)) expect_shift_free(res[[j]], ref[[j]], keys, shift, label)
      # The slope and the coefficients that do not absorb the shift stay:
      # in the cell-means coding both levels do.
      kept <- if (name == "intercept") 2:4 else 3:4
      if (res[[1]]$ok)
        expect_equal(res[[1]]$theta[kept], ref[[1]]$theta[kept],
                     tolerance = if (shift > 1e6) 1e-4 else 1e-6, label = label)
      for (k in 1:2) {
        C <- if (k == 1) cd$C[1:2, ] else cd$C
        j <- rt("stats_design_joint_test", s$rows, s$unit, D, C, m$tau2, m$hk)
        expect_shift_free(j, jref[[k]], c("statistic", "df2", "p", "wald", "tau2"), shift, label)
      }
    }
  }
})

test_that("the availability test and the pipeline's design step do not follow a shifted covariate", {
  s <- design_study(25, U = 14)
  for (tau2 in c(0.2, -1)) {
    ref <- rt("stats_availability_test", s$rows, s$unit, s$grp, s$U, s$cov, tau2)
    for (shift in shifts)
      expect_shift_free(rt("stats_availability_test", s$rows, s$unit, s$grp, s$U, s$cov + shift,
                           tau2), ref, c("estimate", "se", "df", "p", "tau2", "influence"), shift,
                        sprintf("availability, x + %g, tau2 %g", shift, tau2))
  }
  ps <- pipe_study(44)
  keys <- c("difference", "se", "df", "p", "tau2", "design", "design_reason", "effect", "effect_p")
  for (cs in list(list(design = cbind(ps$x, ps$w), random = TRUE),
                  list(design = cbind(ps$w), random = TRUE),
                  list(design = cbind(ps$x, ps$w), random = FALSE))) {
    ref <- pipe_call(ps, cs$design, random = cs$random)
    expect_identical(ref$design[1, 1], 1L)
    for (shift in shifts) for (j in seq_len(ncol(cs$design))) {
      moved <- cs$design; moved[, j] <- moved[, j] + shift
      res <- pipe_call(ps, moved, random = cs$random)
      label <- sprintf("pipeline, column %d + %g, random %s", j, shift, cs$random)
      if (shift > 1e6 && res$design[1, 1] == 2L) {
        expect_identical(res$design_reason[1, 1], "design_not_full_rank", label = label)
      } else {
        expect_equal(res[keys], ref[keys], tolerance = if (shift > 1e6) 1e-4 else 1e-6,
                     label = label)
      }
    }
  }
})

# clubSandwich's CR2 and HTZ of the whitened lm; the leverage of the unit of
# small variance is 1 - O(s), so I - H holds the information the df need in
# its smallest eigenvalue.
club_reference <- function(rows, unit, D, tau2, L, C2 = NULL) {
  ref <- oracle(rows, unit, D, tau2, L)
  out <- list(estimate = ref$estimate, se = ref$se, df = ref$df,
              p = 2 * pt(-abs(ref$estimate / ref$se), ref$df))
  if (!is.null(C2)) {
    w <- clubSandwich::Wald_test(ref$fit, constraints = C2, vcov = "CR2", cluster = unit,
                                 test = "HTZ")
    out$joint <- list(statistic = w$Fstat, df2 = w$df_denom, p = w$p_val)
  }
  out
}

test_that("units of leverage near one give clubSandwich's df and p down to variances of 1e-10", {
  skip_if_not_installed("clubSandwich")
  # The issue's eight units, one of small variance in each group.
  u <- 0:7; g <- rep(0:1, each = 4); O <- c(.3, -.5, 1.2, .1, 2, 2.7, 1.1, 3.4)
  eight <- function(s) list(rows = list(img = 0:7, O = O, E = rep(0, 8), n = rep(1, 8),
                                        v = c(s, 1, 1, 1, s, 1, 1, 1)), unit = u, U = 8L)
  # A study with an intercept and a covariate, one unit of two images made precise.
  precise <- function(s) {
    d <- design_study(35, U = 12, sizes = 1:3)
    d$rows$v[d$unit == 3] <- s * d$rows$v[d$unit == 3]
    d
  }
  for (s in 10^-c(4, 6, 8, 9, 10)) {
    e <- eight(s); d <- precise(s)
    cases <- list(
      list(name = "cell means", st = e, D = cbind(1 - g, g), L = c(-1, 1), C2 = NULL, tau2 = 0),
      list(name = "cell means, tau2", st = e, D = cbind(1 - g, g), L = c(-1, 1), C2 = NULL,
           tau2 = 0.1),
      list(name = "intercept and covariate", st = d, D = cbind(1, d$grp, d$cov), L = c(0, 1, 0),
           C2 = rbind(c(0, 1, 0), c(0, 0, 1)), tau2 = 0.05),
      list(name = "its slope", st = d, D = cbind(1, d$grp, d$cov), L = c(0, 0, 1),
           C2 = rbind(c(1, 0, 0), c(0, 0, 1)), tau2 = 0))
    for (cs in cases) {
      label <- sprintf("%s, variance %g", cs$name, s)
      st <- cs$st
      res <- rt("stats_design_test", st$rows, st$unit, st$U, cs$D, cs$L, cs$tau2)
      expect_true(res$ok, label = label)
      if (cs$st$U == 12L && s < 1e-9) {
        # clubSandwich's own I - H of the two precise images is rounding
        # there (df Inf); the degrees of freedom have reached their limit by
        # 1e-8, where it still resolves them.
        ref <- club_reference(precise(1e-8)$rows, st$unit, cs$D, cs$tau2, cs$L, cs$C2)
        one <- rt("stats_design_joint_test", st$rows, st$unit, cs$D, cs$C2, cs$tau2, FALSE)
        expect_equal(c(res$df, one$df2), c(ref$df, ref$joint$df2), tolerance = 1e-4, label = label)
        next
      }
      ref <- club_reference(st$rows, st$unit, cs$D, cs$tau2, cs$L, cs$C2)
      expect_equal(res[c("estimate", "se", "df", "p")], ref[c("estimate", "se", "df", "p")],
                   tolerance = 1e-4, label = label)
      one <- rt("stats_design_joint_test", st$rows, st$unit, cs$D, rbind(cs$L), cs$tau2, FALSE)
      expect_true(one$ok, label = label)
      expect_equal(c(one$df2, one$p), c(ref$df, ref$p), tolerance = 1e-4, label = label)
      if (!is.null(cs$C2)) {
        two <- rt("stats_design_joint_test", st$rows, st$unit, cs$D, cs$C2, cs$tau2, FALSE)
        expect_true(two$ok, label = label)
        expect_equal(two[c("statistic", "df2", "p")], ref$joint, tolerance = 1e-4, label = label)
      }
    }
  }
})

test_that("covariates collinear but for one unit are tested as on a well-conditioned basis", {
  skip_if_not_installed("clubSandwich")
  # x2 = x1 + delta z with z carried mostly by unit 0: the design spans what
  # (1, g, x1, z) spans, and the coefficient of x2 is that of z over delta.
  set.seed(11); U <- 14; unit <- rep(0:(U - 1), sample(1:3, U, TRUE)); J <- length(unit)
  g <- ((0:(U - 1)) %% 2)[unit + 1]; x1 <- rnorm(J)
  z <- ifelse(unit == 0, 1 + rnorm(J), 0.01 * rnorm(J))
  n <- runif(J, 5, 30); E <- runif(J, 10, 50); v <- runif(J, 2, 20)
  O <- E + n * (0.2 * g + 0.1 * x1 + 0.5 * z + rnorm(U, sd = .3)[unit + 1]) + rnorm(J, sd = sqrt(v))
  rows <- list(img = seq_len(J) - 1L, O = O, E = E, n = n, v = v)
  base <- cbind(1, g, x1, z)
  C2 <- rbind(c(0, 1, 0, 0), c(0, 0, 0, 1))
  for (tau2 in c(0.05, -1)) {
    ref <- rt("stats_design_test", rows, unit, U, base, c(0, 0, 0, 1), tau2)
    jref <- rt("stats_design_joint_test", rows, unit, base, C2, tau2, FALSE)
    # The well-conditioned basis is clubSandwich's.
    club <- club_reference(rows, unit, base, ref$tau2, c(0, 0, 0, 1), C2)
    expect_equal(ref[c("estimate", "se", "df", "p")], club[c("estimate", "se", "df", "p")],
                 tolerance = 1e-8)
    expect_equal(jref[c("statistic", "df2", "p")], club$joint, tolerance = 1e-8)
    for (delta in 10^-(3:8)) {
      label <- sprintf("delta %g, tau2 %g", delta, tau2)
      res <- rt("stats_design_test", rows, unit, U, cbind(1, g, x1, x1 + delta * z),
                c(0, 0, 0, 1), tau2)
      joint <- rt("stats_design_joint_test", rows, unit, cbind(1, g, x1, x1 + delta * z), C2,
                  tau2, FALSE)
      if (!res$ok) {
        expect_identical(res$reason, "design_not_full_rank", label = label)
        expect_identical(joint$reason, "design_not_full_rank", label = label)
        next
      }
      # The data's rounding moves the direction of z by about eps / delta:
      # past a millionfold, the results hold to 1e-4.
      tol <- if (delta < 1e-6) 1e-4 else 1e-6
      expect_equal(c(res$estimate * delta, res$se * delta, res$df, res$p, res$tau2),
                   c(ref$estimate, ref$se, ref$df, ref$p, ref$tau2), tolerance = tol,
                   label = label)
      expect_true(joint$ok, label = label)
      expect_equal(joint[c("statistic", "df2", "p", "tau2")], jref[c("statistic", "df2", "p", "tau2")],
                   tolerance = tol, label = label)
    }
  }
})

test_that("dependent contrast rows are refused, independent ones at any scale tested", {
  dependent <- list(
    sum = rbind(c(-1, 1, 0), c(0, 0, 1), c(-1, 1, 1)),
    decimal_multiple = rbind(c(0.1, 0.2, 0.3), c(0.3, 0.6, 0.9)),
    tiny_multiple = rbind(c(-1, 1, 0), c(-1e-12, 1e-12, 0), c(0, 0, 1)),
    zero_row = rbind(c(-1, 1, 0), c(0, 0, 0)),
    more_rows_than_columns = rbind(diag(3), c(1, 2, 3)))
  for (seed in 1:40) {
    s <- design_study(100 + seed, U = 12)
    D <- full_design(s)
    for (name in names(dependent)) for (hk in c(FALSE, TRUE)) for (tau2 in c(0.1, -1)) {
      C <- dependent[[name]]
      res <- rt("stats_design_joint_test", s$rows, s$unit, D, C, tau2, hk)
      label <- sprintf("%s, seed %d, hk %s, tau2 %g", name, seed, hk, tau2)
      expect_identical(res[c("ok", "reason", "statistic", "df1", "df2", "p", "wald")],
                       list(ok = FALSE, reason = "singular_covariance", statistic = 0,
                            df1 = nrow(C) + 0, df2 = 0, p = 1, wald = 0), label = label)
      if (tau2 > 0) expect_identical(res$tau2, tau2, label = label)
    }
    # Rows of very different scales are independent all the same; the test
    # does not depend on the scale of a row.
    C <- rbind(c(-1, 1, 0), c(0, 0, 1))
    ref <- rt("stats_design_joint_test", s$rows, s$unit, D, C, 0.1, FALSE)
    for (f in c(1e-12, 1e12)) {
      res <- rt("stats_design_joint_test", s$rows, s$unit, D, C * c(1, f), 0.1, FALSE)
      expect_equal(res, ref, tolerance = 1e-9, label = sprintf("seed %d, row x %g", seed, f))
    }
  }
})
