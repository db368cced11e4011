# HAC phi sums for every code, one target and all targets of a REF type, and
# the clustering factors built on them, against direct double sums over the
# ordered pairs of each image written here from the definitions.

# Five images of four types: uniform cells; a 4 x 4 lattice of spacing r; two
# cells; three cells of equal phi around one focal cell; uniform cells again.
hac_fixture <- function() {
  set.seed(21)
  lat <- expand.grid(x = 0:3 * 5, y = 0:3 * 5)
  parts <- list(
    list(x = runif(60, 0, 30), y = runif(60, 0, 30), t = sample(0:3, 60, TRUE)),
    list(x = 100 + lat$x, y = lat$y, t = rep_len(c(0, 1, 1, 2, 3), 16)),
    list(x = c(0, 1), y = c(0, 1), t = c(0, 1)),
    list(x = c(0, 1, 0, -1), y = c(0, 0, 1, 0), t = c(0, 1, 1, 2)),
    list(x = runif(40, 0, 20), y = runif(40, 0, 20), t = sample(0:3, 40, TRUE, prob = c(3, 3, 2, 1))))
  list(x = unlist(lapply(parts, `[[`, "x")), y = unlist(lapply(parts, `[[`, "y")),
       type = as.integer(unlist(lapply(parts, `[[`, "t"))),
       off = c(0L, cumsum(vapply(parts, function(p) length(p$x), 0L))), nt = 4L)
}

hac_img <- function(fx) length(fx$off) - 1
hac_cells <- function(fx, m) if (fx$off[m + 1] > fx$off[m]) (fx$off[m] + 1):fx$off[m + 1] else integer(0)
hac_d2 <- function(fx, i, js) (fx$x[js] - fx$x[i])^2 + (fx$y[js] - fx$y[i])^2

# The store: radius index at r, context types 0-2 counted at r (areas pi r^2),
# k-NN lists at k = 3.
hac_store <- function(fx, r, ctx = 0:2) {
  h <- make_dataset(fx$x, fx$y, fx$type, fx$off, fx$nt)
  rt("dataset_build_radius_index", h, r)
  rt("dataset_build_context", h, as.integer(ctx), "rectangle", FALSE)
  rt("dataset_build_knn", h, 3L, 1L)
  h
}

# Eligible cells of image m and their phi for a code; same: focal cells are
# eligible and delta = 1 in the densities of code 0.
phi_of <- function(fx, m, code, from, same, r, lists, ctx) {
  idx <- hac_cells(fx, m)
  tp <- fx$type
  ok <- tp[idx] != from | same
  if (code %in% c(0, 1, 5)) ok <- ok & tp[idx] %in% ctx
  E <- idx[ok]
  focal <- idx[tp[idx] == from]
  lam <- function(i) (sum(tp[idx[hac_d2(fx, i, idx) <= r^2]] %in% ctx) - same) / (pi * r^2)
  within <- function(j) focal[focal != j & hac_d2(fx, j, focal) <= r^2]
  listed <- function(j) sum(vapply(focal, function(f) f != j && any(lists[, f] + 1 == j), TRUE))
  phi <- vapply(E, function(j) switch(as.character(code),
    "0" = { f <- within(j); f <- f[vapply(f, lam, 0) > 0]
            if (lam(j) > 0) sum(vapply(f, lam, 0) / lam(j)) else 0 },
    "1" = , "4" = listed(j),
    "2" = , "3" = , "5" = length(within(j)),
    "6" = as.numeric(length(within(j)) > 0),
    "7" = { l <- lists[, j]; l <- l[l >= 0] + 1; as.numeric(any(l != j & tp[l] == from)) }), 0)
  list(E = E, phi = phi)
}

