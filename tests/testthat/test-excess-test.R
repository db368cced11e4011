# The unit-level excess test against metafor and clubSandwich on rows pooled
# to units, and its helpers against brute force.

# Rows of the units `codes` (group per unit), 1 to 4 images each, unit effects
# of sd `spread`; rows come back shuffled.
unit_rows <- function(seed, codes, groups, spread, shift = 0.4) {
  set.seed(seed)
  per <- sample(1:4, length(codes), replace = TRUE)
  unit <- rep(codes, per)
  group <- rep(groups, per)
  effect <- rnorm(length(codes), sd = spread)[match(unit, codes)]
  J <- length(unit)
  n <- runif(J, 4, 30)
  E <- runif(J, 1, 10)
  v <- n * runif(J, 0.5, 3)
  O <- E + n * (effect + shift * (group > 0)) + rnorm(J) * sqrt(v)
  o <- sample.int(J)
  list(rows = list(img = seq_len(J)[o] - 1L, O = O[o], E = E[o], n = n[o], v = v[o]),
       unit = as.integer(unit[o]), group = as.integer(group[o]))
}

excess <- function(f, n_units, random = TRUE, variance = "standard", pooled = FALSE)
  rt("stats_excess_test", f$rows, f$unit, f$group, as.integer(n_units), random, variance, pooled)

# The peer route: rows pooled to unit means (inverse-variance weights), a
# meta-regression on the two group indicators, CR2 with every unit its own
# cluster, and the HTZ degrees of freedom of the contrast comp - ref.
peer_excess <- function(f, n_units, random = TRUE, hk = FALSE, pooled = FALSE) {
  used <- f$group >= 0
  y <- with(f$rows, (O - E) / n)[used]
  s <- with(f$rows, v / n^2)[used]
  u <- f$unit[used]
  g <- f$group[used]
  codes <- unique(u)
  info <- vapply(codes, function(c) sum(1 / s[u == c]), 0)
  yu <- vapply(codes, function(c) sum(y[u == c] / s[u == c]), 0) / info
  comp <- vapply(codes, function(c) as.numeric(g[u == c][1] != 0), 0)
  ref <- 1 - comp
  ctl <- list(tol = 1e-14, maxiter = 1000)
  method <- if (random) "PM" else "FE"
  fit <- metafor::rma.uni(yu, 1 / info, mods = ~ 0 + ref + comp, method = method, control = ctl)
  L <- c(-1, 1)
  V <- clubSandwich::vcovCR(fit, cluster = seq_along(yu), type = "CR2")
  var <- drop(L %*% V %*% L)
  df <- clubSandwich::Wald_test(fit, constraints = matrix(L, 1), vcov = V, test = "HTZ")$df_denom
  if (hk) {
    # metafor warns that Knapp-Hartung is not meant for FE fits; the test
    # applies it there too.
    adhoc <- suppressWarnings(metafor::rma.uni(yu, 1 / info, mods = ~ 0 + ref + comp,
                                               method = method, test = "adhoc", control = ctl))
    var <- max(var, drop(L %*% vcov(adhoc) %*% L))
    df <- length(yu) - 2
  } else if (pooled) {
    d <- diag(as.matrix(V)); m <- diag(vcov(fit))
    var <- sum(m) * (sum(ref) * d[1] / m[1] + sum(comp) * d[2] / m[2]) / length(yu)
  }
  h <- hatvalues(fit)
  w <- weights(fit)  # percentages; the Kish count does not see the scale
  kish <- function(x) sum(x)^2 / sum(x^2)
  influence <- unit_info <- numeric(n_units)
  unit_summary <- rep(NaN, n_units)
  influence[codes + 1] <- ifelse(comp == 1, 1, -1) * h * resid(fit) / sqrt(1 - h)
  unit_summary[codes + 1] <- yu
  unit_info[codes + 1] <- info
  # A row's share of its group's weight: its share of its unit's information
  # times its unit's share of the group's weight.
  wu <- w / ave(w, comp, FUN = sum)
  image_weight <- numeric(length(f$unit))
  image_weight[used] <- (1 / s) / info[match(u, codes)] * wu[match(u, codes)]
  b <- coef(fit)
  list(tau2 = fit$tau2, coef_ref = b[["ref"]], coef_comp = b[["comp"]],
       difference = b[["comp"]] - b[["ref"]], se = sqrt(var), df = df,
       p = 2 * pt(-abs((b[["comp"]] - b[["ref"]]) / sqrt(var)), df),
       influence = influence, unit_summary = unit_summary, unit_info = unit_info,
       image_weight = image_weight, n_eff = c(kish(w[ref == 1]), kish(w[comp == 1])),
       n_units = c(sum(ref), sum(comp)))
}

expect_matches_peer <- function(got, want, tol, info) {
  expect_true(got$ok, info = info)
  expect_identical(got$reason, "", info = info)
  for (key in names(want))
    expect_equal(got[[key]], unname(want[[key]]), tolerance = tol, info = paste(info, key))
}

# A refused test: p 1, its other numbers 0 and its vectors empty.
refusal <- function(reason)
  list(ok = FALSE, reason = reason, coef_ref = 0, coef_comp = 0, difference = 0, se = 0, df = 0,
       p = 1, tau2 = 0, influence = numeric(0), unit_summary = numeric(0), unit_info = numeric(0),
       image_weight = numeric(0), n_eff = numeric(0), n_units = numeric(0))

