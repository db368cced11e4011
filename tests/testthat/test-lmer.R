lmer_ri <- function(X, y, w, g, G = max(g)) {
  rt("lmerRandomIntercept", X, as.double(y), as.double(w), as.integer(g), as.integer(G))
}

# y = X beta + u_g + e with Var(u) = (sigma theta)^2, Var(e_i) = sigma^2 / w_i.
simulate_ri <- function(sizes, p, theta, weight_range = c(1, 1), seed = 1, sigma = 1) {
  set.seed(seed)
  g <- sample(rep(seq_along(sizes), sizes))
  n <- length(g)
  X <- if (p == 0) matrix(0, n, 0) else cbind(1, matrix(rnorm(n * (p - 1)), n, p - 1))
  w <- exp(runif(n, log(weight_range[1]), log(weight_range[2])))
  beta <- seq_len(p) - 1.5
  y <- drop(X %*% beta) + rnorm(length(sizes), sd = sigma * theta)[g] + rnorm(n, sd = sigma / sqrt(w))
  list(X = X, y = y, w = w, g = g, G = length(sizes))
}

tight <- function() {
  lme4::lmerControl(optimizer = "nloptwrap", calc.derivs = FALSE,
                    optCtrl = list(xtol_abs = 1e-14, ftol_abs = 1e-15, xtol_rel = 1e-14, ftol_rel = 1e-15))
}

lme4_fit <- function(d, dev_fun_only = FALSE) {
  dat <- list(y = d$y, X = d$X, w = d$w, g = factor(d$g))
  form <- if (ncol(d$X) == 0) y ~ 0 + (1 | g) else y ~ 0 + X + (1 | g)
  lme4::lmer(form, data = dat, weights = w, REML = TRUE, control = tight(),
             devFunOnly = dev_fun_only)
}

expect_rel <- function(object, expected, tol, label = "") {
  scale <- max(abs(expected), 1e-300)
  expect_lte(max(abs(object - expected)) / scale, tol, label = label)
}

# The REML deviance of the model in (theta, sigma), written densely:
# V = W^-1 + theta^2 Z Z', beta at its generalised least-squares value.
dense_v <- function(d, theta) {
  Z <- outer(d$g, seq_len(d$G), "==") * 1
  diag(1 / d$w, length(d$y)) + theta^2 * tcrossprod(Z)
}
dense_reml <- function(d, theta, sigma) {
  V <- dense_v(d, theta)
  Vi <- solve(V)
  A <- crossprod(d$X, Vi %*% d$X)
  r <- if (ncol(d$X)) d$y - d$X %*% solve(A, crossprod(d$X, Vi %*% d$y)) else d$y
  N <- length(d$y); p <- ncol(d$X)
  logdet <- function(m) as.numeric(determinant(m)$modulus)
  drop(logdet(V) + (if (p) logdet(A) else 0) +
         2 * (N - p) * log(sigma) + crossprod(r, Vi %*% r) / sigma^2)
}
dense_vcov <- function(d, theta, sigma) sigma^2 * solve(crossprod(d$X, solve(dense_v(d, theta), d$X)))

scenarios <- list(
  balanced = list(sizes = rep(5, 8), p = 2, theta = 1),
  unbalanced_singletons = list(sizes = c(1, 1, 2, 7, 3, 1, 12, 4, 1, 6), p = 3, theta = 0.8),
  weights_two_decades = list(sizes = c(3, 8, 1, 5, 9, 2, 4, 6), p = 3, theta = 0.6, weight_range = c(0.1, 10)),
  small_theta = list(sizes = rep(c(10, 15), 6), p = 2, theta = 0.15, weight_range = c(0.5, 2), seed = 9),
  large_theta = list(sizes = c(4, 6, 3, 8, 5, 2, 7), p = 2, theta = 30, weight_range = c(0.2, 5)),
  no_fixed_effects = list(sizes = c(2, 5, 1, 6, 4, 3), p = 0, theta = 1.2, weight_range = c(0.3, 3))
)
scenario_data <- function(s) do.call(simulate_ri, modifyList(list(seed = 7), s))

test_that("lmerRandomIntercept is registered and returns the documented list", {
  expect_registered("lmerRandomIntercept")
  d <- scenario_data(scenarios$unbalanced_singletons)
  f <- lmer_ri(d$X, d$y, d$w, d$g)
  expect_identical(names(f), c("ok", "beta", "theta", "sigma", "vcov", "hessian", "dvcov_theta",
                               "dvcov_sigma"))
  expect_true(f$ok)
  for (m in c("vcov", "dvcov_theta", "dvcov_sigma")) {
    expect_identical(dim(f[[m]]), c(3L, 3L))
    expect_null(dimnames(f[[m]]))
  }
  expect_identical(dim(f$hessian), c(2L, 2L))
  expect_null(dimnames(f$hessian))
})

test_that("the fit is the REML optimum lme4 reports", {
  skip_if_not_installed("lme4")
  for (nm in names(scenarios)) {
    d <- scenario_data(scenarios[[nm]])
    f <- lmer_ri(d$X, d$y, d$w, d$g)
    m <- lme4_fit(d)
    expect_true(f$ok, label = nm)
    expect_rel(f$theta, unname(lme4::getME(m, "theta")), 1e-6, label = paste(nm, "theta"))
    expect_rel(f$sigma, sigma(m), 1e-6, label = paste(nm, "sigma"))
    if (ncol(d$X)) {
      expect_rel(f$beta, unname(lme4::fixef(m)), 1e-6, label = paste(nm, "beta"))
      expect_rel(f$vcov, unname(as.matrix(vcov(m))), 1e-6, label = paste(nm, "vcov"))
    } else {
      expect_identical(f$beta, numeric(0))
      expect_identical(dim(f$vcov), c(0L, 0L))
    }
    # Our theta is at least as good as lme4's optimum on lme4's own criterion.
    dev <- lme4_fit(d, dev_fun_only = TRUE)
    # Without fixed effects REMLcrit() reads stale memory now and then; the
    # criterion at lme4's own theta is the same quantity.
    optimum <- if (ncol(d$X)) lme4::REMLcrit(m) else dev(lme4::getME(m, "theta"))
    expect_lt(abs(dev(f$theta) - optimum), 1e-9, label = paste(nm, "criterion"))
    # The dense deviance at the returned sigma is the profiled one: lme4's
    # criterion less (N - p) log(2 pi).
    np <- length(d$y) - ncol(d$X)
    expect_equal(dense_reml(d, f$theta, f$sigma) + np * log(2 * pi), dev(f$theta),
                 tolerance = 1e-10, label = paste(nm, "profiled sigma"))
  }
})

