# The pair-test pipeline from a cell table to combined p-values: image rows
# by brute force over the cells, the heterogeneity rewrite and the excess
# test through metafor and clubSandwich, the combination over radii by its
# formulas and mvtnorm.

# A study of 10 patients (2 to 4 images each, 5 per group) and one image of
# no group and no patient. Type 1 cells sit near type 0 cells in a share of
# images that grows with the patient's group.
pt_study <- function(seed = 3) {
  set.seed(seed)
  per <- sample(2:4, 10, replace = TRUE)
  unit <- c(rep(0:9, per), NA_integer_)
  group <- c(rep(0:1, each = 5)[unit[-length(unit)] + 1L], -1L)
  pull <- c(runif(10, 0.05, 0.35) + rep(c(0, 0.3), each = 5), 0.2)[c(unit[-length(unit)] + 1L, 11L)]
  B <- length(unit)
  cells <- lapply(seq_len(B), function(m) {
    k <- sample(70:110, 1)
    x <- runif(k, 0, 50); y <- runif(k, 0, 50)
    type <- sample(0:2, k, replace = TRUE, prob = c(0.4, 0.3, 0.3))
    near <- which(type == 1L & runif(k) < pull[m])
    host <- sample(which(type == 0L), length(near), replace = TRUE)
    x[near] <- x[host] + rnorm(length(near), sd = 1.2)
    y[near] <- y[host] + rnorm(length(near), sd = 1.2)
    data.frame(x = x, y = y, type = type, image = m - 1L)
  })
  cells <- do.call(rbind, cells)
  by_image <- split(cells, cells$image)
  list(cells = cells, dist = lapply(by_image, function(cl) as.matrix(dist(cl[, c("x", "y")]))),
       types = lapply(by_image, `[[`, "type"), unit = unit, group = group, B = B, K = 3L, n_units = 10L,
       offsets = c(0L, cumsum(tabulate(cells$image + 1L, B))),
       counts = unname(t(sapply(split(cells$type + 1L, cells$image), tabulate, nbins = 3))),
       radii = c(3, 5, 8))
}

# Rows of one image set, straight from the cells: the non-from cells each have
# a count c of from cells within r (or, allocation null, an indicator of at
# least one); the to cells are a sample of N_to of them, so O is the sample's
# sum, E its mean and v its without-replacement variance.
brute_rows <- function(st, from, to, r, allocation) {
  out <- NULL
  for (m in seq_len(st$B)) {
    if (st$group[m] < 0) next
    type <- st$types[[m]]
    other <- type != from
    c <- rowSums(st$dist[[m]][other, type == from, drop = FALSE] <= r)
    if (allocation) c <- as.numeric(c > 0)
    M <- length(c); N_to <- sum(type == to)
    O <- sum(c[type[other] == to])
    E <- N_to * mean(c)
    v <- if (M > 1) N_to * (M - N_to) / (M - 1) * mean((c - mean(c))^2) else 0
    if (N_to > 0 && v > 1e-12 * N_to^2)
      out <- rbind(out, c(img = m - 1L, O = O, E = E, n = N_to, v = v))
  }
  out <- as.data.frame(out)
  out$img <- as.integer(out$img)
  if (allocation) {
    # The scale is the room the estimate has on the side of the overall excess.
    out$n <- if (sum(out$O - out$E) < 0) out$E else out$n - out$E
    out <- out[out$n >= 1, ]
  }
  out
}

# The excess test of rows already rewritten with the between-image variance,
# through unit means and a meta-regression on the group.
peer_excess <- function(y, s, u, g, n_units) {
  codes <- unique(u)
  info <- vapply(codes, function(c) sum(1 / s[u == c]), 0)
  yu <- vapply(codes, function(c) sum(y[u == c] / s[u == c]), 0) / info
  gu <- g[match(codes, u)]
  if (min(table(factor(gu, 0:1))) < 2) return(NULL)
  fit <- metafor::rma.uni(yu, 1 / info, mods = ~ gu, method = "PM",
                          control = list(tol = 1e-14, maxiter = 1000))
  V <- clubSandwich::vcovCR(fit, cluster = seq_along(yu), type = "CR2")
  ct <- clubSandwich::coef_test(fit, vcov = V, test = "Satterthwaite", coefs = 2)
  est <- clubSandwich::vcovCR(fit, cluster = seq_along(yu), type = "CR2", form = "estfun")
  influence <- numeric(n_units)
  influence[codes + 1] <- est[2, ]
  w <- weights(fit)
  kish <- vapply(0:1, function(k) sum(w[gu == k])^2 / sum(w[gu == k]^2), 0)
  wu <- w / ave(w, gu, FUN = sum)
  b <- unname(coef(fit))
  list(difference = b[2], se = ct$SE, df = ct$df_Satt, p = ct$p_Satt, tau2 = fit$tau2,
       coef_ref = b[1], coef_comp = b[1] + b[2], influence = influence,
       image_weight = unname((1 / s) / info[match(u, codes)] * wu[match(u, codes)]),
       few = any(kish < pmin(0.5 * table(factor(gu, 0:1)), 3)))
}

