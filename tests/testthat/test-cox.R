# The Cox fit against survival::coxph (Efron ties, no time fix), hand-computed
# small fits, the refusals and the checks of the R arguments.

cox <- function(time, status, x) rt("stats_cox_fit", as.double(time), status, x)

refused_fit <- list(ok = FALSE, beta = numeric(0), se = numeric(0), p = numeric(0),
                    martingale = numeric(0), loglik = 0)

# n subjects with p standard normal covariates; "tied" gives integer times
# 1..5 (many ties, censored subjects at event times too), "continuous" none.
cox_data <- function(seed, n, p, times) {
  set.seed(seed)
  x <- matrix(rnorm(n * p), n, p)
  eta <- if (p > 0) drop(x %*% seq(0.6, -0.4, length.out = p)) else rep(0, n)
  t <- rexp(n, exp(eta))
  if (times == "tied") t <- pmin(ceiling(t * 3), 5)
  list(time = t, status = rbinom(n, 1, 0.7), x = x)
}

efron <- function(...) {
  survival::coxph.control(timefix = FALSE, ...)
}

test_that("the routines are registered", {
  expect_registered(c("stats_cox_fit"))
})

test_that("fits agree with coxph's Efron fit on tied and continuous times", {
  skip_if_not_installed("survival")
  cases <- expand.grid(times = c("tied", "continuous"), p = 0:3, stringsAsFactors = FALSE)
  for (k in seq_len(nrow(cases))) {
    d <- cox_data(100 + k, 90, cases$p[k], cases$times[k])
    label <- sprintf("%s times, p = %d", cases$times[k], cases$p[k])
    r <- cox(d$time, as.integer(d$status), d$x)
    expect_true(r$ok, label = label)
    null <- cox(d$time, as.integer(d$status), matrix(0, length(d$time), 0))
    y <- survival::Surv(d$time, d$status)
    if (cases$p[k] == 0) {
      peer <- survival::coxph(y ~ 1, ties = "efron", control = efron())
      expect_equal(r$loglik, peer$loglik, tolerance = 1e-12, label = label)
      expect_equal(r$martingale, unname(residuals(peer, "martingale")), tolerance = 1e-12,
                   label = label)
      next
    }
    X <- d$x
    full <- survival::coxph(y ~ X, ties = "efron",
                            control = efron(eps = 1e-13, toler.chol = 1e-15, iter.max = 100))
    expect_lte(max(abs(r$beta - coef(full)) / (1 + abs(coef(full)))), 1e-7, label = label)
    # The peer evaluated at our coefficients: what we report must be the
    # quantities of that fit.
    at <- survival::coxph(y ~ X, ties = "efron", init = r$beta, control = efron(iter.max = 0))
    expect_lte(abs(r$loglik - at$loglik[2]), 1e-9 * abs(at$loglik[2]), label = label)
    se <- sqrt(diag(at$var))
    expect_lte(max(abs(r$se - se) / se), 1e-9, label = label)
    expect_equal(r$p, 2 * pnorm(-abs(r$beta / se)), tolerance = 1e-9, label = label)
    expect_lte(max(abs(r$martingale - residuals(at, "martingale"))), 1e-9, label = label)
    # The likelihood-ratio statistic, from our null fit.
    lr <- 2 * (r$loglik - null$loglik)
    expect_lte(abs(lr - 2 * diff(full$loglik)), 1e-9 * (1 + abs(r$loglik)), label = label)
    expect_lte(abs(sum(r$martingale)), 1e-10, label = label)
  }
})

