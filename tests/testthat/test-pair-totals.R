# All-pairs reference of the radius statistics: totals[t, f, m] counts the
# focal cell itself, the others exclude it. exp_any[t, m] by enumeration of
# every relabelling when the image is small enough, else by the closed form.
radius_reference <- function(x, y, type, off, nt, r) {
  B <- length(off) - 1
  tot <- any <- sq <- array(0, c(nt, nt, B))
  for (m in seq_len(B)) {
    if (off[m + 1] == off[m]) next
    idx <- (off[m] + 1):off[m + 1]
    d2 <- outer(x[idx], x[idx], "-")^2 + outer(y[idx], y[idx], "-")^2
    within <- d2 <= r * r
    for (a in seq_along(idx)) {
      f <- type[idx[a]] + 1
      tot[, f, m] <- tot[, f, m] + tabulate(type[idx[within[a, ]]] + 1, nt)
      own <- within[a, ]
      own[a] <- FALSE
      cnt <- tabulate(type[idx[own]] + 1, nt)
      any[f, , m] <- any[f, , m] + (cnt > 0)
      sq[f, , m] <- sq[f, , m] + cnt^2
    }
  }
  list(totals = tot, any = any, sq = sq)
}

# Every distinct arrangement of the labels on the cells.
label_arrangements <- function(labels) {
  if (length(labels) <= 1) return(matrix(labels, nrow = 1))
  out <- NULL
  for (u in unique(labels)) {
    rest <- labels[-match(u, labels)]
    out <- rbind(out, cbind(u, label_arrangements(rest)))
  }
  unname(out)
}

# Expected number of type-t cells with a type-t neighbour when labels are
# permuted at random; adj is the image's neighbour matrix without the diagonal.
expected_self_any <- function(adj, labels, nt) {
  c <- length(labels)
  res <- numeric(nt)
  if (c < 2) return(res)
  if (c <= 7) {
    arr <- label_arrangements(labels)
    for (t in seq_len(nt) - 1) {
      if (sum(labels == t) < 2) next
      hits <- apply(arr, 1, function(l) sum(l == t & as.vector(adj %*% (l == t)) > 0))
      res[t + 1] <- mean(hits)
    }
  } else {
    deg <- rowSums(adj)
    for (t in seq_len(nt) - 1) {
      nj <- sum(labels == t)
      if (nj < 2) next
      none <- choose(c - 1 - deg, nj - 1) / choose(c - 1, nj - 1)
      res[t + 1] <- nj / c * sum(1 - none)
    }
  }
  res
}

expected_reference <- function(x, y, type, off, nt, r) {
  B <- length(off) - 1
  out <- matrix(0, nt, B)
  for (m in seq_len(B)) {
    if (off[m + 1] - off[m] < 2) next
    idx <- (off[m] + 1):off[m + 1]
    adj <- (outer(x[idx], x[idx], "-")^2 + outer(y[idx], y[idx], "-")^2) <= r * r
    diag(adj) <- FALSE
    out[, m] <- expected_self_any(adj * 1, type[idx], nt)
  }
  out
}

radius_queries <- function(h, nt) {
  list(totals = rt("dataset_pair_neighbour_totals", h, FALSE, nt),
       any = rt("dataset_pair_neighbour_any_totals", h, FALSE, nt),
       sq = rt("dataset_pair_neighbour_sq_totals", h, FALSE, nt),
       out_sq = rt("dataset_pair_neighbour_out_sq_totals", h, FALSE, nt),
       expected = rt("dataset_self_any_expected", h, FALSE, nt))
}

# Images of random cells, lattice points (many pairs exactly r apart),
# duplicated points, one cell, and none.
random_table <- function(seed, nt) {
  set.seed(seed)
  sizes <- c(sample(5:40, 1), 12, 7, 1, 0, sample(2:6, 1))
  x <- y <- numeric()
  for (m in seq_along(sizes)) {
    s <- sizes[m]
    if (s == 0) next
    if (m == 2) {
      px <- rep(0:3, 3); py <- rep(0:2, each = 4)
    } else if (m == 3) {
      px <- c(0, 0, 0, 1, 1, 2.5, 2.5); py <- c(0, 0, 0, 0, 1, 1, 1)
    } else {
      px <- round(runif(s, 0, 4), 1); py <- round(runif(s, 0, 4), 1)
    }
    x <- c(x, px); y <- c(y, py)
  }
  n <- length(x)
  list(x = x, y = y, type = sample(0:(nt - 1), n, TRUE), off = c(0, cumsum(sizes)))
}