# The pipeline for one pair and radius by the peer route, kept once computed.
peer_cache <- new.env()
peer_radius <- function(st, from, to, r, allocation) {
  key <- paste(from, to, r, allocation)
  if (is.null(peer_cache[[key]])) peer_cache[[key]] <- peer_radius_fit(st, from, to, r, allocation)
  peer_cache[[key]]
}
peer_radius_fit <- function(st, from, to, r, allocation) {
  rows <- brute_rows(st, from, to, r, allocation)
  u <- st$unit[rows$img + 1L]; g <- st$group[rows$img + 1L]
  y <- (rows$O - rows$E) / rows$n; s <- rows$v / rows$n^2
  het <- metafor::rma.uni(y, s, mods = ~ 0 + factor(u), method = "PM",
                          control = list(tol = 1e-14, maxiter = 1000))
  s2 <- s + het$tau2
  c(list(n_rows = nrow(rows), side = if (!allocation) 0 else if (sum(rows$O - rows$E) < 0) -1 else 1,
         tau2_image = het$tau2, rows = list(img = rows$img, O = y, E = rep(0, length(y)),
                                            n = rep(1, length(y)), v = s2)),
    list(ex = peer_excess(y, s2, u, g, st$n_units)))
}

# Combination rules by their formulas; st: list of per-radius (t, df, p,
# influence) of the radii that entered, radius numbers 1-based.
strength <- function(t, df) -qnorm(pt(abs(t), df, lower.tail = FALSE))
cosine <- function(a, b) sum(a * b) / sqrt(sum(a^2) * sum(b^2))
peer_combine <- function(st, radius, mode) {
  t <- vapply(st, `[[`, 0, "t"); df <- vapply(st, `[[`, 0, "df"); p <- vapply(st, `[[`, 0, "p")
  if (mode == "cauchy") {
    k <- which.min(p)
    return(list(p = 0.5 - atan(mean(tan((0.5 - p[!is.na(p)]) * pi))) / pi,
                best = radius[k], p_best = p[k]))
  }
  valid <- which(is.finite(t) & is.finite(df))
  if (mode == "maxT") {
    kept <- valid[1]
    for (k in valid[-1])
      if (all(vapply(kept, function(j) abs(cosine(st[[j]]$influence, st[[k]]$influence)), 0) <= 0.995))
        kept <- c(kept, k)
  } else {
    kept <- valid
  }
  z <- strength(t[kept], df[kept])
  best <- if (max(z) > 0) kept[which.max(z)] else 1L
  M <- max(0, z)
  if (length(kept) == 1) {
    pc <- 2 * pt(-abs(t[kept]), df[kept])
  } else if (mode == "maxT") {
    C <- outer(kept, kept, Vectorize(function(a, b) cosine(st[[a]]$influence, st[[b]]$influence)))
    set.seed(1)
    pc <- 1 - as.numeric(mvtnorm::pmvnorm(rep(-M, length(kept)), rep(M, length(kept)), corr = C,
                                          algorithm = mvtnorm::GenzBretz(maxpts = 2e5, abseps = 1e-6)))
  } else {
    V <- sum(acos(pmin(1, pmax(-1, mapply(function(a, b) cosine(st[[a]]$influence, st[[b]]$influence),
                                          kept[-length(kept)], kept[-1])))))
    pc <- min(1, 2 * pnorm(-M) + exp(-M^2 / 2) * V / pi)
  }
  list(p = pc, best = radius[best], p_best = p[best])
}

# stats_pair_tests with defaults that a call may override by name.
pair_call <- function(st, totals, pairs, allocation = FALSE, weights = matrix(0, 0, 0),
                      image_heterogeneity = TRUE, random = TRUE, variance = "standard",
                      abundance = FALSE, design = matrix(0, st$B, 0), design_radius = 1L,
                      combination = "maxT", threads = 2L, unit = st$unit, group = st$group,
                      n_units = st$n_units, counts = st$counts) {
  rt("stats_pair_tests", totals$a, totals$b, totals$self_var, allocation, FALSE, counts,
     weights, as.integer(pairs$from), as.integer(pairs$to), as.integer(unit),
     as.integer(group), as.integer(n_units), image_heterogeneity, random, variance, abundance,
     design, as.integer(design_radius), combination, as.integer(threads))
}

study_totals <- function(st, allocation) {
  ds <- rt("dataset_create", st$cells$x, st$cells$y, as.integer(st$cells$type),
           as.integer(st$offsets), st$K)
  tot <- rt("dataset_multi_radius_totals", ds, st$radii, allocation, st$K, 0L, 0L)
  if (allocation)
    list(a = lapply(tot, function(s) as.vector(s$any)),
         b = lapply(tot, function(s) as.vector(s$self_expected)),
         self_var = lapply(tot, function(s) as.vector(s$self_var)))
  else
    list(a = lapply(tot, function(s) as.vector(s$totals)),
         b = lapply(tot, function(s) as.vector(s$sq)),
         self_var = lapply(tot, function(s) as.vector(s$self_var)))
}

test_that("the pair tests are registered with 20 arguments", {
  expect_registered("stats_pair_tests")
  expect_identical(getDLLRegisteredRoutines("talvoR")$.Call[["_talvoR_stats_pair_tests"]]$numParameters, 20L)
})

st <- pt_study()
excess_totals <- study_totals(st, FALSE)
pairs <- data.frame(from = c(0L, 1L, 2L), to = c(1L, 0L, 1L))