# H, sum phi, d, D by the double sum over ordered pairs, with the sums of the
# magnitudes of the terms of H and D.
hac_of <- function(fx, p, y, bw) {
  d <- length(p$E)
  if (d < 3) return(list(rec = numeric(4), mag = numeric(4)))
  ph <- p$phi
  S <- sum(ph^2) - sum(ph)^2 / d
  beta <- if (S > 0) (sum(y * ph) - sum(ph) * sum(y) / d) / S else 0
  alpha <- (sum(y) - beta * sum(ph)) / d
  u <- y - alpha - beta * ph
  D2 <- outer(fx$x[p$E], fx$x[p$E], "-")^2 + outer(fx$y[p$E], fx$y[p$E], "-")^2
  K <- ifelse(D2 <= bw^2, 1 - sqrt(D2) / bw, 0)
  K[ph == 0, ] <- 0
  K[, ph == 0] <- 0
  cc <- ph - mean(ph)
  hterms <- K * outer(ph * u, ph * u)
  qterms <- K * outer(ph, ph)
  vterms <- K * outer(ph * cc, ph * cc)
  vs <- if (S > 0) sum(vterms) / S else 0
  D <- d / (d - 1) * (sum(ph^2) - sum(qterms) / d - vs)
  dmag <- d / (d - 1) * (sum(ph^2) + sum(abs(qterms)) / d + (if (S > 0) sum(abs(vterms)) / S else 0))
  list(rec = c(sum(hterms), sum(ph), d, D), mag = c(sum(abs(hterms)), sum(abs(ph)), 0, dmag))
}

hac_ref <- function(fx, code, from, to, r, bw, lists, ctx) {
  vapply(seq_len(hac_img(fx)), function(m) {
    if (!any(fx$type[hac_cells(fx, m)] == from)) return(numeric(4))
    p <- phi_of(fx, m, code, from, from == to, r, lists, ctx)
    hac_of(fx, p, as.numeric(fx$type[p$E] == to), bw)$rec
  }, numeric(4))
}

# REF form: H per target type (NaN where not a target), then sum phi, d, D,
# and the magnitudes the expanded square is compared against.
hac_ref_all <- function(fx, code, ref, r, bw, lists, ctx) {
  T <- fx$nt
  rec <- mag <- matrix(0, T + 3, hac_img(fx))
  rec[1:T, ] <- NaN
  for (m in seq_len(hac_img(fx))) {
    if (!any(fx$type[hac_cells(fx, m)] == ref)) next
    p <- phi_of(fx, m, code, ref, FALSE, r, lists, ctx)
    if (length(p$E) < 3) next
    for (t in setdiff(0:(T - 1), ref)) {
      if (code %in% c(0, 1, 5) && !(t %in% ctx)) next
      h <- hac_of(fx, p, as.numeric(fx$type[p$E] == t), bw)
      rec[t + 1, m] <- h$rec[1]
      mag[t + 1, m] <- h$mag[1]
      rec[T + 1:3, m] <- h$rec[2:4]
      mag[T + 1:3, m] <- h$mag[2:4]
    }
  }
  list(rec = rec, mag = mag)
}

expect_close <- function(got, want, mag, info) {
  expect_identical(dim(got), dim(want), info = info)
  expect_identical(is.nan(got), is.nan(want), info = info)
  ok <- !is.nan(want)
  expect_true(all(abs(got[ok] - want[ok]) <= 1e-9 * pmax(mag[ok], 1e-300)), info = info)
}

test_that("the HAC and clustering routines are registered", {
  expect_registered(c("dataset_hac_phi_sums", "dataset_hac_phi_sums_ref",
                      "stats_label_clustering", "stats_plexar_clustering"))
})

