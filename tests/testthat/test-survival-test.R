# The survival test: its score test against metafor and clubSandwich on
# patient aggregates, its hazard ratio against coxph on the shrunken patient
# estimates, its refusals and the checks of the R arguments.

# k patients of 1 to 5 images each; patient effects of sd `spread` drive the
# estimates, the score and the hazard.
survival_study <- function(seed, k, spread = 0.3, noise = 1) {
  set.seed(seed)
  per <- sample(1:5, k, replace = TRUE)
  unit <- rep(0:(k - 1L), per)
  J <- length(unit)
  b <- rnorm(k, sd = spread)
  n <- runif(J, 5, 40)
  E <- runif(J, 1, 10)
  v <- n * runif(J, 0.5, 2)
  O <- E + n * (0.2 + b[unit + 1]) + noise * rnorm(J) * sqrt(v)
  list(rows = list(img = seq_len(J) - 1L, O = O, E = E, n = n, v = v), unit = unit, k = k,
       score = rnorm(k) + b, time = rexp(k, exp(2 * b)), status = rbinom(k, 1, 0.75),
       covariate = rnorm(J))
}

survival <- function(s, covariate = numeric(0), ...) {
  a <- modifyList(list(rows = s$rows, unit = s$unit, k = s$k, score = s$score, time = s$time,
                       status = s$status), list(...))
  rt("stats_survival_test", a$rows, as.integer(a$unit), as.integer(a$k), as.double(a$score),
     as.double(a$time), as.integer(a$status), as.double(covariate))
}

refused_test <- function(reason)
  list(ok = FALSE, reason = reason, score_coef = 0, score_se = 0, score_df = 0, score_p = 1,
       log_hr_sd = 0, hr_sd = 1, hr_se = 0, hr_p = 1, log_hr_unit = 0, tau2 = 0)

hazard_keys <- c("log_hr_sd", "hr_sd", "hr_se", "hr_p", "log_hr_unit")

# Per patient: T = sum n^2/v and the weighted mean of (O - E)/n, less u * c.
patient_means <- function(s, u = 0, cc = 0) {
  r <- s$rows
  T_u <- as.numeric(tapply(r$n^2 / r$v, s$unit, sum))
  y <- as.numeric(tapply((r$O - r$E - r$n * u * cc) * r$n / r$v, s$unit, sum)) / T_u
  list(y = y, vi = 1 / T_u)
}

meta_ctl <- list(tol = 1e-15, maxiter = 1000)

# The hazard results from the shrunken, standardised patient estimates.
peer_hazard <- function(s, y, vi, theta0, tau2) {
  z <- tau2 / (vi + tau2) * (y - theta0) + theta0
  x <- (z - mean(z)) / sd(z)
  fit <- survival::coxph(survival::Surv(s$time, s$status) ~ x, ties = "efron",
                         control = survival::coxph.control(timefix = FALSE, eps = 1e-13,
                                                           toler.chol = 1e-15, iter.max = 100))
  b <- unname(coef(fit)); se <- sqrt(fit$var[1, 1])
  list(log_hr_sd = b, hr_sd = exp(b), hr_se = se, hr_p = 2 * pnorm(-abs(b / se)),
       log_hr_unit = b / sd(z))
}

test_that("the routines are registered", {
  expect_registered(c("stats_survival_test"))
})

test_that("without a covariate the test is the meta-regression of patient aggregates", {
  skip_if_not_installed("metafor")
  skip_if_not_installed("clubSandwich")
  skip_if_not_installed("survival")
  # The design is constant within patients, so the per-patient aggregates carry
  # the whole fit and CR2 with one cluster per patient is the row-level CR2.
  for (cs in list(c(seed = 1, k = 12), c(seed = 2, k = 20), c(seed = 3, k = 30))) {
    s <- survival_study(cs[["seed"]], cs[["k"]])
    label <- sprintf("%d patients", cs[["k"]])
    r <- survival(s)
    expect_true(r$ok, label = label)
    a <- patient_means(s)
    fit <- metafor::rma.uni(a$y, a$vi, mods = ~ s$score, method = "PM", control = meta_ctl)
    ct <- clubSandwich::coef_test(fit, vcov = "CR2", cluster = seq_len(s$k), test = "Satterthwaite")
    got <- unlist(r[c("score_coef", "score_se", "score_df", "score_p")])
    want <- c(ct$beta[2], ct$SE[2], ct$df_Satt[2], ct$p_Satt[2])
    expect_lte(max(abs(got - want) / abs(want)), 1e-9, label = label)
    level <- metafor::rma.uni(a$y, a$vi, method = "PM", control = meta_ctl)
    expect_equal(r$tau2, level$tau2, tolerance = 1e-9, label = label)
    peer <- peer_hazard(s, a$y, a$vi, unname(coef(level)), level$tau2)
    expect_equal(r[hazard_keys], peer, tolerance = 1e-7, label = label)
  }
})