# What the pair tests should give by the peer route, as their result's
# matrices (radius by pair) and per-pair vectors.
peer_pairs <- function(st, pairs, allocation, design_radius) {
  R <- length(st$radii); P <- nrow(pairs)
  num <- function() matrix(NaN, R, P)
  want <- list(ok = matrix(0L, R, P), side = matrix(0L, R, P), n_rows = matrix(0L, R, P),
               tau2_image = num(), difference = num(), se = num(), df = num(), p = num(),
               tau2 = num(), coef_ref = num(), coef_comp = num(),
               not_tested = matrix("", R, P), rows = vector("list", P),
               image_weight = vector("list", P), entered = vector("list", P))
  for (p in seq_len(P)) {
    entered <- list(); radius <- integer(0)
    for (r in seq_len(R)) {
      peer <- peer_radius(st, pairs$from[p], pairs$to[p], st$radii[r], allocation)
      want$n_rows[r, p] <- peer$n_rows
      want$side[r, p] <- as.integer(peer$side)
      want$tau2_image[r, p] <- peer$tau2_image
      ex <- peer$ex
      if (r == design_radius) {
        want$rows[[p]] <- peer$rows
        want$image_weight[[p]] <- if (is.null(ex)) numeric(0) else ex$image_weight
      }
      if (is.null(ex)) {
        want$not_tested[r, p] <- "one_patient_per_group"
        next
      }
      want$ok[r, p] <- 1L
      for (key in c("difference", "se", "df", "tau2", "coef_ref", "coef_comp"))
        want[[key]][r, p] <- ex[[key]]
      want$p[r, p] <- if (ex$few) NaN else ex$p
      if (ex$few) want$not_tested[r, p] <- "few_effective_units"
      radius <- c(radius, r)
      entered[[length(entered) + 1]] <- list(t = if (ex$few) NaN else ex$difference / ex$se,
                                             df = ex$df, p = want$p[r, p], influence = ex$influence)
    }
    want$entered[[p]] <- list(stats = entered, radius = radius)
  }
  want
}

test_that("the whole road matches brute-force rows, metafor and clubSandwich", {
  skip_if_not_installed("metafor")
  skip_if_not_installed("clubSandwich")
  skip_if_not_installed("mvtnorm")
  modes <- c("maxT", "davies", "cauchy")
  for (allocation in c(FALSE, TRUE)) {
    totals <- if (allocation) study_totals(st, TRUE) else excess_totals
    runs <- lapply(modes, function(mode)
      pair_call(st, totals, pairs, allocation = allocation, combination = mode, design_radius = 2L))
    res <- runs[[1]]
    want <- peer_pairs(st, pairs, allocation, design_radius = 2L)
    info <- paste("allocation", allocation)
    expect_named(res, c("ok", "side", "n_rows", "tau2_image", "coef_ref", "coef_comp",
                        "difference", "se", "df", "p", "tau2", "u_difference", "u_se", "u_df",
                        "u_p", "design", "abundance", "design_reason", "not_tested", "effect",
                        "effect_p", "rows", "image_weight", "best", "comb_p", "comb_p_best",
                        "comb_u_p"))
    expect_identical(dim(res$effect), c(1L, 3L, 3L))
    for (key in c("ok", "side", "n_rows", "not_tested"))
      expect_identical(res[[key]], want[[key]], info = paste(info, key))
    expect_equal(res$tau2_image, want$tau2_image, tolerance = 1e-9, info = info)
    for (key in c("difference", "se", "df", "tau2", "coef_ref", "coef_comp", "p"))
      expect_equal(res[[key]], want[[key]], tolerance = 1e-8, info = paste(info, key))
    # Without a design step the unadjusted columns are the reported ones.
    for (key in c("difference", "se", "df", "p"))
      expect_identical(res[[paste0("u_", key)]], res[[key]], info = paste(info, key))
    expect_identical(res$design, matrix(0L, 3, 3))
    expect_identical(res$design_reason, matrix("", 3, 3))
    expect_equal(res$rows, want$rows, tolerance = 1e-10, info = info)
    expect_equal(res$image_weight, want$image_weight, tolerance = 1e-9, info = info)

    for (k in seq_along(modes)) {
      comb <- lapply(want$entered, function(e) peer_combine(e$stats, e$radius, modes[k]))
      got <- runs[[k]]
      label <- paste(info, modes[k])
      # max-T of three radii is a quasi-Monte Carlo integral to about 1e-4.
      if (modes[k] == "maxT")
        expect_lte(max(abs(got$comb_p - vapply(comb, `[[`, 0, "p"))), 2e-4, label = label)
      else
        expect_equal(got$comb_p, vapply(comb, `[[`, 0, "p"), tolerance = 1e-8, info = label)
      expect_identical(got$best, vapply(comb, function(x) as.integer(x$best), 0L), info = label)
      expect_equal(got$comb_p_best, vapply(comb, `[[`, 0, "p_best"), tolerance = 1e-8, info = label)
      # Without a design step there is no unadjusted combination.
      expect_identical(got$comb_u_p, rep(NaN, nrow(pairs)), info = label)
    }
  }
  # The co-localising pair shows the group difference the study built in.
  expect_lt(runs[[1]]$comb_p[1], 0.05)
})

