eps <- .Machine$double.eps
ulps <- function(got, ref) ifelse(got == ref, 0, abs(got - ref) / (eps * pmax(abs(ref), 2^-1022)))
rel_err <- function(got, ref) ifelse(got == ref, 0, abs(got - ref) / abs(ref))

test_that("the normal quantile matches R's qnorm to a few ulps over all three regions", {
  p <- c(10^-(1:307), 1e-320, 5e-324,                       # far tail, down to subnormals
         exp(-25) * c(0.999, 1, 1.001),                     # r = 5: near/far tail switch
         0.075 + c(-1e-12, 0, 1e-12), 0.925 + c(-1e-12, 0, 1e-12),  # |p - 0.5| = 0.425
         seq(0.001, 0.999, by = 0.001), 0.5 + c(-1e-17, 1e-17),
         1 - 10^-(1:15), 1 - 2^-53)
  p <- c(p, 1 - p[p < 0.5 & p > 1e-16])
  got <- rt("stats_norm_quantile", p)
  expect_lte(max(ulps(got, qnorm(p))), 4)
  expect_equal(rt("stats_norm_quantile", 0.975), 1.959963984540054, tolerance = 4 * eps)
})

test_that("the normal quantile's limits and missing values", {
  got <- rt("stats_norm_quantile", c(0, -1, -Inf, 1, 1 + 1e-15, 7, Inf, 0.5, NaN, NA))
  expect_identical(got[1:8], c(-Inf, -Inf, -Inf, Inf, Inf, Inf, Inf, 0))
  # NA stays NA (its payload passes through the arithmetic), NaN stays NaN.
  expect_true(is.nan(got[9]) && is.na(got[10]))
  expect_identical(rt("stats_norm_quantile", numeric(0)), numeric(0))
  # Logical and integer input is coerced like R does.
  expect_identical(rt("stats_norm_quantile", c(FALSE, TRUE)), c(-Inf, Inf))
})

test_that("the two-sided t tail matches R's pt for moderate df", {
  t <- c(0, 1e-8, 0.01, 0.3, 1, 1.5, 1.96, 2.5, 4, 8, 15, 40, 100)
  t <- c(-t, t)
  for (df in c(0.3, 1, 2, 3.5, 7, 10, 25)) {
    ref <- 2 * pt(abs(t), df, lower.tail = FALSE)
    expect_lte(max(rel_err(rt("stats_pt_two_sided", t, df), ref)), 1e-13, label = paste("df", df))
  }
})

test_that("the two-sided t tail keeps its accuracy bound in far tails and at large df", {
  # The incomplete-beta form loses digits in two known ways. exp(L) turns the
  # rounding of its logarithm into about |log p| * eps in the far tails. And
  # both the rounding of x = df / (t^2 + df) (which I_x(df/2, 1/2) amplifies
  # about df/2-fold) and the cancellation in lgamma(df/2 + 1/2) - lgamma(df/2)
  # cost about df * eps, up to 1e-4 relative at df = 1e10.
  bound <- function(ref, df) 1e-13 + 4 * eps * abs(log(ref)) + 128 * eps * df
  grid <- rbind(
    expand.grid(t = c(1e3, 1e5, 3e7, 1e8, 1e12), df = c(0.7, 1, 3, 17)),
    expand.grid(t = c(1e-3, 0.5, 1.2, 1.5, 1.6, 2, 3, 5, 10, 30),
                df = c(30, 100, 1e3, 1e4, 1e5, 1e7, 1e9, 1e10)))
  ref <- 2 * pt(grid$t, grid$df, lower.tail = FALSE)
  keep <- ref > 1e-300
  got <- mapply(function(t, df) rt("stats_pt_two_sided", c(-t, t), df), grid$t, grid$df)
  for (side in 1:2) {
    err <- rel_err(got[side, keep], ref[keep])
    expect_true(all(err <= bound(ref[keep], grid$df[keep])),
                label = paste(format(grid[keep, ][err > bound(ref[keep], grid$df[keep]), ]),
                              collapse = "; "))
  }
})

test_that("the incomplete beta gives the same tail on both sides of its mirror switch", {
  # The fraction is mirrored once x >= (a + 1) / (a + b + 2), a = df/2, b = 1/2,
  # i.e. at t^2 = 1.5 df / (df/2 + 1).
  for (df in c(0.5, 3, 12, 25)) {
    t <- sqrt(1.5 * df / (df / 2 + 1)) * (1 + c(-1e-9, -4 * eps, 0, 4 * eps, 1e-9))
    ref <- 2 * pt(t, df, lower.tail = FALSE)
    expect_lte(max(rel_err(rt("stats_pt_two_sided", t, df), ref)), 1e-13, label = paste("df", df))
  }
})

test_that("df above 1e10 switches the t tail to its normal limit", {
  t <- c(-3, 0.2, 1, 1.6, 3, 8)
  normal <- 2 * pnorm(-abs(t))
  for (df in c(1e10 * (1 + 2 * eps), 1e12, Inf))
    expect_lte(max(rel_err(rt("stats_pt_two_sided", t, df), normal)), 1e-14, label = paste("df", df))
  # At df = 1e10 itself the incomplete beta still runs; its df * eps loss
  # shows as a difference from the normal value far above rounding.
  at <- rt("stats_pt_two_sided", t, 1e10)
  expect_true(any(rel_err(at, normal) > 1e-9))
  expect_lte(max(rel_err(at, normal)), 1e-3)
})

test_that("the two-sided t tail's edge values", {
  cases <- data.frame(
    t =   c(0,   -0,  0,    Inf, -Inf, Inf, 1,   1,  1,   NaN, NA, 1,   1),
    df =  c(3,   3,   1e12, 3,   3,    Inf, 0,   -1, NaN, 3,   3,  -Inf, NA),
    ref = c(1,   1,   1,    0,   0,    0,   NaN, NaN, NaN, NaN, NaN, NaN, NaN))
  for (i in seq_len(nrow(cases))) {
    got <- rt("stats_pt_two_sided", cases$t[i], cases$df[i])
    if (is.nan(cases$ref[i])) expect_true(is.nan(got), label = paste("row", i))
    else expect_identical(got, cases$ref[i], label = paste("row", i))
  }
  expect_identical(rt("stats_pt_two_sided", numeric(0), 4), numeric(0))
  expect_identical(rt("stats_pt_two_sided", 1:2, 4L), rt("stats_pt_two_sided", c(1, 2), 4))
})

test_that("the distribution routines' argument conversions fail in the frame", {
  cases <- list(
    list(f = "stats_pt_two_sided", args = list(1, c(2, 3)), msg = "Expecting a single value: [extent=2]."),
    list(f = "stats_pt_two_sided", args = list(1, numeric(0)), msg = "Expecting a single value: [extent=0]."),
    list(f = "stats_pt_two_sided", args = list("a", 3),
         msg = "Not compatible with requested type: [type=character; target=double]."),
    list(f = "stats_norm_quantile", args = list(list(0.5)),
         msg = "Not compatible with requested type: [type=list; target=double].")
  )
  for (cs in cases) expect_error(do.call(rt, c(cs$f, cs$args)), cs$msg, fixed = TRUE)
})