test_that("HAC sums of every code match the double sum over ordered pairs", {
  fx <- hac_fixture()
  r <- 5; ctx <- 0:2
  h <- hac_store(fx, r, ctx)
  lists <- matrix(rt("knn_rows", fx$x, fx$y, fx$off, 3L, 1L), nrow = 3)
  for (code in 0:7) for (bw in c(r, 8)) {
    for (p in list(c(0, 1), c(1, 1), c(3, 2))) {
      info <- sprintf("code %d, bw %g, (%d, %d)", code, bw, p[1], p[2])
      want <- hac_ref(fx, code, p[1], p[2], r, bw, lists, ctx)
      got <- rt("dataset_hac_phi_sums", h, as.integer(p[1]), as.integer(p[2]), code, bw)
      expect_close(got, want, abs(want) + 1, info)
    }
    for (ref in c(0L, 3L)) {
      want <- hac_ref_all(fx, code, ref, r, bw, lists, ctx)
      expect_close(rt("dataset_hac_phi_sums_ref", h, ref, code, bw, 4L), want$rec, want$mag,
                   sprintf("ref %d, code %d, bw %g", ref, code, bw))
    }
  }
})

test_that("equal phi, pairs at the bandwidth and too few eligible cells", {
  fx <- hac_fixture()
  h <- hac_store(fx, 2)
  # Image 4: one focal cell and three cells at distance 1, phi 1 each, so S
  # is 0; the two at distance 2 = bandwidth pair with weight 0.
  k <- 1 - sqrt(2) / 2
  got <- rt("dataset_hac_phi_sums", h, 0L, 1L, 3L, 2)[, 4]
  expect_equal(got, c((4 + sqrt(2)) / 9, 3, 3, 1 + sqrt(2)), tolerance = 1e-14)
  ref <- rt("dataset_hac_phi_sums_ref", h, 0L, 3L, 2, 4L)[, 4]
  # Targets 1 and 2 mirror each other; type 3 has no cell there, so u = 0.
  expect_equal(ref[2:4], c((4 + sqrt(2)) / 9, (6 - 2 * k) / 9, 0), tolerance = 1e-12)
  expect_true(is.nan(ref[1]))
  expect_equal(ref[5:7], c(3, 3, 1 + sqrt(2)), tolerance = 1e-14)
  # Image 3: one eligible cell (two cells in all).
  expect_identical(rt("dataset_hac_phi_sums", h, 0L, 1L, 3L, 2)[, 3], numeric(4))
  r3 <- rt("dataset_hac_phi_sums_ref", h, 0L, 3L, 2, 4L)[, 3]
  expect_true(all(is.nan(r3[1:4])))
  expect_identical(r3[5:7], numeric(3))
  # A huge finite bandwidth weighs every pair 1 and visits every bin once.
  lists <- matrix(rt("knn_rows", fx$x, fx$y, fx$off, 3L, 1L), nrow = 3)
  want <- hac_ref(fx, 3, 0, 1, 2, 1e300, lists, 0:2)
  expect_close(rt("dataset_hac_phi_sums", h, 0L, 1L, 3L, 1e300), want, abs(want) + 1, "huge bandwidth")
})

# Ratios H / (p (1 - p) D) of each pair and image from the references, NaN
# below 5 pairs or when not finite and positive; the factor of each target
# type and image is the median of the finite ones, at least 1.
factors_ref <- function(fx, from, to, counts, pair_count, code, r, bw, lists, ctx) {
  B <- hac_img(fx)
  ratios <- matrix(NaN, length(from), B)
  for (k in seq_along(from)) {
    f <- from[k]; t <- to[k]
    rec <- if (f == t) hac_ref(fx, code, f, f, r, bw, lists, ctx) else {
      a <- hac_ref_all(fx, code, f, r, bw, lists, ctx)$rec
      rbind(a[t + 1, ], a[fx$nt + 1, ], a[fx$nt + 2, ], a[fx$nt + 3, ])
    }
    for (m in seq_len(B)) {
      N <- counts[m, t + 1]; d <- rec[3, m]
      p <- if (f == t) (N - 1) / max(1, d - 1) else N / d
      q <- rec[1, m] / (p * (1 - p) * rec[4, m])
      if (pair_count(k, m) >= 5 && is.finite(q) && q > 0) ratios[k, m] <- q
    }
  }
  out <- matrix(1, fx$nt, B)
  for (t in unique(to)) for (m in seq_len(B)) {
    q <- ratios[to == t, m]
    q <- q[is.finite(q)]
    if (length(q)) out[t + 1, m] <- max(1, median(q))
  }
  out
}