test_that("results do not depend on the thread count, and a failing pair surfaces", {
  all_pairs <- expand.grid(to = 0:2, from = 0:2)
  one <- pair_call(st, excess_totals, all_pairs, threads = 1L)
  expect_identical(pair_call(st, excess_totals, all_pairs, threads = 2L), one)
  skip_on_cran()  # 8 threads below
  expect_identical(pair_call(st, excess_totals, all_pairs, threads = 8L), one)
  expect_identical(pair_call(st, excess_totals, all_pairs, threads = 0L), one)
  expect_identical(pair_call(st, excess_totals, all_pairs, threads = -3L), one)
  no_self <- excess_totals
  no_self$self_var[[2]] <- numeric(0)
  for (threads in c(1L, 8L))
    expect_error(pair_call(st, no_self, all_pairs, threads = threads),
                 "excess_image_rows: a self-pair needs self_var (Dataset::self_variances)",
                 fixed = TRUE)
  # Without a self pair the missing self variance is never read.
  expect_identical(pair_call(st, no_self, pairs)$p, pair_call(st, excess_totals, pairs)$p)
})

# Excess-null totals of 3 types crafted so that every image of a group has the
# same estimate at radius 1 (0 and 1, so that every sum is exact) while radius
# 2 and 3 vary: pair 0 -> 1 with 5 cells of types 1 and 2 and s = 20, so
# E = 10, n = 5 and v = (q - 40) * 5 / 18; q is 60 unless given per image.
flat_study <- function(q = rep(60, 12)) {
  B <- 12L; K <- 3L
  unit <- rep(0:5, each = 2); group <- rep(0:1, each = 6)
  counts <- matrix(c(4, 5, 5), B, K, byrow = TRUE)
  set.seed(5)
  a <- lapply(1:3, function(r) {
    est <- c(0, 1)[group + 1] + if (r == 1) 0 else rnorm(B, sd = 0.3)
    x <- array(0, c(K, K, B))  # R index [t, f, m]: neighbour type, focal type
    x[1, 2, ] <- 10 + 5 * est  # type-0 neighbours of the type-1 cells: O
    x[1, 3, ] <- 20 - x[1, 2, ]  # so that s = 20
    as.vector(x)
  })
  b <- lapply(1:3, function(r) {
    x <- array(0, c(K, K, B)); x[2, 1, ] <- q / 2; x[3, 1, ] <- q / 2; as.vector(x)
  })
  list(B = B, K = K, unit = unit, group = group, n_units = 6L, counts = counts,
       totals = list(a = a, b = b, self_var = list(numeric(0), numeric(0), numeric(0))))
}

test_that("a radius with no spread in either group is untested and never the best", {
  fs <- flat_study()
  call <- function(...) pair_call(fs, fs$totals, data.frame(from = 0L, to = 1L), ...)
  res <- call(combination = "cauchy")
  expect_identical(res$ok[, 1], c(1L, 1L, 1L))
  expect_identical(res$not_tested[1, 1], "no_variation")
  expect_identical(res$se[1, 1], 0)
  expect_equal(res$difference[1, 1], 1)
  expect_identical(c(res$p[1, 1], res$u_p[1, 1]), c(NaN, NaN))
  # The Cauchy combination sees radius 1 as missing: radii 2 and 3 alone.
  p23 <- res$p[2:3, 1]
  expect_equal(res$comb_p, 0.5 - atan(mean(tan((0.5 - p23) * pi))) / pi, tolerance = 1e-12)
  expect_identical(res$best, 1L + which.min(p23))
  for (mode in c("maxT", "davies")) expect_false(call(combination = mode)$best %in% 1L, info = mode)
  # A covariate cannot rescue it: the design step refuses it with the same reason.
  d <- call(design = matrix(rep(1:3, 4), fs$B, 1), combination = "cauchy")
  expect_identical(d$design[1, 1], 2L)
  expect_identical(d$design_reason[1, 1], "no_variation")
  expect_identical(d$p[1, 1], NaN)
  expect_false(d$best %in% 1L)
})

# Excess-null totals of 3 types for pair 0 -> 1 in 16 images of 7 patients
# with 1 to 4 images each: 7 cells of every type and s = 41, so E = 20.5,
# n = 7 and the same v in every image. O per image and radius comes from
# `O` (a list of 16 values per radius).
uneven_study <- function(O) {
  B <- 16L; K <- 3L
  unit <- c(0L, 1L, 1L, 2L, 2L, 2L, 3L, 4L, 4L, 5L, 5L, 5L, 5L, 6L, 6L, 6L)
  a <- lapply(O, function(o) {
    x <- array(0, c(K, K, B)); x[1, 2, ] <- o; x[1, 3, ] <- 41 - o; as.vector(x)
  })
  b <- lapply(O, function(o) {
    x <- array(0, c(K, K, B)); x[2, 1, ] <- 150.5; x[3, 1, ] <- 150.5; as.vector(x)
  })
  list(B = B, K = K, unit = unit, group = as.integer(unit >= 3), n_units = 7L,
       counts = matrix(7, B, K),
       totals = list(a = a, b = b, self_var = rep(list(numeric(0)), length(O))))
}