test_that("a tie group of many events and an overshooting first step still give the Efron fit", {
  skip_if_not_installed("survival")
  # 400 subjects at two times: the first group's denominators multiply to far
  # beyond the range of a double (400^m with m > 100 events).
  set.seed(31)
  n <- 400
  time <- ifelse(runif(n) < 0.5, 1, 2)
  status <- rbinom(n, 1, 0.7)
  x <- rnorm(n)
  m <- tapply(status, time, sum)
  at_risk <- c(n, sum(time == 2))
  expect_gt(unname(m[1]) * log10(n), 308)
  # Without covariates every weight is 1: S0 is the risk-set size, D0 = m.
  hand <- -sum(vapply(1:2, function(g) sum(log(at_risk[g] - (seq_len(m[g]) - 1))), 0))
  null <- cox(time, status, matrix(0, n, 0))
  expect_equal(null$loglik, hand, tolerance = 1e-13)
  r <- cox(time, status, cbind(x))
  expect_true(r$ok)
  y <- survival::Surv(time, status)
  at <- survival::coxph(y ~ x, ties = "efron", init = r$beta, control = efron(iter.max = 0))
  expect_lte(abs(r$loglik - at$loglik[1]), 1e-9 * abs(at$loglik[1]))
  expect_lte(max(abs(r$martingale - residuals(at, "martingale"))), 1e-9)
  # One large covariate among small ones: the full Newton step from 0 lowers
  # the likelihood (the peer, evaluated there, shows it), so the fit must halve
  # its way to the same maximum.
  time <- c(2, 5, 5, 2, 4, 6, 1, 5, 5, 5, 4, 2)
  status <- c(0L, 1L, 1L, 1L, 1L, 0L, 0L, 1L, 1L, 0L, 1L, 1L)
  x <- c(0.266, -0.235, -0.655, -0.536, 0.747, -0.265, 0.615, -0.411, -0.625, -0.266, 1.098, 6)
  y <- survival::Surv(time, status)
  start <- survival::coxph(y ~ x, ties = "efron", init = 0, control = efron(iter.max = 0))
  newton <- sum(residuals(start, "score")) * start$var[1, 1]
  overshoot <- survival::coxph(y ~ x, ties = "efron", init = newton, control = efron(iter.max = 0))
  expect_lt(overshoot$loglik[1], start$loglik[1])
  r <- cox(time, status, cbind(x))
  full <- survival::coxph(y ~ x, ties = "efron",
                          control = efron(eps = 1e-13, toler.chol = 1e-15, iter.max = 100))
  expect_true(r$ok)
  expect_lte(abs(r$beta - coef(full)) / (1 + abs(coef(full))), 1e-7)
  expect_lte(abs(r$loglik - full$loglik[2]), 1e-9 * abs(full$loglik[2]))
})

test_that("small fits match the Efron sums worked by hand", {
  # times, status, x (one column or none); expected loglik and residuals.
  cases <- list(
    # Two events tied at t = 1 in a risk set of 3: -ln 3 - ln(3 - 1), not -2 ln 3;
    # inc = 1/3 + 1/2 and inc_ev = 1/3 + 1/4.
    list(name = "tied events", time = c(1, 1, 2), status = c(1L, 1L, 0L), x = matrix(0, 3, 0),
         loglik = -log(3) - log(2), martingale = c(5 / 12, 5 / 12, -5 / 6)),
    # A censored subject tied with an event is in its risk set and takes the
    # full increment; the order of the input does not matter.
    list(name = "censored at an event time", time = c(2, 1, 1), status = c(0L, 0L, 1L),
         x = matrix(0, 3, 0), loglik = -log(3), martingale = c(-1 / 3, -1 / 3, 2 / 3)),
    list(name = "no events", time = c(3, 1, 2), status = c(0L, 0L, 0L), x = matrix(0, 3, 0),
         loglik = 0, martingale = c(0, 0, 0)),
    list(name = "no subjects", time = numeric(0), status = integer(0), x = matrix(0, 0, 0),
         loglik = 0, martingale = numeric(0)))
  for (cs in cases) {
    r <- cox(cs$time, cs$status, cs$x)
    expect_true(r$ok, label = cs$name)
    expect_identical(r$beta, numeric(0), label = cs$name)
    expect_equal(r$loglik, cs$loglik, tolerance = 1e-14, label = cs$name)
    expect_equal(r$martingale, cs$martingale, tolerance = 1e-14, label = cs$name)
  }
})

test_that("only the order of the times and their ties enter the fit", {
  # Times of every sign and size, both zeros (which tie) and both infinities,
  # against their ranks: the same tie groups in the same order.
  special <- c(-Inf, -1e300, -2.5, -1, -5e-324, -0, 0, 5e-324, 1e-300, 1, 2.5, 1e300, Inf)
  expect_identical(1 / special[6:7], c(-Inf, Inf))
  set.seed(17)
  n <- 60
  time <- sample(special, n, TRUE)
  status <- rbinom(n, 1, 0.7)
  x <- cbind(rnorm(n), rbinom(n, 1, 0.5))
  r <- cox(time, status, x)
  expect_true(r$ok)
  expect_identical(r, cox(rank(time, ties.method = "min"), status, x))
})

test_that("a covariate whose score is 0 at the start stays at 0", {
  # Risk set {0, -1, 1} at the one event: score 0, information 2/3.
  r <- cox(c(1, 2, 2), c(1L, 0L, 0L), cbind(c(0, -1, 1)))
  expect_true(r$ok)
  expect_identical(r$beta, 0)
  expect_equal(r$se, sqrt(3 / 2), tolerance = 1e-14)
  expect_identical(r$p, 1)
  expect_equal(r$loglik, -log(3), tolerance = 1e-14)
  expect_equal(r$martingale, c(2 / 3, -1 / 3, -1 / 3), tolerance = 1e-14)
})

test_that("a status code other than 0 and 1 is an event whose residual starts from the code", {
  d <- cox_data(7, 40, 2, "tied")
  ones <- cox(d$time, as.integer(d$status), d$x)
  codes <- as.integer(d$status)
  codes[codes == 1][1:3] <- c(2L, -1L, 5L)
  r <- cox(d$time, codes, d$x)
  expect_true(r$ok)
  expect_equal(r[c("beta", "se", "p", "loglik")], ones[c("beta", "se", "p", "loglik")],
               tolerance = 1e-14)
  expect_equal(r$martingale - ones$martingale, as.double(codes - d$status), tolerance = 1e-12)
})