test_that("radius statistics match an all-pairs reference", {
  for (seed in 1:4) {
    nt <- c(1, 2, 3, 4)[seed]
    tb <- random_table(seed, nt)
    h <- make_dataset(tb$x, tb$y, tb$type, tb$off, nt)
    for (r in c(0.3, 1, sqrt(2), 2.5)) {
      rt("dataset_build_radius_index", h, r)
      got <- radius_queries(h, nt)
      want <- radius_reference(tb$x, tb$y, tb$type, tb$off, nt, r)
      info <- sprintf("seed %d, r %g", seed, r)
      expect_identical(got$totals, want$totals, info = info)
      expect_identical(got$any, want$any, info = info)
      expect_identical(got$sq, want$sq, info = info)
      expect_identical(got$out_sq, want$sq, info = info)
      expect_equal(got$expected, expected_reference(tb$x, tb$y, tb$type, tb$off, nt, r),
                   tolerance = 1e-12, info = info)
    }
  }
})

test_that("hand-counted radius cases", {
  # Two type-0 cells 1 apart: each counts itself and the other.
  h <- make_dataset(c(0, 1), c(0, 0), c(0, 0), c(0, 2), 1)
  rt("dataset_build_radius_index", h, 1)  # the other cell lies exactly at r
  q <- radius_queries(h, 1)
  expect_identical(c(q$totals), 4)
  expect_identical(c(q$any), 2)
  expect_identical(c(q$sq), 2)
  expect_identical(c(q$expected), 2)
  rt("dataset_build_radius_index", h, 0.999)
  q <- radius_queries(h, 1)
  expect_identical(c(q$totals, q$any, q$sq, q$expected), c(2, 0, 0, 0))

  # One cell of type 1 in image 1, three cells in image 2, of which one of type 2.
  h <- make_dataset(c(5, 0, 0, 0), c(5, 0, 0, 0), c(1, 0, 0, 2), c(0, 1, 4), 3)
  rt("dataset_build_radius_index", h, 1)
  q <- radius_queries(h, 3)
  expect_identical(dim(q$totals), c(3L, 3L, 2L))
  expect_identical(dim(q$expected), c(3L, 2L))
  expect_identical(q$totals[, , 1], diag(c(0, 1, 0)))
  # Duplicated points are neighbours of each other.
  expect_identical(q$totals[, , 2], rbind(c(4, 0, 2), 0, c(2, 0, 1)))
  expect_identical(q$any[, , 2], rbind(c(2, 0, 2), 0, c(1, 0, 0)))
  expect_identical(q$sq[, , 2], rbind(c(2, 0, 2), 0, c(4, 0, 0)))
  # Every cell neighbours both others, so both type-0 cells always have one.
  expect_identical(q$expected, cbind(c(0, 0, 0), c(2, 0, 0)))
})

test_that("radius queries need the radius index unless there is no image", {
  queries <- c("dataset_pair_neighbour_totals", "dataset_pair_neighbour_any_totals",
               "dataset_pair_neighbour_sq_totals", "dataset_pair_neighbour_out_sq_totals",
               "dataset_self_any_expected")
  h <- make_dataset(c(0, 1), c(0, 0), c(0, 1), c(0, 2), 2)
  empty_image <- make_dataset(numeric(), numeric(), integer(), c(0, 0), 2)
  none <- make_dataset(numeric(), numeric(), integer(), 0, 2)
  for (q in queries) {
    expect_error(rt(q, h, FALSE, 2L), "call build_radius_index first", fixed = TRUE,
                 class = "std::logic_error")
    expect_error(rt(q, empty_image, FALSE, 2L), "call build_radius_index first", fixed = TRUE)
    res <- rt(q, none, FALSE, 2L)
    expect_length(res, 0)
    expect_identical(dim(res), if (q == "dataset_self_any_expected") c(2L, 0L) else c(2L, 2L, 0L))
    # The k-NN relation is refused before build_knn, even without images.
    for (d in list(h, none))
      expect_error(rt(q, d, TRUE, 2L), "call build_knn first", fixed = TRUE,
                   class = "std::logic_error")
  }
})

