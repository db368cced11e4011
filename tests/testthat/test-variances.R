# Random-labelling variances of the same-type statistics, checked against an
# enumeration of every permutation of the type labels.

# All permutations of 1..n, one per row.
perms <- function(n) {
  if (n <= 1) return(matrix(seq_len(n), nrow = 1))
  p <- perms(n - 1)
  do.call(rbind, lapply(seq_len(n), function(i) cbind(i, p + (p >= i))))
}
perm_cache <- lapply(1:9, perms)

# A[i, j] = 1 when cell j is in cell i's list.
radius_adjacency <- function(x, y, r) {
  d2 <- outer(x, x, "-")^2 + outer(y, y, "-")^2
  A <- (d2 <= r * r) * 1
  diag(A) <- 0
  A
}
knn_adjacency <- function(x, y, k) {
  c <- length(x)
  A <- matrix(0, c, c)
  if (c <= k) return(A)
  d2 <- outer(x, x, "-")^2 + outer(y, y, "-")^2
  diag(d2) <- Inf
  for (i in seq_len(c)) A[i, order(d2[i, ])[seq_len(k)]] <- 1
  A
}

# Per type: variances of the count statistic W - h Y and of the any-count A
# over all permutations of the labels, and the mean of A.
brute_image <- function(A, type, n_types) {
  c <- length(type)
  out <- matrix(0, 3, n_types, dimnames = list(c("count", "any", "any_mean"), NULL))
  if (c < 2) return(out)
  labels <- matrix(type[perm_cache[[c]]], ncol = c)
  in_deg <- colSums(A)
  pvar <- function(z) mean((z - mean(z))^2)
  for (t in seq_len(n_types) - 1) {
    I <- (labels == t) * 1
    m <- sum(type == t)
    typed_nb <- I %*% t(A)  # [p, i]: neighbours of i that carry the type
    W <- rowSums(I * typed_nb)
    Y <- drop(I %*% in_deg)
    a <- rowSums(I * (typed_nb > 0))
    out[, t + 1] <- c(pvar(W - (m - 1) / (c - 1) * Y), pvar(a), mean(a))
  }
  out
}

# Several images of up to 9 cells in one store, with their adjacencies.
fixture <- function(sizes, n_types, seed) {
  set.seed(seed)
  x <- runif(sum(sizes))
  y <- runif(sum(sizes))
  # Two cells at one point in the first image.
  x[2] <- x[1]
  y[2] <- y[1]
  type <- unlist(lapply(sizes, function(s) sample(rep_len(seq_len(n_types) - 1, s))))
  list(x = x, y = y, type = type, offsets = c(0, cumsum(sizes)), n_types = n_types)
}
store <- function(f) make_dataset(f$x, f$y, f$type, f$offsets, f$n_types)
image_rows <- function(f, m) if (f$offsets[m + 1] > f$offsets[m]) (f$offsets[m] + 1):f$offsets[m + 1] else integer()
brute_all <- function(f, adjacency) {
  B <- length(f$offsets) - 1
  res <- lapply(seq_len(B), function(m) {
    rows <- image_rows(f, m)
    brute_image(adjacency(f$x[rows], f$y[rows]), f$type[rows], f$n_types)
  })
  lapply(c(count = "count", any = "any", any_mean = "any_mean"),
         function(s) vapply(res, function(b) b[s, ], numeric(f$n_types)))
}

sizes <- c(9, 8, 7, 5, 3, 2, 1, 0, 6)

test_that("exact variances equal the enumeration over all labellings, radius relation", {
  f <- fixture(sizes, 3, 11)
  h <- store(f)
  for (r in c(0.25, 0.45, 0.8)) {
    rt("dataset_build_radius_index", h, r)
    want <- brute_all(f, function(x, y) radius_adjacency(x, y, r))
    for (any in c(FALSE, TRUE)) {
      got <- rt("dataset_self_variances", h, FALSE, any, 3L, 0L, 0L)
      expect_equal(dim(got), c(3L, length(sizes)))
      expect_equal(got, if (any) want$any else want$count, tolerance = 1e-9)
    }
    expect_equal(rt("dataset_self_any_expected", h, FALSE, 3L), want$any_mean, tolerance = 1e-9)
  }
})