test_that("label clustering factors follow the references on both relations", {
  fx <- hac_fixture()
  r <- 5; bw <- 7
  h <- hac_store(fx, r)
  lists <- matrix(rt("knn_rows", fx$x, fx$y, fx$off, 3L, 1L), nrow = 3)
  B <- hac_img(fx)
  counts <- t(vapply(seq_len(B), function(m) tabulate(fx$type[hac_cells(fx, m)] + 1, 4), numeric(4)))
  from <- c(0L, 1L, 2L, 1L, 1L, 3L)
  to <- c(1L, 1L, 1L, 0L, 2L, 2L)
  # Totals by brute force: neighbours within r (the focal cell counting
  # itself) or in the k-NN lists; with any, to cells with a from neighbour.
  totals <- function(knn, any, f, t, m) {
    idx <- hac_cells(fx, m)
    tp <- fx$type
    nbrs <- function(i) if (knn) { l <- lists[, i]; l[l >= 0] + 1 } else idx[hac_d2(fx, i, idx) <= r^2]
    if (any) sum(vapply(idx[tp[idx] == t], function(j) any(tp[setdiff(nbrs(j), j)] == f), TRUE))
    else sum(vapply(idx[tp[idx] == f], function(i) sum(tp[nbrs(i)] == t), 0))
  }
  for (knn in c(FALSE, TRUE)) for (any in c(FALSE, TRUE)) {
    code <- (if (any) 6 else 3) + knn
    pc <- function(k, m) {
      c <- totals(knn, any, from[k], to[k], m)
      if (from[k] == to[k] && !any && !knn) c - counts[m, from[k] + 1] else c
    }
    want <- factors_ref(fx, from, to, counts, pc, code, r, bw, lists, 0:2)
    got <- rt("stats_label_clustering", h, from, to, counts, knn, bw, any)
    expect_equal(got, want, tolerance = 1e-9, info = sprintf("knn %s, any %s", knn, any))
    # Type 3 is no pair's target: its factors stay 1.
    expect_identical(got[4, ], rep(1, B))
  }
  # The cases the references went through: an even count, a median below 1
  # raised to 1, and images cut by fewer than 5 pairs.
  got <- rt("stats_label_clustering", h, from, to, counts, FALSE, bw, FALSE)
  expect_true(any(got[2, ] > 1) && any(got == 1))
})

test_that("plexar clustering reads the given pair counts, cut below 5", {
  fx <- hac_fixture()
  r <- 5; bw <- 7; ctx <- 0:2
  h <- hac_store(fx, r, ctx)
  B <- hac_img(fx)
  counts <- t(vapply(seq_len(B), function(m) tabulate(fx$type[hac_cells(fx, m)] + 1, 4), numeric(4)))
  from <- c(0L, 1L, 2L)
  to <- c(1L, 1L, 1L)
  for (pcount in list(matrix(5, 3, B), matrix(4, 3, B), matrix(c(5, 4, 5), 3, B))) {
    want <- factors_ref(fx, from, to, counts, function(k, m) pcount[k, m], 0, r, bw, NULL, ctx)
    expect_equal(rt("stats_plexar_clustering", h, from, to, pcount, counts, bw), want, tolerance = 1e-9)
  }
  # Every pair below 5: no ratio, factor 1 everywhere.
  expect_identical(rt("stats_plexar_clustering", h, from, to, matrix(4, 3, B), counts, bw), matrix(1, 4, B))
})

