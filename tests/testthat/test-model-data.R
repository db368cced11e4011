# Per-cell regression rows of one type pair, against all-pairs references per
# image written here from the rows' definitions (k-NN lists from knn_rows).

# Six images of three types: uniform cells; a 4 x 4 lattice of spacing 2;
# cells all of type 1; exactly three cells; types 0 and 2 with one type-2
# cell; and an empty image.
rows_fixture <- function() {
  set.seed(5)
  lat <- expand.grid(x = 0:3 * 2, y = 0:3 * 2)
  parts <- list(
    list(x = runif(40, 0, 40), y = runif(40, 0, 30), t = sample(0:2, 40, TRUE)),
    list(x = 100 + lat$x, y = lat$y, t = rep(c(0, 1), 8)),
    list(x = runif(8, 0, 10), y = runif(8, 0, 10), t = rep(1, 8)),
    list(x = c(0, 3, 1), y = c(0, 1, 4), t = c(0, 1, 2)),
    list(x = runif(9, 0, 12), y = runif(9, 0, 12), t = c(rep(0, 8), 2)),
    list(x = numeric(0), y = numeric(0), t = numeric(0)))
  list(x = unlist(lapply(parts, `[[`, "x")), y = unlist(lapply(parts, `[[`, "y")),
       type = as.integer(unlist(lapply(parts, `[[`, "t"))),
       off = c(0L, cumsum(vapply(parts, function(p) length(p$x), 0L))), nt = 3L)
}

image_cells <- function(fx, m) if (fx$off[m + 1] > fx$off[m]) (fx$off[m] + 1):fx$off[m + 1] else integer(0)
sq_dist <- function(fx, i, js) (fx$x[js] - fx$x[i])^2 + (fx$y[js] - fx$y[i])^2

# Walks the focal cells of every kept image in input order; row_fn returns a
# list of one row's values (keys after row and image) or NULL for no row.
collect_rows <- function(fx, from, to, keep_image, row_fn, keys, int_cols) {
  out <- list()
  for (m in seq_len(length(fx$off) - 1)) {
    idx <- image_cells(fx, m)
    F <- idx[fx$type[idx] == from]; Tt <- idx[fx$type[idx] == to]
    if (!length(F) || !length(Tt) || !keep_image(idx, F, Tt)) next
    for (i in F) {
      r <- row_fn(m, idx, F, Tt, i)
      if (!is.null(r)) out[[length(out) + 1]] <- c(list(row = i - 1L, image = m - 1L), r)
    }
  }
  keys <- c("row", "image", keys)
  res <- lapply(keys, function(k) vapply(out, function(r) as.double(r[[k]]), 0))
  names(res) <- keys
  for (k in c("row", "image", int_cols)) res[[k]] <- as.integer(res[[k]])
  res
}

expect_rows <- function(got, want, info = NULL) {
  expect_identical(names(got), names(want), info = info)
  for (k in names(want)) {
    if (is.integer(want[[k]])) expect_identical(got[[k]], want[[k]], info = paste(info, k))
    else expect_equal(got[[k]], want[[k]], tolerance = 1e-10, info = paste(info, k))
  }
}

poisson_ref <- function(fx, r, areas, from, to) collect_rows(fx, from, to, function(...) TRUE,
  function(m, idx, F, Tt, i) list(n = sum(sq_dist(fx, i, Tt) <= r^2),
                                  density = length(Tt) / areas[m] * pi * r^2), c("n", "density"), "n")

rl_ref <- function(fx, r, from, to) {
  same <- from == to
  pool <- function(idx, F, Tt) if (same) c(length(idx) - 1, length(Tt) - 1) else c(length(idx) - length(F), length(Tt))
  collect_rows(fx, from, to,
    function(idx, F, Tt) { p <- pool(idx, F, Tt); if (same) p[1] > 0 && length(Tt) >= 2 else p[1] >= 1 },
    function(m, idx, F, Tt, i) {
      nb <- idx[idx != i & sq_dist(fx, i, idx) <= r^2]
      p <- pool(idx, F, Tt)
      f <- if (same) length(nb) else sum(fx$type[nb] != from)
      list(n = sum(fx$type[nb] == to), density = p[2] / p[1] * f)
    }, c("n", "density"), "n")
}