test_that("exact variances equal the enumeration over all labellings, k-NN relation", {
  # k-NN lists are one-sided, so mutual edges, in-degrees and pairs that list
  # each other in one direction only all enter.
  f <- fixture(sizes, 2, 5)
  f$x[2] <- f$x[2] + 1e-3  # distinct distances, so the k nearest are unique
  h <- store(f)
  for (k in 1:3) {
    rt("dataset_build_knn", h, k, 2L)
    want <- brute_all(f, function(x, y) knn_adjacency(x, y, k))
    expect_equal(rt("dataset_self_variances", h, TRUE, FALSE, 2L, 0L, 0L), want$count, tolerance = 1e-9)
    expect_equal(rt("dataset_self_variances", h, TRUE, TRUE, 2L, 0L, 0L), want$any, tolerance = 1e-9)
    expect_equal(rt("dataset_self_any_expected", h, TRUE, 2L), want$any_mean, tolerance = 1e-9)
  }
})

test_that("three cells on a path: m = 2 = c - 1 gets its value, a lone cell 0", {
  # Cells 0 - 1 - 2 with 0 and 2 out of reach; an image of 2 cells keeps zeros.
  f <- list(x = c(0, 1, 2, 0, 1), y = rep(0, 5), type = c(0, 1, 0, 0, 1), offsets = c(0, 3, 5),
            n_types = 3)
  h <- store(f)
  rt("dataset_build_radius_index", h, 1.2)
  want <- brute_all(f, function(x, y) radius_adjacency(x, y, 1.2))
  expect_gt(want$count[1, 1], 0)
  expect_gt(want$any[1, 1], 0)
  # The lens of mode 1 estimates what cells 0 and 2 share; a full sample counts it.
  for (mode in c(0L, 2L, 3L)) {
    got <- rt("dataset_self_variances", h, FALSE, TRUE, 3L, mode, 1000L)
    expect_equal(got, want$any, tolerance = 1e-12)
  }
  expect_equal(rt("dataset_self_variances", h, FALSE, FALSE, 3L, 0L, 0L), want$count,
               tolerance = 1e-12)
  expect_identical(rt("dataset_self_variances", h, FALSE, FALSE, 3L, 0L, 0L)[, 2], c(0, 0, 0))
})

test_that("variances that vanish are reported as exactly 0", {
  cases <- list(
    # Triangle all within r: W and A are the same for every labelling.
    list(x = c(0, 1, 0.5), y = c(0, 0, 0.8), type = c(0, 0, 1), r = 2, any = FALSE),
    list(x = c(0, 1, 0.5), y = c(0, 0, 0.8), type = c(0, 0, 1), r = 2, any = TRUE),
    # No edges at all.
    list(x = c(0, 5, 10, 15), y = c(0, 0, 0, 0), type = c(0, 0, 1, 1), r = 1, any = TRUE),
    list(x = c(0, 5, 10, 15), y = c(0, 0, 0, 0), type = c(0, 0, 1, 1), r = 1, any = FALSE),
    # Every type has 0, 1 or all cells.
    list(x = 1:4, y = 1:4, type = c(0, 0, 0, 0), r = 1.5, any = TRUE),
    list(x = 1:3, y = 1:3, type = c(0, 1, 2), r = 1.5, any = FALSE),
    # Two cells only.
    list(x = c(0, 0.5), y = c(0, 0), type = c(0, 0), r = 1, any = TRUE)
  )
  for (cs in cases) {
    h <- make_dataset(cs$x, cs$y, cs$type, c(0, length(cs$x)), 3)
    rt("dataset_build_radius_index", h, cs$r)
    for (mode in 0:3) {
      expect_identical(rt("dataset_self_variances", h, FALSE, cs$any, 3L, mode, 10L),
                       matrix(0, 3, 1))
    }
  }
})

