scam_fit <- function(X, y, S, mono, start, first, size, n = nrow(X)) {
  rt("scamMonoFit", crossprod(X), drop(crossprod(X, y)), sum(y^2), as.integer(n), S, mono,
     as.double(start), as.integer(first), as.integer(size))
}

# A penalty on coefficients idx of a p-coefficient model.
embed <- function(S, idx, p) {
  M <- matrix(0, p, p)
  M[idx, idx] <- S
  M
}
diff_penalty <- function(k, order) crossprod(diff(diag(k), differences = order))

# Cubic B-splines on equally spaced knots over [0, 1].
bspline <- function(x, k) {
  h <- 1 / (k - 3)
  splines::splineDesign(seq(-3 * h, 1 + 3 * h, by = h), x, ord = 4)
}

# An increasing curve in x1 as a cumulative sum of positive increments: the
# design B Sigma (Sigma lower-triangular ones), coefficient 1 the level and
# coefficients 2..k the increments exp(u); a first-difference penalty on the
# log increments. With free = TRUE, a P-spline in x2 (first column dropped, so
# the level stays with the monotone term) with a second-difference penalty.
mono_problem <- function(free, n = 200, k1 = 10, k2 = 8, seed = 3) {
  set.seed(seed)
  x1 <- runif(n); x2 <- runif(n)
  y <- plogis(8 * (x1 - 0.5)) + (if (free) 0.5 * sin(2 * pi * x2) else 0) + rnorm(n, sd = 0.2)
  X1 <- bspline(x1, k1) %*% lower.tri(diag(k1), diag = TRUE)
  X <- if (free) cbind(X1, bspline(x2, k2)[, -1]) else X1
  p <- ncol(X)
  S <- list(embed(diff_penalty(k1 - 1, 1), 2:k1, p))
  first <- 1; size <- k1 - 1
  if (free) {
    S[[2]] <- embed(diff_penalty(k2 - 1, 2), (k1 + 1):p, p)
    first <- c(first, k1); size <- c(size, k2 - 1)
  }
  mono <- seq_len(p) %in% 2:k1
  list(X = X, y = y, S = S, mono = mono, start = ifelse(mono, 0.1, 0), first = first, size = size)
}

# The penalised optimum at rho from the data rows: Levenberg-Marquardt on
# rss + u'S u with the exact Hessian, to a gradient of 1e-12; then the GCV with
# edf = tr(H^-1 F) from that Hessian.
ref_fit <- function(d, rho, u0) {
  S <- Reduce(`+`, Map(function(s, r) exp(r) * s, d$S, rho))
  obj <- function(u) {
    b <- ifelse(d$mono, exp(u), u)
    sum((d$y - d$X %*% b)^2) + sum(u * (S %*% u))
  }
  u <- u0; mu <- 1e-3; fu <- obj(u)
  for (it in 1:500) {
    b <- ifelse(d$mono, exp(u), u)
    d1 <- ifelse(d$mono, b, 1)
    e <- drop(d$y - d$X %*% b)
    J <- sweep(d$X, 2, d1, `*`)
    xte <- drop(crossprod(d$X, e))
    g <- -d1 * xte + drop(S %*% u)
    F <- crossprod(J)
    H <- F + S - diag(ifelse(d$mono, b, 0) * xte, length(u))
    if (max(abs(g)) < 1e-12 * max(1, abs(u))) break
    repeat {
      u_new <- u - solve(H + mu * diag(pmax(abs(diag(H)), 1e-8)), g)
      f_new <- obj(u_new)
      if (is.finite(f_new) && f_new <= fu) { mu <- max(mu / 10, 1e-12); break }
      mu <- mu * 10
      if (mu > 1e12) stop("reference fit stalled")
    }
    u <- u_new; fu <- f_new
  }
  n <- length(d$y)
  rss <- sum(e^2)
  edf <- sum(diag(solve(H, F)))
  list(coef = b, u = u, gcv = n * rss / (n - edf)^2)
}