binomial_ref <- function(fx, lists, k, from, to) collect_rows(fx, from, to,
  function(idx, F, Tt) length(Tt) < length(idx) && k < length(idx),
  function(m, idx, F, Tt, i) list(n = sum(fx$type[lists[, i] + 1] == to),
                                  p0 = length(Tt) / length(idx)), c("n", "p0"), "n")

# Edge factor of a pair from spatstat's exact polygon overlap; windows is a
# list of owin per image.
inhom_ref <- function(fx, r, areas, w, from, to, windows = NULL) {
  d <- as.numeric(from == to)
  collect_rows(fx, from, to, function(idx, F, Tt) !(from == to && length(F) <= 1),
    function(m, idx, F, Tt, i) {
      nb <- Tt[Tt != i & sq_dist(fx, i, Tt) <= r^2]
      e <- rep(1, length(nb))
      if (!is.null(windows)) {
        W <- windows[[m]]
        e <- vapply(nb, function(j) min(100, spatstat.geom::area.owin(W) / spatstat.geom::overlap.owin(
          W, spatstat.geom::shift(W, c(fx$x[j] - fx$x[i], fx$y[j] - fx$y[i])))), 0)
      }
      list(n = sum(e * w[i] * w[nb]), n_raw = length(nb), weight = w[i],
           density = w[i] * (length(Tt) - d) / areas[m] * pi * r^2)
    }, c("n", "n_raw", "weight", "density"), "n_raw")
}

# Context counts at radius r_ctx (areas pi r_ctx^2), searched at r.
plexar_ref <- function(fx, r, r_ctx, ctx, from, to) {
  d <- as.numeric(from == to)
  lam <- vapply(seq_along(fx$x), function(i) {
    idx <- image_cells(fx, findInterval(i - 1, fx$off, rightmost.closed = FALSE))
    (sum(fx$type[idx[sq_dist(fx, i, idx) <= r_ctx^2]] %in% ctx) - d) / (pi * r_ctx^2)
  }, 0)
  C <- pi * r^2
  collect_rows(fx, from, to, function(idx, F, Tt) !(from == to && length(F) < 2),
    function(m, idx, F, Tt, i) {
      if (!(lam[i] > 0)) return(NULL)
      n_ctx <- sum(fx$type[idx] %in% ctx)
      e <- if (from == to) (length(Tt) - 1) / (n_ctx - 1) else length(Tt) / n_ctx
      nb <- Tt[Tt != i & sq_dist(fx, i, Tt) <= r^2]
      list(n = sum(lam[i] * (C / (pi * r_ctx^2)) / lam[nb]), n_raw = length(nb),
           weight = C * lam[i], density = lam[i] * e * C)
    }, c("n", "n_raw", "weight", "density"), "n_raw")
}

plexar_binomial_ref <- function(fx, lists, k, ctx, from, to) collect_rows(fx, from, to,
  function(idx, F, Tt) k < length(idx) && sum(fx$type[idx] %in% ctx) != length(Tt),
  function(m, idx, F, Tt, i) {
    nb <- fx$type[lists[, i] + 1]
    if (!any(nb %in% ctx)) return(NULL)
    list(n = sum(nb == to), trials = sum(nb %in% ctx), p0 = length(Tt) / sum(fx$type[idx] %in% ctx))
  }, c("n", "trials", "p0"), c("n", "trials"))

# The fixture's store with the radius index at 6 and the k-NN lists at k = 3.
rows_store <- function(fx, n_threads) {
  h <- make_dataset(fx$x, fx$y, fx$type, fx$off, fx$nt)
  rt("dataset_build_radius_index", h, 6)
  rt("dataset_build_knn", h, 3L, n_threads)
  h
}
fixture_areas <- c(1200, 36, 80, 5, 100, 1)

test_that("the model-data routines are registered", {
  expect_registered(c("dataset_poisson_model_data", "dataset_rl_model_data",
                      "dataset_binomial_model_data", "dataset_inhom_model_data",
                      "dataset_plexar_model_data", "dataset_plexar_binomial_model_data"))
})