test_that("fits without a finite, well-determined maximum are refused", {
  set.seed(11)
  n <- 30
  time <- as.double(sample(1:10, n, TRUE))
  status <- rbinom(n, 1, 0.6)
  z <- rnorm(n)
  ramp <- as.double(n:1)
  early <- as.integer(seq_len(n) <= 10)
  lone <- c(1L, integer(n - 1))
  yr <- as.double(sample(1995:2003, n, TRUE))
  cases <- list(
    list(name = "no events", time = time, status = integer(n), x = cbind(z)),
    list(name = "constant 0.3", time = time, status = status, x = cbind(rep(0.3, n))),
    list(name = "constant 7.7", time = time, status = status, x = cbind(rep(7.7, n))),
    list(name = "constant beside a covariate", time = time, status = status, x = cbind(z, 7.7)),
    list(name = "collinear", time = time, status = status, x = cbind(z, 2 * z + 1)),
    list(name = "collinear, small scale", time = time, status = status, x = cbind(1e-6 * z, 3e-6 * z)),
    list(name = "collinear raw years", time = time, status = status, x = cbind(yr, yr^2, yr^2 - 3 * yr)),
    list(name = "as many subjects as covariates", time = time[1:2], status = c(1L, 0L),
         x = rbind(c(0.2, 1.5), c(-0.7, 0.4))),
    # Each event has the largest covariate of its risk set: beta runs off.
    list(name = "separation", time = as.double(1:n), status = early, x = cbind(ramp)),
    # One event, on the subject with the largest covariate of its risk set:
    # the likelihood rises towards an infinite coefficient below 30.
    list(name = "single event at the top", time = as.double(1:n), status = lone, x = cbind(ramp)),
    # Varies only among subjects censored before the first event.
    list(name = "varies outside every risk set", time = c(0.5, 0.5, time), status = c(0L, 0L, status),
         x = cbind(c(-1, 1, rep(0, n)))),
    list(name = "infinite covariate", time = time, status = status, x = cbind(replace(z, 4, Inf))),
    list(name = "NaN covariate", time = time, status = status, x = cbind(z, replace(z, 9, NaN))),
    # Censored before every event, so in no risk set.
    list(name = "non-finite covariate outside every risk set", time = c(0.5, time),
         status = c(0L, status), x = cbind(c(-Inf, z))))
  for (cs in cases)
    expect_identical(cox(cs$time, as.integer(cs$status), cs$x), refused_fit, label = cs$name)
})

test_that("a shifted covariate gives the same fit while its spread stands above rounding", {
  d <- cox_data(21, 60, 2, "continuous")
  status <- as.integer(d$status)
  r <- cox(d$time, status, d$x)
  expect_true(r$ok)
  # A shift of m standard deviations leaves the values about 16 - log10(m)
  # digits of their spread.
  for (m in 10^c(2, 4, 6, 9)) {
    X <- d$x
    X[, 2] <- X[, 2] + m * sd(X[, 2])
    q <- cox(d$time, status, X)
    label <- sprintf("shift of %g sd", m)
    expect_true(q$ok, label = label)
    expect_equal(q$loglik, r$loglik, tolerance = 1e-9, label = label)
    expect_lte(max(abs(q$beta - r$beta) / r$se), 1e-6, label = label)
    expect_lte(max(abs(q$martingale - r$martingale)), 1e-6, label = label)
  }
  # Beyond a shift of 1e10 sd too few digits of the spread are left to fit it.
  X <- d$x
  X[, 2] <- X[, 2] + 1e11 * sd(X[, 2])
  expect_identical(cox(d$time, status, X), refused_fit)
})

# The units a covariate comes in: each factor in turn, from 1e-8 to 1e8.
scales <- 10^(-8:8)

peer_fit <- function(time, status, X) {
  survival::coxph(survival::Surv(time, status) ~ X, ties = "efron",
                  control = efron(eps = 1e-13, toler.chol = 1e-15, iter.max = 100))
}