# Arguments with some replaced whole (modifyList would merge list values).
replace_args <- function(base, new) {
  for (nm in names(new)) base[[nm]] <- new[[nm]]
  base
}

test_that("scamMonoFit is registered and returns ok, coef, rho and gcv", {
  expect_registered("scamMonoFit")
  d <- mono_problem(free = TRUE)
  f <- scam_fit(d$X, d$y, d$S, d$mono, d$start, d$first, d$size)
  expect_identical(names(f), c("ok", "coef", "rho", "gcv"))
  expect_true(f$ok)
  expect_length(f$coef, ncol(d$X))
  expect_length(f$rho, 2)
  expect_true(all(f$coef[d$mono] > 0))
})

test_that("without monotone flags the fit is mgcv::magic's penalised least squares and GCV", {
  skip_if_not_installed("mgcv")
  set.seed(11)
  n <- 300
  dat <- data.frame(x1 = runif(n), x2 = runif(n))
  dat$y <- sin(2 * pi * dat$x1) + 3 * (dat$x2 - 0.5)^2 + rnorm(n, sd = 0.3)
  G <- mgcv::gam(y ~ s(x1, bs = "ps", k = 10) + s(x2, bs = "ps", k = 10), data = dat, fit = FALSE)
  X <- G$X; p <- ncol(X)
  S <- Map(function(s, off) embed(s, off:(off + nrow(s) - 1), p), G$S, G$off)
  f <- scam_fit(X, dat$y, S, rep(FALSE, p), rep(0, p), G$off - 1, vapply(G$S, nrow, 1L))
  expect_true(f$ok)
  # The fixed penalty at the routine's rho.
  H <- Reduce(`+`, Map(function(s, r) exp(r) * s, S, f$rho))
  fixed <- mgcv::magic(dat$y, X, sp = numeric(0), S = list(), off = numeric(0), H = H)
  expect_lt(max(abs(f$coef - fixed$b)), 1e-8)
  expect_lt(abs(f$gcv - fixed$score), 1e-9)
  # magic's own search.
  own <- mgcv::magic(dat$y, X, sp = c(-1, -1), S = G$S, off = G$off,
                     control = list(tol = 1e-10, step.half = 25, rank.tol = .Machine$double.eps^0.5))
  expect_lte(f$gcv - own$score, 1e-6)
  expect_lt(max(abs(f$rho - log(own$sp))), 0.05)
})

test_that("monotone fits are the penalised optimum at a local GCV minimum", {
  for (free in c(FALSE, TRUE)) {
    d <- mono_problem(free)
    f <- scam_fit(d$X, d$y, d$S, d$mono, d$start, d$first, d$size)
    expect_true(f$ok)
    # The reference starts from the routine's start values; the GCV curve
    # around rho is then traced from the routine's solution.
    ref <- ref_fit(d, f$rho, replace(d$start, d$mono, log(d$start[d$mono])))
    u0 <- replace(f$coef, d$mono, log(f$coef[d$mono]))
    expect_lt(max(abs(f$coef - ref$coef)), 1e-6, label = paste("coef, free =", free))
    expect_lt(abs(f$gcv - ref$gcv), 1e-7, label = paste("gcv, free =", free))
    ref_gcv <- function(rho) ref_fit(d, rho, u0)$gcv
    h <- 1e-4
    fd <- vapply(seq_along(f$rho), function(j) {
      e <- replace(numeric(length(f$rho)), j, h)
      (ref_gcv(f$rho + e) - ref_gcv(f$rho - e)) / (2 * h)
    }, 0)
    expect_lt(max(abs(fd)), 1e-5, label = paste("gradient, free =", free))
    best <- if (length(f$rho) == 1) {
      optimize(ref_gcv, f$rho + c(-1, 1), tol = 1e-8)$objective
    } else {
      optim(f$rho, ref_gcv, control = list(reltol = 1e-12))$value
    }
    expect_gte(best, f$gcv - 1e-6)
  }
})