# Ten units with gaps in their codes; code 2 is a comparison group too, and
# rows of group -1 (one of a used unit, one of a unit beyond n_units) are
# left out.
gappy <- function(seed, spread) {
  f <- unit_rows(seed, codes = c(0, 3, 4, 8, 9, 11, 12, 15, 17, 18),
                 groups = c(0, 0, 0, 0, 0, 1, 2, 1, 2, 1), spread = spread)
  f$group[match(c(3L, 12L), f$unit)] <- -1L
  extra <- list(img = 99L, O = 50, E = 1, n = 3, v = 2)
  f$rows <- Map(c, f$rows, extra)
  f$unit <- c(f$unit, 40L)
  f$group <- c(f$group, -1L)
  f
}

test_that("the excess test agrees with metafor and clubSandwich", {
  skip_if_not_installed("metafor")
  skip_if_not_installed("clubSandwich")
  expect_registered(c("stats_excess_test", "stats_test_rules", "stats_image_heterogeneity_rows",
                      "stats_informative_units", "stats_effective_units"))
  fixtures <- list(
    list(f = unit_rows(1, 0:11, rep(0:1, each = 6), spread = 0.3), n_units = 12, info = "plain"),
    list(f = gappy(2, spread = 0.5), n_units = 20, info = "gaps, codes 2 and -1"),
    # A spread far above 1e-4 makes the bracket grow several times.
    list(f = unit_rows(3, 0:9, rep(0:1, 5), spread = 40), n_units = 10, info = "wide"),
    list(f = unit_rows(4, 0:3, c(0, 1, 0, 1), spread = 1), n_units = 4, info = "two per group"))
  options <- list(
    list(random = TRUE, variance = "standard", pooled = FALSE),
    list(random = FALSE, variance = "standard", pooled = FALSE),
    list(random = TRUE, variance = "hartung_knapp", pooled = FALSE),
    list(random = FALSE, variance = "hartung_knapp", pooled = FALSE),
    list(random = TRUE, variance = "standard", pooled = TRUE))
  for (fx in fixtures) for (op in options) {
    info <- paste(fx$info, op$random, op$variance, op$pooled)
    got <- excess(fx$f, fx$n_units, op$random, op$variance, op$pooled)
    want <- peer_excess(fx$f, fx$n_units, op$random, op$variance == "hartung_knapp", op$pooled)
    expect_matches_peer(got, want, 1e-9, info)
  }
  # The wide spread did need the search: tau2 well above the first bracket end.
  expect_gt(excess(fixtures[[3]]$f, 10)$tau2, 100)
})

test_that("the test's own identities hold", {
  f <- gappy(5, spread = 0.5)
  r <- excess(f, 20)
  # Each group's image weights sum to 1; excluded rows weigh nothing.
  used <- f$group >= 0
  expect_equal(as.vector(tapply(r$image_weight[used], f$group[used] > 0, sum)), c(1, 1))
  expect_identical(r$image_weight[f$group < 0], c(0, 0, 0))
  # The squared influences add up to the HC2 variance; unused codes stay empty.
  expect_equal(sum(r$influence^2), r$se^2)
  unused <- setdiff(0:19, f$unit[f$group >= 0]) + 1
  expect_true(all(is.nan(r$unit_summary[unused])))
  expect_identical(r$influence[unused], numeric(length(unused)))
  expect_identical(r$unit_info[unused], numeric(length(unused)))
  # Shuffling the rows changes nothing but the order of the image weights.
  o <- rev(seq_along(f$unit))
  g <- list(rows = lapply(f$rows, `[`, o), unit = f$unit[o], group = f$group[o])
  r2 <- excess(g, 20)
  expect_equal(r2$image_weight, r$image_weight[o], tolerance = 1e-13)
  expect_equal(r2[c("tau2", "difference", "se", "df", "p")], r[c("tau2", "difference", "se", "df", "p")],
               tolerance = 1e-12)
  # With two units per group the tau2 search and the Hartung-Knapp df use 2.
  two <- unit_rows(4, 0:3, c(0, 1, 0, 1), spread = 1)
  expect_identical(excess(two, 4, variance = "hartung_knapp")$df, 2)
  # A Hartung-Knapp floor below the HC2 variance leaves it standing, with df
  # still the number of units - 2.
  plain <- unit_rows(1, 0:11, rep(0:1, each = 6), spread = 0.3)
  hk <- excess(plain, 12, variance = "hartung_knapp")
  expect_identical(hk$se, excess(plain, 12)$se)
  expect_identical(hk$df, 10)
  # pooled has no effect under Hartung-Knapp; any other variance string is
  # the standard one.
  expect_identical(excess(f, 20, variance = "hartung_knapp", pooled = TRUE),
                   excess(f, 20, variance = "hartung_knapp"))
  for (s in c("Hartung_knapp", "hartung", "", "standard", "hartung_knapp "))
    expect_identical(excess(f, 20, variance = s), r, info = s)
  # No excess spread at all: Q(0) <= df and tau2 is 0 without a search.
  flat <- unit_rows(6, 0:7, rep(0:1, 4), spread = 0, shift = 0)
  flat$rows$O <- flat$rows$E
  expect_identical(excess(flat, 8)$tau2, 0)
})

# Seven units of 1 to 4 images (three in the reference group), image scales
# and variances of no special form. Every image of a group has the estimate
# of its group, `ref` or `comp`, times 1 + wobble[group] * z with z fixed per
# unit, plus `shift`. E is of the size of the image's estimate, so that O - E
# carries no more rounding than the estimate itself.
constant_rows <- function(ref, comp, wobble = c(0, 0), shift = 0, seed = 21) {
  set.seed(seed)
  unit <- rep(0:6, c(1, 3, 2, 4, 1, 2, 3))
  wobbled_rows(unit, as.integer(unit >= 3), c(0.3, -1.1, 0.8, 1.4, -0.6, 0.2, -0.9),
               c(ref, comp), wobble, shift)
}