# Two far-apart clusters of coincident cells: the number k of type-0 cells in
# the first is hypergeometric, and both statistics are functions of k. The
# degree sums pass 2^31 while the lists stay small.
test_that("two dense clusters match the hypergeometric law, past 32-bit sums", {
  n1 <- 1000; n2 <- 700; m <- 900
  type <- c(rep(0:1, c(600, 400)), rep(0:1, c(300, 400)))
  h <- make_dataset(rep(c(0, 10), c(n1, n2)), rep(c(0, 10), c(n1, n2)), type, c(0, n1 + n2), 2)
  rt("dataset_build_radius_index", h, 1)
  law <- function(m, nA, nB) {
    k <- max(0, m - nB):min(m, nA)
    list(k = k, p = dhyper(k, nA, nB, m))
  }
  # Two passes: E[z^2] - E[z]^2 cancels to about -1e-9 here in plain double
  # arithmetic (R's sum() hides that only where it has long double).
  pvar <- function(z, p) {
    mu <- sum(p * z) / sum(p)
    sum(p * (z - mu)^2) / sum(p)
  }
  count_var <- function(m) {
    L <- law(m, n1, n2)
    W <- L$k * (L$k - 1) + (m - L$k) * (m - L$k - 1)
    Y <- L$k * (n1 - 1) + (m - L$k) * (n2 - 1)
    pvar(W - (m - 1) / (n1 + n2 - 1) * Y, L$p)
  }
  any_var <- function(m) {
    L <- law(m, n1, n2)
    pvar(L$k * (L$k >= 2) + (m - L$k) * (m - L$k >= 2), L$p)
  }
  expect_equal(rt("dataset_self_variances", h, FALSE, FALSE, 2L, 0L, 0L),
               matrix(c(count_var(m), count_var(n1 + n2 - m))), tolerance = 1e-9)
  want_any <- matrix(c(any_var(m), any_var(n1 + n2 - m)))
  # No pair lies between r and 2r, and neighbours share exactly; every mode is exact.
  for (mode in 0:3) {
    expect_equal(rt("dataset_self_variances", h, FALSE, TRUE, 2L, mode, 25L), want_any,
                 tolerance = 1e-9)
  }
})

# Many clusters of s coincident cells: A sums f(k) = k [k >= 2] over clusters,
# so Var A = C Var f + C (C - 1) Cov(f(k1), f(k2)) from the joint law of two
# clusters' counts, here in products of ratios that stay accurate in double.
cluster_any_var <- function(C, s, m) {
  n <- C * s
  ratio <- function(j) {  # C(n - 2s, m - j) / C(n, m)
    if (m - j < 0 || m - j > n - 2 * s) return(0)
    num <- c(if (j > 0) (m - j + 1):m, if (2 * s - j > 0) (n - m - 2 * s + j + 1):(n - m))
    prod(sort(num) / ((n - 2 * s + 1):n))
  }
  k <- 0:s
  joint <- outer(k, k, function(a, b) choose(s, a) * choose(s, b) * vapply(a + b, ratio, 0))
  f <- k * (k >= 2)
  p1 <- rowSums(joint)
  Ef <- sum(p1 * f)
  C * (sum(p1 * f^2) - Ef^2) + C * (C - 1) * (sum(joint * outer(f, f)) - Ef^2)
}

test_that("the any-variance keeps its digits in an image of 100,000 cells", {
  # The variance is a small difference of terms of order E^2 = 10^9; binomial
  # ratios taken through log-gamma in double left it about four correct digits.
  C <- 20000; s <- 5; m <- 30000
  n <- C * s
  h <- make_dataset(rep(seq_len(C) * 10, each = s), rep(0, n), rep(0:1, c(m, n - m)), c(0, n), 2)
  rt("dataset_build_radius_index", h, 1)
  got <- rt("dataset_self_variances", h, FALSE, TRUE, 2L, 0L, 0L)
  # The reference keeps about nine digits itself.
  expect_equal(got[1, 1], cluster_any_var(C, s, m), tolerance = 1e-8)
  expect_equal(got[2, 1], cluster_any_var(C, s, n - m), tolerance = 1e-8)
})

# Lens estimate written out pair by pair: for a pair at distance d in (r, 2r]
# with degree sum a, the chance that neither list holds the type is
# interpolated between the neighbourhood sizes around a - lens * a / (2 pi r^2).
pairwise_any_variance <- function(x, y, r, type, n_types, lens) {
  c <- length(x)
  A <- radius_adjacency(x, y, r)
  deg <- rowSums(A)
  d2 <- outer(x, x, "-")^2 + outer(y, y, "-")^2
  sapply(seq_len(n_types) - 1, function(t) {
    m <- sum(type == t)
    if (m <= 1 || m >= c) return(0)
    none1 <- function(k) ifelse(m - 1 <= c - 1 - k, choose(c - 1 - k, m - 1) / choose(c - 1, m - 1), 0)
    none2 <- function(s) ifelse(m - 2 <= c - 2 - s, choose(c - 2 - s, m - 2) / choose(c - 2, m - 2), 0)
    E <- m / c * sum(1 - none1(deg))
    p2 <- m * (m - 1) / (c * (c - 1))
    both <- 0
    for (i in seq_len(c)) for (j in seq_len(c)) {
      if (i == j) next
      term <- 1
      if (!A[i, j]) term <- term - none2(deg[i])
      if (!A[j, i]) term <- term - none2(deg[j])
      if (!A[i, j] && !A[j, i]) {
        a <- deg[i] + deg[j]
        if (lens && d2[i, j] > r^2 && d2[i, j] <= 4 * r^2) {
          dl <- sqrt(d2[i, j])
          area <- 2 * r^2 * acos(dl / (2 * r)) - dl / 2 * sqrt(4 * r^2 - d2[i, j])
          u <- max(0, a - area * a / (2 * pi * r^2))
          k <- floor(u)
          term <- term + (1 - (u - k)) * none2(k) + (u - k) * none2(k + 1)
        } else {
          term <- term + none2(a)
        }
      }
      both <- both + term
    }
    E - E^2 + p2 * both
  })
}