test_that("edge cases of the flags, blocks and penalties", {
  d <- mono_problem(free = TRUE)
  fit <- function(...) {
    a <- replace_args(list(X = d$X, y = d$y, S = d$S, mono = d$mono, start = d$start,
                           first = d$first, size = d$size, n = nrow(d$X)), list(...))
    scam_fit(a$X, a$y, a$S, a$mono, a$start, a$first, a$size, a$n)
  }
  # An NA flag is not monotone: the same fit as FALSE, bit for bit.
  na_mono <- replace(d$mono, 3, NA)
  expect_identical(fit(mono = na_mono), fit(mono = replace(d$mono, 3, FALSE)))
  refused <- list(ok = FALSE)
  cases <- list(
    "a block of size 0 gives a NaN start" = list(size = c(0, 7)),
    "zero X'X and penalties" = list(X = 0 * d$X, S = lapply(d$S, `*`, 0)),
    # Unpenalised, the increments that the data would make negative run off
    # to exp(-Inf): the fit never converges.
    "no penalty on the increments" = list(S = list(), first = integer(0), size = integer(0)),
    "log of a non-positive monotone start" = list(start = replace(d$start, 2, -1))
  )
  for (nm in names(cases)) expect_identical(do.call(fit, cases[[nm]]), refused, label = nm)
})

# A P-spline in x1 and x2 beside an intercept: B-spline columns with the
# first dropped from each, so the intercept is the only constant, and
# second-difference penalties. shift moves an extra unpenalised covariate z
# (sd 1) when with_z.
pspline_problem <- function(n = 300, k = 10, seed = 11, with_z = FALSE, shift = 0) {
  set.seed(seed)
  x1 <- runif(n); x2 <- runif(n); z <- rnorm(n)
  y <- sin(2 * pi * x1) + 3 * (x2 - 0.5)^2 + (if (with_z) 0.3 * z else 0) + rnorm(n, sd = 0.3)
  X <- cbind(1, if (with_z) z + shift, bspline(x1, k)[, -1], bspline(x2, k)[, -1])
  p <- ncol(X)
  f1 <- if (with_z) 2 else 1
  i1 <- f1 + seq_len(k - 1); i2 <- f1 + k - 1 + seq_len(k - 1)
  list(X = X, y = y, S = list(embed(diff_penalty(k - 1, 2), i1, p), embed(diff_penalty(k - 1, 2), i2, p)),
       mono = rep(FALSE, p), start = rep(0, p), first = c(f1, f1 + k - 1), size = c(k - 1, k - 1))
}

test_that("y in other units scales the coefficients and GCV, and moves only the rho of log-scale penalties", {
  # With y -> c y the fit at smoothing parameters lambda maps to c times the
  # coefficients, c^2 times rss and the same edf when a penalty on free
  # coefficients keeps its lambda and one on the log of monotone increments
  # (whose constant shift log c the first-difference penalty ignores) takes
  # c^2 lambda: so the GCV minimum has rho + 2 log c there and the same rho
  # elsewhere.
  problems <- list(pspline = pspline_problem(), monotone = mono_problem(free = TRUE))
  for (nm in names(problems)) {
    d <- problems[[nm]]
    on_mono <- vapply(d$S, function(s) any(s[d$mono, d$mono] != 0), TRUE)
    fit_c <- function(c) scam_fit(d$X, c * d$y, d$S, d$mono, ifelse(d$mono, c, 1) * d$start, d$first, d$size)
    ref <- fit_c(1)
    expect_true(ref$ok, label = nm)
    fitted <- drop(d$X %*% ref$coef)
    for (c in c(1e-6, 1e-3, 1, 1e3, 1e6)) {
      lab <- sprintf("%s, c = %g", nm, c)
      f <- fit_c(c)
      expect_true(f$ok, label = lab)
      expect_lt(max(abs(f$rho - 2 * log(c) * on_mono - ref$rho)), 1e-6, label = paste(lab, "rho"))
      expect_lt(abs(f$gcv / c^2 / ref$gcv - 1), 1e-8, label = paste(lab, "gcv"))
      expect_lt(max(abs(f$coef / c - ref$coef)), 1e-6 * max(abs(ref$coef)), label = paste(lab, "coef"))
      expect_lt(max(abs(drop(d$X %*% f$coef) / c - fitted)), 1e-6 * sd(fitted), label = paste(lab, "fitted"))
    }
  }
})