test_that("an image covariate adjusts the score slope and the patient estimates", {
  skip_if_not_installed("metafor")
  skip_if_not_installed("survival")
  s <- survival_study(4, 25)
  r <- survival(s, s$covariate)
  expect_true(r$ok)
  a <- patient_means(s)
  tau2_slope <- metafor::rma.uni(a$y, a$vi, mods = ~ s$score, method = "PM", control = meta_ctl)$tau2
  tau2_level <- metafor::rma.uni(a$y, a$vi, method = "PM", control = meta_ctl)$tau2
  yi <- with(s$rows, (O - E) / n)
  V <- with(s$rows, v / n^2)
  cc <- s$covariate - mean(s$covariate)
  sc <- s$score[s$unit + 1]
  patient <- factor(s$unit)
  # Only the coefficients: clubSandwich's CR2 for rma.mv is another variant
  # than the design tests' whitened one (their own tests cover that).
  adjusted <- metafor::rma.mv(yi, V, mods = ~ sc + cc, random = ~ 1 | patient, sigma2 = tau2_slope)
  expect_equal(r$score_coef, unname(coef(adjusted)[2]), tolerance = 1e-9)
  expect_equal(r$tau2, tau2_level, tolerance = 1e-9)
  level <- metafor::rma.mv(yi, V, mods = ~ cc, random = ~ 1 | patient, sigma2 = tau2_level)
  b <- unname(coef(level))
  m <- patient_means(s, u = b[2], cc = cc)
  expect_equal(r[hazard_keys], peer_hazard(s, m$y, m$vi, b[1], tau2_level), tolerance = 1e-7)
  # A constant covariate cannot be fitted: both adjusted fits are refused and
  # the unadjusted results stand as a whole.
  expect_identical(survival(s, rep(2.5, length(s$covariate))), survival(s))
})

test_that("patients without a finite score leave the test with their images", {
  s <- survival_study(5, 11)
  dropped <- s$unit == 6
  fewer <- s
  fewer$rows <- lapply(s$rows, `[`, !dropped)
  fewer$unit <- s$unit[!dropped]
  # Their outcome may be NA, and their unit code stays in use.
  expect_identical(survival(s, score = replace(s$score, 7, NaN), time = replace(s$time, 7, NA),
                            status = replace(s$status, 7, NA)),
                   survival(fewer, score = replace(s$score, 7, NaN)))
  expect_true(survival(fewer, score = replace(s$score, 7, NaN))$ok)
  cases <- list(
    list(name = "nine patients", score = s$score[1:9], keep = s$unit < 9, k = 9),
    list(name = "ten of eleven, one score infinite", score = replace(s$score[1:10], 3, Inf),
         keep = s$unit < 10, k = 10),
    list(name = "every score NaN", score = rep(NaN, 11), keep = s$unit >= 0, k = 11))
  for (cs in cases) {
    f <- s
    f$rows <- lapply(s$rows, `[`, cs$keep)
    f$unit <- s$unit[cs$keep]
    f$k <- cs$k
    got <- survival(f, score = cs$score, time = s$time[1:cs$k], status = s$status[1:cs$k])
    expect_identical(got, refused_test("fewer_than_10_patients"), label = cs$name)
  }
})