test_that("groups constant within themselves are untested whatever their values", {
  one <- data.frame(from = 0L, to = 1L)
  unit <- uneven_study(list(0))$unit
  # An ordinary radius: estimates that vary between and within patients.
  ordinary <- c(14, 12, 16, 13, 15, 11, 25, 27, 23, 26, 24, 28, 22, 25, 27, 24)
  # 17 and 23 happen to sum exactly; the others leave rounding behind.
  values <- list(c(13, 26), c(17, 23), c(13, 23), c(11.3, 29.9), c(20.5 - 1e-4, 20.5 + 3e-6))
  for (lo_hi in values) for (het in c(TRUE, FALSE)) {
    O <- ifelse(unit >= 3, lo_hi[2], lo_hi[1])
    info <- paste(lo_hi[1], lo_hi[2], het)
    alone <- uneven_study(list(O))
    res <- pair_call(alone, alone$totals, one, combination = "none", image_heterogeneity = het)
    expect_identical(res$ok[1, 1], 1L, info = info)
    expect_identical(res$not_tested[1, 1], "no_variation", info = info)
    expect_identical(res$se[1, 1], 0, info = info)
    expect_identical(c(res$p[1, 1], res$u_p[1, 1]), c(NaN, NaN), info = info)
    expect_equal(res$difference[1, 1], diff(lo_hi) / 7, tolerance = 1e-12, info = info)
    # A covariate cannot rescue it.
    d <- pair_call(alone, alone$totals, one, combination = "none", image_heterogeneity = het,
                   design = cbind(seq_len(alone$B) %% 3))
    expect_identical(d$design[1, 1], 2L, info = info)
    expect_identical(d$design_reason[1, 1], "no_variation", info = info)
    expect_identical(d$p[1, 1], NaN, info = info)
    # Beside the ordinary radius it enters the combination as missing: the
    # combination is the ordinary radius's own test.
    both <- uneven_study(list(O, ordinary))
    for (mode in c("maxT", "cauchy")) {
      label <- paste(info, mode)
      res <- pair_call(both, both$totals, one, combination = mode, image_heterogeneity = het)
      expect_identical(res$not_tested[, 1], c("no_variation", ""), info = label)
      expect_identical(res$se[1, 1], 0, info = label)
      expect_identical(res$best, 2L, info = label)
      expect_equal(res$comb_p, res$p[2, 1], tolerance = 1e-12, info = label)
      expect_identical(res$comb_p_best, res$p[2, 1], info = label)
    }
  }
})

test_that("a radius whose estimates vary slightly within a group is tested", {
  skip_if_not_installed("metafor")
  skip_if_not_installed("clubSandwich")
  one <- data.frame(from = 0L, to = 1L)
  unit <- uneven_study(list(0))$unit
  z <- c(0.3, -1.1, 0.8, 1.4, -0.6, 0.2, -0.9)[unit + 1]
  # Patient means apart by 1e-9 of the estimates in one group or in both.
  for (wobble in list(c(1e-9, 1e-9), c(0, 1e-9), c(1e-9, 0))) {
    g <- as.integer(unit >= 3)
    est <- ifelse(g == 1, 5.5 / 7, -7.5 / 7) * (1 + wobble[g + 1] * z)
    fx <- uneven_study(list(20.5 + 7 * est))
    res <- pair_call(fx, fx$totals, one, combination = "none")
    info <- paste(wobble, collapse = " ")
    expect_identical(res$not_tested[1, 1], "", info = info)
    expect_gt(res$se[1, 1], 0, label = info)
    rows <- res$rows[[1]]
    want <- peer_excess(rows$O, rows$v, unit[rows$img + 1], g[rows$img + 1], fx$n_units)
    expect_equal(res$se[1, 1], want$se, tolerance = 1e-4, info = info)
    expect_equal(res$p[1, 1], want$p, tolerance = 1e-4, info = info)
    expect_equal(res$df[1, 1], want$df, tolerance = 1e-9, info = info)
  }
})