test_that("a shifted unpenalised covariate beside an intercept gives the centred column's fit", {
  # The same column space: the slope and the spline are the centred fit's,
  # the intercept absorbs -shift * slope. X'X formed in double keeps the
  # centred column's information to about eps (mean/sd)^2, 2e-8 at 1e4.
  centred <- pspline_problem(with_z = TRUE)
  fit_of <- function(d) scam_fit(d$X, d$y, d$S, d$mono, d$start, d$first, d$size)
  ref <- fit_of(centred)
  expect_true(ref$ok)
  for (shift in c(10, 1e2, 1e3, 1e4)) {
    lab <- sprintf("shift %g", shift)
    d <- pspline_problem(with_z = TRUE, shift = shift)
    f <- fit_of(d)
    expect_true(f$ok, label = lab)
    expect_lt(max(abs(f$rho - ref$rho)), 1e-6, label = paste(lab, "rho"))
    expect_lt(abs(f$gcv / ref$gcv - 1), 1e-6, label = paste(lab, "gcv"))
    mapped <- replace(ref$coef, 1, ref$coef[1] - shift * ref$coef[2])
    expect_lt(max(abs(f$coef[-1] - mapped[-1])), 1e-5, label = paste(lab, "slope and spline"))
    expect_lt(abs(f$coef[1] - mapped[1]), 1e-5 * shift, label = paste(lab, "intercept"))
  }
  # Beside a monotone curve, whose level coefficient is the intercept.
  base <- mono_problem(free = TRUE)
  set.seed(99)
  z <- rnorm(nrow(base$X))
  base$y <- base$y + 0.2 * z
  with_z <- function(shift) {
    p <- ncol(base$X) + 1
    replace_args(base, list(X = cbind(base$X, z + shift), mono = c(base$mono, FALSE),
                            start = c(base$start, 0), S = lapply(base$S, embed, seq_len(p - 1), p)))
  }
  ref <- fit_of(with_z(0))
  expect_true(ref$ok)
  for (shift in c(1e3, 1e4)) {
    f <- fit_of(with_z(shift))
    expect_true(f$ok, label = sprintf("monotone, shift %g", shift))
    expect_lt(max(abs(f$rho - ref$rho)), 1e-6, label = sprintf("monotone, shift %g, rho", shift))
    expect_lt(abs(f$gcv / ref$gcv - 1), 1e-6, label = sprintf("monotone, shift %g, gcv", shift))
  }
  # At mean/sd 1e6 the column's own part is 1e-12 of its X'X diagonal, some
  # 4 digits above rounding: the data no longer say enough, and the fit is
  # refused rather than reported.
  for (shift in c(1e6, 1e9)) {
    expect_identical(fit_of(pspline_problem(with_z = TRUE, shift = shift)), list(ok = FALSE),
                     label = sprintf("shift %g", shift))
  }
})