test_that("nlme's REML fit agrees as a second opinion", {
  skip_if_not_installed("nlme")
  d <- scenario_data(scenarios$weights_two_decades)
  f <- lmer_ri(d$X, d$y, d$w, d$g)
  dat <- data.frame(y = d$y, d$X, g = factor(d$g), iw = 1 / d$w)
  m <- nlme::lme(y ~ 0 + X1 + X2 + X3, random = ~ 1 | g, data = dat,
                 weights = nlme::varFixed(~ iw), method = "REML",
                 control = nlme::lmeControl(tolerance = 1e-12, msTol = 1e-12))
  vc <- as.numeric(nlme::VarCorr(m)[, "StdDev"])
  expect_rel(f$sigma, m$sigma, 1e-5)
  expect_rel(f$theta, vc[1] / vc[2], 1e-5)
  expect_rel(f$beta, unname(nlme::fixef(m)), 1e-5)
  expect_rel(f$vcov, unname(vcov(m)), 1e-5)
})

test_that("the Hessian and vcov derivatives are the derivatives at the returned point", {
  for (nm in c("unbalanced_singletons", "weights_two_decades", "no_fixed_effects")) {
    d <- scenario_data(scenarios[[nm]])
    f <- lmer_ri(d$X, d$y, d$w, d$g)
    th <- f$theta; sg <- f$sigma
    ht <- 1e-4 * th; hs <- 1e-4 * sg
    dev <- function(a, b) dense_reml(d, a, b)
    h_tt <- (dev(th + ht, sg) - 2 * dev(th, sg) + dev(th - ht, sg)) / ht^2
    h_ss <- (dev(th, sg + hs) - 2 * dev(th, sg) + dev(th, sg - hs)) / hs^2
    h_ts <- (dev(th + ht, sg + hs) - dev(th + ht, sg - hs) - dev(th - ht, sg + hs) +
               dev(th - ht, sg - hs)) / (4 * ht * hs)
    expect_rel(f$hessian, matrix(c(h_tt, h_ts, h_ts, h_ss), 2), 1e-5, label = nm)
    if (ncol(d$X)) {
      dv <- (dense_vcov(d, th + ht, sg) - dense_vcov(d, th - ht, sg)) / (2 * ht)
      expect_rel(f$dvcov_theta, dv, 1e-5, label = nm)
      expect_equal(f$dvcov_sigma, 2 * f$vcov / sg, tolerance = 1e-14)
    }
  }
})

test_that("errors orthogonal to the design and the groups give theta = 0 exactly and the lm fit", {
  set.seed(3)
  g <- c(1, 1, 1, 2, 2, 3, 3, 3, 3, 4, 5, 5)
  n <- length(g)
  X <- cbind(1, rnorm(n), runif(n))
  w <- exp(runif(n, log(0.2), log(5)))
  e <- lm.wfit(cbind(X, outer(g, 1:5, "==") * 1), rnorm(n), w)$residuals
  y <- drop(X %*% c(2, -1, 0.5) + e)
  f <- lmer_ri(X, y, w, g)
  expect_true(f$ok)
  expect_identical(f$theta, 0)
  l <- lm(y ~ 0 + X, weights = w)
  expect_equal(f$beta, unname(coef(l)), tolerance = 1e-9)
  expect_equal(f$sigma, sigma(l), tolerance = 1e-9)
  expect_equal(f$vcov, unname(vcov(l)), tolerance = 1e-9)
})

test_that("scaling the weights rescales theta and sigma, over the whole grid and beyond", {
  d <- scenario_data(scenarios$weights_two_decades)
  base <- lmer_ri(d$X, d$y, d$w, d$g)
  expect_gt(base$theta, 0.1)
  expect_lt(base$theta, 10)
  # c = 1e10 puts theta below the first positive grid value (the probe branch);
  # c = 1e-7 in the top decade.
  for (cw in c(1e10, 1e-7)) {
    f <- lmer_ri(d$X, d$y, cw * d$w, d$g)
    expect_rel(f$theta * sqrt(cw), base$theta, 1e-6, label = paste("theta", cw))
    expect_rel(f$sigma / sqrt(cw), base$sigma, 1e-6, label = paste("sigma", cw))
    expect_rel(f$beta, base$beta, 1e-6, label = paste("beta", cw))
    expect_rel(f$vcov, base$vcov, 1e-6, label = paste("vcov", cw))
  }
  expect_lt(lmer_ri(d$X, d$y, 1e10 * d$w, d$g)$theta, 1e-4)
  # Weights in other units: theta / sqrt(c), sigma sqrt(c), and the Hessian
  # of d(theta sqrt(c), sigma / sqrt(c)).
  for (cw in 10^c(-12, -8, -4, 4, 8)) {
    f <- lmer_ri(d$X, d$y, cw * d$w, d$g)
    lab <- paste("weights times", cw)
    expect_true(f$ok, label = lab)
    expect_rel(f$theta, base$theta / sqrt(cw), 1e-6, label = paste(lab, "theta"))
    expect_rel(f$sigma, base$sigma * sqrt(cw), 1e-6, label = paste(lab, "sigma"))
    expect_rel(f$beta, base$beta, 1e-6, label = paste(lab, "beta"))
    expect_rel(f$vcov, base$vcov, 1e-6, label = paste(lab, "vcov"))
    expect_rel(f$dvcov_theta, base$dvcov_theta * sqrt(cw), 1e-5, label = paste(lab, "dvcov_theta"))
    expect_rel(f$dvcov_sigma, base$dvcov_sigma / sqrt(cw), 1e-6, label = paste(lab, "dvcov_sigma"))
    expect_rel(diag(f$hessian), diag(base$hessian) * c(cw, 1 / cw), 1e-5, label = paste(lab, "hessian"))
    expect_rel(f$hessian[1, 2], base$hessian[1, 2], 1e-5, label = paste(lab, "hessian"))
  }
})

test_that("input faults are refused with an error naming the argument", {
  d <- simulate_ri(c(2, 2, 1), p = 2, theta = 1, seed = 2)
  X <- d$X; y <- d$y; w <- d$w; g <- d$g
  cases <- list(
    list(quote(rt("lmerRandomIntercept", as.vector(X), y, w, g, 3L)), "Not a matrix."),
    list(quote(lmer_ri(X, y[-1], w, g, 3)), "response must have 5 values, not 4"),
    list(quote(lmer_ri(X, y, c(w, 1), g, 3)), "weights must have 5 values, not 6"),
    list(quote(lmer_ri(X, y, w, g[-5], 3)), "group must have 5 values, not 4"),
    list(quote(lmer_ri(X, y, w, replace(g, 2, 0L), 3)), "group has a code outside 1..3 at position 2"),
    list(quote(lmer_ri(X, y, w, replace(g, 4, 4L), 3)), "group has a code outside 1..3 at position 4"),
    list(quote(lmer_ri(X, y, w, replace(g, 5, NA), 3)), "group has a code outside 1..3 at position 5"),
    list(quote(lmer_ri(X, y, w, g, 0)), "group has a code outside 1..0 at position 1"),
    list(quote(lmer_ri(X, y, replace(w, 3, -0.5), g, 3)), "weights has a negative value at position 3"),
    list(quote(lmer_ri(X, y, replace(w, 1, -Inf), g, 3)), "weights has a negative value at position 1"),
    list(quote(lmer_ri(X, y, w, g, -1)), "n_groups must be a non-negative integer"),
    list(quote(lmer_ri(X, y, w, g, NA)), "n_groups must be a non-negative integer")
  )
  for (cs in cases) expect_error(eval(cs[[1]]), cs[[2]], fixed = TRUE, label = deparse(cs[[1]]))
})