test_that("malformed inputs are refused before any worker starts", {
  tot <- excess_totals
  B <- st$B; K <- st$K
  with_a <- function(r, x) { tot$a[[r]] <- x; tot }
  cases <- list(
    list(list(totals = list(a = tot$a, b = tot$b[1:2], self_var = tot$self_var)),
         "stats_pair_tests: one a, b and self_var per radius"),
    list(list(totals = list(a = list(), b = list(), self_var = list())),
         "stats_pair_tests: one a, b and self_var per radius"),
    list(list(totals = with_a(2, tot$a[[2]][-1])),
         sprintf("a[[2]] must have %d values, not %d", B * K * K, B * K * K - 1)),
    list(list(totals = tot, allocation = TRUE),
         sprintf("b[[1]] must have %d values, not %d", B * K, B * K * K)),
    list(list(totals = list(a = tot$a, b = tot$b, self_var = list(tot$self_var[[1]], 1:3, numeric(0)))),
         sprintf("self_var[[2]] must be empty or have %d values, not 3", B * K)),
    list(list(counts = replace(st$counts, 5, NA)), "counts has an NA or negative value at position 5"),
    list(list(counts = replace(st$counts, 7, -1)), "counts has an NA or negative value at position 7"),
    list(list(weights = matrix(1, K, B - 1)),
         sprintf("weights must have 0 rows or be a %d x %d matrix, not %d x %d", K, B, K, B - 1)),
    list(list(weights = replace(matrix(1, K, B), 4, NaN)),
         "weights has an NA or negative value at position 4"),
    list(list(design = matrix(1, B - 1, 2)),
         sprintf("design must have 0 columns or be a %d x 2 matrix, not %d x 2", B, B - 1)),
    list(list(unit = st$unit[-1]), sprintf("unit must have %d values, not %d", B, B - 1)),
    list(list(group = c(st$group, 0L)), sprintf("group must have %d values, not %d", B, B + 1)),
    list(list(pairs = data.frame(from = 0L, to = 1L)[c(1, 1), ][, 1, drop = FALSE]),
         "to must have 2 values, not 0"),
    list(list(pairs = data.frame(from = c(0L, 3L), to = 1L)),
         "from has a code outside [0, 3) at position 2"),
    list(list(pairs = data.frame(from = 0L, to = NA_integer_)),
         "to has a code outside [0, 3) at position 1"),
    list(list(unit = replace(st$unit, 2, NA)), "unit has a code outside [0, n_units) at position 2"),
    list(list(unit = replace(st$unit, 3, 10L)), "unit has a code outside [0, n_units) at position 3"),
    list(list(n_units = NA), "n_units must be a non-negative integer"),
    list(list(n_units = -1L), "n_units must be a non-negative integer"),
    list(list(design_radius = NA), "design_radius must not be NA"),
    list(list(threads = NA), "threads must not be NA"),
    list(list(allocation = NA), "allocation must be TRUE or FALSE"),
    list(list(random = NA), "random must be TRUE or FALSE"),
    list(list(abundance = c(TRUE, FALSE)), "abundance must be TRUE or FALSE"),
    list(list(image_heterogeneity = NA), "image_heterogeneity must be TRUE or FALSE"))
  for (cs in cases) {
    args <- list(st = st, totals = tot, pairs = pairs)
    args[names(cs[[1]])] <- cs[[1]]
    expect_error(do.call(pair_call, args), cs[[2]], fixed = TRUE, info = cs[[2]])
  }
  self_excluded_na <- tryCatch(
    rt("stats_pair_tests", tot$a, tot$b, tot$self_var, FALSE, NA, st$counts, matrix(0, 0, 0),
       0L, 1L, st$unit, st$group, 10L, TRUE, TRUE, "standard", FALSE, matrix(0, B, 0), 1L,
       "maxT", 1L), error = conditionMessage)
  expect_identical(self_excluded_na, "self_excluded must be TRUE or FALSE")
  # What stays allowed: the unit of an image without a group is never read,
  # and an NA group drops its image like a negative one.
  ungrouped <- which(st$group < 0)
  expect_identical(is.na(st$unit[ungrouped]), TRUE)
  na_group <- pair_call(st, tot, pairs, group = replace(st$group, ungrouped, NA))
  expect_identical(na_group, pair_call(st, tot, pairs))
})

test_that("a coercion warning of an a, b or self_var element reaches the caller", {
  # Signalled only, the warning lets the call go on with the real parts (an
  # integer element converts without one); under options(warn = 2) the call
  # stops with the warning's text.
  msg <- "imaginary parts discarded in coercion"
  want <- pair_call(st, excess_totals, pairs)
  for (key in c("a", "b", "self_var")) {
    tot <- excess_totals
    x <- tot[[key]][[2]]
    tot[[key]][[2]] <- complex(real = x, imaginary = seq_along(x) %% 2)
    seen <- character(0)
    got <- withCallingHandlers(pair_call(st, tot, pairs), warning = function(w) {
      seen <<- c(seen, conditionMessage(w))
      invokeRestart("muffleWarning")
    })
    expect_identical(seen, msg, info = key)
    expect_identical(got, want, info = key)
    old <- options(warn = 2)
    expect_error(pair_call(st, tot, pairs), paste("(converted from warning)", msg), fixed = TRUE,
                 info = key)
    options(old)
  }
  whole <- excess_totals
  whole$a[[1]] <- as.integer(round(whole$a[[1]]))
  expect_true(all(whole$a[[1]] == excess_totals$a[[1]]))
  expect_identical(pair_call(st, whole, pairs), want)
})

test_that("edge cases: no pairs, the design radius, combination texts, one radius", {
  R <- length(st$radii)
  none <- pair_call(st, excess_totals, data.frame(from = integer(0), to = integer(0)))
  expect_identical(dim(none$ok), c(R, 0L))
  expect_identical(dim(none$not_tested), c(R, 0L))
  expect_identical(dim(none$effect), c(1L, R, 0L))
  expect_identical(none$rows, list())
  expect_identical(none$best, integer(0))
  expect_identical(none$comb_u_p, numeric(0))

  empty_rows <- list(img = integer(0), O = numeric(0), E = numeric(0), n = numeric(0), v = numeric(0))
  for (dr in c(0L, R + 1L, -5L)) {
    res <- pair_call(st, excess_totals, pairs, design_radius = dr)
    expect_identical(res$rows, rep(list(empty_rows), nrow(pairs)), info = dr)
    expect_identical(res$image_weight, rep(list(numeric(0)), nrow(pairs)), info = dr)
  }

  for (text in c("maxt", "MaxT", "Cauchy", "DAVIES", "none", "")) {
    res <- pair_call(st, excess_totals, pairs, combination = text)
    expect_identical(res$best, rep(NA_integer_, nrow(pairs)), info = text)
    expect_identical(res$comb_p, rep(NaN, nrow(pairs)), info = text)
    expect_identical(res$comb_p_best, rep(NaN, nrow(pairs)), info = text)
  }
  one_radius <- lapply(excess_totals, `[`, 2)
  res <- pair_call(st, one_radius, pairs)
  expect_identical(res$best, rep(NA_integer_, nrow(pairs)))
  expect_identical(res$comb_p, rep(NaN, nrow(pairs)))
  # The one radius is the second of the three: the same tests.
  expect_identical(res$p[1, ], pair_call(st, excess_totals, pairs)$p[2, ])
})