test_that("a well-determined fit is fitted whatever the spread of its linear predictor", {
  skip_if_not_installed("survival")
  # A well-determined fit with a large coefficient b. Dividing the covariate by
  # b / target gives the coefficient target; two subjects censored before the
  # first event, at the column's mean plus and minus d, are in no risk set and
  # change nothing in the fit but bring the column's root mean square
  # deviation to 1, so that target is the spread of the linear predictor (at
  # 3000 the two subjects' hazard ratios are e^(+-12000), beyond any double).
  set.seed(11)
  n <- 30
  x <- round(runif(n), 2)
  time <- as.double(rank(-8 * x + rnorm(n, sd = 0.6), ties.method = "first"))
  status <- rep(1L, n)
  peer <- peer_fit(time, status, cbind(x))
  b <- unname(coef(peer))
  expect_gt(b, 15)
  peer_martingale <- unname(residuals(peer, "martingale"))
  time <- c(time, 0.5, 0.5)
  status <- c(status, 0L, 0L)
  for (target in c(29.9, -29.9, 30.1, -30.1, 300, -3000)) {
    z <- x * b / target
    d <- sqrt((n + 2 - sum((z - mean(z))^2)) / 2)
    z <- c(z, mean(z) + d, mean(z) - d)
    expect_equal(mean((z - mean(z))^2), 1, tolerance = 1e-14)
    for (s in c(1, scales)) {
      label <- sprintf("beta %g, covariate times %g", target, s)
      r <- cox(time, status, cbind(z * s))
      expect_true(r$ok, label = label)
      expect_lte(abs(r$beta * s - target), 1e-7 * abs(target), label = label)
      expect_equal(r$se * s, sqrt(peer$var[1, 1]) * abs(target) / b, tolerance = 1e-7,
                   label = label)
      expect_equal(r$loglik, peer$loglik[2], tolerance = 1e-10, label = label)
      expect_lte(max(abs(r$martingale - c(peer_martingale, 0, 0))), 1e-7, label = label)
    }
  }
})

test_that("a covariate in other units changes only its own coefficient and standard error", {
  skip_if_not_installed("survival")
  # A covariate in units of 0.01 with an effect of 69 per unit: 0.69 per
  # standard deviation, an ordinary fit whatever the units.
  set.seed(4)
  small <- rnorm(200) / 100
  hundredths <- list(time = rexp(200, exp(69 * small)), status = rbinom(200, 1, 0.8),
                     x = cbind(small))
  sets <- list(continuous = cox_data(21, 60, 2, "continuous"), tied = cox_data(22, 90, 3, "tied"),
               hundredths = hundredths)
  # Which columns are multiplied by the factor, and a shift (in their first
  # units) added before it.
  cases <- list(list(set = "continuous", cols = 1, shift = 0),
                list(set = "continuous", cols = 1:2, shift = 1e3),
                list(set = "tied", cols = 2, shift = 0),
                list(set = "tied", cols = c(1, 3), shift = 0),
                list(set = "hundredths", cols = 1, shift = 0))
  for (cs in cases) {
    d <- sets[[cs$set]]
    status <- as.integer(d$status)
    r <- cox(d$time, status, d$x)
    expect_true(r$ok, label = cs$set)
    for (s in scales) {
      label <- sprintf("%s, columns %s times %g", cs$set, paste(cs$cols, collapse = " "), s)
      X <- d$x
      X[, cs$cols] <- (X[, cs$cols] + cs$shift) * s
      unit <- ifelse(seq_len(ncol(X)) %in% cs$cols, s, 1)
      q <- cox(d$time, status, X)
      expect_true(q$ok, label = label)
      # The peer on the same columns, and evaluated at our coefficients.
      full <- peer_fit(d$time, d$status, X)
      expect_lte(max(abs(q$beta * unit - coef(full) * unit) / (1 + abs(coef(full) * unit))), 1e-7,
                 label = label)
      at <- survival::coxph(survival::Surv(d$time, d$status) ~ X, ties = "efron", init = q$beta,
                            control = efron(iter.max = 0))
      se <- sqrt(diag(at$var))
      expect_lte(max(abs(q$se - se) / se), 1e-9, label = label)
      expect_lte(abs(q$loglik - at$loglik[2]), 1e-9 * abs(at$loglik[2]), label = label)
      # Against the fit in the first units: only the scaled columns' beta and se move.
      expect_equal(q$beta * unit, r$beta, tolerance = 1e-9, label = label)
      expect_equal(q$se * unit, r$se, tolerance = 1e-9, label = label)
      expect_equal(q$p, r$p, tolerance = 1e-9, label = label)
      expect_equal(q$loglik, r$loglik, tolerance = 1e-12, label = label)
      expect_lte(max(abs(q$martingale - r$martingale)), 1e-9, label = label)
    }
  }
  # The effect per unit of 0.01 is beyond 30 and is still fitted.
  r <- cox(hundredths$time, hundredths$status, hundredths$x)
  expect_gt(r$beta, 30)
  expect_equal(cox(hundredths$time, hundredths$status, hundredths$x * 100)$beta, r$beta / 100,
               tolerance = 1e-9)
})

