# Context (plexar) sums, their soft-membership form, the phi sums and the
# REF-weighted excess sums, against all-pairs references written here from the
# records' definitions.

# Six images of four types: uniform cells; a 5 x 5 lattice of spacing r; two
# cells; no cells; only type 0 (no context cell); uniform cells again.
sums_fixture <- function() {
  set.seed(11)
  lat <- expand.grid(x = 0:4 * 5, y = 0:4 * 5)
  parts <- list(
    list(x = runif(50, 0, 40), y = runif(50, 0, 30), t = sample(0:3, 50, TRUE)),
    list(x = 100 + lat$x, y = lat$y, t = rep_len(0:3, 25)),
    list(x = c(0, 3), y = c(0, 4), t = c(0, 1)),
    list(x = numeric(0), y = numeric(0), t = numeric(0)),
    list(x = runif(20, 0, 20), y = runif(20, 0, 20), t = rep(0, 20)),
    list(x = runif(30, 0, 25), y = runif(30, 0, 25), t = sample(0:3, 30, TRUE, prob = c(4, 3, 2, 1))))
  list(x = unlist(lapply(parts, `[[`, "x")), y = unlist(lapply(parts, `[[`, "y")),
       type = as.integer(unlist(lapply(parts, `[[`, "t"))),
       off = c(0L, cumsum(vapply(parts, function(p) length(p$x), 0L))), nt = 4L)
}

n_img <- function(fx) length(fx$off) - 1
cells_of <- function(fx, m) if (fx$off[m + 1] > fx$off[m]) (fx$off[m] + 1):fx$off[m + 1] else integer(0)
d2_of <- function(fx, i, js) (fx$x[js] - fx$x[i])^2 + (fx$y[js] - fx$y[i])^2
image_of <- function(fx) rep(seq_len(n_img(fx)), diff(fx$off))

# Context densities with no edge correction: context cells within r_ctx, the
# cell itself included, minus delta, over pi r_ctx^2.
densities <- function(fx, r_ctx, ctx, delta) {
  img <- image_of(fx)
  vapply(seq_along(fx$x), function(i) {
    idx <- cells_of(fx, img[i])
    (sum(fx$type[idx[d2_of(fx, i, idx) <= r_ctx^2]] %in% ctx) - delta) / (pi * r_ctx^2)
  }, 0)
}

# phi of the context form and the plexar record of every image; area is the
# context area of each cell, lam its density.
plexar_ref <- function(fx, r, lam, area, ctx, from, to) {
  C <- pi * r^2
  vapply(seq_len(n_img(fx)), function(m) {
    idx <- cells_of(fx, m)
    a <- numeric(length(fx$x))
    tp <- fx$type
    elig <- idx[tp[idx] %in% ctx & (tp[idx] != from | from == to)]
    focal <- idx[tp[idx] == from & lam[idx] > 0]
    pairs <- 0
    for (f in focal) {
      nb <- elig[elig != f & d2_of(fx, f, elig) <= r^2 & lam[elig] > 0]
      a[nb] <- a[nb] + lam[f] * (C / area[f]) / lam[nb]
      pairs <- pairs + sum(tp[nb] == to)
    }
    c(sum(a[elig[tp[elig] == to]]), sum(a[elig]), sum(a[elig]^2), length(elig), sum(lam[focal]),
      pairs, sum(tp[idx] %in% ctx))
  }, numeric(7))
}

plexar_weighted_ref <- function(fx, r, lam, area, ctx, rho, tau, same) {
  C <- pi * r^2
  vapply(seq_len(n_img(fx)), function(m) {
    idx <- cells_of(fx, m)
    a <- numeric(length(fx$x))
    elig <- idx[fx$type[idx] %in% ctx & (same | rho[idx] < 1)]
    focal <- idx[rho[idx] > 0 & lam[idx] > 0]
    s5 <- 0
    for (f in focal) {
      nb <- elig[elig != f & d2_of(fx, f, elig) <= r^2 & lam[elig] > 0]
      a[nb] <- a[nb] + lam[f] * (C / area[f]) / lam[nb] * rho[f]
      s5 <- s5 + sum(tau[nb] * rho[f])
    }
    c(sum(tau[elig] * a[elig]), sum(a[elig]), sum(a[elig]^2), length(elig), sum(rho[focal] * lam[focal]),
      s5, sum(fx$type[idx] %in% ctx), sum(tau[elig]), sum(tau[elig]^2), sum(tau[idx]))
  }, numeric(10))
}