test_that("the centred and the shifted covariate fits are mgcv::magic's", {
  skip_if_not_installed("mgcv")
  centred <- pspline_problem(with_z = TRUE)
  blocks <- lapply(seq_along(centred$S), function(j) {
    i <- centred$first[j] + seq_len(centred$size[j])
    centred$S[[j]][i, i]
  })
  own <- mgcv::magic(centred$y, centred$X, sp = c(-1, -1), S = blocks, off = centred$first + 1,
                     control = list(tol = 1e-10, step.half = 25, rank.tol = .Machine$double.eps^0.5))
  for (shift in c(0, 1e3, 1e4)) {
    d <- pspline_problem(with_z = TRUE, shift = shift)
    f <- scam_fit(d$X, d$y, d$S, d$mono, d$start, d$first, d$size)
    lab <- sprintf("shift %g", shift)
    expect_true(f$ok, label = lab)
    # Both searches stop within their own tolerances of one minimum.
    expect_lte(f$gcv - own$score, 1e-7 * own$score, label = paste(lab, "gcv"))
    expect_gte(f$gcv - own$score, -1e-7 * own$score, label = paste(lab, "gcv"))
    expect_lt(max(abs(f$rho - log(own$sp))), 1e-3, label = paste(lab, "rho"))
  }
})

test_that("a converged fit whose GCV is not finite is refused", {
  # X'X = 4 I: the factor is 2 I, so edf = tr(K^-1 X'X) is exactly 3, and
  # b = X'y / 4 = (1, 2, -1) with rss = y'y - b'X'y = y'y - 24.
  fit <- function(yy, n) {
    rt("scamMonoFit", diag(4, 3), c(4, 8, -4), yy, as.integer(n), list(), rep(FALSE, 3),
       rep(0, 3), integer(0), integer(0))
  }
  cases <- list(
    list(yy = 30, n = 3, want = list(ok = FALSE)),  # 3 * 6 / 0 = Inf
    list(yy = 24, n = 3, want = list(ok = FALSE)),  # 0 / 0 = NaN
    list(yy = 30, n = 4, want = list(ok = TRUE, coef = c(1, 2, -1), rho = numeric(0), gcv = 24)),
    list(yy = 24, n = 4, want = list(ok = TRUE, coef = c(1, 2, -1), rho = numeric(0), gcv = 0))
  )
  for (cs in cases) {
    expect_identical(fit(cs$yy, cs$n), cs$want, label = sprintf("yy = %g, n = %d", cs$yy, cs$n))
  }
})

test_that("without penalties the fit is the unpenalised least-squares fit", {
  set.seed(5)
  X <- cbind(1, matrix(rnorm(60), 20, 3))
  y <- drop(X %*% c(1, 2, -1, 0.5)) + rnorm(20)
  f <- scam_fit(X, y, list(), rep(FALSE, 4), rep(0, 4), integer(0), integer(0))
  l <- lm.fit(X, y)
  expect_true(f$ok)
  expect_equal(f$coef, unname(l$coefficients), tolerance = 1e-10)
  expect_identical(f$rho, numeric(0))
  expect_equal(f$gcv, 20 * sum(l$residuals^2) / (20 - 4)^2, tolerance = 1e-12)
})

test_that("eigen is the global one, called once, and its errors pass through", {
  d <- mono_problem(free = TRUE)
  run <- function() scam_fit(d$X, d$y, d$S, d$mono, d$start, d$first, d$size)
  plain <- run()
  on.exit(rm("eigen", envir = globalenv()))
  seen <- new.env()
  seen$calls <- list()
  assign("eigen", function(x, symmetric) {
    seen$calls[[length(seen$calls) + 1]] <- list(x = x, symmetric = symmetric)
    base::eigen(x, symmetric = symmetric)
  }, envir = globalenv())
  expect_identical(run(), plain)
  expect_length(seen$calls, 1)
  expect_identical(seen$calls[[1]]$symmetric, TRUE)
  expect_identical(dim(seen$calls[[1]]$x), c(2L, 2L))
  expect_identical(seen$calls[[1]]$x, t(seen$calls[[1]]$x))

  cond <- simpleCondition("eigen refused", call = NULL)
  class(cond) <- c("my_eigen_error", "error", "condition")
  assign("eigen", function(x, symmetric) stop(cond), envir = globalenv())
  caught <- tryCatch(run(), error = identity)
  expect_identical(caught, cond)

  results <- list(
    list(values = 1, vectors = diag(2)),
    list(values = c(1, 1), vectors = diag(3)),
    list(values = c(1, 1), vectors = c(1, 0, 0, 1))
  )
  messages <- c("eigen() must return at least 2 values, not 1",
                "eigen() must return a 2 x 2 matrix of vectors, not 3 x 3",
                "Not a matrix.")
  for (i in seq_along(results)) {
    assign("eigen", function(x, symmetric) results[[i]], envir = globalenv())
    expect_error(run(), messages[i], fixed = TRUE)
  }
})