# Rows of the given units, image scales and variances of no special form: every
# image of unit u in group g has the estimate mean[g] * (1 + wobble[g] * z[u]) +
# shift, and E of its size.
wobbled_rows <- function(unit, group, z, mean, wobble, shift = 0) {
  J <- length(unit)
  n <- runif(J, 4, 30); E <- runif(J, 1, 10); v <- n * runif(J, 0.5, 3)
  est <- mean[group + 1] * (1 + wobble[group + 1] * z[unit + 1]) + shift
  E <- E * abs(est)
  list(rows = list(img = seq_len(J) - 1L, O = E + n * est, E = E, n = n, v = v),
       unit = unit, group = group)
}

test_that("groups constant within themselves have no variation, whatever their values", {
  skip_if_not_installed("metafor")
  skip_if_not_installed("clubSandwich")
  # The first pair sums exactly (dyadic estimates on dyadic rows); the others
  # leave rounding in the unit residuals, which must count as none. The last
  # two put the groups on very different scales.
  exact <- list(rows = list(img = 0:8, O = c(0.5, 0.5, 0.5, 0.5, 0.5, -0.25, -0.25, -0.25, -0.25),
                            E = numeric(9), n = rep(1, 9), v = c(1, 0.5, 0.25, 2, 1, 0.5, 4, 1, 0.25)),
                unit = c(0L, 1L, 1L, 2L, 2L, 3L, 4L, 4L, 4L), group = rep(0:1, c(5, 4)))
  cases <- list(
    list(f = exact, n_units = 5, ref = 0.5, comp = -0.25),
    list(f = constant_rows(-7.5 / 7, 5.5 / 7), n_units = 7, ref = -7.5 / 7, comp = 5.5 / 7),
    list(f = constant_rows(-0.5, 2.5 / 7), n_units = 7, ref = -0.5, comp = 2.5 / 7),
    list(f = constant_rows(0.1, 0.3), n_units = 7, ref = 0.1, comp = 0.3),
    list(f = constant_rows(1e6 + 0.1, 1e6 + 0.3), n_units = 7, ref = 1e6 + 0.1, comp = 1e6 + 0.3),
    list(f = constant_rows(-3e-8, 7e-9), n_units = 7, ref = -3e-8, comp = 7e-9),
    list(f = constant_rows(1e6 / 3, 1e-6 / 3), n_units = 7, ref = 1e6 / 3, comp = 1e-6 / 3))
  options <- list(list(random = TRUE, pooled = FALSE), list(random = FALSE, pooled = FALSE),
                  list(random = TRUE, pooled = TRUE))
  for (cs in cases) for (op in options) {
    info <- paste(cs$ref, cs$comp, op$random, op$pooled)
    f <- cs$f
    got <- excess(f, cs$n_units, op$random, "standard", op$pooled)
    # Equal unit means leave nothing to estimate a spread from and nothing
    # to vary: every residual and so the variance are exactly 0, and a
    # difference over a zero se would be infinitely significant.
    expect_identical(got, refusal("no_variation"), info = info)
    # Hartung-Knapp: Q is 0, so its floor is the model variance 1/W_ref + 1/W_comp.
    hk <- excess(f, cs$n_units, op$random, "hartung_knapp", op$pooled)
    W <- tapply(with(f$rows, n^2 / v), f$group, sum)
    expect_true(hk$ok, info = info)
    expect_identical(hk$tau2, 0, info = info)
    expect_equal(hk$se, sqrt(sum(1 / W)), tolerance = 1e-12, info = info)
    expect_identical(hk$df, cs$n_units - 2, info = info)
    expect_identical(hk$influence, numeric(cs$n_units), info = info)
    scale <- max(abs(c(cs$ref, cs$comp)))
    expect_lte(abs(hk$difference - (cs$comp - cs$ref)), 1e-12 * scale, label = info)
    expect_lte(abs(hk$coef_ref - cs$ref), 1e-12 * scale, label = info)
    # What does not depend on the estimates is that of the peer's fixed-effect
    # fit of the same rows with estimates that vary (clubSandwich refuses a
    # zero variance).
    spread <- f
    spread$rows$O <- f$rows$E + f$rows$n * seq(-1, 1, length.out = length(f$unit))^2
    want <- peer_excess(spread, cs$n_units, random = FALSE)
    for (key in c("unit_info", "image_weight", "n_eff", "n_units"))
      expect_equal(hk[[key]], unname(want[[key]]), tolerance = 1e-9, info = paste(info, key))
  }
  # The same rows shifted by one constant in every estimate: still no variation.
  for (shift in c(-0.1, 0.2, 1e4, -1e8))
    expect_identical(excess(constant_rows(0.1, 0.3, shift = shift), 7), refusal("no_variation"),
                     info = shift)
})