# The design step by the peer route: the rows of every unit whitened by the
# Cholesky factor of tau2 * 11' + diag(v), an unweighted lm() of them on the
# intercept, the comparison indicator and the centred covariates, and
# clubSandwich's CR2 with the Satterthwaite df. The comp coefficient of this
# parametrisation is the group difference of the two-indicator design, and
# CR2 and its df do not depend on the parametrisation.
peer_design <- function(rows, u, g, covariates, tau2) {
  C <- scale(as.matrix(covariates), scale = FALSE)
  X <- cbind(1, g == 1, C)
  ys <- numeric(0); Xs <- NULL; cl <- integer(0)
  for (code in unique(u)) {
    k <- which(u == code)
    V <- tau2 * outer(rows$n[k], rows$n[k]) + diag(rows$v[k], length(k))
    L <- t(chol(V))
    ys <- c(ys, forwardsolve(L, rows$O[k] - rows$E[k]))
    Xs <- rbind(Xs, forwardsolve(L, rows$n[k] * X[k, , drop = FALSE]))
    cl <- c(cl, rep(code, length(k)))
  }
  fit <- lm(ys ~ 0 + Xs)
  V <- clubSandwich::vcovCR(fit, cluster = cl, type = "CR2")
  ct <- clubSandwich::coef_test(fit, vcov = V, test = "Satterthwaite")
  list(difference = ct$beta[2], se = ct$SE[2], df = ct$df_Satt[2], p = ct$p_Satt[2],
       effect = ct$beta[-(1:2)], effect_p = ct$p_Satt[-(1:2)])
}

test_that("the design step adjusts for covariates and abundance as the whitened CR2 fit does", {
  skip_if_not_installed("metafor")
  skip_if_not_installed("clubSandwich")
  set.seed(8)
  B <- st$B
  per_patient <- rnorm(st$n_units)[ifelse(is.na(st$unit), 1L, st$unit + 1L)]
  per_image <- rnorm(B)
  per_image[5] <- NaN  # drops image 5 from the design step only
  cases <- list(
    list(design = cbind(per_patient, per_image), abundance = TRUE, random = TRUE),
    list(design = cbind(per_patient, per_image), abundance = FALSE, random = FALSE),
    # Constant within patients: the design step estimates its own tau2.
    list(design = cbind(per_patient), abundance = FALSE, random = TRUE))
  for (cs in cases) {
    res <- pair_call(st, excess_totals, pairs, design = cs$design, abundance = cs$abundance,
                     random = cs$random, combination = "davies", design_radius = 1L)
    plain <- pair_call(st, excess_totals, pairs, random = cs$random, combination = "davies")
    e <- ncol(cs$design)
    expect_identical(dim(res$effect), c(e + 1L, 3L, 3L))
    # The unadjusted columns and their combination are the plain run's.
    for (key in c("u_difference", "u_se", "u_df", "u_p", "ok", "not_tested"))
      expect_identical(res[[key]], plain[[key]], info = key)
    expect_identical(res$comb_u_p, plain$comb_p)
    # Expected values, radius by pair (and term by radius by pair).
    want <- list(design = matrix(0L, 3, 3), abundance = matrix(0L, 3, 3))
    for (key in c("tau2", "difference", "se", "df", "p")) want[[key]] <- plain[[key]]
    want$effect <- want$effect_p <- array(NaN, c(e + 1, 3, 3))
    terms <- if (cs$abundance) seq_len(e + 1) else 1 + seq_len(e)
    for (p in seq_len(nrow(pairs))) for (r in 1:3) {
      if (plain$ok[r, p] == 0) next
      if (plain$not_tested[r, p] != "") {
        want$design[r, p] <- 2L
        next
      }
      peer <- peer_radius(st, pairs$from[p], pairs$to[p], st$radii[r], FALSE)
      rows <- peer$rows
      u <- st$unit[rows$img + 1L]; g <- st$group[rows$img + 1L]
      counts <- st$counts[rows$img + 1L, ]
      covariates <- cs$design[rows$img + 1L, , drop = FALSE]
      if (cs$abundance)
        covariates <- cbind(log(pmax(counts[, pairs$from[p] + 1L], 0.5) / rowSums(counts)), covariates)
      use <- !is.na(rowSums(covariates))
      sub <- lapply(rows, `[`, use)
      tau2 <- if (!cs$random) 0 else if (e == 1 && !cs$abundance) {
        uu <- unique(u[use])
        info_u <- vapply(uu, function(c) sum(1 / sub$v[u[use] == c]), 0)
        yu <- vapply(uu, function(c) sum(sub$O[u[use] == c] / sub$v[u[use] == c]), 0) / info_u
        xu <- cs$design[match(uu, st$unit), 1]
        metafor::rma.uni(yu, 1 / info_u, mods = ~ g[use][match(uu, u[use])] + xu, method = "PM",
                         control = list(tol = 1e-14, maxiter = 1000))$tau2
      } else {
        peer$ex$tau2
      }
      fit <- peer_design(sub, u[use], g[use], covariates[use, , drop = FALSE], tau2)
      want$design[r, p] <- 1L
      want$abundance[r, p] <- as.integer(cs$abundance)
      want$tau2[r, p] <- tau2
      for (key in c("difference", "se", "df", "p")) want[[key]][r, p] <- fit[[key]]
      want$effect[terms, r, p] <- fit$effect
      want$effect_p[terms, r, p] <- fit$effect_p
    }
    info <- sprintf("case %d", which(vapply(cases, identical, NA, cs)))
    expect_identical(res$design, want$design, info = info)
    expect_identical(res$abundance, want$abundance, info = info)
    for (key in c("tau2", "difference", "se", "df", "p", "effect", "effect_p"))
      expect_equal(res[[key]], want[[key]], tolerance = 1e-7, info = paste(info, key))
  }
  # The re-estimated tau2 of the last case is not the excess test's.
  expect_false(isTRUE(all.equal(res$tau2, plain$tau2)))
})