test_that("a separating covariate is refused in every unit, alone or among others", {
  skip_if_not_installed("survival")
  # No events where grp = 1: the likelihood rises without bound as its
  # coefficient goes to minus infinity, as the peer warns.
  set.seed(3)
  n <- 120
  x2 <- rnorm(n)
  grp <- rbinom(n, 1, 0.4)
  time <- rexp(n, exp(0.5 * x2))
  status <- rbinom(n, 1, 0.8)
  status[grp == 1] <- 0L
  expect_warning(peer_fit(time, status, cbind(grp, x2)), "may be infinite")
  # Each event has the largest covariate of its risk set.
  ramp <- as.double(40:1)
  early <- as.integer(seq_len(40) <= 12)
  set.seed(5)
  z <- rnorm(40)
  # The data, the covariates and which of them are multiplied by the factor.
  cases <- list(
    list(name = "grp alone", time = time, status = status, x = cbind(grp), cols = 1),
    list(name = "grp rescaled beside x2", time = time, status = status, x = cbind(grp, x2), cols = 1),
    list(name = "x2 rescaled beside grp", time = time, status = status, x = cbind(grp, x2), cols = 2),
    list(name = "grp and x2 rescaled", time = time, status = status, x = cbind(x2, grp), cols = 1:2),
    list(name = "ramp alone", time = as.double(1:40), status = early, x = cbind(ramp), cols = 1),
    list(name = "ramp rescaled beside z", time = as.double(1:40), status = early,
         x = cbind(z, ramp), cols = 2),
    list(name = "z rescaled beside ramp", time = as.double(1:40), status = early,
         x = cbind(z, ramp), cols = 1))
  for (cs in cases)
    for (s in c(1, scales)) {
      X <- cs$x
      X[, cs$cols] <- X[, cs$cols] * s
      expect_identical(cox(cs$time, cs$status, X), refused_fit,
                       label = sprintf("%s, times %g", cs$name, s))
    }
})

test_that("the R arguments are checked before the fit", {
  x <- cbind(c(0.1, 0.5, -0.2, 0.9, 0.3))
  t5 <- c(1, 2, 2, 3, 4)
  s5 <- c(1L, 0L, 1L, 1L, 0L)
  cases <- list(
    list(time = t5, status = s5[1:4], x = x, msg = "status must have 5 values, not 4"),
    list(time = t5, status = s5, x = x[1:4, , drop = FALSE], msg = "x must have 5 rows, not 4"),
    list(time = t5, status = replace(s5, 2, NA), x = x, msg = "status has an NA value at position 2"),
    list(time = replace(t5, 3, NA), status = s5, x = x,
         msg = "time has an NA or NaN value at position 3"),
    list(time = replace(t5, 5, NaN), status = s5, x = x,
         msg = "time has an NA or NaN value at position 5"),
    list(time = t5, status = s5, x = x[, 1], msg = "Not a matrix."))
  for (cs in cases)
    expect_error(cox(cs$time, cs$status, cs$x), cs$msg, fixed = TRUE, label = cs$msg)
  # A numeric status is coerced: 1.0 is an event, 0.5 becomes 0.
  expect_identical(cox(t5, c(1, 0.5, 1, 1, 0.5), x), cox(t5, s5, x))
})

# Calendar years 1995-2003 entered raw: the columns yr and yr^2, or trt and
# trt * yr, are nearly collinear once centred and their coefficients cancel,
# while the fitted linear predictor is ordinary.
raw_year_data <- function(seed = 1, n = 500) {
  set.seed(seed)
  yr <- sample(1995:2003, n, TRUE)
  age <- rnorm(n, 60, 10)
  trt <- rbinom(n, 1, 0.5)
  u <- yr - 1999
  t <- rexp(n, exp(0.03 * (age - 60) + 0.05 * u + 0.002 * u^2 + 0.4 * trt - 0.05 * trt * u))
  list(time = t, status = rbinom(n, 1, 0.8), yr = as.double(yr), age = age, trt = trt)
}

# The covariates of each case on raw years, and the same column space on
# centred years (u = yr - 1999).
raw_year_cases <- function(d) {
  u <- d$yr - 1999
  list(
    list(name = "age, yr, yr^2", raw = cbind(d$age, d$yr, d$yr^2), centred = cbind(d$age, u, u^2)),
    list(name = "trt, trt x yr", raw = cbind(d$trt, d$trt * d$yr), centred = cbind(d$trt, d$trt * u)),
    list(name = "age, trt, yr, trt x yr", raw = cbind(d$age, d$trt, d$yr, d$trt * d$yr),
         centred = cbind(d$age, d$trt, u, d$trt * u)))
}