test_that("numerical failures are results holding only ok = FALSE", {
  d <- simulate_ri(c(3, 4, 2, 5), p = 2, theta = 1, seed = 4)
  X <- d$X; y <- d$y; w <- d$w; g <- d$g
  n <- length(y)
  square <- simulate_ri(c(1, 1), p = 2, theta = 1, seed = 5)
  cases <- list(
    zero_column = list(cbind(X, 0), y, w, g),
    nan_response = list(X, replace(y, 3, NaN), w, g),
    na_design = list(replace(X, 7, NA), y, w, g),
    nan_weight = list(X, y, replace(w, 2, NaN), g),
    rows_equal_columns = list(square$X, square$y, square$w, square$g),
    no_rows = list(matrix(0, 0, 0), numeric(0), numeric(0), integer(0))
  )
  for (nm in names(cases)) {
    a <- cases[[nm]]
    expect_identical(lmer_ri(a[[1]], a[[2]], a[[3]], a[[4]], 4), list(ok = FALSE), label = nm)
  }
})

test_that("zero weights and groups no row uses are accepted", {
  d <- scenario_data(scenarios$unbalanced_singletons)
  f <- lmer_ri(d$X, d$y, d$w, d$g)
  # An empty group adds nothing to any sum.
  expect_identical(lmer_ri(d$X, d$y, d$w, d$g, d$G + 3), f)
  z <- lmer_ri(d$X, d$y, replace(d$w, 2, 0), d$g)
  expect_true(z$ok)
  expect_true(all(is.finite(unlist(z))))
})

# Unequal weights and group sizes; an intercept, a covariate, a three-level
# factor (treatment and cell-means coding) and a second covariate.
uneven_data <- function(seed = 21) {
  set.seed(seed)
  sizes <- c(2, 9, 4, 1, 7, 3, 12, 5, 6)
  g <- sample(rep(seq_along(sizes), sizes))
  n <- length(g)
  x <- rnorm(n); x2 <- rnorm(n); f <- sample(1:3, n, TRUE)
  w <- exp(runif(n, log(0.2), log(5)))
  y <- 1 + 0.3 * x + c(0, 0.5, -0.4)[f] + rnorm(length(sizes), sd = 0.7)[g] + rnorm(n) / sqrt(w)
  list(X = cbind(1, x, f == 2, f == 3), cells = cbind(f == 1, f == 2, f == 3, x), x = x, x2 = x2,
       noise = rnorm(n), y = y, w = w, g = g, G = length(sizes))
}

test_that("designs singular only up to rounding are refused, whatever the scale of the column", {
  set.seed(1)
  g <- rep(1:10, each = 6); x <- rnorm(60)
  equal <- list(X = cbind(1, x), x = x, x2 = rnorm(60), noise = rnorm(60),
                y = 1 - 0.5 * x + rnorm(10, sd = 0.8)[g] + rnorm(60), w = rep(1, 60), g = g, G = 10)
  for (d in list(equal = equal, uneven = uneven_data())) {
    X <- d$X; x <- d$x; x2 <- d$x2
    # Each design: the columns before the dependent one, and the dependent one.
    cases <- list(
      repeated = list(X, x),
      multiple = list(X, -0.3 * x),
      sum = list(cbind(X, x2), x + x2),
      combination = list(cbind(X, x2), 0.1 * x + 0.7 * x2),
      shifted_repeat = list(cbind(X, x + 1e6), x + 1e6),
      intercept_multiple = list(X, rep(3, length(x))),
      intercept_multiple_first = list(cbind(0.25, X[, -1]), rep(1, length(x))),
      nearly_collinear = list(X, x + 1e-12 * d$noise)
    )
    if (!is.null(d$cells)) cases$indicators_and_intercept <- list(cbind(1, d$cells[, 1:2]), d$cells[, 3])
    for (nm in names(cases)) for (s in c(1, 1e-10, 1e10)) {
      design <- cbind(cases[[nm]][[1]], s * cases[[nm]][[2]])
      expect_identical(lmer_ri(design, d$y, d$w, d$g, d$G), list(ok = FALSE),
                       label = paste(nm, "scale", s))
    }
  }
})

test_that("collinear but full-rank designs are fitted as lmer fits the same columns well conditioned", {
  skip_if_not_installed("lme4")
  d <- uneven_data()
  set.seed(5)
  year <- 1990 + 30 * runif(length(d$y)); age <- 20 + 60 * runif(length(d$y))
  # The design given, and a well-conditioned basis of the same column space.
  cases <- list(
    near_copy = list(cbind(1, d$x, d$x + 1e-3 * d$noise), cbind(1, d$x, d$noise)),
    near_copy_1e4 = list(cbind(1, d$x, d$x + 1e-4 * d$noise), cbind(1, d$x, d$noise)),
    near_copy_1e7 = list(cbind(1, d$x, d$x + 1e-7 * d$noise), cbind(1, d$x, d$noise)),
    raw_year_cubic = list(cbind(1, year, year^2, year^3), cbind(1, poly(year, 3))),
    raw_year_quadratic = list(cbind(1, year, year^2), cbind(1, poly(year, 2))),
    raw_age_cubic = list(cbind(1, age, age^2, age^3), cbind(1, poly(age, 3)))
  )
  for (nm in names(cases)) {
    f <- lmer_ri(cases[[nm]][[1]], d$y, d$w, d$g)
    ref <- list(X = cases[[nm]][[2]], y = d$y, w = d$w, g = d$g, G = d$G)
    m <- lme4_fit(ref)
    expect_true(f$ok, label = nm)
    # lmer itself, given the raw columns, is off by up to 1e-4 in theta here.
    expect_rel(f$theta, unname(lme4::getME(m, "theta")), 5e-5, label = paste(nm, "theta"))
    expect_rel(f$sigma, sigma(m), 5e-5, label = paste(nm, "sigma"))
    expect_rel(drop(cases[[nm]][[1]] %*% f$beta), drop(ref$X %*% lme4::fixef(m)), 5e-6,
               label = paste(nm, "fixed part"))
  }
})

test_that("adding X t to the response moves the coefficients by t and nothing else", {
  d <- uneven_data()
  # The design and the direction t of the shift in its coefficients.
  cases <- list(
    intercept = list(d$X, c(1, 0, 0, 0)),
    cell_means = list(d$cells, c(1, 1, 1, 0)),
    covariate = list(d$X, c(0, 1, 0, 0) / sd(d$x))
  )
  for (nm in names(cases)) {
    X <- cases[[nm]][[1]]; t <- cases[[nm]][[2]]
    base <- lmer_ri(X, d$y, d$w, d$g)
    for (k in c(1e4, 1e6, 1e8)) {
      tol <- if (k < 1e8) 1e-6 else 1e-4
      shift <- k * sd(d$y) * t
      f <- lmer_ri(X, d$y + drop(X %*% shift), d$w, d$g)
      lab <- paste(nm, k)
      expect_true(f$ok, label = lab)
      expect_rel(f$theta, base$theta, tol, label = paste(lab, "theta"))
      expect_rel(f$sigma, base$sigma, tol, label = paste(lab, "sigma"))
      expect_rel(f$beta - shift, base$beta, tol, label = paste(lab, "beta"))
      expect_rel(f$vcov, base$vcov, tol, label = paste(lab, "vcov"))
    }
  }
})