test_that("a group whose estimates vary, even slightly, is still tested", {
  skip_if_not_installed("metafor")
  skip_if_not_installed("clubSandwich")
  # Unit means apart by 1e-9 and 1e-7 of their size, in both groups, beside
  # a constant group and beside a constant group of far larger values; and
  # every estimate shifted by a constant. The residuals are that small, so
  # the peer's se and ours agree only to the rounding they carry. Last, a
  # constant group beside one that varies enough to need a tau2.
  cases <- list(
    list(ref = 0.1, comp = 0.3, wobble = c(1e-9, 1e-9), shift = 0),
    list(ref = 0.1, comp = 0.3, wobble = c(1e-7, 1e-7), shift = 0),
    list(ref = 0.1, comp = 0.3, wobble = c(1e-9, 1e-9), shift = -0.1),
    list(ref = 0.1, comp = 0.3, wobble = c(1e-9, 1e-9), shift = 20),
    list(ref = 0.1, comp = 0.3, wobble = c(0, 1e-9), shift = 0),
    list(ref = 1e6, comp = 1e-3, wobble = c(0, 1e-6), shift = 0),
    list(ref = 0.1, comp = 0.3, wobble = c(0, 5), shift = 0))
  for (cs in cases) {
    info <- paste(cs$ref, cs$comp, cs$wobble[1], cs$wobble[2], cs$shift)
    f <- constant_rows(cs$ref, cs$comp, cs$wobble, cs$shift)
    tol <- if (max(cs$wobble) < 1e-3) 1e-4 else 1e-9
    for (random in c(TRUE, FALSE)) {
      got <- excess(f, 7, random)
      want <- peer_excess(f, 7, random)
      label <- paste(info, random)
      expect_gt(got$se, 0, label = label)
      for (key in c("se", "p", "tau2"))
        expect_equal(got[[key]], want[[key]], tolerance = tol, info = paste(label, key))
      expect_equal(got$df, want$df, tolerance = 1e-9, info = label)
      # The reference units carry influence exactly when their means differ.
      if (cs$wobble[1] == 0) expect_identical(got$influence[1:3], numeric(3), info = label)
      else expect_true(all(got$influence[1:3] != 0), info = label)
    }
  }
  expect_gt(excess(f, 7)$tau2, 0)
})

# Q(tau2) of the unit means, evaluated apart from the routine: each group's
# weighted mean and the weighted squared deviations from it, with the weight's
# square root taken first so that means far apart do not overflow.
unit_q <- function(f, tau2) {
  used <- f$group >= 0
  y <- with(f$rows, (O - E) / n)[used]; s <- with(f$rows, v / n^2)[used]
  u <- f$unit[used]; g <- f$group[used] > 0
  codes <- unique(u)
  info <- vapply(codes, function(c) sum(1 / s[u == c]), 0)
  yu <- vapply(codes, function(c) sum(y[u == c] / s[u == c]), 0) / info
  gu <- vapply(codes, function(c) g[u == c][1], TRUE)
  w <- 1 / (1 / info + tau2)
  theta <- ave(w * yu, gu, FUN = sum) / ave(w, gu, FUN = sum)
  sum(((yu - theta) * sqrt(w))^2)
}

test_that("tau2 is the root of its equation beyond the first bracket, or refused", {
  skip_if_not_installed("metafor")
  skip_if_not_installed("clubSandwich")
  cap <- 1e-4 * 4^17
  # Unit means so far apart that Q is still above df at the cap: the root
  # lies some 27 and 2700 times beyond it.
  for (spread in c(1e4, 1e5)) {
    f <- unit_rows(7, 0:5, rep(0:1, 3), spread = spread)
    got <- excess(f, 6)
    expect_gt(unit_q(f, cap), 4)
    expect_gt(got$tau2, 20 * cap)
    expect_equal(unit_q(f, got$tau2), 4, tolerance = 1e-12, info = spread)
    expect_gt(unit_q(f, got$tau2 * (1 - 1e-9)), 4)
    expect_lt(unit_q(f, got$tau2 * (1 + 1e-9)), 4)
    # metafor's Paule-Mandel fit reaches the same root.
    expect_matches_peer(got, peer_excess(f, 6), 1e-9, spread)
    expect_identical(rt("stats_excess_test", f$rows, f$unit, f$group, 6L, TRUE, "hartung_knapp",
                        FALSE)$tau2, got$tau2)
  }
  # Unit means 1e158 apart on variances of 1e10: every number of the test is
  # finite, but Q stays above its df even at the largest finite tau2, so no
  # tau2 is the root.
  far <- list(rows = list(img = 0:5, O = c(1, -1, 2, -2, 1.5, -0.5) * 1e158, E = numeric(6),
                          n = rep(1, 6), v = rep(1e10, 6)),
              unit = 0:5, group = rep(0:1, each = 3))
  expect_gt(unit_q(far, .Machine$double.xmax), 4)
  for (variance in c("standard", "hartung_knapp"))
    expect_identical(rt("stats_excess_test", far$rows, far$unit, far$group, 6L, TRUE, variance,
                        FALSE), refusal("tau2_unbounded"), info = variance)
  # Without a tau2 to estimate the same rows are tested.
  fixed <- excess(far, 6, random = FALSE)
  expect_true(fixed$ok)
  expect_equal(fixed$difference, ((-2 + 1.5 - 0.5) - (1 - 1 + 2)) / 3 * 1e158)
})

test_that("the excess test refuses one unit per group and units in both groups", {
  f <- unit_rows(8, 0:4, c(0, 0, 0, 0, 1), spread = 0.5)
  refused <- excess(f, 5)
  expect_identical(refused, list(ok = FALSE, reason = "one_patient_per_group", coef_ref = 0,
                                 coef_comp = 0, difference = 0, se = 0, df = 0, p = 1, tau2 = 0,
                                 influence = numeric(0), unit_summary = numeric(0),
                                 unit_info = numeric(0), image_weight = numeric(0),
                                 n_eff = numeric(0), n_units = numeric(0)))
  # One more image of reference unit 0, in comparison group 2.
  g <- unit_rows(9, 0:5, rep(0:1, 3), spread = 0.5)
  g$rows <- Map(c, g$rows, list(img = 50L, O = 3, E = 1, n = 2, v = 1))
  g$unit <- c(g$unit, 0L)
  g$group <- c(g$group, 2L)
  expect_error(excess(g, 6), "excess_test: a unit spans both groups", fixed = TRUE)
  # A left-out row of the unit is no second group.
  g$group[length(g$group)] <- -1L
  expect_true(excess(g, 6)$ok)
})