test_that("the score test stands when the hazard results cannot be made", {
  # The patient estimates spread less than their own noise: tau2 = 0, every
  # reliability 0.
  tight <- survival_study(6, 15, spread = 0, noise = 0.05)
  r <- survival(tight)
  expect_true(r$ok)
  expect_identical(r$tau2, 0)
  expect_true(is.finite(r$score_p) && r$score_se > 0)
  expect_identical(unlist(r[hazard_keys]), setNames(rep(NaN, 5), hazard_keys))
  # Every patient censored: the Cox fit is refused, tau2 is still reported.
  s <- survival_study(7, 15)
  censored <- survival(s, status = integer(15))
  expect_true(censored$ok)
  expect_identical(censored$reason, "")
  expect_true(censored$tau2 > 0)
  expect_identical(unlist(censored[hazard_keys]), setNames(rep(NaN, 5), hazard_keys))
  expect_identical(censored[c("score_coef", "score_se", "score_df", "score_p")],
                   survival(s)[c("score_coef", "score_se", "score_df", "score_p")])
})

test_that("estimates of reliability below 0.01 give no hazard results", {
  skip_if_not_installed("metafor")
  # A positive tau2 too small to trust any patient estimate: the largest
  # reliability tau2 / (1/T + tau2) is below 0.01, although the shrunken
  # estimates still vary.
  set.seed(151)
  k <- 12
  unit <- rep(0:(k - 1), sample(1:3, k, TRUE))
  J <- length(unit)
  n <- runif(J, 5, 40); E <- runif(J, 1, 10); v <- n * runif(J, 0.5, 2)
  b <- rnorm(k, sd = 0.02)
  O <- E + n * (0.2 + b[unit + 1]) + rnorm(J) * sqrt(v)
  faint <- list(rows = list(img = seq_len(J) - 1L, O = O, E = E, n = n, v = v), unit = unit, k = k,
                score = rnorm(k), time = rexp(k), status = rbinom(k, 1, 0.75))
  a <- patient_means(faint)
  level <- metafor::rma.uni(a$y, a$vi, method = "PM", control = meta_ctl)
  expect_gt(level$tau2, 0)
  expect_lt(max(level$tau2 / (a$vi + level$tau2)), 0.01)
  r <- survival(faint)
  expect_true(r$ok)
  expect_equal(r$tau2, level$tau2, tolerance = 1e-9)
  expect_identical(unlist(r[hazard_keys]), setNames(rep(NaN, 5), hazard_keys))
})

test_that("a refused score test passes on its reason with every number at its start", {
  s <- survival_study(8, 12)
  # One score for everybody: the score column is the intercept's.
  expect_identical(survival(s, score = rep(0.7, 12)), refused_test("design_not_full_rank"))
})

test_that("malformed R arguments are refused before the test", {
  s <- survival_study(9, 12)
  J <- length(s$unit)
  rows_with <- function(col, i, value) {
    r <- s$rows
    r[[col]][i] <- value
    r
  }
  cases <- list(
    list(args = list(unit = replace(s$unit, 3, NA)), msg = "unit has a code outside [0, 12) at position 3"),
    list(args = list(unit = replace(s$unit, 5, 12L)), msg = "unit has a code outside [0, 12) at position 5"),
    list(args = list(unit = s$unit[-1]), msg = sprintf("unit must have %d values, not %d", J, J - 1)),
    list(args = list(k = -1L), msg = "n_units must be a non-negative integer"),
    list(args = list(k = NA_integer_), msg = "n_units must be a non-negative integer"),
    list(args = list(k = c(12L, 12L)), msg = "Expecting a single value: [extent=2]."),
    list(args = list(score = s$score[-12]), msg = "score must have at least n_units = 12 values, not 11"),
    list(args = list(time = s$time[-12]), msg = "time must have at least n_units = 12 values, not 11"),
    list(args = list(status = s$status[1:3]), msg = "status must have at least n_units = 12 values, not 3"),
    list(args = list(covariate = 1:3), msg = sprintf("covariate must be empty or have %d values, not 3", J)),
    list(args = list(rows = within(s$rows, v <- v[-1])),
         msg = "image rows: the columns img, O, E, n and v differ in length"),
    list(args = list(rows = rows_with("v", 2, 0)), msg = "rows: n and v must be finite and positive at position 2"),
    list(args = list(rows = rows_with("v", 4, NaN)), msg = "rows: n and v must be finite and positive at position 4"),
    list(args = list(rows = rows_with("n", 1, Inf)), msg = "rows: n and v must be finite and positive at position 1"),
    list(args = list(rows = rows_with("n", 6, -2)), msg = "rows: n and v must be finite and positive at position 6"),
    list(args = list(time = replace(s$time, 5, NA)),
         msg = "time and status must not be NA for unit 4, which has a finite score"),
    list(args = list(status = replace(s$status, 12, NA)),
         msg = "time and status must not be NA for unit 11, which has a finite score"))
  for (cs in cases) {
    a <- modifyList(list(covariate = numeric(0)), cs$args)
    expect_error(do.call(survival, c(list(s), a)), cs$msg, fixed = TRUE, label = cs$msg)
  }
})