test_that("a constant added to a covariate moves only the intercept", {
  d <- uneven_data()
  base <- lmer_ri(d$X, d$y, d$w, d$g)
  for (k in c(1e4, 1e6, 1e8)) {
    tol <- if (k < 1e8) 1e-6 else 1e-4
    c0 <- k * sd(d$x)
    X <- d$X
    X[, 2] <- X[, 2] + c0
    f <- lmer_ri(X, d$y, d$w, d$g)
    lab <- paste("shift", k)
    expect_true(f$ok, label = lab)
    expect_rel(f$theta, base$theta, tol, label = paste(lab, "theta"))
    expect_rel(f$sigma, base$sigma, tol, label = paste(lab, "sigma"))
    expect_rel(f$beta[-1], base$beta[-1], tol, label = paste(lab, "slopes"))
    expect_rel(f$beta[1], base$beta[1] - c0 * base$beta[2], tol, label = paste(lab, "intercept"))
    # New coefficients L beta with L the identity less c0 in (1, 2).
    L <- diag(4); L[1, 2] <- -c0
    for (m in c("vcov", "dvcov_theta", "dvcov_sigma")) {
      expect_rel(f[[m]][-1, -1], base[[m]][-1, -1], tol, label = paste(lab, m, "slopes"))
      expect_rel(f[[m]], L %*% base[[m]] %*% t(L), tol, label = paste(lab, m))
    }
  }
})

test_that("rescaling a column changes only its coefficient", {
  d <- uneven_data()
  base <- lmer_ri(d$X, d$y, d$w, d$g)
  for (j in seq_len(ncol(d$X))) for (s in 10^c(-10, -5, 5, 10)) {
    X <- d$X
    X[, j] <- s * X[, j]
    f <- lmer_ri(X, d$y, d$w, d$g)
    lab <- paste("column", j, "scale", s)
    expect_true(f$ok, label = lab)
    expect_rel(f$theta, base$theta, 1e-6, label = paste(lab, "theta"))
    expect_rel(f$sigma, base$sigma, 1e-6, label = paste(lab, "sigma"))
    u <- replace(rep(1, ncol(X)), j, s)
    expect_rel(f$beta * u, base$beta, 1e-6, label = paste(lab, "beta"))
    expect_rel(f$vcov * outer(u, u), base$vcov, 1e-6, label = paste(lab, "vcov"))
  }
})

# Shifts of a covariate up to 1e6 standard deviations must give the fit of a
# well-conditioned basis to 1e-6; at 1e8 to 1e-4, or be refused.
test_that("every design with the same column space gives the fit of a well-conditioned basis", {
  skip_if_not_installed("lme4")
  set.seed(1)
  N <- 200; g <- rep(1:20, each = 10); x <- rnorm(N)
  f2 <- rep(0:1, 100)                       # varies within groups
  d <- rep(rbinom(20, 1, 0.5), each = 10)   # constant within groups
  dv <- rbinom(N, 1, 0.5)
  w <- exp(runif(N, log(0.3), log(3)))
  y <- x + 0.4 * f2 + rnorm(20)[g] + rnorm(N) / sqrt(w)
  # 1 up to an ulp on two rows in three, as a sum of proportions gives it.
  ulp_one <- (0.1 + 0.2 + 0.7) + rep(c(0, -.Machine$double.eps / 2, .Machine$double.eps), length.out = N)
  expect_false(all(ulp_one == 1))
  set.seed(5); g5 <- rep(1:40, each = 10); x1 <- rnorm(400); b <- rnorm(40)[g5]
  y5 <- 1 + x1 + rnorm(40, sd = 3)[g5] + rnorm(400)
  cases <- list()
  # Each case: the shift in standard deviations, the design, the basis.
  for (k in c(1e3, 1e6, 1e8)) {
    cc <- k * sd(x)
    cases[[paste("cell means", k)]] <- list(k, cbind(1 - f2, f2, x + cc), cbind(1, f2, x))
    cases[[paste("group-level interaction", k)]] <- list(k, cbind(1, d, x + cc, d * (x + cc)), cbind(1, d, x, d * x))
    cases[[paste("row-level interaction", k)]] <- list(k, cbind(1, dv, x + cc, dv * (x + cc)), cbind(1, dv, x, dv * x))
    cases[[paste("intercept 1 up to an ulp", k)]] <- list(k, cbind(ulp_one, x + cc), cbind(1, x))
  }
  cases[["intercept 1 up to an ulp, unshifted"]] <- list(0, cbind(ulp_one, x), cbind(1, x))
  for (case in names(cases)) {
    tol <- if (cases[[case]][[1]] > 1e6) 1e-4 else 1e-6
    X <- cases[[case]][[2]]; B <- cases[[case]][[3]]
    f <- lmer_ri(X, y, w, g)
    ref <- lmer_ri(B, y, w, g)
    expect_true(ref$ok, label = case)
    if (tol > 1e-6 && !f$ok) {
      expect_identical(f, list(ok = FALSE), label = case)
      next
    }
    expect_true(f$ok, label = case)
    expect_rel(f$theta, ref$theta, tol, label = paste(case, "theta"))
    expect_rel(f$sigma, ref$sigma, tol, label = paste(case, "sigma"))
    expect_rel(drop(X %*% f$beta), drop(B %*% ref$beta), tol, label = paste(case, "fixed part"))
  }
  # Covariates that differ by a group-level term: 1 - R^2 of the last column
  # on the others from 1e-5 to 1e-9, every one of full rank.
  ref <- lmer_ri(cbind(1, x1, b), y5, rep(1, 400), g5)
  for (q in 10^-(5:9)) {
    X <- cbind(1, x1, x1 + sqrt(q) * b)
    r2 <- summary(lm(X[, 3] ~ X[, 2]))$r.squared
    expect_lt(abs(log10(1 - r2) - log10(q)), 0.5)
    f <- lmer_ri(X, y5, rep(1, 400), g5)
    lab <- paste("group-level difference, 1 - R^2 =", q)
    expect_true(f$ok, label = lab)
    expect_rel(f$theta, ref$theta, 1e-6, label = paste(lab, "theta"))
    expect_rel(f$sigma, ref$sigma, 1e-6, label = paste(lab, "sigma"))
  }
  # The well-conditioned bases themselves agree with lmer.
  for (B in list(cbind(1, f2, x), cbind(1, d, x, d * x), cbind(1, dv, x, dv * x))) {
    m <- lme4_fit(list(X = B, y = y, w = w, g = g))
    ref <- lmer_ri(B, y, w, g)
    expect_rel(ref$theta, unname(lme4::getME(m, "theta")), 1e-6)
    expect_rel(ref$sigma, sigma(m), 1e-6)
  }
  m <- lme4_fit(list(X = cbind(1, x1, b), y = y5, w = rep(1, 400), g = g5))
  expect_rel(lmer_ri(cbind(1, x1, b), y5, rep(1, 400), g5)$theta, unname(lme4::getME(m, "theta")), 1e-6)
})