# The phi sums of the k-NN form (lists: k x n, 0-based, -1 empty) and of the
# inverse-intensity form (w: weights; edge: the rectangle windows' overlap).
phi_knn_ref <- function(fx, lists, ctx, from, to) {
  vapply(seq_len(n_img(fx)), function(m) {
    idx <- cells_of(fx, m)
    tp <- fx$type
    if (!any(tp[idx] == from)) return(numeric(3))
    elig <- idx[tp[idx] %in% ctx & (tp[idx] != from | from == to)]
    focal <- idx[tp[idx] == from]
    a <- vapply(elig, function(j) sum(vapply(focal, function(f) f != j && any(lists[, f] + 1 == j), TRUE)), 0)
    c(sum(a), sum(a^2), length(elig))
  }, numeric(3))
}

phi_intensity_ref <- function(fx, r, w, from, to, edge) {
  vapply(seq_len(n_img(fx)), function(m) {
    idx <- cells_of(fx, m)
    tp <- fx$type
    if (!any(tp[idx] == from)) return(numeric(3))
    W <- diff(range(fx$x[idx])); H <- diff(range(fx$y[idx]))
    to_cells <- idx[tp[idx] == to]
    a <- vapply(to_cells, function(j) {
      f <- idx[tp[idx] == from & idx != j]
      f <- f[d2_of(fx, j, f) <= r^2]
      e <- if (edge) pmin(100, W * H / (pmax(0, W - abs(fx$x[j] - fx$x[f])) *
                                         pmax(0, H - abs(fx$y[j] - fx$y[f])))) else 1
      sum(e * w[f] * w[j])
    }, 0)
    c(sum(a), sum(a^2), length(to_cells))
  }, numeric(3))
}

expect_records <- function(got, want, info) {
  expect_identical(dim(got), dim(want), info = info)
  expect_equal(got, want, tolerance = 1e-10, info = info)
}

# Store with the context counts at r_ctx and the radius index at r; context
# types 1 and 2.
sums_store <- function(fx, r = 5, r_ctx = 7, ctx = 1:2) {
  h <- make_dataset(fx$x, fx$y, fx$type, fx$off, fx$nt)
  rt("dataset_build_radius_index", h, r_ctx)
  rt("dataset_build_context", h, as.integer(ctx), "rectangle", FALSE)
  rt("dataset_build_radius_index", h, r)
  h
}

test_that("the sum routines are registered", {
  expect_registered(c("dataset_plexar_sums", "dataset_plexar_sums_weighted",
                      "dataset_weighted_phi_sums", "dataset_weighted_excess_sums"))
})

test_that("plexar sums and the context phi sums match all-pairs references", {
  fx <- sums_fixture()
  ctx <- 1:2
  h <- sums_store(fx)
  area <- rep(pi * 49, length(fx$x))  # so C / area = 25 / 49
  lam <- list(densities(fx, 7, ctx, 0), densities(fx, 7, ctx, 1))
  for (from in 0:3) for (to in ctx) {
    info <- sprintf("(%d, %d)", from, to)
    want <- plexar_ref(fx, 5, lam[[(from == to) + 1]], area, ctx, from, to)
    expect_records(rt("dataset_plexar_sums", h, from, to), want, info)
    # phi type 0 is the same phi; images without a from cell keep zeros.
    has_from <- vapply(seq_len(n_img(fx)), function(m) any(fx$type[cells_of(fx, m)] == from), TRUE)
    expect_records(rt("dataset_weighted_phi_sums", h, from, to, 0L, FALSE),
                   want[2:4, ] * rep(has_from, each = 3), paste("phi 0", info))
  }
  # The image without context cells reports zeros; the one without type 3
  # cells (the two-cell image) still its eligible and context cell counts.
  p <- rt("dataset_plexar_sums", h, 3L, 1L)
  expect_identical(p[, 5], numeric(7))
  expect_identical(p[c(1, 2, 3, 5, 6), 3], numeric(5))
  expect_identical(p[c(4, 7), 3], c(1, 1))
  # On the lattice the neighbours at exactly r are reached.
  expect_gt(rt("dataset_plexar_sums", h, 0L, 1L)[6, 2], 0)
})