test_that("the routines refuse codes, counts and flags they cannot use", {
  f <- unit_rows(10, 0:5, rep(0:1, 3), spread = 0.5)
  J <- length(f$unit)
  with_code <- function(x, i, value) { x[i] <- value; x }
  cases <- list(
    list(quote(excess(list(rows = f$rows, unit = f$unit[-1], group = f$group), 6)),
         "excess_test: one unit and group per row"),
    list(quote(excess(list(rows = f$rows, unit = f$unit, group = c(f$group, 0L)), 6)),
         "excess_test: one unit and group per row"),
    list(quote(excess(modifyList(f, list(unit = with_code(f$unit, 2, NA))), 6)),
         "unit has an NA or negative code at position 2"),
    list(quote(excess(modifyList(f, list(unit = with_code(f$unit, 3, -1L))), 6)),
         "unit has an NA or negative code at position 3"),
    list(quote(excess(f, 5)), paste0("unit has a code outside [0, n_units) at position ",
                                     match(5L, f$unit))),
    list(quote(excess(modifyList(f, list(group = with_code(f$group, 1, NA))), 6)),
         "group has an NA code at position 1"),
    list(quote(excess(f, NA)), "n_units must be a non-negative integer"),
    list(quote(excess(f, -1)), "n_units must be a non-negative integer"),
    list(quote(excess(f, 6, random = NA)), "random must be TRUE or FALSE"),
    list(quote(excess(f, 6, pooled = NA)), "pooled must be TRUE or FALSE"),
    list(quote(excess(f, 6, variance = c("a", "b"))),
         "Expecting a single string value: [type=character; extent=2]."),
    list(quote(rt("stats_test_rules", NA)), "allocation must be TRUE or FALSE"),
    list(quote(rt("stats_image_heterogeneity_rows", f$rows, f$unit[-1])),
         "image_heterogeneity_rows: one unit per row"),
    list(quote(rt("stats_image_heterogeneity_rows", f$rows, with_code(f$unit, 4, NA))),
         "unit has an NA or negative code at position 4"),
    list(quote(rt("stats_effective_units", f$rows, f$unit, f$group[-1], 2L, 0)),
         "effective_units: one unit and group per row"),
    list(quote(rt("stats_effective_units", f$rows, f$unit, f$group, NA_integer_, 0)),
         "n_groups must be a non-negative integer"),
    list(quote(rt("stats_effective_units", f$rows, with_code(f$unit, 1, -2L), f$group, 2L, 0)),
         "unit has an NA or negative code at position 1"),
    list(quote(rt("stats_effective_units", f$rows, f$unit, with_code(f$group, 5, NA), 2L, 0)),
         "group has an NA code at position 5"),
    list(quote(rt("stats_informative_units", f$rows, c(f$unit, 0L), f$group, 2L)),
         "informative_units: one unit and group per row"),
    list(quote(rt("stats_informative_units", f$rows, f$unit, f$group, -1L)),
         "n_groups must be a non-negative integer"),
    list(quote(rt("stats_informative_units", f$rows, with_code(f$unit, J, NA), f$group, 2L)),
         paste("unit has an NA or negative code at position", J)),
    list(quote(rt("stats_informative_units", f$rows, f$unit, with_code(f$group, 2, NA), 2L)),
         "group has an NA code at position 2"))
  for (cs in cases)
    expect_error(eval(cs[[1]]), cs[[2]], fixed = TRUE, info = deparse(cs[[1]]))
  # A unit beyond n_units is fine on a left-out row.
  g <- modifyList(f, list(group = with_code(f$group, match(5L, f$unit), -1L)))
  g$group[g$unit == 5L] <- -1L
  expect_true(excess(g, 5)$ok)
})

test_that("the rule flags do not depend on the null", {
  want <- list(pooled_dispersion = FALSE, min_effective_units = TRUE, min_n_eff = 3)
  expect_identical(rt("stats_test_rules", TRUE), want)
  expect_identical(rt("stats_test_rules", FALSE), want)
})

test_that("image heterogeneity rows carry the between-image variance of metafor's PM fit", {
  skip_if_not_installed("metafor")
  f <- gappy(11, spread = 0.5)
  # Images of one unit differ by more than their variances say.
  f$rows$O <- f$rows$O + f$rows$n * rnorm(length(f$unit), sd = 0.6)
  het <- rt("stats_image_heterogeneity_rows", f$rows, f$unit)
  y <- with(f$rows, (O - E) / n); s <- with(f$rows, v / n^2)
  fit <- metafor::rma.uni(y, s, mods = ~ 0 + factor(f$unit), method = "PM",
                          control = list(tol = 1e-14, maxiter = 1000))
  tau2 <- attr(het, "tau2_image")
  expect_gt(tau2, 0)
  expect_equal(tau2, fit$tau2, tolerance = 1e-9)
  expect_identical(het$img, f$rows$img)
  expect_equal(het$O, y)
  expect_identical(het$E, numeric(length(y)))
  expect_identical(het$n, rep(1, length(y)))
  expect_equal(het$v, s + tau2)
  # Images of one unit far apart: the root lies beyond 1e-4 * 4^17.
  g <- f
  g$rows$O <- f$rows$O + f$rows$n * rnorm(length(f$unit), sd = 1e4)
  far <- attr(rt("stats_image_heterogeneity_rows", g$rows, g$unit), "tau2_image")
  y <- with(g$rows, (O - E) / n)
  fit <- metafor::rma.uni(y, s, mods = ~ 0 + factor(g$unit), method = "PM",
                          control = list(tol = 1e-14, maxiter = 1000))
  expect_gt(far, 20 * 1e-4 * 4^17)
  expect_equal(far, fit$tau2, tolerance = 1e-9)
  # One row per unit: no within-unit variance, rows (y, 0, 1, s).
  single <- rt("stats_image_heterogeneity_rows", f$rows, seq_along(f$unit) - 1L)
  expect_identical(attr(single, "tau2_image"), 0)
  expect_equal(single$v, s)
})