test_that("median_of: odd and even counts through a factor", {
  # Three pairs with the same target on one image whose ratios are read back
  # from the HAC records, then the factor is their median (at least 1).
  fx <- hac_fixture()
  h <- hac_store(fx, 5)
  B <- hac_img(fx)
  counts <- t(vapply(seq_len(B), function(m) tabulate(fx$type[hac_cells(fx, m)] + 1, 4), numeric(4)))
  pc <- matrix(10, 3, B)
  ratio_of <- function(f) {
    a <- rt("dataset_hac_phi_sums_ref", h, f, 0L, 7, 4L)
    N <- counts[1, 3]; p <- N / a[6, 1]
    a[3, 1] / (p * (1 - p) * a[7, 1])
  }
  q <- vapply(c(0L, 1L, 3L), ratio_of, 0)
  f3 <- rt("stats_plexar_clustering", h, c(0L, 1L, 3L), rep(2L, 3), pc, counts, 7)[3, 1]
  f2 <- rt("stats_plexar_clustering", h, c(0L, 1L), rep(2L, 2), pc[1:2, ], counts, 7)[3, 1]
  expect_equal(f3, max(1, sort(q)[2]), tolerance = 1e-14)
  expect_equal(f2, max(1, mean(q[1:2])), tolerance = 1e-14)
})