# Area of the disc of radius r around (cx, cy) inside the rectangle, for a
# centre inside it: integrates min(a, sqrt(r^2 - u^2)) above and below the
# centre in closed form.
disc_rect_area <- function(cx, cy, r, x0, x1, y0, y1) {
  prim <- function(u) (u * sqrt(pmax(0, r^2 - u^2)) + r^2 * asin(pmax(-1, pmin(1, u / r)))) / 2
  piece <- function(lo, hi, f) if (hi > lo) f(lo, hi) else 0
  capped <- function(a, u0, u1) {
    s <- if (a >= r) 0 else sqrt(r^2 - a^2)
    if (a >= r) return(prim(u1) - prim(u0))
    piece(u0, min(u1, -s), function(l, h) prim(h) - prim(l)) +
      piece(max(u0, -s), min(u1, s), function(l, h) a * (h - l)) +
      piece(max(u0, s), u1, function(l, h) prim(h) - prim(l))
  }
  u0 <- max(x0 - cx, -r); u1 <- min(x1 - cx, r)
  if (u1 <= u0) return(0)
  capped(y1 - cy, u0, u1) + capped(cy - y0, u0, u1)
}

test_that("edge-corrected context areas enter as C / area", {
  fx <- sums_fixture()
  ctx <- 1:2
  h <- make_dataset(fx$x, fx$y, fx$type, fx$off, fx$nt)
  rt("dataset_build_radius_index", h, 5)
  rt("dataset_build_context", h, ctx, "rectangle", TRUE)
  img <- image_of(fx)
  area <- vapply(seq_along(fx$x), function(i) {
    idx <- cells_of(fx, img[i])
    disc_rect_area(fx$x[i], fx$y[i], 5, min(fx$x[idx]), max(fx$x[idx]), min(fx$y[idx]), max(fx$y[idx]))
  }, 0)
  expect_true(any(area < pi * 25 - 1))
  for (from in 0:3) for (to in ctx) {
    lam <- densities(fx, 5, ctx, as.numeric(from == to)) * pi * 25 / area
    expect_records(rt("dataset_plexar_sums", h, from, to), plexar_ref(fx, 5, lam, area, ctx, from, to),
                   sprintf("(%d, %d)", from, to))
  }
})

test_that("a focal cell of context area 0 adds nothing to cells it does not reach", {
  # Collinear cells under the convex window: every context area is 0, so the
  # focal density and scale are infinite. Counts at radius 1, search at 3:
  # cell 3 (type 0, alone at radius 1) has density 0/0, so cell 1 reaches it
  # without adding to it; cell 3 is no focal cell, so the type-0 cells keep
  # a = 0 and only the type-1 cell gets the NaN of inf / inf.
  h <- make_dataset(c(0, 0.5, 2.5), c(0, 0, 0), c(0L, 1L, 0L), c(0L, 3L), 2L)
  rt("dataset_build_radius_index", h, 1)
  rt("dataset_build_context", h, 0:1, "convex", TRUE)
  rt("dataset_build_radius_index", h, 3)
  got <- rt("dataset_plexar_sums", h, 0L, 0L)
  expect_identical(got[c(1, 4, 5, 6, 7), 1], c(0, 3, Inf, 0, 3))
  expect_true(all(is.nan(got[2:3, 1])))
})

