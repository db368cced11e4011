multi_table <- function(seed, nt) {
  set.seed(seed)
  sizes <- c(60, 2, 0, 1, 25, 3)
  n <- sum(sizes)
  x <- round(runif(n, 0, 6), 1)
  y <- round(runif(n, 0, 6), 1)
  # Lattice points and duplicates in the second to last image.
  i5 <- sum(sizes[1:4]) + 1:25
  x[i5] <- rep(0:4, 5); y[i5] <- rep(0:4, each = 5)
  x[i5[25]] <- x[i5[24]]; y[i5[25]] <- y[i5[24]]
  list(x = x, y = y, type = sample(0:(nt - 1), n, TRUE), off = c(0, cumsum(sizes)), nt = nt)
}

single_radius <- function(h, r, any, nt, mode, sample) {
  rt("dataset_build_radius_index", h, r)
  v <- rt("dataset_self_variances", h, FALSE, any, nt, mode, sample)
  if (any) {
    list(any = rt("dataset_pair_neighbour_any_totals", h, FALSE, nt),
         self_expected = rt("dataset_self_any_expected", h, FALSE, nt), self_var = v)
  } else {
    list(totals = rt("dataset_pair_neighbour_totals", h, FALSE, nt),
         sq = rt("dataset_pair_neighbour_sq_totals", h, FALSE, nt), self_var = v)
  }
}

test_that("every radius equals the single-radius queries bit for bit", {
  radii <- c(0.5, 1, sqrt(2), 2, 3)
  settings <- list(list(any = FALSE, mode = 0L, sample = 0L),
                   list(any = FALSE, mode = 3L, sample = 5L),  # mode ignored for counts
                   list(any = TRUE, mode = 0L, sample = 0L),
                   list(any = TRUE, mode = 1L, sample = 0L),
                   list(any = TRUE, mode = 2L, sample = 7L),
                   list(any = TRUE, mode = 3L, sample = 4L),
                   list(any = TRUE, mode = 9L, sample = 4L))
  for (seed in 1:2) {
    tb <- multi_table(seed, c(2, 3)[seed])
    h <- make_dataset(tb$x, tb$y, tb$type, tb$off, tb$nt)
    for (st in settings) {
      for (rs in list(radii, radii[3], radii[c(2, 5)])) {
        got <- rt("dataset_multi_radius_totals", h, rs, st$any, tb$nt, st$mode, st$sample)
        # The index is left at the largest radius.
        if (!st$any)
          expect_identical(rt("dataset_pair_neighbour_totals", h, FALSE, tb$nt), got[[length(rs)]]$totals)
        expect_length(got, length(rs))
        expect_null(names(got))
        for (k in seq_along(rs)) {
          want <- single_radius(h, rs[k], st$any, tb$nt, st$mode, st$sample)
          expect_identical(got[[k]], want, info = sprintf("seed %d any %s mode %d r %g", seed,
                                                          st$any, st$mode, rs[k]))
        }
      }
    }
  }
})

test_that("the result names and shapes follow any", {
  h <- make_dataset(c(0, 1, 0, 5), c(0, 0, 1, 5), c(0, 1, 1, 0), c(0, 3, 4), 2)
  a <- rt("dataset_multi_radius_totals", h, c(1, 2), TRUE, 2L, 0L, 0L)
  b <- rt("dataset_multi_radius_totals", h, c(1, 2), FALSE, 2L, 0L, 0L)
  expect_named(a[[2]], c("any", "self_expected", "self_var"))
  expect_named(b[[1]], c("totals", "sq", "self_var"))
  expect_identical(dim(a[[1]]$any), c(2L, 2L, 2L))
  expect_identical(dim(a[[1]]$self_expected), c(2L, 2L))
  expect_identical(dim(b[[2]]$sq), c(2L, 2L, 2L))
  expect_identical(dim(b[[2]]$self_var), c(2L, 2L))
  # Without images every element is empty but shaped.
  none <- make_dataset(numeric(), numeric(), integer(), 0, 3)
  e <- rt("dataset_multi_radius_totals", none, c(1, 2), FALSE, 3L, 0L, 0L)
  expect_identical(dim(e[[1]]$totals), c(3L, 3L, 0L))
  expect_identical(dim(e[[2]]$self_var), c(3L, 0L))
})