test_that("a shifted response gets the same verdict and fit on a nearly singular design", {
  skip_if_not_installed("lme4")
  set.seed(11); g <- rep(1:40, each = 10); z <- rnorm(40)[g]; e <- rnorm(400)
  x3 <- z + sqrt(1.7e-11) * e
  set.seed(12); y <- 1 + z + 0.5 * x3 + rnorm(40, sd = 3)[g] + rnorm(400)
  w <- rep(1, 400)
  X <- cbind(1, z, x3)
  base <- lmer_ri(X, y, w, g)
  ref <- lmer_ri(cbind(1, z, e), y, w, g)
  m <- lme4_fit(list(X = cbind(1, z, e), y = y, w = w, g = g))
  expect_rel(ref$theta, unname(lme4::getME(m, "theta")), 1e-6)
  expect_true(base$ok)
  expect_rel(base$theta, ref$theta, 1e-6)
  for (cc in c(1e4, 1e6, 1e8)) {
    tol <- if (cc > 1e6) 1e-4 else 1e-6
    f <- lmer_ri(X, y + cc, w, g)
    lab <- paste("y +", cc)
    expect_true(f$ok, label = lab)
    expect_rel(f$theta, base$theta, tol, label = paste(lab, "theta"))
    expect_rel(f$sigma, base$sigma, tol, label = paste(lab, "sigma"))
    expect_rel(drop(X %*% f$beta) - cc, drop(X %*% base$beta), tol, label = paste(lab, "fixed part"))
  }
})

# The REML criterion of equal groups of unit weight, from the split of each
# group into its mean and orthonormal contrasts: the mean has variance
# sigma^2 (1 + n theta^2), the contrasts sigma^2, so a QR of the stacked,
# rescaled rows gives log det X'V^-1 X and the residual sum of squares.
split_reml <- function(X, y, g) {
  n <- as.vector(table(g))[1]; G <- length(unique(g)); N <- length(y); p <- ncol(X)
  C <- qr.Q(qr(cbind(1, diag(n)[, -1])))[, -1]
  rows <- split(seq_len(N), g)
  Xb <- do.call(rbind, lapply(rows, function(i) colSums(X[i, , drop = FALSE]) / sqrt(n)))
  yb <- vapply(rows, function(i) sum(y[i]) / sqrt(n), 0)
  Xw <- do.call(rbind, lapply(rows, function(i) crossprod(C, X[i, , drop = FALSE])))
  yw <- unlist(lapply(rows, function(i) crossprod(C, y[i])))
  function(theta) {
    s <- 1 / sqrt(1 + n * theta^2)
    q <- qr(rbind(Xw, Xb * s))
    G * log(1 + n * theta^2) + 2 * sum(log(abs(diag(qr.R(q))))) +
      (N - p) * log(sum(qr.resid(q, c(yw, yb * s))^2))
  }
}

test_that("an optimum beyond the grid's end is found there, or refused", {
  # A random-intercept variance 1e10 times the residual one: theta near 1e5
  # (lmer gives 1.2e5 at its own precision there).
  set.seed(7); g <- rep(1:30, each = 8); x <- rnorm(240)
  y <- x + 1e5 * rnorm(30)[g] + rnorm(240)
  f <- lmer_ri(cbind(1, x), y, rep(1, 240), g)
  crit <- split_reml(cbind(1, x), y, g)
  best <- exp(optimize(function(l) crit(exp(l)), log(c(1e4, 1e7)), tol = 1e-12)$minimum)
  expect_true(f$ok)
  expect_gt(f$theta, 1e4)
  expect_rel(f$theta, best, 1e-5)
  expect_rel(f$sigma, sigma(lm(y ~ x + factor(g))), 1e-5)
  # A response constant within groups: the criterion falls without end.
  y0 <- rnorm(30)[g]
  expect_identical(lmer_ri(cbind(1, x), y0, rep(1, 240), g), list(ok = FALSE))
})

test_that("the Hessian's sigma terms keep their sign and range for a response at 1e150 or 1e-150", {
  d <- scenario_data(scenarios$weights_two_decades)
  base <- lmer_ri(d$X, d$y, d$w, d$g)
  expect_gt(base$hessian[2, 2], 0)
  for (k in c(1e-150, 1e150)) {
    f <- lmer_ri(d$X, k * d$y, d$w, d$g)
    lab <- paste("y times", k)
    expect_true(f$ok, label = lab)
    expect_true(all(is.finite(f$hessian)), label = lab)
    expect_rel(f$theta, base$theta, 1e-7, label = paste(lab, "theta"))
    expect_rel(f$sigma, k * base$sigma, 1e-7, label = paste(lab, "sigma"))
    # d(theta, sigma) = d_1(theta, sigma / k) + const; k is no power of two, so
  # k y differs from y by rounding, which the search resolves to about 1e-8.
    expect_rel(f$hessian[1, 1], base$hessian[1, 1], 1e-7, label = paste(lab, "H_tt"))
    expect_rel(f$hessian[1, 2], base$hessian[1, 2] / k, 1e-7, label = paste(lab, "H_ts"))
    expect_rel(f$hessian[2, 2], base$hessian[2, 2] / k^2, 1e-7, label = paste(lab, "H_ss"))
    expect_rel(f$vcov / k^2, base$vcov, 1e-7, label = paste(lab, "vcov"))
    expect_rel(f$dvcov_sigma / k, base$dvcov_sigma, 1e-7, label = paste(lab, "dvcov_sigma"))
  }
})

# The profiled REML criterion from dense matrices, sigma at its optimum.
dense_profiled <- function(d, theta) {
  N <- length(d$y); p <- ncol(d$X)
  V <- dense_v(d, theta)
  Vi <- solve(V)
  A <- crossprod(d$X, Vi %*% d$X)
  r <- d$y - d$X %*% solve(A, crossprod(d$X, Vi %*% d$y))
  as.numeric(determinant(V)$modulus + determinant(A)$modulus) +
    (N - p) * log(drop(crossprod(r, Vi %*% r)))
}