test_that("count rows match all-pairs references for every type pair", {
  fx <- rows_fixture()
  r <- 6; k <- 3L
  areas <- fixture_areas
  h <- rows_store(fx, 2L)
  lists <- matrix(rt("knn_rows", fx$x, fx$y, fx$off, k, 1L), nrow = k)
  for (from in 0:2) for (to in 0:2) {
    info <- sprintf("(%d, %d)", from, to)
    expect_rows(rt("dataset_poisson_model_data", h, areas, from, to),
                poisson_ref(fx, r, areas, from, to), paste("poisson", info))
    expect_rows(rt("dataset_rl_model_data", h, from, to), rl_ref(fx, r, from, to), paste("rl", info))
    expect_rows(rt("dataset_binomial_model_data", h, from, to),
                binomial_ref(fx, lists, k, from, to), paste("binomial", info))
  }
  # Skip rules that the loop above went through, stated outright: the image of
  # one type yields random-labelling but no binomial rows for (1, 1); the
  # three-cell image (k cells) no binomial rows; the single type-2 cell of
  # image 5 Poisson but no random-labelling rows for (2, 2).
  images <- function(res) unique(res$image)
  expect_true(2 %in% images(rt("dataset_rl_model_data", h, 1L, 1L)))
  expect_false(2 %in% images(rt("dataset_binomial_model_data", h, 1L, 1L)))
  expect_false(3 %in% images(rt("dataset_binomial_model_data", h, 0L, 1L)))
  expect_true(4 %in% images(rt("dataset_poisson_model_data", h, areas, 2L, 2L)))
  expect_false(4 %in% images(rt("dataset_rl_model_data", h, 2L, 2L)))
})

test_that("a lattice of spacing r counts the neighbours at exactly r", {
  lat <- expand.grid(x = 0:3 * 2, y = 0:3 * 2)
  h <- make_dataset(lat$x, lat$y, integer(16), c(0L, 16L), 1L)
  rt("dataset_build_radius_index", h, 2)
  nb <- c(2, 3, 3, 2, 3, 4, 4, 3, 3, 4, 4, 3, 2, 3, 3, 2)  # lattice neighbours of each cell
  p <- rt("dataset_poisson_model_data", h, 36, 0L, 0L)
  expect_identical(p$n, as.integer(nb + 1))  # the focal cell counts itself
  expect_equal(p$density, rep(16 / 36 * pi * 4, 16), tolerance = 1e-15)
  rl <- rt("dataset_rl_model_data", h, 0L, 0L)
  expect_identical(rl$n, as.integer(nb))
  expect_identical(rl$density, nb)  # (16 - 1) / (16 - 1) times the neighbours
})

test_that("weighted and context rows match all-pairs references", {
  skip_if_not_installed("spatstat.geom")
  fx <- rows_fixture()
  B <- length(fx$off) - 1
  r <- 6; k <- 3L
  areas <- fixture_areas
  h <- rows_store(fx, 1L)
  rt("dataset_build_intensity", h, 7, 0.3, "convex")
  ctx <- c(0L, 1L)
  rt("dataset_build_context", h, ctx, "convex", FALSE)
  w <- rep(NA_real_, length(fx$x))
  for (f in 0:2) for (t in 0:2) {
    rows <- rt("dataset_inhom_model_data", h, areas, f, t, FALSE)
    w[rows$row + 1] <- rows$weight
  }
  hulls <- lapply(seq_len(B), function(m) {
    idx <- image_cells(fx, m)
    if (length(idx) >= 3) spatstat.geom::convexhull.xy(fx$x[idx], fx$y[idx])
  })
  lists <- matrix(rt("knn_rows", fx$x, fx$y, fx$off, k, 1L), nrow = k)
  for (from in 0:2) for (to in 0:2) {
    info <- sprintf("(%d, %d)", from, to)
    expect_rows(rt("dataset_inhom_model_data", h, areas, from, to, FALSE),
                inhom_ref(fx, r, areas, w, from, to), paste("inhom", info))
    # spatstat's overlaps are slow: edge correction on a same-type and two
    # cross-type pairs.
    if (list(c(from, to)) %in% list(c(0, 0), c(0, 1), c(2, 1)))
      expect_rows(rt("dataset_inhom_model_data", h, areas, from, to, TRUE),
                  inhom_ref(fx, r, areas, w, from, to, hulls), paste("inhom edge", info))
    if (to %in% ctx) {
      expect_rows(rt("dataset_plexar_model_data", h, from, to),
                  plexar_ref(fx, r, r, ctx, from, to), paste("plexar", info))
      expect_rows(rt("dataset_plexar_binomial_model_data", h, from, to),
                  plexar_binomial_ref(fx, lists, k, ctx, from, to), paste("plexar binomial", info))
    }
  }
  # A radius index rebuilt after the context set is searched with the old
  # counts and areas.
  rt("dataset_build_radius_index", h, 9)
  expect_rows(rt("dataset_plexar_model_data", h, 0L, 1L), plexar_ref(fx, 9, r, ctx, 0L, 1L),
              "plexar after a new radius")
})