test_that("HAC sums and clustering factors refuse bad input, naming it", {
  fx <- hac_fixture()
  B <- hac_img(fx)
  full <- hac_store(fx, 5)
  bare <- make_dataset(fx$x, fx$y, fx$type, fx$off, fx$nt)
  radius_only <- make_dataset(fx$x, fx$y, fx$type, fx$off, fx$nt)
  rt("dataset_build_radius_index", radius_only, 5)
  rt("dataset_build_knn", radius_only, 3L, 1L)
  set_first <- make_dataset(fx$x, fx$y, fx$type, fx$off, fx$nt)
  rt("dataset_build_context", set_first, 0:2, "rectangle", FALSE)
  rt("dataset_build_radius_index", set_first, 5)
  empty <- make_dataset(numeric(0), numeric(0), integer(0), 0L, 4L)
  counts <- t(vapply(seq_len(B), function(m) tabulate(fx$type[hac_cells(fx, m)] + 1, 4), numeric(4)))
  state <- function() list(rt("dataset_hac_phi_sums", full, 0L, 1L, 0L, 7),
                           rt("dataset_hac_phi_sums_ref", full, 1L, 4L, 7, 4L),
                           rt("stats_label_clustering", full, 0:1, c(1L, 1L), counts, FALSE, 7, FALSE))
  before <- state()
  type_msg <- function(arg) sprintf("%s must be a cell type code in [0, 4)", arg)
  bw_msg <- "bandwidth must be positive and finite"
  cases <- list(
    list(quote(rt("dataset_hac_phi_sums", bare, 0L, 1L, 3L, 7)), "call build_radius_index first (the HAC bandwidth uses it)"),
    list(quote(rt("dataset_hac_phi_sums", bare, 0L, 1L, 4L, 7)), "call build_knn first"),
    list(quote(rt("dataset_hac_phi_sums_ref", bare, 0L, 7L, 7, 4L)), "call build_knn first"),
    list(quote(rt("dataset_hac_phi_sums", radius_only, 0L, 1L, 5L, 7)), "call build_context first"),
    list(quote(rt("dataset_hac_phi_sums", radius_only, 0L, 1L, 1L, 7)), "call build_context first"),
    list(quote(rt("dataset_hac_phi_sums_ref", set_first, 0L, 0L, 7, 4L)), "call build_context after build_radius_index"),
    list(quote(rt("dataset_hac_phi_sums", full, 0L, 1L, 8L, 7)), "hac_type must be a code in 0-7"),
    list(quote(rt("dataset_hac_phi_sums_ref", full, 0L, -1L, 7, 4L)), "hac_type must be a code in 0-7"),
    list(quote(rt("dataset_hac_phi_sums", full, 0L, 1L, NA_integer_, 7)), "hac_type must be a code in 0-7"),
    list(quote(rt("dataset_hac_phi_sums", full, 0L, 1L, 3L, 0)), bw_msg),
    list(quote(rt("dataset_hac_phi_sums", full, 0L, 1L, 3L, -2)), bw_msg),
    list(quote(rt("dataset_hac_phi_sums_ref", full, 0L, 3L, Inf, 4L)), bw_msg),
    list(quote(rt("dataset_hac_phi_sums", full, 0L, 1L, 3L, NaN)), bw_msg),
    list(quote(rt("dataset_hac_phi_sums", full, 4L, 1L, 3L, 7)), type_msg("from")),
    list(quote(rt("dataset_hac_phi_sums", full, 0L, -1L, 3L, 7)), type_msg("to")),
    list(quote(rt("dataset_hac_phi_sums_ref", full, NA_integer_, 3L, 7, 4L)), type_msg("ref")),
    list(quote(rt("dataset_hac_phi_sums_ref", full, 0L, 3L, 7, 3L)), "type_count must be the number of cell types (4), not 3"),
    list(quote(rt("dataset_hac_phi_sums_ref", bare, 0L, 3L, 7, 3L)), "call build_radius_index first (the HAC bandwidth uses it)"),
    list(quote(rt("stats_label_clustering", bare, 0L, 1L, counts, FALSE, 7, FALSE)), "call build_radius_index first"),
    list(quote(rt("stats_label_clustering", bare, 0L, 1L, counts, TRUE, 7, FALSE)), "call build_knn first"),
    list(quote(rt("stats_label_clustering", full, 0:1, 1L, counts, FALSE, 7, FALSE)), "from and to must have the same length"),
    list(quote(rt("stats_label_clustering", full, 0L, 4L, counts, FALSE, 7, FALSE)), "to has a code outside [0, 4) at position 1"),
    list(quote(rt("stats_label_clustering", full, c(0L, NA), 1:2, counts, FALSE, 7, FALSE)), "from has a code outside [0, 4) at position 2"),
    list(quote(rt("stats_label_clustering", full, 0L, 1L, counts[-1, ], FALSE, 7, FALSE)),
         "counts must be a 5 x 4 matrix (the store's images x cell types), not 4 x 4"),
    list(quote(rt("stats_label_clustering", full, 0L, 1L, counts[, -1], FALSE, 7, FALSE)),
         "counts must be a 5 x 4 matrix (the store's images x cell types), not 5 x 3"),
    list(quote(rt("stats_label_clustering", full, 0L, 1L, counts, NA, 7, FALSE)), "knn must be TRUE or FALSE"),
    list(quote(rt("stats_label_clustering", full, 0L, 1L, counts, FALSE, 0, FALSE)), bw_msg),
    list(quote(rt("stats_plexar_clustering", full, 0L, 1L, matrix(5, 1, B - 1), counts, 7)),
         "pair_counts must be a 1 x 5 matrix, not 1 x 4"),
    list(quote(rt("stats_plexar_clustering", full, 0:1, c(1L, 1L), matrix(5, 1, B), counts, 7)),
         "pair_counts must be a 2 x 5 matrix, not 1 x 5"),
    list(quote(rt("stats_plexar_clustering", full, 0L, 5L, matrix(5, 1, B), counts, 7)), "to has a code outside [0, 4) at position 1"),
    list(quote(rt("stats_plexar_clustering", radius_only, 0L, 1L, matrix(5, 1, B), counts, 7)), "call build_context first"),
    list(quote(rt("stats_plexar_clustering", 1, 0L, 1L, matrix(5, 1, B), counts, 7)), "Expecting an external pointer"))
  for (cs in cases) expect_error(eval(cs[[1]]), cs[[2]], fixed = TRUE, info = deparse(cs[[1]]))
  expect_identical(state(), before)
  # Without images: empty results once the image-free checks pass.
  expect_identical(dim(rt("dataset_hac_phi_sums", empty, 0L, 1L, 3L, 7)), c(4L, 0L))
  expect_identical(dim(rt("dataset_hac_phi_sums_ref", empty, 0L, 3L, 7, 4L)), c(7L, 0L))
  expect_identical(dim(rt("stats_label_clustering", empty, 0L, 1L, matrix(0, 0, 4), FALSE, 7, FALSE)), c(4L, 0L))
})