# Designs in which the data say nothing about theta, and designs close to them
# in which they do. Each case: the design, response, weights and groups.
identification_cases <- function() {
  set.seed(11); g <- rep(1:2, each = 30); x <- rnorm(60); trt <- as.numeric(g == 2)
  y <- 1 + 0.5 * x + c(0, 1)[g] + rnorm(2)[g] + rnorm(60)
  two_clusters <- list(X = cbind(1, trt, x), y = y, w = rep(1, 60), g = g)
  set.seed(12); g <- rep(1:5, c(4, 6, 3, 5, 7)); x <- rnorm(25); ind <- outer(g, 1:5, "==") * 1
  y <- x + rnorm(5)[g] + rnorm(25)
  w <- exp(runif(25, -1, 1))
  fixed_groups <- list(X = cbind(ind, x), y = y, w = w, g = g)
  fixed_groups_intercept <- list(X = cbind(1, ind[, -1], x), y = y, w = w, g = g)
  all_but_one <- list(X = cbind(1, ind[, 2:3], x), y = y, w = w, g = g)
  set.seed(13); x <- rnorm(15)
  one_group <- list(X = cbind(1, x), y = 2 + x + rnorm(15), w = exp(runif(15, -1, 1)), g = rep(1, 15))
  set.seed(14); x <- rnorm(20)
  y <- 1 + x + rnorm(20, sd = 2)
  singletons_equal <- list(X = cbind(1, x), y = y, w = rep(2.5, 20), g = 1:20)
  singletons_unequal <- list(X = cbind(1, x), y = y, w = exp(runif(20, -1, 1)), g = 1:20)
  # Equal-weight singletons whose design holds one of them as a dummy.
  singletons_dummy <- list(X = cbind(1, x, seq_len(20) == 7), y = y, w = rep(2.5, 20), g = 1:20)
  set.seed(15); x <- rnorm(4)
  one_spare_row <- list(X = cbind(1, x, c(0, 1, 1, 0)), y = rnorm(4), w = c(1, 2, 0.5, 3), g = c(1, 1, 2, 2))
  set.seed(16); g <- rep(1:3, c(5, 8, 6)); z <- c(-1, 0.4, 2)[g]; x <- rnorm(19)
  three_groups_level <- list(X = cbind(1, z, x), y = 1 + z + x + rnorm(3, sd = 1.5)[g] + rnorm(19),
                             w = exp(runif(19, -1, 1)), g = g)
  # More columns than groups, none of them constant within a group.
  set.seed(17); g <- rep(1:4, c(9, 12, 8, 11)); xs <- matrix(rnorm(40 * 6), 40)
  more_columns_than_groups <- list(X = cbind(1, xs),
                                   y = drop(xs %*% (1:6) / 4) + rnorm(4, sd = 2)[g] + rnorm(40),
                                   w = exp(runif(40, -1, 1)), g = g)
  list(
    flat = list(two_clusters = two_clusters, fixed_groups = fixed_groups,
                fixed_groups_intercept = fixed_groups_intercept, one_group = one_group,
                singletons_equal = singletons_equal, singletons_dummy = singletons_dummy,
                one_spare_row = one_spare_row),
    identified = list(all_but_one = all_but_one, singletons_unequal = singletons_unequal,
                      three_groups_level = three_groups_level,
                      more_columns_than_groups = more_columns_than_groups)
  )
}

test_that("theta is refused where the restricted likelihood is flat in it, and fitted where it is not", {
  cases <- identification_cases()
  for (nm in names(cases$flat)) {
    d <- cases$flat[[nm]]
    d$G <- max(d$g)
    # The dense criterion does not move with theta.
    crit <- vapply(c(0, 0.1, 1, 10, 100), function(th) dense_profiled(d, th), 0)
    expect_lt(diff(range(crit)), 1e-8 * max(1, abs(crit)), label = paste(nm, "flat"))
    expect_identical(lmer_ri(d$X, d$y, d$w, d$g), list(ok = FALSE), label = nm)
    # In any units of the weights and the response.
    expect_identical(lmer_ri(1e6 * d$X, 1e-6 * d$y, 1e-8 * d$w, d$g), list(ok = FALSE),
                     label = paste(nm, "rescaled"))
  }
  for (nm in names(cases$identified)) {
    d <- cases$identified[[nm]]
    d$G <- max(d$g)
    crit <- vapply(c(0.1, 1, 10), function(th) dense_profiled(d, th), 0)
    expect_gt(diff(range(crit)), 1e-3, label = paste(nm, "not flat"))
    f <- lmer_ri(d$X, d$y, d$w, d$g)
    expect_true(f$ok, label = nm)
    # The dense criterion is at its minimum there.
    best <- optimize(function(l) dense_profiled(d, exp(l)), c(-8, 5), tol = 1e-10)
    if (f$theta > 0) {
      expect_lte(dense_profiled(d, f$theta), best$objective + 1e-9, label = paste(nm, "optimum"))
    }
  }
})

test_that("identified designs near the flat ones agree with lme4 and nlme", {
  skip_if_not_installed("lme4")
  skip_if_not_installed("nlme")
  ctrl <- lme4::lmerControl(optimizer = "nloptwrap", calc.derivs = FALSE,
                            check.nobs.vs.nlev = "ignore", check.nobs.vs.rankZ = "ignore", check.nobs.vs.nRE = "ignore",
                            check.nlev.gtreq.5 = "ignore", check.rankX = "ignore",
                            optCtrl = list(xtol_abs = 1e-14, ftol_abs = 1e-15, xtol_rel = 1e-14,
                                           ftol_rel = 1e-15))
  cases <- identification_cases()$identified
  for (nm in names(cases)) {
    d <- cases[[nm]]
    f <- lmer_ri(d$X, d$y, d$w, d$g)
    dat <- list(y = d$y, X = d$X, w = d$w, g = factor(d$g))
    m <- suppressWarnings(lme4::lmer(y ~ 0 + X + (1 | g), data = dat, weights = w, REML = TRUE,
                                     control = ctrl))
    dev <- suppressWarnings(lme4::lmer(y ~ 0 + X + (1 | g), data = dat, weights = w, REML = TRUE,
                                       control = ctrl, devFunOnly = TRUE))
    # Ours is at least as good on lme4's own criterion, and where lme4 finds
    # an interior optimum the two agree.
    expect_lte(dev(f$theta), lme4::REMLcrit(m) + 1e-9, label = nm)
    th <- unname(lme4::getME(m, "theta"))
    if (th > 1e-3) {
      expect_rel(f$theta, th, 1e-5, label = paste(nm, "theta"))
      expect_rel(f$sigma, sigma(m), 1e-5, label = paste(nm, "sigma"))
    }
    df <- data.frame(y = d$y, d$X, g = factor(d$g), iw = 1 / d$w)
    names(df)[seq_len(ncol(d$X)) + 1] <- paste0("X", seq_len(ncol(d$X)))
    form <- as.formula(paste("y ~ 0 +", paste0("X", seq_len(ncol(d$X)), collapse = " + ")))
    n <- nlme::lme(form, random = ~ 1 | g, data = df, weights = nlme::varFixed(~ iw), method = "REML",
                   control = nlme::lmeControl(tolerance = 1e-12, msTol = 1e-12, returnObject = TRUE))
    vc <- as.numeric(nlme::VarCorr(n)[, "StdDev"])
    if (vc[1] / vc[2] > 1e-3) expect_rel(f$theta, vc[1] / vc[2], 1e-4, label = paste(nm, "nlme theta"))
  }
})