test_that("weighted plexar sums match the reference on soft memberships", {
  fx <- sums_fixture()
  ctx <- 1:2
  h <- sums_store(fx)
  n <- length(fx$x)
  set.seed(3)
  rho <- sample(c(0, 1, runif(5)), n, TRUE)
  tau <- runif(n)
  area <- rep(pi * 49, n)
  for (same in c(FALSE, TRUE)) {
    lam <- densities(fx, 7, ctx, as.numeric(same))
    expect_records(rt("dataset_plexar_sums_weighted", h, rho, tau, same),
                   plexar_weighted_ref(fx, 5, lam, area, ctx, rho, tau, same), same)
  }
  # A REF weight of exactly 1 is not eligible unless same_type.
  rho1 <- rep(1, n)
  expect_identical(rt("dataset_plexar_sums_weighted", h, rho1, tau, FALSE)[4, ], numeric(n_img(fx)))
})

test_that("the k-NN and inverse-intensity phi sums match the references", {
  fx <- sums_fixture()
  ctx <- 1:2
  h <- sums_store(fx)
  rt("dataset_build_knn", h, 3L, 1L)
  lists <- matrix(rt("knn_rows", fx$x, fx$y, fx$off, 3L, 1L), nrow = 3)
  rt("dataset_build_intensity", h, 6, 0.2, "rectangle")
  w <- rep(NA_real_, length(fx$x))
  for (f in 0:3) for (t in 0:3) {
    rows <- rt("dataset_inhom_model_data", h, rep(100, n_img(fx)), f, t, FALSE)
    w[rows$row + 1] <- rows$weight
  }
  expect_false(anyNA(w))
  for (p in list(c(0, 1), c(1, 1), c(2, 0), c(3, 3))) {
    from <- as.integer(p[1]); to <- as.integer(p[2])
    info <- sprintf("(%d, %d)", from, to)
    expect_records(rt("dataset_weighted_phi_sums", h, from, to, 1L, FALSE),
                   phi_knn_ref(fx, lists, ctx, from, to), paste("knn", info))
    for (edge in c(FALSE, TRUE))
      expect_records(rt("dataset_weighted_phi_sums", h, from, to, 2L, edge),
                     phi_intensity_ref(fx, 5, w, from, to, edge), paste("intensity", info, edge))
  }
  # The two cells at the corners of their box, exactly r apart: the overlap
  # vanishes and the pair weighs 100 w_f w_j.
  expect_equal(rt("dataset_weighted_phi_sums", h, 0L, 1L, 2L, TRUE)[1, 3], 100 * w[76] * w[77],
               tolerance = 1e-12)
})

test_that("weighted excess sums match the reference, with and without any", {
  fx <- sums_fixture()
  h <- sums_store(fx)
  n <- length(fx$x)
  set.seed(4)
  rho <- sample(c(0, 1, runif(6)), n, TRUE)
  rows_per_cell <- sample(0:2, n, TRUE)
  start <- c(0L, cumsum(rows_per_cell))
  G <- 3L
  group <- sample(seq_len(G), start[n + 1], TRUE)
  wt <- runif(start[n + 1])
  img <- image_of(fx)
  for (any in c(FALSE, TRUE)) {
    want <- matrix(0, 3 + 4 * G, n_img(fx))
    for (j in seq_len(n)) {
      idx <- cells_of(fx, img[j])
      nb <- idx[idx != j & d2_of(fx, j, idx) <= 25 & rho[idx] > 0]
      mj <- if (any) 1 - prod(1 - rho[nb]) else sum(rho[nb])
      r <- if (rows_per_cell[j]) (start[j] + 1):start[j + 1] else integer(0)
      col <- want[, img[j]]
      if (rho[j] < 1) col[1:3] <- col[1:3] + c(mj, mj^2, 1)
      for (q in r) {
        g <- 3 + 4 * (group[q] - 1)
        if (rho[j] < 1) col[g + 1:3] <- col[g + 1:3] + c(mj * wt[q], wt[q], wt[q]^2)
        col[g + 4] <- col[g + 4] + wt[q]
      }
      want[, img[j]] <- col
    }
    expect_records(rt("dataset_weighted_excess_sums", h, rho, start, group, wt, G, any), want, any)
  }
  # With any, a neighbour of REF weight 1 makes m = 1.
  two <- make_dataset(c(0, 1), c(0, 0), 0:1, c(0L, 2L), 2L)
  rt("dataset_build_radius_index", two, 2)
  expect_identical(rt("dataset_weighted_excess_sums", two, c(1, 0.5), 0:2, 1:2, c(1, 1), 2L, TRUE)[, 1],
                   c(1, 1, 1, 0, 0, 0, 1, 1, 1, 1, 1))
})