test_that("effective and informative units agree with brute force", {
  f <- gappy(12, spread = 0.5)
  groups <- pmax(f$group, -1L)
  kish_by_group <- function(tau2, n_groups) {
    vapply(seq_len(n_groups) - 1L, function(g) {
      rows <- groups == g
      if (!any(rows)) return(0)
      info <- tapply(with(f$rows, n^2 / v)[rows], f$unit[rows], sum)
      w <- 1 / (1 / info + tau2)
      sum(w)^2 / sum(w^2)
    }, 0)
  }
  for (tau2 in c(0, 0.05, 3))
    expect_equal(rt("stats_effective_units", f$rows, f$unit, f$group, 4L, tau2),
                 kish_by_group(tau2, 4), tolerance = 1e-12, info = tau2)
  # Equal unit weights count every unit; no groups gives an empty vector.
  eq <- list(img = 0:5, O = c(1, 2, 3, 4, 5, 6), E = numeric(6), n = rep(2, 6), v = rep(1, 6))
  expect_equal(rt("stats_effective_units", eq, c(0L, 1L, 2L, 0L, 1L, 2L), rep(0L, 6), 1L, 0.5), 3)
  expect_identical(rt("stats_effective_units", eq, 0:5, rep(0L, 6), 0L, 0), numeric(0))

  # Informative units: a unit counts under the group of its last in-range row
  # when one of its rows has an estimate other than exactly +1 or -1.
  rows <- list(img = 0:7, O = c(3, 1, 5, 0, 2, 2, NaN, 4), E = c(1, 3, 1, 2, 0, 1, 0, 0),
               n = c(2, 2, 2, 2, 4, 1, 1, 4), v = rep(1, 8))
  # estimates:                  1, -1,  2, -1, 0.5, 1, NaN, 1
  unit <- c(0L, 0L, 1L, 2L, 2L, 3L, 4L, 5L)
  group <- c(0L, 1L, 0L, 1L, 7L, 0L, 1L, -1L)
  brute <- function(n_groups) {
    y <- with(rows, (O - E) / n)
    out <- integer(n_groups)
    for (u in unique(unit)) {
      r <- unit == u & group >= 0 & group < n_groups
      if (!any(r)) next
      g <- tail(group[r], 1)
      if (any(abs(y[r]) != 1 | is.nan(y[r]))) out[g + 1] <- out[g + 1] + 1L
    }
    out
  }
  for (G in c(2L, 8L))
    expect_identical(rt("stats_informative_units", rows, unit, group, G), brute(G), info = G)
  # By hand for two groups: unit 0 (+1, -1) and unit 2 (-1; its 0.5 row is out
  # of range) count nowhere, unit 1 counts in group 0 and unit 4 (NaN) in 1.
  expect_identical(rt("stats_informative_units", rows, unit, group, 2L), c(1L, 1L))
  expect_identical(rt("stats_informative_units", rows, unit, group, 8L),
                   c(1L, 1L, 0L, 0L, 0L, 0L, 0L, 1L))
})

# The fixed-effect test on the unit means as clubSandwich computes it for the
# whitened least-squares fit: CR2 with every unit its own cluster and the HTZ
# degrees of freedom. The whitened form keeps clubSandwich's own algebra
# well conditioned where one unit holds nearly all of its group's weight
# (through metafor's fit it reports df Inf there).
peer_whitened <- function(f, tau2 = 0) {
  y <- with(f$rows, (O - E) / n); s <- with(f$rows, v / n^2)
  codes <- unique(f$unit)
  info <- vapply(codes, function(c) sum(1 / s[f$unit == c]), 0)
  yu <- vapply(codes, function(c) sum(y[f$unit == c] / s[f$unit == c]), 0) / info
  comp <- vapply(codes, function(c) as.numeric(f$group[f$unit == c][1] != 0), 0)
  r <- 1 / sqrt(1 / info + tau2)
  X <- cbind(ref = (1 - comp) * r, comp = comp * r)
  fit <- lm(yu * r ~ 0 + X)
  V <- clubSandwich::vcovCR(fit, cluster = seq_along(yu), type = "CR2")
  L <- c(-1, 1)
  w <- clubSandwich::Wald_test(fit, constraints = matrix(L, 1), vcov = V, test = "HTZ")
  list(difference = sum(L * coef(fit)), se = sqrt(drop(L %*% V %*% L)), df = w$df_denom,
       p = w$p_val)
}