# Data held exactly in double at any variance ratio: x and the residuals on a
# grid of 2^-10, the group effects too, so y = U_g + x + x2 / 2 + e is exact
# and so is each row's part within its group, x + x2 / 2 + e - (the group's
# mean of it). The criterion then comes from the split of equal groups into
# means and orthonormal contrasts (as split_reml), the contrasts from that
# exact within part, the means from y, which at these ratios need only their
# relative precision.
exact_ratio_data <- function(ratio, seed = 31) {
  set.seed(seed)
  G <- 30; n <- 8; g <- rep(seq_len(G), each = n)
  grid <- function(v) round(v * 1024) / 1024
  x <- grid(rnorm(G * n)); x2 <- grid(runif(G * n, -2, 2)); e <- grid(rnorm(G * n))
  u <- grid(ratio * rnorm(G))
  list(X = cbind(1, x, x2), within = x + x2 / 2 + e, y = u[g] + x + x2 / 2 + e, g = g, G = G, n = n)
}
exact_split_reml <- function(d) {
  n <- d$n; G <- d$G; N <- length(d$y); p <- ncol(d$X)
  C <- qr.Q(qr(cbind(1, diag(n)[, -1])))[, -1]
  rows <- split(seq_len(N), d$g)
  centre <- function(m) sweep(m, 2, colMeans(m))
  Xw <- do.call(rbind, lapply(rows, function(i) crossprod(C, centre(d$X[i, , drop = FALSE]))))
  yw <- unlist(lapply(rows, function(i) crossprod(C, d$within[i] - mean(d$within[i]))))
  Xb <- do.call(rbind, lapply(rows, function(i) colSums(d$X[i, , drop = FALSE]) / sqrt(n)))
  yb <- vapply(rows, function(i) sum(d$y[i]) / sqrt(n), 0)
  function(theta) {
    s <- 1 / sqrt(1 + n * theta^2)
    q <- qr(rbind(Xw, Xb * s), LAPACK = FALSE, tol = 1e-300)
    G * log1p(n * theta^2) + 2 * sum(log(abs(diag(qr.R(q))))) +
      (N - p) * log(sum(qr.resid(q, c(yw, yb * s))^2))
  }
}

test_that("theta is the criterion's optimum up to a variance ratio of 1e12, whatever the column order", {
  for (ratio in 10^c(1, 5, 6, 8, 10, 12)) {
    d <- exact_ratio_data(ratio)
    crit <- exact_split_reml(d)
    best <- exp(optimize(function(l) crit(exp(l)), log(ratio) + c(-3, 3), tol = 1e-13)$minimum)
    w <- rep(1, length(d$y))
    f <- lmer_ri(d$X, d$y, w, d$g)
    lab <- paste("ratio", ratio)
    expect_true(f$ok, label = lab)
    expect_rel(f$theta, best, 1e-6, label = paste(lab, "theta"))
    expect_lte(crit(f$theta), crit(best) + 1e-9, label = paste(lab, "criterion"))
    # sigma^2 at large ratios: the residual variance of the fit with the
    # groups as fixed effects, from the exact within parts.
    if (ratio >= 1e6) {
      within_fit <- lm(d$within ~ d$X[, 2:3] + factor(d$g))
      expect_rel(f$sigma, sigma(within_fit), 1e-5, label = paste(lab, "sigma"))
    }
    for (order in list(c(2, 1, 3), c(3, 2, 1))) {
      s <- lmer_ri(d$X[, order], d$y, w, d$g)
      expect_true(s$ok, label = paste(lab, "order", toString(order)))
      expect_rel(s$theta, f$theta, 1e-8, label = paste(lab, "order", toString(order)))
    }
  }
})

# Rows of weight 0 have infinite residual variance: the fit must be that of
# the rows kept, in every output, whatever their values and groups, and a
# group with only such rows is no group of the fit.
test_that("rows of weight 0 are rows the fit never saw", {
  outputs <- c("beta", "theta", "sigma", "vcov", "hessian", "dvcov_theta", "dvcov_sigma")
  set.seed(2); G <- 12; g <- rep(1:G, each = 6); x <- rnorm(72)
  y <- 1 + x + rnorm(G)[g] + rnorm(72)
  kept <- list(X = cbind(1, x), y = y, w = rep(1, 72), g = g, G = G)
  u <- scenario_data(scenarios$weights_two_decades)
  u$G <- max(u$g)
  # Each case: the rows kept, the rows of weight 0 (design, response, groups),
  # where they go, and the groups the codes of the kept rows are moved to.
  k <- 100
  set.seed(3)
  extra <- list(X = cbind(1, rnorm(k)), y = rnorm(k), g = sample(G, k, TRUE))
  cases <- list(
    after = list(kept, extra, "end", identity),
    before = list(kept, extra, "start", identity),
    interleaved = list(kept, extra, "mixed", identity),
    own_group_last = list(kept, modifyList(extra, list(g = rep(G + 1, k))), "mixed", identity),
    # The empty group's code lies between the others'.
    own_group_inside = list(kept, modifyList(extra, list(g = rep(5, k))), "mixed",
                            function(g) g + (g >= 5)),
    huge_values = list(kept, list(X = cbind(1, rep(c(-1e300, 1e300), k / 2)),
                                  y = rep(1e300, k), g = sample(G, k, TRUE)), "mixed", identity),
    unequal_weights = list(u, list(X = cbind(1, matrix(rnorm(40 * 2), 40)), y = rnorm(40),
                                   g = sample(u$G, 40, TRUE)), "mixed", identity),
    no_fixed_effects = list(modifyList(kept, list(X = matrix(0, 72, 0))),
                            list(X = matrix(0, k, 0), y = extra$y, g = extra$g), "mixed", identity)
  )
  for (nm in names(cases)) {
    d <- cases[[nm]][[1]]; z <- cases[[nm]][[2]]; recode <- cases[[nm]][[4]]
    n <- length(d$y); m <- length(z$y)
    at <- switch(cases[[nm]][[3]], end = seq_len(n), start = m + seq_len(n),
                 mixed = sort(sample(n + m, n)))
    X <- matrix(0, n + m, ncol(d$X)); X[at, ] <- d$X; X[-at, ] <- z$X
    y <- numeric(n + m); y[at] <- d$y; y[-at] <- z$y
    w <- numeric(n + m); w[at] <- d$w
    g <- integer(n + m); g[at] <- recode(d$g); g[-at] <- z$g
    ref <- lmer_ri(d$X, d$y, d$w, d$g, d$G)
    f <- lmer_ri(X, y, w, g, max(g))
    expect_true(ref$ok, label = nm)
    expect_identical(names(f), names(ref), label = nm)
    for (o in outputs) {
      if (length(ref[[o]]) == 0) expect_identical(f[[o]], ref[[o]], label = paste(nm, o))
      else expect_rel(f[[o]], ref[[o]], 1e-10, label = paste(nm, o))
    }
  }
  # The issue's case without its rows of weight 0 is lmer's fit.
  skip_if_not_installed("lme4")
  m <- lme4_fit(kept)
  base <- lmer_ri(kept$X, kept$y, kept$w, kept$g)
  expect_rel(base$theta, unname(lme4::getME(m, "theta")), 1e-6)
  expect_rel(base$sigma, sigma(m), 1e-6)
})