test_that("pairs at exactly a radius count from that radius on", {
  # Cells 1, 2 and 3 apart from the first along x; types 0, 1, 1, 0.
  h <- make_dataset(c(0, 1, 3, 6), c(0, 0, 0, 0), c(0, 1, 1, 0), c(0, 4), 2)
  res <- rt("dataset_multi_radius_totals", h, c(1, 2, 3), FALSE, 2L, 0L, 0L)
  # totals[t, f]: every cell counts itself; pairs within r: {0,1} at 1; {1,3} at 2; {0,3}, {3,6} at 3.
  expect_identical(res[[1]]$totals[, , 1], rbind(c(2, 1), c(1, 2)))
  expect_identical(res[[2]]$totals[, , 1], rbind(c(2, 1), c(1, 4)))
  expect_identical(res[[3]]$totals[, , 1], rbind(c(2, 3), c(3, 4)))
  expect_identical(res[[3]]$sq[, , 1], rbind(c(0, 5), c(5, 2)))
  # An image of two cells gets counts but no variance.
  h2 <- make_dataset(c(0, 0.5), c(0, 0), c(0, 1), c(0, 2), 2)
  for (any in c(FALSE, TRUE)) {
    res <- rt("dataset_multi_radius_totals", h2, c(0.25, 1), any, 2L, 0L, 0L)
    for (k in 1:2) expect_identical(res[[k]]$self_var, matrix(0, 2, 1))
    if (any) {
      expect_identical(res[[2]]$any[, , 1], rbind(c(0, 1), c(1, 0)))
      expect_identical(res[[1]]$any[, , 1], matrix(0, 2, 2))
      expect_identical(res[[2]]$self_expected, matrix(0, 2, 1))  # one cell of each type
    } else {
      expect_identical(res[[2]]$totals[, , 1], matrix(1, 2, 2))
      expect_identical(res[[2]]$sq[, , 1], rbind(c(0, 1), c(1, 0)))
    }
  }
  # Two cells of one type: both have a same-type neighbour at the larger radius,
  # and both labels are that type under any relabelling, so 2 are expected.
  h3 <- make_dataset(c(0, 0.5), c(0, 0), c(0, 0), c(0, 2), 2)
  a <- rt("dataset_multi_radius_totals", h3, c(0.25, 1), TRUE, 2L, 0L, 0L)
  b <- rt("dataset_multi_radius_totals", h3, c(0.25, 1), FALSE, 2L, 0L, 0L)
  cases <- list(list(k = 1, any = 0, expected = 0, totals = 2, sq = 0),
                list(k = 2, any = 2, expected = 2, totals = 4, sq = 2))
  for (cs in cases) {
    expect_identical(a[[cs$k]]$any[, , 1], rbind(c(cs$any, 0), c(0, 0)))
    expect_identical(a[[cs$k]]$self_expected, matrix(c(cs$expected, 0), 2, 1))
    expect_identical(b[[cs$k]]$totals[, , 1], rbind(c(cs$totals, 0), c(0, 0)))
    expect_identical(b[[cs$k]]$sq[, , 1], rbind(c(cs$sq, 0), c(0, 0)))
    expect_identical(a[[cs$k]]$self_var, matrix(0, 2, 1))
    expect_identical(b[[cs$k]]$self_var, matrix(0, 2, 1))
  }
})

test_that("refused radii and K leave the radius index as it was", {
  h <- make_dataset(c(0, 1, 2), c(0, 0, 0), c(0, 0, 1), c(0, 3), 2)
  inc <- "radii must be positive and increasing"
  cases <- list(list(r = numeric(), msg = "radii must not be empty"),
                list(r = c(1, 1), msg = inc), list(r = c(2, 1), msg = inc),
                list(r = 0, msg = inc), list(r = c(-1, 2), msg = inc),
                list(r = NaN, msg = inc), list(r = c(1, NA), msg = inc),
                list(r = c(0.5, 2, 1.5), msg = inc))
  fresh <- make_dataset(c(0, 1, 2), c(0, 0, 0), c(0, 0, 1), c(0, 3), 2)
  rt("dataset_build_radius_index", h, 0.5)
  before <- rt("dataset_pair_neighbour_totals", h, FALSE, 2L)
  for (cs in cases) {
    expect_error(rt("dataset_multi_radius_totals", h, cs$r, FALSE, 2L, 0L, 0L), cs$msg,
                 fixed = TRUE, class = "std::invalid_argument")
    expect_error(rt("dataset_multi_radius_totals", fresh, cs$r, TRUE, 2L, 0L, 0L), cs$msg,
                 fixed = TRUE)
  }
  for (K in list(0L, -1L, NA_integer_))
    expect_error(rt("dataset_multi_radius_totals", h, 3, FALSE, K, 0L, 0L), "K must be positive",
                 fixed = TRUE, class = "std::invalid_argument")
  for (K in c(3L, 1L))  # 1 would leave T x B self values in a 1-row matrix of T^2 columns
    expect_error(rt("dataset_multi_radius_totals", h, 3, TRUE, K, 0L, 0L),
                 "K does not divide the result into whole images", fixed = TRUE)
  # The radii are refused before K is looked at.
  for (K in c(0L, 3L)) {
    expect_error(rt("dataset_multi_radius_totals", h, numeric(), FALSE, K, 0L, 0L),
                 "radii must not be empty", fixed = TRUE)
    expect_error(rt("dataset_multi_radius_totals", h, c(2, 1), TRUE, K, 0L, 0L), inc, fixed = TRUE)
  }
  expect_identical(rt("dataset_pair_neighbour_totals", h, FALSE, 2L), before)
  expect_error(rt("dataset_pair_neighbour_totals", fresh, FALSE, 2L), "call build_radius_index first",
               fixed = TRUE)

  # A single small radius is fine, and the call makes the index.
  res <- rt("dataset_multi_radius_totals", fresh, 0.5, FALSE, 2L, 0L, 0L)
  expect_identical(rt("dataset_pair_neighbour_totals", fresh, FALSE, 2L), res[[1]]$totals)
  expect_identical(res[[1]]$totals[, , 1], diag(c(2, 1)))
})