test_that("a unit holding nearly all of its group's weight leaves df and p to clubSandwich", {
  skip_if_not_installed("clubSandwich")
  # One unit per group (or two in one group) of variance s against 1 for the
  # others; its leverage is 1 - O(s). Units of one row, and units of three
  # images whose variances add up to the same unit variance.
  O <- c(0.3, -0.5, 1.2, 0.1, 2, 2.7, 1.1, 3.4)
  layout <- function(s, small, per = 1) {
    v <- rep(1, 8); v[small] <- s
    unit <- rep(0:7, each = per)
    list(rows = list(img = seq_along(unit) - 1L, O = O[unit + 1], E = numeric(length(unit)),
                     n = rep(1, length(unit)), v = v[unit + 1] * per),
         unit = as.integer(unit), group = as.integer(unit >= 4))
  }
  cases <- expand.grid(s = 10^-(4:10), small = c("one each", "two in comp", "images"),
                       stringsAsFactors = FALSE)
  for (k in seq_len(nrow(cases))) {
    cs <- cases[k, ]
    f <- switch(cs$small, "one each" = layout(cs$s, c(1, 5)),
                "two in comp" = layout(cs$s, c(1, 5, 6)), images = layout(cs$s, c(1, 5), per = 3))
    for (random in c(FALSE, TRUE)) {
      info <- paste(cs$s, cs$small, random)
      got <- excess(f, 8, random)
      expect_true(got$ok, info = info)
      if (random && cs$small == "two in comp") {
        # Two units of tiny variance and different means need a tau2: it is
        # the root of Q(tau2) = units - 2, and it ends the leverage near one.
        y <- f$rows$O[!duplicated(f$unit)]
        s <- tapply(f$rows$v, f$unit, function(v) 1 / sum(1 / v))
        w <- 1 / (s + got$tau2)
        g <- f$group[!duplicated(f$unit)]
        Q <- sum(w * (y - ave(w * y, g, FUN = sum) / ave(w, g, FUN = sum))^2)
        expect_equal(Q, 6, tolerance = 1e-9, info = info)
      } else {
        # Q(0) stays below its df, so the search keeps tau2 at 0.
        expect_identical(got$tau2, 0, info = info)
      }
      want <- peer_whitened(f, got$tau2)
      for (key in c("difference", "se", "df", "p"))
        expect_equal(got[[key]], want[[key]], tolerance = 1e-6, info = paste(info, key))
      expect_equal(sum(got$influence^2), got$se^2, tolerance = 1e-9, info = info)
    }
  }
})

# Ten units of `per` images each, five per group, with z drawn per unit.
long_rows <- function(mean, wobble, per = rep(200, 10), seed = 31) {
  set.seed(seed)
  unit <- rep(0:9, per)
  wobbled_rows(unit, as.integer(unit >= 5), rnorm(10), mean, wobble)
}

test_that("unit means of many images apart by a tiny relative amount are tested", {
  skip_if_not_installed("metafor")
  skip_if_not_installed("clubSandwich")
  # The residuals are 1e-11 of the estimates, so ours and the peer's carry
  # relative rounding of up to about 1e-4 in se; p is compared on the log
  # scale, since a p of 1e-70 multiplies that by t^2.
  uneven <- c(50, 350, 200, 120, 280, 200, 90, 310, 170, 230)
  cases <- list(
    list(mean = c(0.5, 0.5), wobble = c(1e-11, 1e-11), per = rep(200, 10), tol = 1e-3),
    list(mean = c(0.5, 0.5), wobble = c(1e-10, 1e-10), per = rep(200, 10), tol = 1e-4),
    list(mean = c(0.5, 0.5), wobble = c(1e-11, 1e-11), per = uneven, tol = 1e-3),
    list(mean = c(-3, 40), wobble = c(1e-11, 1e-11), per = uneven, tol = 1e-3),
    list(mean = c(0.5, 0.5 + 4e-12), wobble = c(0, 1e-11), per = uneven, tol = 1e-3))
  for (cs in cases) {
    f <- long_rows(cs$mean, cs$wobble, cs$per)
    for (random in c(FALSE, TRUE)) {
      info <- paste(cs$mean[2], cs$wobble[1], cs$wobble[2], cs$per[1], random)
      got <- excess(f, 10, random)
      want <- peer_excess(f, 10, random)
      expect_gt(got$se, 0, label = info)
      for (key in c("se", "difference"))
        expect_equal(got[[key]], want[[key]], tolerance = cs$tol, info = paste(info, key))
      expect_equal(log(got$p), log(want$p), tolerance = cs$tol, info = info)
      expect_equal(got$df, want$df, tolerance = 1e-9, info = info)
      if (cs$wobble[1] == 0) expect_identical(got$influence[1:5], numeric(5), info = info)
      else expect_true(all(got$influence[1:5] != 0), info = info)
    }
  }
  # The same images with means exactly equal within each group: no variation.
  for (per in list(rep(200, 10), uneven)) for (mean in list(c(0.5, 0.5), c(-3, 40), c(1e6 / 3, 0.1))) {
    info <- paste(per[1], mean[1], mean[2])
    f <- long_rows(mean, c(0, 0), per)
    expect_identical(excess(f, 10), refusal("no_variation"), info = info)
    hk <- excess(f, 10, variance = "hartung_knapp")
    expect_identical(hk$tau2, 0, info = info)
    expect_identical(hk$influence, numeric(10), info = info)
  }
})

# U units of `per` images, the first half the reference group; every image of
# unit u in group g has the estimate mean[g] * (1 + wobble * z_u) with z
# alternating -0.5, 0.5 in each group, and E of size E0 (0: none).
tiny_rows <- function(U, mean, wobble, E0 = 0, per = 200, seed = 31) {
  set.seed(seed)
  z <- rep(rep(c(-0.5, 0.5), length.out = U / 2), 2)
  unit <- rep(0:(U - 1), each = per); group <- as.integer(unit >= U / 2)
  J <- length(unit)
  n <- runif(J, 4, 30); v <- n * runif(J, 0.5, 3)
  E <- if (E0 == 0) numeric(J) else E0 * runif(J, 1, 2)
  est <- mean[group + 1] * (1 + wobble * z[unit + 1])
  list(rows = list(img = seq_len(J) - 1L, O = E + n * est, E = E, n = n, v = v),
       unit = as.integer(unit), group = group)
}