test_that("a score shifted by up to 1e8 of its spread leaves the score test as it was", {
  # Forty patients of 1 to 6 images; the score enters beside an intercept,
  # alone and beside a centred image covariate.
  s <- survival_study(36, 40)
  score_keys <- c("ok", "reason", "score_coef", "score_se", "score_df", "score_p", "tau2")
  for (adjust in list(numeric(0), s$covariate)) {
    ref <- survival(s, adjust)
    expect_true(ref$ok)
    for (shift in c(1e3, 1e5, 1e6, 1e7, 1e8)) {
      label <- sprintf("score + %g, %s", shift, if (length(adjust)) "adjusted" else "alone")
      res <- survival(s, adjust, score = s$score + shift * sd(s$score))
      if (shift > 1e6 && !res$ok) {
        expect_identical(res$reason, "design_not_full_rank", label = label)
        next
      }
      expect_equal(res[score_keys], ref[score_keys], tolerance = if (shift > 1e6) 1e-4 else 1e-6,
                   label = label)
      # The hazard ratio does not use the score at all.
      expect_identical(res[hazard_keys], ref[hazard_keys], label = label)
    }
  }
})

test_that("times in the order of the patient estimates leave the score test and no hazard", {
  skip_if_not_installed("metafor")
  skip_if_not_installed("survival")
  s <- survival_study(3, 30)
  a <- patient_means(s)
  level <- metafor::rma.uni(a$y, a$vi, method = "PM", control = meta_ctl)
  theta0 <- unname(coef(level))
  shrunk <- level$tau2 / (a$vi + level$tau2) * (a$y - theta0) + theta0
  # The shrinkage differs by patient, so the order is not that of the raw means.
  expect_false(identical(order(shrunk), order(a$y)))
  score_keys <- c("ok", "reason", "score_coef", "score_se", "score_df", "score_p", "tau2")
  ref <- survival(s)
  # Each patient dies before every patient of a lower estimate: the hazard
  # ratio has no finite maximum.
  ordered <- survival(s, time = rank(-shrunk), status = rep(1L, 30))
  expect_identical(ordered[score_keys], ref[score_keys])
  expect_identical(unlist(ordered[hazard_keys]), setNames(rep(NaN, 5), hazard_keys))
  # Two neighbours in that order swapped: a finite maximum, of a hazard ratio
  # per sd from e^31 to e^226, reported as the peer fits it.
  by_estimate <- order(-shrunk)
  for (j in c(2, 3, 7)) {
    swapped <- rank(-shrunk)
    pair <- by_estimate[c(j, j + 1)]
    swapped[pair] <- swapped[rev(pair)]
    s2 <- modifyList(s, list(time = swapped, status = rep(1L, 30)))
    r <- survival(s2)
    expect_identical(r[score_keys], ref[score_keys])
    peer <- peer_hazard(s2, a$y, a$vi, theta0, level$tau2)
    expect_gt(peer$log_hr_sd, 30)
    # hr_sd = e^log_hr_sd carries log_hr_sd's absolute error as its relative one.
    label <- sprintf("swap %d", j)
    expect_equal(r[setdiff(hazard_keys, "hr_sd")], peer[setdiff(hazard_keys, "hr_sd")],
                 tolerance = 1e-7, label = label)
    expect_equal(log(r$hr_sd), log(peer$hr_sd), tolerance = 1e-7, label = label)
  }
})