test_that("a warning converting eigen's result reaches R as one and, caught, leaves nothing behind", {
  # 800 penalties of one coefficient: the m x m Hessian (5 MB) is held twice,
  # and its R copy once, while eigen's values are converted.
  m <- 800L
  f <- new.env()
  f$pen <- rep(list(matrix(1, 1, 1)), m)
  f$first <- integer(m)
  f$size <- rep(1L, m)
  call <- quote(rt("scamMonoFit", matrix(50, 1, 1), 20, 30, 50L, pen, FALSE, 0, first, size))
  plain <- eval(call, f)
  expect_true(plain$ok)
  on.exit(rm("eigen", envir = globalenv()))
  # Complex values whose imaginary parts the conversion to double drops.
  assign("eigen", function(x, symmetric) {
    e <- base::eigen(x, symmetric = symmetric)
    e$values <- complex(real = e$values, imaginary = 1e-300)
    e
  }, envir = globalenv())
  imaginary <- "imaginary parts discarded in coercion"
  expect_warning(got <- eval(call, f), imaginary, fixed = TRUE)
  expect_identical(got, plain)
  for (catch in c("warning", "warn2")) {
    g <- jump_growth(call, f, catch)
    expect_identical(g$message, if (catch == "warn2") paste("(converted from warning)", imaginary) else imaginary)
    expect_nothing_left(g, catch)
  }
})

test_that("the search starts at the block-norm rho of the fit at lambda = 0.05", {
  on.exit(if (exists("eigen", envir = globalenv(), inherits = FALSE)) rm("eigen", envir = globalenv()))
  for (free in c(FALSE, TRUE)) {
    d <- mono_problem(free)
    m <- length(d$S)
    # Eigenvalues of 1e300 make B about 0: the steps are below one ulp of rho
    # and the search stops where it started, returning its start values.
    seen <- new.env()
    assign("eigen", function(x, symmetric) {
      seen$x <- x
      list(values = rep(1e300, m), vectors = diag(m))
    }, envir = globalenv())
    f <- scam_fit(d$X, d$y, d$S, d$mono, d$start, d$first, d$size)
    rm("eigen", envir = globalenv())
    expect_true(f$ok)
    # The start from the reference fit at lambda = 0.05, per mean square of y
    # for a penalty on monotone coefficients only: each penalty's Frobenius
    # norm against that of the unpenalised Hessian H = F - diag(d2 r), F =
    # X'X * d1 d1', over its block, plus 1e-4 of the same ratio for F.
    on_mono <- vapply(d$S, function(s) all(s[!outer(d$mono, d$mono, `&`)] == 0), TRUE)
    expect_identical(on_mono, c(TRUE, FALSE)[seq_len(m)])
    lambda0 <- 0.05 * ifelse(on_mono, mean(d$y^2), 1)
    first <- ref_fit(d, log(lambda0), replace(d$start, d$mono, log(d$start[d$mono])))
    b <- first$coef
    r <- drop(crossprod(d$X, d$y - d$X %*% b))
    d1 <- ifelse(d$mono, b, 1)
    F <- crossprod(d$X) * outer(d1, d1)
    H <- F - diag(ifelse(d$mono, b * r, 0))
    rho0 <- vapply(seq_len(m), function(j) {
      i <- d$first[j] + seq_len(d$size[j])
      norm_s <- sqrt(sum(d$S[[j]][i, i]^2))
      log((sqrt(sum(H[i, i]^2)) + 1e-4 * sqrt(sum(F[i, i]^2))) / norm_s)
    }, 0)
    expect_lt(max(abs(f$rho - rho0)), 1e-9, label = paste("start rho, free =", free))
    # The matrix handed to eigen is the GCV Hessian at that start: central
    # second differences of the reference GCV (h = 1e-2 keeps the
    # reference's own error small against h^2).
    u1 <- replace(b, d$mono, log(b[d$mono]))
    G <- function(rho) ref_fit(d, rho, u1)$gcv
    h <- 1e-2
    Href <- outer(seq_len(m), seq_len(m), Vectorize(function(i, j) {
      ei <- replace(numeric(m), i, h); ej <- replace(numeric(m), j, h)
      (G(rho0 + ei + ej) - G(rho0 + ei - ej) - G(rho0 - ei + ej) + G(rho0 - ei - ej)) / (4 * h^2)
    }))
    expect_identical(seen$x, t(seen$x))
    expect_lt(max(abs(seen$x - Href)), 1e-2 * max(abs(Href)), label = paste("Hessian, free =", free))
  }
})