test_that("the lens estimate and the uncorrected mode follow the pairwise formula", {
  set.seed(3)
  n <- 60
  x <- runif(n, 0, 10); y <- runif(n, 0, 10)
  type <- sample(rep_len(0:2, n))
  h <- make_dataset(x, y, type, c(0, n), 3)
  for (r in c(1.2, 2)) {
    rt("dataset_build_radius_index", h, r)
    expect_equal(drop(rt("dataset_self_variances", h, FALSE, TRUE, 3L, 1L, 0L)),
                 pairwise_any_variance(x, y, r, type, 3, lens = TRUE), tolerance = 1e-9)
    # A mode other than 0 to 3 treats pairs that are not neighbours as sharing none.
    for (mode in c(7L, -1L)) {
      expect_equal(drop(rt("dataset_self_variances", h, FALSE, TRUE, 3L, mode, 0L)),
                   pairwise_any_variance(x, y, r, type, 3, lens = FALSE), tolerance = 1e-9)
    }
  }
})

test_that("the approximation ignores its mode outside any with the radius relation", {
  f <- fixture(c(9, 7, 6), 3, 2)
  h <- store(f)
  rt("dataset_build_radius_index", h, 0.5)
  rt("dataset_build_knn", h, 2L, 1L)
  for (knn in c(FALSE, TRUE)) for (any in c(FALSE, TRUE)) {
    if (!knn && any) next
    exact <- rt("dataset_self_variances", h, knn, any, 3L, 0L, 0L)
    for (mode in c(1L, 2L, 3L, 7L)) {
      expect_identical(rt("dataset_self_variances", h, knn, any, 3L, mode, 1L), exact)
    }
  }
})

test_that("a hashed sample of every cell gives the exact any-variance", {
  set.seed(8)
  sizes <- c(150, 90, 3)
  n <- sum(sizes)
  h <- make_dataset(runif(n, 0, 10), runif(n, 0, 10), sample(0:3, n, TRUE), c(0, cumsum(sizes)), 4)
  rt("dataset_build_radius_index", h, 1)
  exact <- rt("dataset_self_variances", h, FALSE, TRUE, 4L, 0L, 0L)
  for (mode in 2:3) for (s in c(150L, 151L, 10000L)) {
    expect_equal(rt("dataset_self_variances", h, FALSE, TRUE, 4L, mode, s), exact, tolerance = 1e-10)
  }
})

test_that("the hashed sample is a function of the positions, not of the row order", {
  set.seed(4)
  sizes <- c(400, 250)
  n <- sum(sizes)
  x <- runif(n, 0, 20); y <- runif(n, 0, 20)
  type <- sample(0:2, n, TRUE)
  perm <- c(sample(1:400), 400 + sample(1:250))
  h <- make_dataset(x, y, type, c(0, cumsum(sizes)), 3)
  hp <- make_dataset(x[perm], y[perm], type[perm], c(0, cumsum(sizes)), 3)
  for (s in list(h, hp)) rt("dataset_build_radius_index", s, 1.5)
  for (mode in 0:3) for (sample_size in c(1L, 37L)) {
    a <- rt("dataset_self_variances", h, FALSE, TRUE, 3L, mode, sample_size)
    b <- rt("dataset_self_variances", hp, FALSE, TRUE, 3L, mode, sample_size)
    # The sampled counts are integers, so mode 2 is identical; the lens sums
    # only change their order.
    if (mode == 2) expect_identical(a, b) else expect_equal(a, b, tolerance = 1e-12)
  }
  # The sample makes a difference, so the comparison above is not empty.
  expect_false(isTRUE(all.equal(rt("dataset_self_variances", h, FALSE, TRUE, 3L, 2L, 37L),
                                rt("dataset_self_variances", h, FALSE, TRUE, 3L, 2L, 38L))))
  # A sample size of 0 or below is taken as 1.
  one <- rt("dataset_self_variances", h, FALSE, TRUE, 3L, 2L, 1L)
  for (s in c(0L, -5L)) expect_identical(rt("dataset_self_variances", h, FALSE, TRUE, 3L, 2L, s), one)
})