test_that("raw calendar years in polynomials and interactions are fitted as coxph fits them", {
  skip_if_not_installed("survival")
  # As a user reported it: refused while coxph fits it.
  set.seed(1); n <- 500; yr <- sample(1995:2003, n, TRUE); age <- rnorm(n, 60, 10)
  t <- rexp(n, exp(0.03 * (age - 60) + 0.05 * (yr - 1999) + 0.002 * (yr - 1999)^2))
  s <- rbinom(n, 1, 0.8)
  X <- cbind(age, yr, yr^2)
  r <- cox(t, s, X)
  expect_true(r$ok)
  full <- peer_fit(t, s, X)
  expect_lte(abs(r$loglik - full$loglik[2]), 1e-8)
  expect_lte(max(abs(r$beta - coef(full)) / sqrt(diag(full$var))), 1e-6)
  d <- raw_year_data()
  y <- survival::Surv(d$time, d$status)
  for (cs in raw_year_cases(d)) {
    r <- cox(d$time, d$status, cs$raw)
    expect_true(r$ok, label = cs$name)
    X <- cs$raw
    full <- peer_fit(d$time, d$status, X)
    expect_lte(abs(r$loglik - full$loglik[2]), 1e-8, label = cs$name)
    # The peer's coefficients on the centred columns, mapped to the raw ones
    # (raw = centred A + shift exactly), are better determined than its raw
    # fit; both fits stop short of the exact maximum by a small share of a
    # standard error.
    centred <- peer_fit(d$time, d$status, cs$centred)
    A <- qr.solve(cbind(1, cs$centred), cbind(1, cs$raw))[-1, -1]
    se <- sqrt(diag(full$var))
    expect_lte(max(abs(r$beta - solve(A, coef(centred))) / se), 1e-6, label = cs$name)
    expect_lte(max(abs(r$se - se) / se), 1e-7, label = cs$name)
    # Our fit on the centred columns: the same model, read in other coordinates.
    q <- cox(d$time, d$status, cs$centred)
    expect_true(q$ok, label = cs$name)
    expect_equal(r$loglik, q$loglik, tolerance = 1e-12, label = cs$name)
    expect_lte(max(abs(r$martingale - q$martingale)), 1e-9, label = cs$name)
    expect_lte(max(abs(r$beta - solve(A, q$beta)) / se), 1e-8, label = cs$name)
    eta_raw <- drop(scale(cs$raw, scale = FALSE) %*% r$beta)
    eta_centred <- drop(scale(cs$centred, scale = FALSE) %*% q$beta)
    expect_lte(max(abs(eta_raw - eta_centred)), 1e-9, label = cs$name)
  }
})

test_that("every parametrisation of one column space gives the same fitted model", {
  skip_if_not_installed("survival")
  d <- raw_year_data(seed = 2, n = 300)
  u <- d$yr - 1999
  base <- cbind(d$age, u, u^2)
  ref <- cox(d$time, d$status, base)
  expect_true(ref$ok)
  set.seed(9)
  mix <- matrix(rnorm(9), 3, 3)
  # Each design is base %*% B + a shift; its coefficients are B^-1 beta.
  cases <- list(
    list(name = "raw years", B = rbind(c(1, 0, 0), c(0, 1, 3998), c(0, 0, 1)),
         shift = c(0, 1999, 1999^2)),
    list(name = "columns reversed", B = diag(3)[, 3:1], shift = c(0, 0, 0)),
    list(name = "a random mixture", B = mix, shift = c(0, 0, 0)),
    list(name = "rescaled and shifted", B = diag(c(365.25, 1e-3, 1e-6)),
         shift = c(0, 1.999, 1999^2 * 1e-6)))
  for (cs in cases) {
    X <- base %*% cs$B + rep(cs$shift, each = nrow(base))
    r <- cox(d$time, d$status, X)
    expect_true(r$ok, label = cs$name)
    expect_equal(r$loglik, ref$loglik, tolerance = 1e-12, label = cs$name)
    expect_lte(max(abs(r$martingale - ref$martingale)), 1e-9, label = cs$name)
    expect_lte(max(abs(r$beta - solve(cs$B, ref$beta)) / r$se), 1e-8, label = cs$name)
    # The standard errors of the peer's information at our coefficients.
    at <- survival::coxph(survival::Surv(d$time, d$status) ~ X, ties = "efron", init = r$beta,
                          control = efron(iter.max = 0))
    expect_equal(r$se, unname(sqrt(diag(at$var))), tolerance = 1e-6, label = cs$name)
  }
})

test_that("a separating covariate is refused in every unit beside raw calendar years", {
  d <- raw_year_data(seed = 3, n = 200)
  # No events where grp = 1: the likelihood rises as its coefficient goes to
  # minus infinity.
  set.seed(8)
  grp <- rbinom(200, 1, 0.3)
  status <- replace(d$status, grp == 1, 0L)
  # Each event has the largest ramp of its risk set.
  ramp <- as.double(200:1)
  early <- as.integer(seq_len(200) <= 60)
  beside <- list("yr, yr^2" = cbind(d$yr, d$yr^2), "trt, trt x yr" = cbind(d$trt, d$trt * d$yr),
                 "age, yr, yr^2" = cbind(d$age, d$yr, d$yr^2))
  for (b in names(beside)) {
    # The other columns fit.
    expect_true(cox(d$time, status, beside[[b]])$ok, label = b)
    expect_true(cox(as.double(1:200), early, beside[[b]])$ok, label = b)
    for (s in c(1, scales)) {
      label <- sprintf("grp times %g beside %s", s, b)
      expect_identical(cox(d$time, status, cbind(beside[[b]], grp * s)), refused_fit, label = label)
      expect_identical(cox(d$time, status, cbind(grp * s, beside[[b]])), refused_fit, label = label)
      label <- sprintf("ramp times %g beside %s", s, b)
      expect_identical(cox(as.double(1:200), early, cbind(beside[[b]], ramp * s)), refused_fit,
                       label = label)
      # Uncentred as well, like the years beside it.
      expect_identical(cox(as.double(1:200), early, cbind(beside[[b]], (ramp + 1999) * s)),
                       refused_fit, label = paste(label, "plus 1999"))
    }
  }
})