test_that("malformed inputs are refused before any fit", {
  X <- matrix(c(2, 1, 0, 1, 2, 1, 0, 1, 2), 3)
  S <- list(diag(3))
  good <- list(xtx = X, xty = c(1, 2, 3), yy = 10, n = 20L, S = S, mono = c(FALSE, TRUE, TRUE),
               start = c(0, 1, 1), first = 0L, size = 3L)
  call_with <- function(...) {
    a <- replace_args(good, list(...))
    rt("scamMonoFit", a$xtx, a$xty, a$yy, a$n, a$S, a$mono, a$start, a$first, a$size)
  }
  expect_true(call_with()$ok)
  cases <- list(
    list(args = list(xtx = X[, 1:2]), msg = "xtx must have at least 3 columns, not 2"),
    list(args = list(xtx = c(X)), msg = "Not a matrix."),
    list(args = list(xty = c(1, 2)), msg = "xty must have at least 3 values, not 2"),
    list(args = list(mono = c(TRUE, TRUE)), msg = "mono must have at least 3 values, not 2"),
    list(args = list(start = 1), msg = "start_coef must have at least 3 values, not 1"),
    list(args = list(n = NA_integer_), msg = "n_obs must be a positive integer"),
    list(args = list(n = 0L), msg = "n_obs must be a positive integer"),
    list(args = list(first = c(0L, 0L)), msg = "block_first must have 1 values, not 2"),
    list(args = list(size = integer(0)), msg = "block_size must have 1 values, not 0"),
    list(args = list(first = NA_integer_), msg = "block 1 has an NA first index or size"),
    list(args = list(size = NA_integer_), msg = "block 1 has an NA first index or size"),
    list(args = list(first = 3L, size = 1L), msg = "block 1 (first 3, size 1) reaches outside the 3 coefficients"),
    list(args = list(first = -1L, size = 1L), msg = "block 1 (first -1, size 1) reaches outside the 3 coefficients"),
    list(args = list(first = 1L, size = 3L), msg = "block 1 (first 1, size 3) reaches outside the 3 coefficients"),
    list(args = list(first = 2L, size = .Machine$integer.max),
         msg = sprintf("block 1 (first 2, size %d) reaches outside the 3 coefficients", .Machine$integer.max)),
    list(args = list(S = list(diag(2))), msg = "penalties[[1]] must be at least 3 x 3, not 2 x 2"),
    list(args = list(S = list(diag(3), 1), first = c(0L, 0L), size = c(3L, 3L)), msg = "Not a matrix.")
  )
  for (cs in cases) expect_error(do.call(call_with, cs$args), cs$msg, fixed = TRUE)
  # A larger penalty and longer vectors are read only in their first p places.
  big <- call_with(S = list(diag(4)), xty = c(1, 2, 3, 99), mono = c(FALSE, TRUE, TRUE, TRUE),
                   start = c(0, 1, 1, -5))
  expect_identical(big, call_with())
})