test_that("the sums refuse missing indexes and bad arguments, naming them", {
  fx <- sums_fixture()
  n <- length(fx$x)
  full <- sums_store(fx)
  rt("dataset_build_knn", full, 3L, 1L)
  rt("dataset_build_intensity", full, 6, 0.2, "rectangle")
  bare <- make_dataset(fx$x, fx$y, fx$type, fx$off, fx$nt)
  radius_only <- make_dataset(fx$x, fx$y, fx$type, fx$off, fx$nt)
  rt("dataset_build_radius_index", radius_only, 5)
  set_only <- make_dataset(fx$x, fx$y, fx$type, fx$off, fx$nt)
  rt("dataset_build_context", set_only, 1L, "rectangle", FALSE)
  rt("dataset_build_knn", set_only, 3L, 1L)
  empty <- make_dataset(numeric(0), numeric(0), integer(0), 0L, 4L)
  one <- rep(0.5, n)
  start <- 0:n
  state <- function() list(rt("dataset_plexar_sums", full, 0L, 1L),
                           rt("dataset_plexar_sums_weighted", full, one, one, FALSE),
                           rt("dataset_weighted_phi_sums", full, 2L, 1L, 2L, TRUE),
                           rt("dataset_weighted_excess_sums", full, one, start, rep(1L, n), one, 1L, TRUE))
  before <- state()
  type_msg <- function(arg) sprintf("%s must be a cell type code in [0, 4)", arg)
  cases <- list(
    list(quote(rt("dataset_plexar_sums", bare, 0L, 1L)), "call build_radius_index first"),
    list(quote(rt("dataset_plexar_sums", radius_only, 0L, 1L)), "call build_context after build_radius_index"),
    list(quote(rt("dataset_plexar_sums", set_only, 0L, 1L)), "call build_radius_index first"),
    list(quote(rt("dataset_plexar_sums", full, 0L, 3L)), "Plexar: the TARGET cell type must belong to the context"),
    list(quote(rt("dataset_plexar_sums", full, 4L, 1L)), type_msg("from")),
    list(quote(rt("dataset_plexar_sums", full, 0L, NA_integer_)), type_msg("to")),
    list(quote(rt("dataset_plexar_sums", empty, 0L, 1L)), "call build_context after build_radius_index"),
    list(quote(rt("dataset_plexar_sums_weighted", radius_only, one, one, TRUE)), "call build_context after build_radius_index"),
    list(quote(rt("dataset_plexar_sums_weighted", full, one[-1], one[-1], TRUE)), "Plexar: one REF and one TARGET weight per cell"),
    list(quote(rt("dataset_plexar_sums_weighted", full, one, one[-1], TRUE)), "Plexar: one REF and one TARGET weight per cell"),
    list(quote(rt("dataset_plexar_sums_weighted", full, one, one, NA)), "same_type must be TRUE or FALSE"),
    list(quote(rt("dataset_weighted_phi_sums", full, 0L, 1L, 3L, FALSE)), "phi_type must be 0, 1 or 2"),
    list(quote(rt("dataset_weighted_phi_sums", full, 0L, 1L, -1L, FALSE)), "phi_type must be 0, 1 or 2"),
    list(quote(rt("dataset_weighted_phi_sums", radius_only, 0L, 1L, 1L, FALSE)), "call build_knn first"),
    list(quote(rt("dataset_weighted_phi_sums", radius_only, 0L, 1L, 0L, FALSE)), "call build_context first"),
    list(quote(rt("dataset_weighted_phi_sums", bare, 0L, 1L, 0L, FALSE)), "call build_radius_index first"),
    list(quote(rt("dataset_weighted_phi_sums", set_only, 0L, 1L, 0L, FALSE)), "call build_radius_index first"),
    list(quote(rt("dataset_weighted_phi_sums", radius_only, 0L, 1L, 2L, FALSE)), "call build_intensity first"),
    list(quote(rt("dataset_weighted_phi_sums", full, -1L, 1L, 1L, FALSE)), type_msg("from")),
    list(quote(rt("dataset_weighted_phi_sums", full, 0L, 9L, 2L, FALSE)), type_msg("to")),
    list(quote(rt("dataset_weighted_phi_sums", full, 0L, 1L, 2L, NA)), "edge must be TRUE or FALSE"),
    list(quote(rt("dataset_weighted_excess_sums", bare, one, start, rep(1L, n), one, 1L, FALSE)), "call build_radius_index first"),
    list(quote(rt("dataset_weighted_excess_sums", full, one[-1], start, rep(1L, n), one, 1L, FALSE)),
         "weighted_excess_sums: one REF weight and one membership row per cell"),
    list(quote(rt("dataset_weighted_excess_sums", full, one, start, rep(1L, n - 1), one, 1L, FALSE)),
         "weighted_excess_sums: one REF weight and one membership row per cell"),
    list(quote(rt("dataset_weighted_excess_sums", full, one, start, rep(1L, n), one, -1L, FALSE)),
         "n_groups must not be negative"),
    list(quote(rt("dataset_weighted_excess_sums", full, one, c(1L, 1:n), rep(1L, n), one, 1L, FALSE)),
         "membership_start must start at 0"),
    list(quote(rt("dataset_weighted_excess_sums", full, one, c(0L, 2L, 1L, 3:n), rep(1L, n), one, 1L, FALSE)),
         "membership_start must not decrease (at cell 2)"),
    list(quote(rt("dataset_weighted_excess_sums", full, one, start, c(2L, rep(1L, n - 1)), one, 1L, FALSE)),
         "membership_group must hold codes 1 to n_groups (row 1)"),
    list(quote(rt("dataset_weighted_excess_sums", full, one, start, c(1L, 0L, rep(1L, n - 2)), one, 1L, FALSE)),
         "membership_group must hold codes 1 to n_groups (row 2)"),
    list(quote(rt("dataset_weighted_excess_sums", full, one, start, c(1L, NA, rep(1L, n - 2)), one, 1L, FALSE)),
         "membership_group must hold codes 1 to n_groups (row 2)"),
    list(quote(rt("dataset_weighted_excess_sums", full, one, start, rep(1L, n), one, 1L, NA)), "any must be TRUE or FALSE"))
  for (cs in cases) expect_error(eval(cs[[1]]), cs[[2]], fixed = TRUE, info = deparse(cs[[1]]))
  expect_identical(state(), before)
  # Without images: empty records once the image-free checks pass.
  rt("dataset_build_context", empty, 1L, "rectangle", FALSE)
  expect_identical(dim(rt("dataset_plexar_sums", empty, 0L, 1L)), c(7L, 0L))
  expect_identical(dim(rt("dataset_plexar_sums_weighted", empty, numeric(0), numeric(0), FALSE)), c(10L, 0L))
  expect_identical(dim(rt("dataset_weighted_phi_sums", empty, 0L, 1L, 0L, FALSE)), c(3L, 0L))
  expect_identical(dim(rt("dataset_weighted_excess_sums", empty, numeric(0), 0L, integer(0), numeric(0), 2L, FALSE)),
                   c(11L, 0L))
})