# 1000 subjects with x ~ N(0, 1) and hazard ratio e per unit (and a binary z
# beside it), and five subjects at a far value of x whose events come first
# or last, where every one of their risk sets holds only such subjects as far
# as the weights can tell: at the maximum their terms are at their bounds, so
# it is the fit without them.
outlier_study <- function() {
  set.seed(45)
  n <- 1000
  x <- rnorm(n)
  z <- rbinom(n, 1, 0.4)
  time <- rexp(n, exp(x - 0.5 * z))
  list(x = x, z = z, time = time, status = rbinom(n, 1, 0.8))
}

# The five subjects of each shape: their value as a multiple of xo, their
# times, their status and, by hand from the Efron sums with the others'
# weights at 0, their share of the log likelihood and their martingale
# residuals.
outlier_shapes <- function(d) {
  first <- min(d$time) * (1:5) / 10
  last <- max(d$time) * (2:6)
  # One dies at each of five times while the others are still at risk: the
  # k-th has 6 - k beside it and its residual is 1 - sum_{l <= k} 1 / (6 - l).
  one_by_one <- 1 - cumsum(1 / (5:1))
  list(
    list(name = "dying first", sign = rep(1, 5), time = first, status = rep(1L, 5),
         loglik = -log(120), martingale = one_by_one),
    list(name = "dying last", sign = rep(-1, 5), time = last, status = rep(1L, 5),
         loglik = -log(120), martingale = one_by_one),
    # Two tied first in a risk set of three (Efron: -ln 3 - ln 2, increments
    # 1/3 + 1/4 to each and 1/3 + 1/2 to the third), the third next; at the
    # end a censored and an event tied, alone at risk (-ln 2, 1/2 each).
    list(name = "tied first and last", sign = c(1, 1, -1, -1, 1),
         time = c(first[1], first[1], last[1], last[1], first[2]),
         status = c(1L, 1L, 0L, 1L, 1L), loglik = -log(12),
         martingale = c(5 / 12, 5 / 12, -1 / 2, 1 / 2, -5 / 6)))
}

test_that("outlying covariate values give the fit without them at any spread", {
  skip_if_not_installed("survival")
  d <- outlier_study()
  alone <- peer_fit(d$time, d$status, cbind(d$x))
  for (sh in outlier_shapes(d)) {
    # From the issue's 480 (a spread of the linear predictor about 30, where
    # exp of the linear predictors still holds and the peer fits it too) to
    # spreads of about 3e8; the bulk keeps about six digits of its values
    # beside 4.8e9.
    for (xo in 480 * 10^(0:7)) {
      label <- sprintf("%s at %g", sh$name, xo)
      X <- cbind(c(sh$sign * xo, d$x))
      time <- c(sh$time, d$time)
      status <- c(sh$status, d$status)
      r <- cox(time, status, X)
      expect_true(r$ok, label = label)
      expect_lte(abs(r$beta / coef(alone) - 1), 1e-6, label = label)
      expect_lte(abs(r$se / sqrt(alone$var[1, 1]) - 1), 1e-6, label = label)
      expect_equal(r$loglik, alone$loglik[2] + sh$loglik, tolerance = 1e-9, label = label)
      expect_lte(max(abs(r$martingale - c(sh$martingale, residuals(alone, "martingale")))), 1e-6,
                 label = label)
      if (xo == 480) {
        peer <- peer_fit(time, status, X)
        expect_lte(abs(r$beta / coef(peer) - 1), 1e-6, label = label)
      }
    }
  }
  # Beside a covariate that does not vary among the five, which then tells
  # nothing about its coefficient either. The basis of two columns rounds
  # their values at about 1e-16 sqrt(n) of their spread, which the five set:
  # a share 1 / (34 xo / 480) of it is the bulk's, so the bulk keeps about six
  # digits up to xo = 480 * 10^6.
  both <- peer_fit(d$time, d$status, cbind(d$x, d$z))
  sh <- outlier_shapes(d)[[1]]
  for (xo in 480 * 10^(0:5)) {
    label <- sprintf("beside z, %s at %g", sh$name, xo)
    X <- cbind(c(sh$sign * xo, d$x), c(rep(1, 5), d$z))
    r <- cox(c(sh$time, d$time), c(sh$status, d$status), X)
    expect_true(r$ok, label = label)
    expect_lte(max(abs(r$beta / coef(both) - 1)), 1e-6, label = label)
    expect_lte(max(abs(r$se / sqrt(diag(both$var)) - 1)), 1e-6, label = label)
  }
})

