# k-NN composition ratios: the mean share of to-type cells among a from-type
# cell's k nearest neighbours over the to type's share of the image.

prop <- function(x, y, type, offsets, K, k, pairs, zero_fill = FALSE, cores = 1L)
  rt("getPairwisePropCpp", as.double(x), as.double(y), as.integer(type), as.integer(offsets),
     as.integer(K), as.integer(k), as.integer(pairs[, 1]), as.integer(pairs[, 2]), zero_fill,
     as.integer(cores))

# Ratios of one image from its neighbour lists (n x k, 1-based rows of the
# image); NA where the pair has no ratio.
ratios_from_lists <- function(nn, type, K, k, pairs) {
  counts <- table(factor(rep(type, k), 1:K), factor(type[nn], 1:K))
  cells <- tabulate(type, K)
  n <- length(type)
  vapply(seq_len(nrow(pairs)), function(j) {
    f <- pairs[j, 1]; t <- pairs[j, 2]
    if (is.na(f) || is.na(t) || cells[f] == 0 || cells[t] == 0 || cells[t] == n) return(NA_real_)
    (counts[f, t] / cells[f] / k) / (cells[t] / n)
  }, 0)
}

all_pairs <- function(K) as.matrix(expand.grid(1:K, 1:K))

test_that("ratios match FNN's brute-force neighbours tabulated per image", {
  skip_if_not_installed("FNN")
  expect_registered("getPairwisePropCpp")
  set.seed(31)
  sizes <- c(60, 5, 0, 45, 80)
  n <- sum(sizes); offsets <- c(0, cumsum(sizes)); K <- 4L; k <- 5L
  x <- runif(n, 0, 100); y <- runif(n, 0, 100); type <- sample(K, n, TRUE, prob = 4:1)
  pairs <- all_pairs(K)
  got <- prop(x, y, type, offsets, K, k, pairs)
  for (m in seq_along(sizes)) {
    if (sizes[m] <= k) {
      expect_true(all(is.na(got[m, ])), label = sprintf("image %d of at most k cells", m))
      next
    }
    rows <- (offsets[m] + 1):offsets[m + 1]
    nn <- FNN::get.knn(cbind(x[rows], y[rows]), k, algorithm = "brute")$nn.index
    expect_equal(got[m, ], ratios_from_lists(nn, type[rows], K, k, pairs), tolerance = 1e-14,
                 label = sprintf("image %d", m))
  }
})

test_that("on pixel data equal distances are broken as the k-NN lists break them", {
  set.seed(32)
  sizes <- c(150, 120)
  n <- sum(sizes); offsets <- c(0L, cumsum(sizes)); K <- 3L; k <- 6L
  x <- round(runif(n, 0, 12)); y <- round(runif(n, 0, 12)); type <- sample(K, n, TRUE)
  lists <- matrix(rt("knn_rows", as.double(x), as.double(y), offsets, k, 1L), nrow = k)
  pairs <- all_pairs(K)
  got <- prop(x, y, type, offsets, K, k, pairs)
  for (m in seq_along(sizes)) {
    rows <- (offsets[m] + 1):offsets[m + 1]
    nn <- t(lists[, rows]) + 1L - offsets[m]
    expect_identical(got[m, ], ratios_from_lists(nn, type[rows], K, k, pairs),
                     label = sprintf("image %d", m))
  }
})

test_that("undefined ratios are NA, or 0 with zeroFill where the to type occurs", {
  # k = 1. Image 1: each type-1 cell has a type-2 cell beside it and type 2 is
  # a quarter of the image, so 1 -> 2 is 4. Image 2: coincident cells, each
  # the other's nearest neighbour at distance 0. Image 3: type 2 only.
  # Image 4: k cells.
  x <- c(0, 0.1, 10, 10.1, 50, 50, 51, 51, 0, 0, 10, 10, 0, 1, 2, 7)
  y <- c(0, 0, 0, 0, 50, 51, 50, 51, 0, 0, 0, 0, 0, 0, 0, 7)
  type <- c(1, 2, 1, 2, 3, 3, 3, 3, 1, 2, 1, 2, 2, 2, 2, 1)
  offsets <- c(0, 8, 12, 15, 16)
  pairs <- rbind(c(1, 2), c(1, 1), c(3, 1), c(2, 2), c(NA, 2), c(2, NA), c(4, 2))
  na <- NA_real_
  want <- list(
    `FALSE` = rbind(c(4, 0, 0, 0, na, na, na), c(2, 0, na, 0, na, na, na),
                    c(na, na, na, na, na, na, na), rep(na, 7)),
    `TRUE` = rbind(c(4, 0, 0, 0, 0, na, 0), c(2, 0, 0, 0, 0, na, 0),
                   c(0, na, na, 0, 0, na, 0), rep(na, 7)))
  for (zf in c(FALSE, TRUE))
    expect_identical(prop(x, y, type, offsets, 4L, 1L, pairs, zf), want[[as.character(zf)]],
                     label = sprintf("zeroFill %s", zf))
  skip_on_cran()  # 3 threads below
  # No pair: a row per image and no column.
  expect_identical(prop(x, y, type, offsets, 4L, 1L, pairs[0, , drop = FALSE], TRUE, 3L),
                   matrix(0, 4, 0))
})

test_that("getPairwisePropCpp gives identical results on 1, 3 and 8 threads", {
  skip_on_cran()  # more than 2 threads
  set.seed(33)
  sizes <- rep(c(40, 3, 70), 4)
  n <- sum(sizes); offsets <- c(0, cumsum(sizes))
  x <- round(runif(n, 0, 20)); y <- round(runif(n, 0, 20)); type <- sample(3, n, TRUE)
  runs <- lapply(c(1L, 3L, 8L), function(cores)
    prop(x, y, type, offsets, 3L, 4L, all_pairs(3), TRUE, cores))
  expect_identical(runs[[2]], runs[[1]])
  expect_identical(runs[[3]], runs[[1]])
})