# The same test on the rows' estimates shifted by `centre` and scaled by 1/k
# (E 0, n 1, v / k^2), which leaves t, df and p as they are and the se times
# 1/k. The peer route run on the raw rows reports residuals of some of these
# units as exactly 0; on the standardised rows it sees them.
standardised <- function(f, centre, k) {
  y <- with(f$rows, (O - E) / n); s <- with(f$rows, v / n^2)
  J <- length(y)
  list(rows = list(img = f$rows$img, O = (y - centre) / k, E = numeric(J), n = rep(1, J),
                   v = s / k^2), unit = f$unit, group = f$group)
}

test_that("variation far below the estimates is tested and rounding of O is not", {
  skip_if_not_installed("metafor")
  skip_if_not_installed("clubSandwich")
  # Unit means a relative 1e-13 apart over 200 images each, E = 0: some
  # thousand units of rounding of the estimates.
  k <- 2^-44
  tested <- list(list(U = 6, d = 3e-13), list(U = 8, d = 3e-13), list(U = 10, d = 2e-13))
  for (cs in tested) for (random in c(TRUE, FALSE)) {
    info <- paste(cs$U, cs$d, random)
    f <- tiny_rows(cs$U, c(0.5, 0.5 * (1 + cs$d)), 1e-13)
    got <- excess(f, cs$U, random)
    want <- peer_excess(standardised(f, 0.5, k), cs$U, random)
    expect_true(got$ok, info = info)
    expect_lt(abs(got$p - want$p), 1e-3, label = info)
    expect_equal(got$p, want$p, tolerance = 0.02, info = info)
    expect_equal(got$se, want$se * k, tolerance = 2e-3, info = info)
    expect_equal(got$df, want$df, tolerance = 1e-9, info = info)
    expect_identical(got$tau2, 0, info = info)
    expect_true(all(got$influence != 0), info = info)
  }
  # E of 1e6 and 1e8 and estimates equal within each group: O = E + n y
  # carries the rounding of a number of E's size, which is all the unit means
  # differ by. A real relative spread of 1e-6 at E = 1e6 is tested.
  for (E0 in c(1e6, 1e8)) for (random in c(TRUE, FALSE)) {
    f <- tiny_rows(10, c(0.5, 0.8), 0, E0 = E0)
    y <- with(f$rows, (O - E) / n)
    expect_gt(max(abs(y - c(0.5, 0.8)[f$group + 1])), 0)
    expect_identical(excess(f, 10, random), refusal("no_variation"), info = paste(E0, random))
  }
  f <- tiny_rows(10, c(0.5, 0.8), 1e-6, E0 = 1e6)
  expect_matches_peer(excess(f, 10), peer_excess(f, 10), 1e-6, "1e-6 at E = 1e6")
})

# Excess-null totals of 3 types for pair 0 -> 1: 7 cells of every type in
# each of `per` images of each of ten patients (five per group), O of the
# pair per image from `O`.
many_image_study <- function(O, per) {
  B <- length(O); K <- 3L
  unit <- rep(0:9, per)
  x <- array(0, c(K, K, B)); x[1, 2, ] <- O; x[1, 3, ] <- 41 - O
  y <- array(0, c(K, K, B)); y[2, 1, ] <- 150.5; y[3, 1, ] <- 150.5
  list(a = list(as.vector(x)), b = list(as.vector(y)), self_var = list(numeric(0)),
       unit = as.integer(unit), group = as.integer(unit >= 5), counts = matrix(7, B, K))
}

test_that("the pair tests test tiny variation between patients and flag none", {
  skip_if_not_installed("metafor")
  skip_if_not_installed("clubSandwich")
  # O - E cancels about a tenth of O, so a relative wobble of 1e-12 in the
  # estimates is some 30 units of rounding of O; ours and the peer's se then
  # carry relative rounding of about 1e-3.
  uneven <- c(20, 45, 30, 12, 38, 30, 9, 41, 27, 33)
  cases <- list(list(per = rep(200, 10), wobble = 1e-11, tol = 1e-3),
                list(per = uneven, wobble = 1e-11, tol = 1e-3),
                list(per = rep(200, 10), wobble = 1e-12, tol = 1e-2),
                list(per = rep(200, 10), wobble = 0), list(per = uneven, wobble = 0))
  for (cs in cases) for (het in c(TRUE, FALSE)) {
    info <- paste(cs$per[1], cs$wobble, het)
    set.seed(41)
    z <- rnorm(10)[rep(0:9, cs$per) + 1]
    st <- many_image_study(20.5 + 3.5 * (1 + cs$wobble * z), cs$per)
    res <- rt("stats_pair_tests", st$a, st$b, st$self_var, FALSE, FALSE, st$counts,
              matrix(0, 0, 0), 0L, 1L, st$unit, st$group, 10L, het, TRUE, "standard", FALSE,
              matrix(0, length(z), 0), 1L, "none", 2L)
    expect_identical(res$ok[1, 1], 1L, info = info)
    rows <- res$rows[[1]]
    f <- list(rows = rows, unit = st$unit[rows$img + 1], group = st$group[rows$img + 1])
    alone <- excess(f, 10)
    if (cs$wobble == 0) {
      # The pipeline keeps the radius with its flag; the test alone refuses it.
      expect_identical(res$not_tested[1, 1], "no_variation", info = info)
      expect_identical(res$se[1, 1], 0, info = info)
      expect_identical(alone, refusal("no_variation"), info = info)
    } else {
      expect_identical(c(res$u_se[1, 1], res$u_p[1, 1]), c(alone$se, alone$p), info = info)
      expect_identical(res$not_tested[1, 1], "", info = info)
      want <- peer_excess(f, 10)
      expect_equal(res$se[1, 1], want$se, tolerance = cs$tol, info = info)
      expect_equal(res$p[1, 1], want$p, tolerance = cs$tol, info = info)
    }
  }
})