# The peer's log likelihood at k times a direction of the coefficients, for
# each k: rising at every k, it has no finite maximum (a concave function that
# rises along a ray from one point rises along it from every point).
peer_along <- function(time, status, X, direction, k = 2^(0:4)) {
  vapply(k, function(kk) {
    survival::coxph(survival::Surv(time, status) ~ X, ties = "efron", init = kk * direction,
                    control = efron(iter.max = 0))$loglik[1]
  }, 0)
}

# Likelihoods that rise towards a bound as the coefficients run off along
# `direction`, and the columns (`alone`) that have a finite maximum on their
# own.
separation_cases <- function() {
  # Deaths in the order of x1 + x2 while neither column alone orders them.
  set.seed(4)
  x1 <- rnorm(40, sd = 3)
  x2 <- rnorm(40, sd = 3)
  # Quasi-complete: four levels, each level's subjects die or are censored
  # (two at each time) after every subject of the levels above it, so each
  # event has the top level of its risk set, shared with subjects who do
  # not die then.
  level <- rep(3:0, each = 10)
  set.seed(2)
  z <- rnorm(40)
  # Two binary columns, with no events where either is 1.
  set.seed(3)
  a <- rbinom(120, 1, 0.3)
  b <- rbinom(120, 1, 0.3)
  x3 <- rnorm(120)
  time <- rexp(120, exp(0.5 * x3))
  list(
    list(name = "deaths in the order of x1 + x2", time = rank(-(x1 + x2)),
         status = rbinom(40, 1, 0.7), x = cbind(x1, x2), direction = c(1, 1), alone = 1:2),
    list(name = "each event at the top level of its risk set",
         time = (3 - level) * 5 + rep(ceiling(1:10 / 2), 4), status = rbinom(40, 1, 0.6),
         x = cbind(level, z), direction = c(1, 0), alone = 2),
    list(name = "no events where a or b is 1", time = time,
         status = replace(rbinom(120, 1, 0.8), a == 1 | b == 1, 0L), x = cbind(a, b, x3),
         direction = c(-1, -1, 0), alone = 3))
}

test_that("likelihoods rising without bound along a direction are refused in every unit", {
  skip_if_not_installed("survival")
  for (cs in separation_cases()) {
    expect_true(all(diff(peer_along(cs$time, cs$status, cs$x, cs$direction)) > 0), label = cs$name)
    for (j in cs$alone)
      expect_true(cox(cs$time, cs$status, cs$x[, j, drop = FALSE])$ok, label = cs$name)
    n <- length(cs$time)
    set.seed(n)
    yr <- as.double(sample(1995:2003, n, TRUE))
    expect_true(cox(cs$time, cs$status, cbind(yr, yr^2))$ok, label = cs$name)
    for (s in c(1, scales)) {
      label <- sprintf("%s, times %g", cs$name, s)
      first <- cs$x
      first[, 1] <- first[, 1] * s
      expect_identical(cox(cs$time, cs$status, cs$x * s), refused_fit, label = label)
      expect_identical(cox(cs$time, cs$status, first), refused_fit, label = paste(label, "(first)"))
      expect_identical(cox(cs$time, cs$status, cbind(yr, yr^2, cs$x * s)), refused_fit,
                       label = paste(label, "beside raw years"))
    }
  }
})

test_that("a separating covariate beside outlying values is refused in every unit", {
  skip_if_not_installed("survival")
  d <- outlier_study()
  sh <- outlier_shapes(d)[[1]]
  time <- c(sh$time, d$time)
  # No events where grp = 1 among the bulk.
  set.seed(6)
  grp <- c(rep(0, 5), rbinom(1000, 1, 0.2))
  status <- replace(c(sh$status, d$status), grp == 1, 0L)
  for (xo in 480 * 10^c(0, 4, 8)) {
    x <- c(sh$sign * xo, d$x)
    expect_true(cox(time, status, cbind(x))$ok, label = sprintf("x alone at %g", xo))
    if (xo == 480)
      expect_true(all(diff(peer_along(time, status, cbind(x, grp), c(0, -1))) > 0))
    for (s in c(1, scales)) {
      label <- sprintf("grp times %g beside outliers at %g", s, xo)
      expect_identical(cox(time, status, cbind(x, grp * s)), refused_fit, label = label)
      expect_identical(cox(time, status, cbind(grp * s, x)), refused_fit, label = label)
    }
  }
})