test_that("rows of weight 0 neither make nor unmake a design that identifies theta", {
  cases <- identification_cases()
  set.seed(4)
  # Each: a flat design and the rows of weight 0 added to it, which would
  # identify theta if they counted: a third group beside two clusters, a
  # second row in equal-weight singletons, more rows beside N = p + 1.
  add <- list(
    two_clusters = list(d = cases$flat$two_clusters, g = rep(3, 10)),
    singletons_equal = list(d = cases$flat$singletons_equal, g = c(1, 5, 9, 9)),
    one_spare_row = list(d = cases$flat$one_spare_row, g = c(1, 2, 2)),
    one_group = list(d = cases$flat$one_group, g = rep(2, 6))
  )
  for (nm in names(add)) {
    d <- add[[nm]]$d; gz <- add[[nm]]$g; k <- length(gz)
    Xz <- matrix(rnorm(k * ncol(d$X)), k)
    f <- lmer_ri(rbind(d$X, Xz), c(d$y, rnorm(k)), c(d$w, rep(0, k)), c(d$g, gz), max(d$g, gz))
    expect_identical(f, list(ok = FALSE), label = nm)
    # Given weight, the same rows identify it.
    f1 <- lmer_ri(rbind(d$X, Xz), c(d$y, rnorm(k)), c(d$w, rep(1.5, k)), c(d$g, gz), max(d$g, gz))
    expect_true(f1$ok, label = paste(nm, "with weight"))
  }
  # A value that is not finite is refused in a row of weight 0 too.
  d <- cases$identified$all_but_one
  expect_identical(lmer_ri(rbind(d$X, c(1, 0, 0, NaN)), c(d$y, 0), c(d$w, 0), c(d$g, 1)),
                   list(ok = FALSE))
  expect_true(lmer_ri(rbind(d$X, c(1, 0, 0, 3)), c(d$y, 0), c(d$w, 0), c(d$g, 1))$ok)
})

# The restricted likelihood reads the design only through its column space:
# a column replaced by a + b x (b != 0) keeps the span where the design
# spans the constant, and must keep the verdict and theta. Two distinct
# doubles lo and hi are exactly the coding lo + (hi - lo) x of a 0/1 column
# (the difference of two doubles within a factor 2 is exact); a covariate on a
# grid of 1/8 shifted by up to 2^40 is exact too.
test_that("the verdict and theta are those of the column space, whatever a column's coding", {
  set.seed(21); G <- 9; g <- rep(1:G, c(6, 9, 7, 5, 8, 6, 10, 7, 6)); n <- length(g)
  arm <- rep(c(0, 1), length.out = G)[g]          # constant within groups
  row_arm <- rbinom(n, 1, 0.5)                    # varies within groups
  x <- round(8 * rnorm(n)) / 8
  w <- exp(runif(n, -1, 1))
  y <- 1 + arm + 0.5 * row_arm + x + rnorm(G, sd = 1.2)[g] + rnorm(n) / sqrt(w)
  set.seed(22); g2 <- rep(1:2, c(13, 17)); x2 <- rnorm(30); w2 <- exp(runif(30, -1, 1))
  y2 <- 1 + 0.5 * x2 + c(0, 1)[g2] + rnorm(2)[g2] + rnorm(30)
  trt2 <- as.numeric(g2 == 2)
  two <- function(v, lo, hi) ifelse(v == 1, hi, lo)
  levels <- list(c(7e9, 7e9 + 1), c(1e15, 1e15 + 0.25), c(-3e12, -3e12 - 0.5), c(2^52, 2^52 + 1),
                 c(1e-200, 3e-200), c(5, -5), c(1e6, 1e6 + 1e-6))
  # Each case: the 0/1 (or plain) design, then the recoded one.
  cases <- list()
  for (lv in levels) {
    lab <- paste(format(lv, digits = 17), collapse = "/")
    cases[[paste("cluster arm", lab)]] <-
      list(cbind(1, arm, x), cbind(1, two(arm, lv[1], lv[2]), x), y, w, g)
    cases[[paste("row arm, cell means", lab)]] <-
      list(cbind(1 - row_arm, row_arm, x), cbind(two(1 - row_arm, lv[1], lv[2]), row_arm, x),
           y, w, g)
    cases[[paste("two clusters", lab)]] <-
      list(cbind(1, trt2, x2), cbind(1, two(trt2, lv[1], lv[2]), x2), y2, w2, g2)
  }
  for (c0 in c(7e9, -3.5e-9, 1e300))
    cases[[paste("intercept", c0)]] <- list(cbind(1, arm, x), cbind(c0, arm, x), y, w, g)
  for (ab in list(c(2^40, 1), c(-1e9, 0.25), c(3, -2^20)))
    cases[[paste("covariate", ab[1], "+", ab[2], "x")]] <-
      list(cbind(1, arm, x), cbind(1, arm, ab[1] + ab[2] * x), y, w, g)
  for (nm in names(cases)) {
    cs <- cases[[nm]]
    ref <- lmer_ri(cs[[1]], cs[[3]], cs[[4]], cs[[5]])
    f <- lmer_ri(cs[[2]], cs[[3]], cs[[4]], cs[[5]])
    if (!isTRUE(ref$ok)) {
      expect_identical(f, list(ok = FALSE), label = nm)
      next
    }
    expect_true(f$ok, label = nm)
    expect_rel(f$theta, ref$theta, 1e-6, label = paste(nm, "theta"))
    expect_rel(f$sigma, ref$sigma, 1e-6, label = paste(nm, "sigma"))
    # The coefficient of x (the last column) and its variance, in x's units.
    b <- if (grepl("^covariate", nm)) as.numeric(sub(".*\\+ (\\S+) x$", "\\1", nm)) else 1
    p <- ncol(cs[[1]])
    expect_rel(f$beta[p] * b, ref$beta[p], 1e-6, label = paste(nm, "slope"))
    expect_rel(f$vcov[p, p] * b^2, ref$vcov[p, p], 1e-6, label = paste(nm, "slope variance"))
  }
  expect_true(lmer_ri(cbind(1, arm, x), y, w, g)$ok)
  expect_true(lmer_ri(cbind(1 - row_arm, row_arm, x), y, w, g)$ok)
  expect_identical(lmer_ri(cbind(1, trt2, x2), y2, w2, g2), list(ok = FALSE))
  # The 0/1 coding itself is lmer's fit.
  skip_if_not_installed("lme4")
  m <- lme4_fit(list(X = cbind(1, arm, x), y = y, w = w, g = g))
  expect_rel(lmer_ri(cbind(1, arm, x), y, w, g)$theta, unname(lme4::getME(m, "theta")), 1e-6)
})