test_that("K is checked against the result it shapes", {
  h <- make_dataset(c(0, 1, 9), c(0, 0, 0), c(0, 1, 1), c(0, 2, 3), 2)
  rt("dataset_build_radius_index", h, 1)
  cases <- list(
    list(K = 0L, msg = "K must be positive"),
    list(K = -2L, msg = "K must be positive"),
    list(K = NA_integer_, msg = "K must be positive"),
    list(K = 3L, msg = "K does not divide the result into whole images"))
  for (q in c("dataset_pair_neighbour_totals", "dataset_pair_neighbour_any_totals",
              "dataset_pair_neighbour_sq_totals", "dataset_pair_neighbour_out_sq_totals",
              "dataset_self_any_expected")) {
    for (cs in cases)
      expect_error(rt(q, h, FALSE, cs$K), cs$msg, fixed = TRUE, class = "std::invalid_argument")
    expect_error(rt(q, h, FALSE, 1:2), "Expecting a single value: [extent=2].", fixed = TRUE)
  }
  # A matrix of K rows must get exactly the values it holds: 4 values, 3 rows.
  expect_error(rt("dataset_self_any_expected", h, FALSE, 3L),
               "K does not divide the result into whole images", fixed = TRUE)
  # K = 1 splits 8 values into 8 blocks of one; the values stay in place.
  tot <- rt("dataset_pair_neighbour_totals", h, FALSE, 1L)
  expect_identical(dim(tot), c(1L, 1L, 8L))
  expect_identical(c(tot), c(rt("dataset_pair_neighbour_totals", h, FALSE, 2L)))
})

knn_built <- function() "dataset_build_knn" %in%
  sub("^_talvoR_", "", names(getDLLRegisteredRoutines("talvoR")$.Call))

test_that("k-NN statistics: hand-counted line and an all-pairs reference", {
  skip_if_not(knn_built(), "this build registers no dataset_build_knn routine")
  # Cells at 0, 1 and 3 of types a, b, a: lists 0->1, 1->0, 2->1.
  h <- make_dataset(c(0, 1, 3), c(0, 0, 0), c(0, 1, 0), c(0, 3), 2)
  rt("dataset_build_knn", h, 1L, 1L)
  tot <- rt("dataset_pair_neighbour_totals", h, TRUE, 2L)[, , 1]
  expect_identical(tot, rbind(c(0, 1), c(2, 0)))  # [t, f]: (a, b) = 2, (b, a) = 1
  expect_identical(rt("dataset_pair_neighbour_sq_totals", h, TRUE, 2L)[, , 1],
                   rbind(c(0, 1), c(4, 0)))  # [f, t]: cell 1 is listed by both a-cells
  expect_identical(rt("dataset_pair_neighbour_out_sq_totals", h, TRUE, 2L)[, , 1],
                   rbind(c(0, 2), c(1, 0)))
  expect_identical(rt("dataset_pair_neighbour_any_totals", h, TRUE, 2L)[, , 1],
                   rbind(c(0, 2), c(1, 0)))

  # Random images with well separated distances, so the lists are unambiguous.
  set.seed(5)
  nt <- 3
  sizes <- c(9, 3, 1, 0, 15)
  n <- sum(sizes)
  x <- runif(n, 0, 10); y <- runif(n, 0, 10)
  type <- sample(0:2, n, TRUE)
  off <- c(0, cumsum(sizes))
  for (k in 1:3) {
    h <- make_dataset(x, y, type, off, nt)
    rt("dataset_build_knn", h, k, 2L)
    B <- length(sizes)
    tot <- any <- sq <- osq <- array(0, c(nt, nt, B))
    expd <- matrix(0, nt, B)
    for (m in seq_len(B)) {
      c <- sizes[m]
      if (c <= k) next
      idx <- (off[m] + 1):off[m + 1]
      d2 <- outer(x[idx], x[idx], "-")^2 + outer(y[idx], y[idx], "-")^2
      diag(d2) <- Inf
      adj <- t(apply(d2, 1, function(r) seq_along(r) %in% order(r)[1:k]))  # adj[i, j]: j in i's list
      lab <- type[idx]
      for (a in seq_len(c)) {
        f <- lab[a] + 1
        out_cnt <- tabulate(lab[adj[a, ]] + 1, nt)
        in_cnt <- tabulate(lab[adj[, a]] + 1, nt)
        tot[, f, m] <- tot[, f, m] + out_cnt
        any[f, , m] <- any[f, , m] + (out_cnt > 0)
        osq[f, , m] <- osq[f, , m] + out_cnt^2
        sq[f, , m] <- sq[f, , m] + in_cnt^2
      }
      expd[, m] <- expected_self_any(adj * 1, lab, nt)
    }
    info <- sprintf("k %d", k)
    expect_identical(rt("dataset_pair_neighbour_totals", h, TRUE, nt), tot, info = info)
    expect_identical(rt("dataset_pair_neighbour_any_totals", h, TRUE, nt), any, info = info)
    expect_identical(rt("dataset_pair_neighbour_sq_totals", h, TRUE, nt), sq, info = info)
    expect_identical(rt("dataset_pair_neighbour_out_sq_totals", h, TRUE, nt), osq, info = info)
    expect_equal(rt("dataset_self_any_expected", h, TRUE, nt), expd, tolerance = 1e-12,
                 info = info)
  }
})