test_that("edge factors cap at 100 and pass on the NaN of a window of zero area", {
  # Two cells at opposite corners of their bounding box, exactly r apart: the
  # box and its translate by the pair only touch.
  h <- make_dataset(c(0, 3), c(0, 4), 0:1, c(0L, 2L), 2L)
  rt("dataset_build_radius_index", h, 5)
  rt("dataset_build_intensity", h, 1, 0.5, "rectangle")
  box <- rt("dataset_inhom_model_data", h, 12, 0L, 1L, TRUE)
  expect_identical(box$n, 100)
  expect_identical(box$n_raw, 1L)
  expect_identical(rt("dataset_inhom_model_data", h, 12, 0L, 1L, FALSE)$n, 1)
  # The convex window of two cells has area 0: 0/0, not 100.
  rt("dataset_build_context", h, 1L, "convex", TRUE)
  expect_true(is.nan(rt("dataset_inhom_model_data", h, 12, 0L, 1L, TRUE)$n))
  # An area of 0 gives an infinite offset.
  expect_identical(rt("dataset_poisson_model_data", h, 0, 0L, 1L)$density, Inf)
  # A parallelogram whose neighbour pairs are its edge vectors and the
  # difference of the two: each translate only touches the window, so every
  # factor is 100, also where the overlap rounds below 0.
  p <- make_dataset(c(0, 0.5, 1.5, 1), c(0, -3, -5.7, -2.7), integer(4), c(0L, 4L), 1L)
  rt("dataset_build_radius_index", p, 3.1)
  rt("dataset_build_intensity", p, 3.1, 0.5, "convex")
  plain <- rt("dataset_inhom_model_data", p, 1.65, 0L, 0L, FALSE)
  expect_identical(plain$n_raw, c(2L, 3L, 2L, 3L))
  expect_equal(rt("dataset_inhom_model_data", p, 1.65, 0L, 0L, TRUE)$n, 100 * plain$n,
               tolerance = 1e-12)
})