test_that("the approximations stay close to the exact variance on a uniform image", {
  set.seed(1)
  n <- 3000
  h <- make_dataset(runif(n, 0, 100), runif(n, 0, 100), sample(0:2, n, TRUE), c(0, n), 3)
  rt("dataset_build_radius_index", h, sqrt(15 / (pi * n / 1e4)))
  exact <- rt("dataset_self_variances", h, FALSE, TRUE, 3L, 0L, 0L)
  rel <- function(mode, s) max(abs(rt("dataset_self_variances", h, FALSE, TRUE, 3L, mode, s) / exact - 1))
  expect_lt(rel(1L, 0L), 0.05)
  expect_lt(rel(2L, 500L), 0.05)
  expect_lt(rel(3L, 500L), 0.05)
  # Ignoring shared neighbours of non-neighbours is visibly worse.
  expect_gt(rel(7L, 0L), 2 * rel(1L, 0L))
})

test_that("a tiny radius over a wide image keeps the lens grid small", {
  # Bins of side exactly 2r would number about (1e6 / 2e-7)^2 here.
  set.seed(6)
  n <- 200
  x <- runif(n, 0, 1e6); y <- runif(n, 0, 1e6)
  x[seq(2, n, 2)] <- x[seq(1, n, 2)]  # coincident twins are the only neighbours
  y[seq(2, n, 2)] <- y[seq(1, n, 2)]
  h <- make_dataset(x, y, sample(0:1, n, TRUE), c(0, n), 2)
  rt("dataset_build_radius_index", h, 1e-7)
  exact <- rt("dataset_self_variances", h, FALSE, TRUE, 2L, 0L, 0L)
  expect_true(all(exact > 0))
  # Twins share nothing with other cells, so every mode is exact.
  for (mode in 1:3) {
    expect_equal(rt("dataset_self_variances", h, FALSE, TRUE, 2L, mode, 20L), exact, tolerance = 1e-12)
  }
})

test_that("refusals carry their messages", {
  h <- make_dataset(c(0, 1, 2), c(0, 0, 0), c(0, 0, 1), c(0, 3), 2)
  empty <- make_dataset(numeric(), numeric(), integer(), 0, 2)
  cases <- list(
    list(h = h, knn = TRUE, K = 2L, msg = "call build_knn first", class = "std::logic_error"),
    list(h = empty, knn = TRUE, K = 2L, msg = "call build_knn first", class = "std::logic_error"),
    list(h = h, knn = FALSE, K = 2L, msg = "call build_radius_index first", class = "std::logic_error"),
    list(h = h, knn = FALSE, K = 0L, msg = "K must be positive", class = "std::invalid_argument"),
    list(h = h, knn = FALSE, K = -3L, msg = "K must be positive", class = "std::invalid_argument"),
    list(h = h, knn = FALSE, K = NA_integer_, msg = "K must be positive", class = "std::invalid_argument")
  )
  for (cs in cases) for (any in c(FALSE, TRUE)) {
    expect_error(rt("dataset_self_variances", cs$h, cs$knn, any, cs$K, 0L, 1L), cs$msg,
                 fixed = TRUE, class = cs$class)
  }
  # Without images the radius relation needs no index.
  expect_identical(rt("dataset_self_variances", empty, FALSE, TRUE, 2L, 1L, 1L), matrix(0, 2, 0))

  # Two images of two types: K = 3 does not split the 4 values into whole images.
  two <- make_dataset(c(0, 1, 2, 0, 1, 2), rep(0, 6), c(0, 0, 1, 0, 1, 1), c(0, 3, 6), 2)
  rt("dataset_build_radius_index", two, 1.5)
  expect_error(rt("dataset_self_variances", two, FALSE, TRUE, 3L, 0L, 1L),
               "K does not divide the result into whole images", fixed = TRUE,
               class = "std::invalid_argument")
  expect_equal(dim(rt("dataset_self_variances", two, FALSE, TRUE, 2L, 0L, 1L)), c(2L, 2L))

  expect_error(rt("dataset_self_variances", 1, FALSE, TRUE, 2L, 0L, 1L),
               "Expecting an external pointer: [type=double].", fixed = TRUE)
  expect_error(rt("dataset_self_variances", two, c(FALSE, TRUE), TRUE, 2L, 0L, 1L),
               "knn must be TRUE or FALSE", fixed = TRUE)
})