test_that("the design step's own refusals and its no-covariate case", {
  fs <- flat_study()
  one <- data.frame(from = 0L, to = 1L)
  plain <- pair_call(fs, fs$totals, one, combination = "cauchy")
  # Equal counts in every image: the abundance is constant, nothing to adjust.
  flat_abundance <- pair_call(fs, fs$totals, one, abundance = TRUE, combination = "cauchy")
  expect_identical(flat_abundance$design, matrix(0L, 3, 1))
  expect_identical(flat_abundance$abundance, matrix(0L, 3, 1))
  expect_identical(flat_abundance$p, plain$p)
  expect_identical(flat_abundance$comb_u_p, plain$comb_p)
  # A covariate that is a group indicator makes the design rank-deficient.
  collinear <- pair_call(fs, fs$totals, one, design = cbind(as.numeric(fs$group)))
  expect_identical(collinear$design[2:3, 1], c(2L, 2L))
  expect_identical(collinear$design_reason[2:3, 1], rep("design_not_full_rank", 2))
  expect_identical(collinear$p[2:3, 1], plain$p[2:3, 1])  # the excess test stands
  # Hartung-Knapp: both tests take units minus parameters as their df.
  hk <- pair_call(fs, fs$totals, one, design = cbind(rep(c(1, 2), 6)), variance = "hartung_knapp")
  expect_identical(hk$u_df[2:3, 1], c(4, 4))
  expect_identical(hk$df[2:3, 1], c(3, 3))
})

test_that("a flagged radius is untested, refuses its design step and enters the combination as missing", {
  one <- data.frame(from = 0L, to = 1L)
  # Allocation null, 3 types, pair 0 -> 1 with 5 cells of types 1 and 2: any
  # counts s = 7 give E = 3.5 and, with the overall excess positive, n = 1.5.
  # At radius 1 every type-1 cell of group 0 has a type-0 neighbour (O = 5,
  # estimate exactly 1), so group 0 has no informative unit.
  B <- 12L; K <- 3L
  group <- rep(0:1, each = 6)
  set.seed(9)
  a <- lapply(1:3, function(r) {
    O <- if (r == 1) ifelse(group == 0, 5, c(3, 4, 5, 4, 3, 4)[seq_len(B) %% 6 + 1])
         else sample(3:5, B, replace = TRUE)
    x <- array(0, c(K, K, B))  # R index [f, t, m]: focal type, neighbour type
    x[2, 1, ] <- O
    x[3, 1, ] <- 7 - O
    as.vector(x)
  })
  fx <- list(B = B, K = K, unit = rep(0:5, each = 2), group = group, n_units = 6L,
             counts = matrix(c(4, 5, 5), B, K, byrow = TRUE))
  tot <- list(a = a, b = rep(list(rep(0, B * K)), 3), self_var = rep(list(numeric(0)), 3))
  res <- pair_call(fx, tot, one, allocation = TRUE, combination = "cauchy",
                   design = cbind(rep(1:4, 3)))
  expect_identical(res$ok[, 1], c(1L, 1L, 1L))
  expect_identical(res$side[, 1], c(1L, 1L, 1L))
  expect_identical(res$not_tested[1, 1], "no_information")
  expect_identical(c(res$p[1, 1], res$u_p[1, 1]), c(NaN, NaN))
  expect_true(res$se[1, 1] > 0)
  expect_identical(res$design[1, 1], 2L)
  expect_identical(res$design_reason[1, 1], "no_information")
  expect_identical(res$effect[, 1, 1], c(NaN, NaN))
  p23 <- res$p[2:3, 1]
  expect_equal(res$comb_p, 0.5 - atan(mean(tan((0.5 - p23) * pi))) / pi, tolerance = 1e-12)
  u23 <- res$u_p[2:3, 1]
  expect_equal(res$comb_u_p, 0.5 - atan(mean(tan((0.5 - u23) * pi))) / pi, tolerance = 1e-12)

  # One unit of group 0 with a variance near 0 outweighs the other two: its
  # Kish count falls below 1.5, half of its 3 units.
  fs <- flat_study(q = c(40.001, 40.001, rep(60, 10)))
  few <- pair_call(fs, fs$totals, one, image_heterogeneity = FALSE, random = FALSE,
                   combination = "davies")
  expect_identical(few$not_tested[2:3, 1], rep("few_effective_units", 2))
  expect_identical(few$p[2:3, 1], c(NaN, NaN))
  expect_identical(few$design[2:3, 1], c(0L, 0L))  # no design step was asked for
  # Radius 1 has no spread and 2 and 3 are flagged: Davies finds no valid radius.
  expect_identical(c(few$comb_p, few$comb_p_best), c(NaN, NaN))
})