test_that("refused queries name the problem and change nothing", {
  fx <- rows_fixture()
  B <- length(fx$off) - 1
  areas <- rep(100, B)
  full <- rows_store(fx, 1L)
  rt("dataset_build_intensity", full, 7, 0.3, "convex")
  rt("dataset_build_context", full, 0:1, "convex", TRUE)
  bare <- make_dataset(fx$x, fx$y, fx$type, fx$off, fx$nt)
  radius_only <- make_dataset(fx$x, fx$y, fx$type, fx$off, fx$nt)
  rt("dataset_build_radius_index", radius_only, 6)
  knn_only <- make_dataset(fx$x, fx$y, fx$type, fx$off, fx$nt)
  rt("dataset_build_knn", knn_only, 3L, 1L)
  empty <- make_dataset(numeric(0), numeric(0), integer(0), 0L, 3L)
  state <- function() list(
    rt("dataset_poisson_model_data", full, areas, 0L, 1L), rt("dataset_rl_model_data", full, 1L, 1L),
    rt("dataset_binomial_model_data", full, 0L, 2L), rt("dataset_inhom_model_data", full, areas, 2L, 0L, TRUE),
    rt("dataset_plexar_model_data", full, 1L, 0L), rt("dataset_plexar_binomial_model_data", full, 2L, 1L),
    rt("dataset_poisson_model_data", radius_only, areas, 1L, 1L),
    rt("dataset_binomial_model_data", knn_only, 1L, 0L))
  before <- state()
  expect_identical(state(), before)  # queries repeat exactly
  type_msg <- function(arg) sprintf("%s must be a cell type code in [0, 3)", arg)
  cases <- list(
    list(quote(rt("dataset_poisson_model_data", bare, areas, 0L, 1L)), "call build_radius_index first"),
    list(quote(rt("dataset_rl_model_data", bare, 0L, 1L)), "call build_radius_index first"),
    list(quote(rt("dataset_binomial_model_data", bare, 0L, 1L)), "call build_knn first"),
    list(quote(rt("dataset_inhom_model_data", bare, areas, 0L, 1L, FALSE)), "call build_radius_index first"),
    list(quote(rt("dataset_inhom_model_data", radius_only, areas, 0L, 1L, FALSE)), "call build_intensity first"),
    list(quote(rt("dataset_plexar_model_data", radius_only, 0L, 1L)), "call build_radius_index, then build_context"),
    list(quote(rt("dataset_plexar_binomial_model_data", bare, 0L, 1L)), "call build_knn first"),
    list(quote(rt("dataset_plexar_binomial_model_data", knn_only, 0L, 1L)), "call build_context first"),
    # Codes and lengths are refused after the build-order checks.
    list(quote(rt("dataset_poisson_model_data", bare, areas, 5L, 1L)), "call build_radius_index first"),
    list(quote(rt("dataset_poisson_model_data", full, areas, 3L, 1L)), type_msg("from")),
    list(quote(rt("dataset_poisson_model_data", full, areas, 0L, NA_integer_)), type_msg("to")),
    list(quote(rt("dataset_poisson_model_data", full, areas[-1], 0L, 1L)), "areas must have at least 6 values, not 5"),
    list(quote(rt("dataset_rl_model_data", full, -1L, 1L)), type_msg("from")),
    list(quote(rt("dataset_binomial_model_data", full, 0L, 3L)), type_msg("to")),
    list(quote(rt("dataset_inhom_model_data", full, areas, NA_integer_, 1L, TRUE)), type_msg("from")),
    list(quote(rt("dataset_inhom_model_data", full, numeric(0), 0L, 1L, TRUE)), "areas must have at least 6 values, not 0"),
    list(quote(rt("dataset_inhom_model_data", full, areas, 0L, 1L, NA)), "edge must be TRUE or FALSE"),
    list(quote(rt("dataset_plexar_model_data", full, 0L, 7L)), type_msg("to")),
    list(quote(rt("dataset_plexar_model_data", full, 0L, 2L)), "Plexar: the TARGET cell type must belong to the context"),
    list(quote(rt("dataset_plexar_binomial_model_data", full, 9L, 1L)), type_msg("from")),
    list(quote(rt("dataset_plexar_binomial_model_data", full, 0L, 2L)), "Plexar: the TARGET cell type must belong to the context"),
    # A store without images: no rows to build, but no type set to read.
    list(quote(rt("dataset_plexar_model_data", empty, 0L, 1L)), "call build_context first"),
    list(quote(rt("dataset_plexar_binomial_model_data", empty, 0L, 1L)), "call build_knn first"),
    list(quote(rt("dataset_binomial_model_data", empty, 0L, 1L)), "call build_knn first"))
  for (cs in cases) {
    expect_error(eval(cs[[1]]), cs[[2]], fixed = TRUE, info = deparse(cs[[1]]))
    expect_identical(state(), before, info = deparse(cs[[1]]))
  }
})

test_that("a store without images gives empty rows with the routines' names", {
  empty <- make_dataset(numeric(0), numeric(0), integer(0), 0L, 3L)
  expect_identical(rt("dataset_poisson_model_data", empty, numeric(0), 0L, 1L),
                   list(row = integer(0), image = integer(0), n = integer(0), density = numeric(0)))
  expect_identical(rt("dataset_rl_model_data", empty, 1L, 1L),
                   list(row = integer(0), image = integer(0), n = integer(0), density = numeric(0)))
  expect_identical(rt("dataset_inhom_model_data", empty, numeric(0), 0L, 0L, TRUE),
                   list(row = integer(0), image = integer(0), n = numeric(0), n_raw = integer(0),
                        weight = numeric(0), density = numeric(0)))
  rt("dataset_build_knn", empty, 2L, 1L)
  expect_identical(rt("dataset_binomial_model_data", empty, 0L, 1L),
                   list(row = integer(0), image = integer(0), n = integer(0), p0 = numeric(0)))
  rt("dataset_build_context", empty, 1L, "rectangle", FALSE)
  expect_identical(rt("dataset_plexar_model_data", empty, 0L, 1L),
                   list(row = integer(0), image = integer(0), n = numeric(0), n_raw = integer(0),
                        weight = numeric(0), density = numeric(0)))
  expect_identical(rt("dataset_plexar_binomial_model_data", empty, 0L, 1L),
                   list(row = integer(0), image = integer(0), n = integer(0), trials = integer(0),
                        p0 = numeric(0)))
  expect_error(rt("dataset_plexar_binomial_model_data", empty, 0L, 2L),
               "Plexar: the TARGET cell type must belong to the context", fixed = TRUE)
})
