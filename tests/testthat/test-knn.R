# k nearest neighbours of every cell within its image, checked against an
# all-pairs reference computed here in R.

# Squared distances from cell i to every other cell of its image, and the
# tie key that the sweep's visiting order implies where it does not depend on
# how the sort orders equal y values: cells below the focal cell (smaller y)
# come before cells above it, each side nearest in y first.
candidates <- function(x, y, rows, i) {
  o <- rows[rows != i]
  dy <- y[o] - y[i]
  data.frame(row = o, d2 = (x[o] - x[i])^2 + (y[o] - y[i])^2,
             side = ifelse(dy < 0, 0, ifelse(dy > 0, 1, NA)), ady = abs(dy))
}

# Checks one knn_rows result against the reference, cell by cell; returns the
# problems found so that one expectation reports them all.
knn_problems <- function(res, x, y, offsets, k, exact_rows = FALSE) {
  if (length(res) != length(x) * k) return("result length is not n * k")
  lists <- matrix(res, nrow = k)
  bad <- character()
  for (m in seq_len(length(offsets) - 1)) {
    if (offsets[m + 1] <= offsets[m]) next
    rows <- (offsets[m] + 1):offsets[m + 1]
    if (length(rows) <= k) {
      if (any(lists[, rows] != -1L)) bad <- c(bad, sprintf("image %d of <= k cells lists rows", m))
      next
    }
    for (i in rows) {
      got <- lists[, i] + 1L
      cand <- candidates(x, y, rows, i)
      if (!all(got %in% cand$row) || anyDuplicated(got)) {
        bad <- c(bad, sprintf("cell %d lists rows outside its image, itself or twice", i))
        next
      }
      key <- cand[match(got, cand$row), ]
      if (!identical(key$d2, sort(cand$d2)[seq_len(k)]))
        bad <- c(bad, sprintf("cell %d: distances differ", i))
      if (exact_rows && !identical(got, cand$row[order(cand$d2)][seq_len(k)]))
        bad <- c(bad, sprintf("cell %d: rows differ", i))
      # No cell that the sweep must have met earlier at the same distance may
      # come after (or instead of) a listed one.
      for (s in seq_len(k)) {
        later <- cand[!(cand$row %in% got[seq_len(s)]) & cand$d2 == key$d2[s], ]
        ahead <- !is.na(key$side[s]) & !is.na(later$side) &
          (later$side < key$side[s] | (later$side == key$side[s] & later$ady < key$ady[s]))
        if (any(ahead)) bad <- c(bad, sprintf("cell %d, slot %d: tie order", i, s))
      }
    }
  }
  bad
}

expect_knn_matches_reference <- function(res, x, y, offsets, k, exact_rows = FALSE) {
  expect_identical(knn_problems(res, x, y, offsets, k, exact_rows), character(0))
}

# The y order that the sweep walks: Singleton's quicksort (moving pivot
# fraction, explicit stack, insertion sort for short pieces away from the left
# end), written out from the algorithm's steps. Returns 1-based positions.
singleton_order <- function(v) {
  c <- length(v); I <- seq_len(c)
  sw <- function(a, b) {
    t1 <- v[a]; v[a] <<- v[b]; v[b] <<- t1
    t2 <- I[a]; I[a] <<- I[b]; I[b] <<- t2
  }
  i <- 1; j <- c; r <- 0.375; stack <- list(); step <- "A"
  repeat {
    if (step == "A") {
      if (i < j) { r <- if (r < 0.5898437) r + 0.0390625 else r - 0.21875; step <- "B" }
      else step <- "E"
    } else if (step == "B") {
      lo <- i; p <- i + trunc((j - i) * r); t <- v[p]
      if (v[i] > t) { sw(i, p); t <- v[p] }
      hi <- j
      if (v[j] < t) { sw(j, p); t <- v[p]; if (v[i] > t) { sw(i, p); t <- v[p] } }
      repeat {
        repeat { hi <- hi - 1; if (!(v[hi] > t)) break }
        repeat { lo <- lo + 1; if (!(v[lo] < t)) break }
        if (lo > hi) break
        sw(hi, lo)
      }
      if (hi - i <= j - lo) { stack[[length(stack) + 1]] <- c(lo, j); j <- hi }
      else { stack[[length(stack) + 1]] <- c(i, hi); i <- lo }
      step <- "D"
    } else if (step == "D") {
      if (j - i > 10) step <- "B"
      else if (i == 1) step <- "A"
      else {
        for (q in seq_len(j - i) + i - 1) {
          if (v[q] > v[q + 1]) {
            val <- v[q + 1]; idx <- I[q + 1]; pos <- q
            while (v[pos] > val) { v[pos + 1] <- v[pos]; I[pos + 1] <- I[pos]; pos <- pos - 1 }
            v[pos + 1] <- val; I[pos + 1] <- idx
          }
        }
        step <- "E"
      }
    } else {
      if (!length(stack)) return(I)
      top <- stack[[length(stack)]]; stack[[length(stack)]] <- NULL
      i <- top[1]; j <- top[2]; step <- "D"
    }
  }
}

# All-pairs lists with the sweep's order of equal distances: candidates ranked
# by distance, then by the order the sweep meets them (below the focal cell in
# sorted y, nearest position first, then above it).
visit_order_knn <- function(x, y, offsets, k) {
  out <- matrix(-1L, k, length(x))
  for (m in seq_len(length(offsets) - 1)) {
    if (offsets[m + 1] - offsets[m] <= k) next
    rows <- (offsets[m] + 1):offsets[m + 1]
    s <- rows[singleton_order(y[rows])]
    for (q in seq_along(s)) {
      visit <- s[c(rev(seq_len(q - 1)), if (q < length(s)) (q + 1):length(s))]
      d2 <- (x[visit] - x[s[q]])^2 + (y[visit] - y[s[q]])^2
      out[, s[q]] <- visit[order(d2, seq_along(visit))][seq_len(k)] - 1L
    }
  }
  as.vector(out)
}

random_images <- function(sizes, coords) {
  x <- unlist(lapply(sizes, coords))
  y <- unlist(lapply(sizes, coords))
  list(x = as.double(x), y = as.double(y), offsets = as.integer(c(0, cumsum(sizes))))
}

test_that("continuous coordinates give the brute-force neighbours in distance order", {
  set.seed(11)
  d <- random_images(c(40, 3, 0, 200, 4, 5, 120), function(c) runif(c, 0, 100))
  for (k in c(1L, 4L, 7L))
    expect_knn_matches_reference(rt("knn_rows", d$x, d$y, d$offsets, k, 2L), d$x, d$y, d$offsets, k,
                                 exact_rows = TRUE)
})

test_that("pixel-grid and duplicated points keep distances and the tie order of the sweep", {
  skip_on_cran()  # more than 2 threads
  set.seed(5)
  d <- random_images(c(150, 60, 9, 300), function(c) sample(0:11, c, replace = TRUE))
  for (k in c(1L, 3L, 8L))
    expect_knn_matches_reference(rt("knn_rows", d$x, d$y, d$offsets, k, 3L), d$x, d$y, d$offsets, k)
  # Many exact duplicates: a 3 x 3 grid with every point taken about 10 times.
  set.seed(9)
  g <- random_images(c(90, 25), function(c) sample(1:3, c, replace = TRUE))
  expect_knn_matches_reference(rt("knn_rows", g$x, g$y, g$offsets, 12L, 1L), g$x, g$y, g$offsets, 12L)
})

test_that("the order of equal distances on a pixel grid is the sweep's", {
  skip_on_cran()  # more than 2 threads
  set.seed(21)
  sizes <- c(400, 37, 12, 250)
  d <- random_images(sizes, function(c) sample(0:14, c, replace = TRUE))
  for (k in c(1L, 5L, 11L))
    expect_identical(rt("knn_rows", d$x, d$y, d$offsets, k, 4L), visit_order_knn(d$x, d$y, d$offsets, k))
  # Few distinct y values, so that long runs of equal y go through every step
  # of the sort, and half-pixel x offsets.
  d <- random_images(c(300, 150), function(c) sample(0:3, c, replace = TRUE))
  d$x <- d$x + sample(c(0, 0.5), length(d$x), replace = TRUE) * 3
  expect_identical(rt("knn_rows", d$x, d$y, d$offsets, 7L, 2L), visit_order_knn(d$x, d$y, d$offsets, 7L))
})

test_that("hand-traced ties follow the sweep", {
  # Equal distances above and below: the cell below in y order comes first.
  expect_identical(rt("knn_rows", c(0, 0, 0), c(0, 1, -1), c(0L, 3L), 1L, 1L), c(2L, 0L, 0L))
  expect_identical(rt("knn_rows", c(0, 0, 0), c(0, 1, -1), c(0L, 3L), 2L, 1L),
                   c(2L, 1L, 0L, 2L, 0L, 1L))
  # Four cells on one horizontal line: the sort puts them in the order 0, 2, 1, 3,
  # so cell 1 meets cell 2 before cell 0 at the same distance, and cell 2 meets
  # cell 1 before cell 3.
  line <- function(k) rt("knn_rows", c(0, 1, 2, 3), c(0, 0, 0, 0), c(0L, 4L), k, 1L)
  expect_identical(line(1L), c(1L, 2L, 1L, 2L))
  expect_identical(line(2L), c(1L, 2L, 2L, 0L, 1L, 3L, 2L, 1L))
  # Two cells at one point are each other's nearest, at distance 0, both ways.
  # The first partition swaps the two equal y values, so the cells at (0, 0)
  # and (9, 9), equally far from both, list rows 2 and 0 respectively.
  expect_identical(rt("knn_rows", c(5, 0, 5, 9), c(5, 0, 5, 9), c(0L, 4L), 1L, 1L),
                   c(2L, 2L, 0L, 0L))
})

test_that("images of k cells get only -1 and images of k + 1 cells list all others", {
  x <- c(0, 1, 2, 10, 11, 12, 13)
  y <- c(0, 0, 1, 0, 1, 0, 1)
  res <- matrix(rt("knn_rows", x, y, c(0L, 3L, 7L), 3L, 2L), nrow = 3)
  expect_true(all(res[, 1:3] == -1L))
  for (i in 4:7) expect_setequal(res[, i], setdiff(3:6, i - 1))
})

test_that("thread counts and repeated calls give identical lists", {
  skip_on_cran()  # more than 2 threads
  set.seed(3)
  d <- random_images(sample(c(0:4, 20:300), 40, replace = TRUE),
                     function(c) sample(0:30, c, replace = TRUE) + 0.5)
  ref <- rt("knn_rows", d$x, d$y, d$offsets, 6L, 1L)
  for (threads in c(1L, 2L, 8L, 1000L))
    expect_identical(rt("knn_rows", d$x, d$y, d$offsets, 6L, threads), ref)
  expect_identical(rt("knn_rows", d$x, d$y, d$offsets, 6L, 8L), ref)
  # One worker per image at most: two images with far more threads.
  expect_identical(rt("knn_rows", c(0, 1, 3, 0, 2, 5), rep(0, 6), c(0L, 3L, 6L), 1L, 64L),
                   c(1L, 0L, 1L, 4L, 3L, 4L))
})

test_that("no image at all, or only empty images, give an empty result", {
  expect_identical(rt("knn_rows", numeric(0), numeric(0), 0L, 3L, 4L), integer(0))
  expect_identical(rt("knn_rows", numeric(0), numeric(0), c(0L, 0L, 0L), 1L, 1L), integer(0))
})

test_that("rows that no image covers get -1, also with no image at all", {
  x <- c(0, 1, 3, 4)
  for (off in list(integer(0), 0L, 2L, 4L))
    expect_identical(rt("knn_rows", x, rep(0, 4), off, 2L, 3L), rep(-1L, 8), info = deparse(off))
  expect_identical(rt("knn_rows", x, rep(0, 4), c(0L, 3L), 1L, 1L), c(1L, 0L, 1L, -1L))
  expect_identical(rt("knn_rows", x, rep(0, 4), c(1L, 4L), 1L, 1L), c(-1L, 2L, 3L, 2L))
  skip_on_cran()  # 3 threads below
  # Uncovered rows at both ends around two images and an empty one, on one
  # worker and on several.
  x <- c(0, 1, 3, 4, 10, 11, 13, 14)
  want <- c(-1L, -1L, 2L, 3L, 3L, 1L, 2L, 1L, 5L, 6L, 4L, 6L, 5L, 4L, -1L, -1L)
  for (threads in c(1L, 3L))
    expect_identical(rt("knn_rows", x, rep(0, 8), c(1L, 4L, 4L, 7L), 2L, threads), want)
})

test_that("a cell that no finite distance reaches keeps -1 instead of a made-up row", {
  res <- matrix(rt("knn_rows", c(0, 1, NaN, 2, 3), c(0, 0, 0, Inf, NaN), c(0L, 5L), 3L, 1L),
                nrow = 3)
  expect_identical(res[, 1], c(1L, -1L, -1L))
  expect_identical(res[, 2], c(0L, -1L, -1L))
  expect_true(all(res[, 3:5] == -1L))
})

test_that("knn_rows refuses bad arguments with clear messages", {
  x <- c(0, 1, 2, 3)
  cases <- list(
    list(y = x, off = c(0L, 4L), k = 0L, th = 0L, msg = "k must be a positive integer"),
    list(y = x, off = c(0L, 4L), k = -2L, th = 1L, msg = "k must be a positive integer"),
    list(y = x, off = c(0L, 4L), k = NA_integer_, th = 1L, msg = "k must be a positive integer"),
    list(y = x, off = c(0L, 4L), k = 1L, th = 0L, msg = "n_threads must be positive"),
    list(y = x, off = c(0L, 4L), k = 1L, th = NA_integer_, msg = "n_threads must be positive"),
    # Also when no image is there to search.
    list(y = x, off = 0L, k = 0L, th = 1L, msg = "k must be a positive integer"),
    list(y = x, off = integer(0), k = 2L, th = 0L, msg = "n_threads must be positive"),
    list(y = x[1:3], off = c(0L, 4L), k = 1L, th = 1L, msg = "knn_rows: x and y differ in length"),
    list(y = c(x, 4), off = c(0L, 4L), k = 1L, th = 1L, msg = "knn_rows: x and y differ in length"),
    list(y = x, off = c(0L, 5L), k = 1L, th = 1L, msg = "knn_rows: inconsistent image offsets"),
    list(y = x, off = c(-1L, 4L), k = 1L, th = 1L, msg = "knn_rows: inconsistent image offsets"),
    list(y = x, off = c(0L, 2L, 5L, 4L), k = 1L, th = 1L, msg = "knn_rows: inconsistent image offsets"),
    list(y = x, off = c(0L, 3L, 2L, 4L), k = 1L, th = 1L, msg = "knn_rows: inconsistent image offsets"),
    list(y = x, off = c(0L, NA, 4L), k = 1L, th = 1L, msg = "knn_rows: inconsistent image offsets"),
    list(y = x, off = c(0L, 4L), k = 1:2, th = 1L, msg = "Expecting a single value: [extent=2]."))
  for (cs in cases)
    expect_error(rt("knn_rows", x, cs$y, cs$off, cs$k, cs$th), cs$msg, fixed = TRUE,
                 info = cs$msg)
  # Length checks come before the search looks at k.
  expect_error(rt("knn_rows", x, x[1:2], c(0L, 4L), 0L, 1L), "knn_rows: x and y differ in length",
               fixed = TRUE)
})

test_that("knn_rows refuses a result longer than an R vector before allocating it", {
  n <- 2^21 + 1
  big <- numeric(n)
  expect_error(rt("knn_rows", big, big, c(0L, as.integer(n)), .Machine$integer.max, 1L),
               "knn_rows: n * k is longer than an R vector can be", fixed = TRUE)
})

test_that("dataset_build_knn returns NULL and refuses bad k and thread counts", {
  set.seed(2)
  h <- make_dataset(runif(30), runif(30), rep(0:2, 10), c(0L, 12L, 30L), 3L)
  expect_null(rt("dataset_build_knn", h, 4L, 2L))
  expect_null(rt("dataset_build_knn", h, 40L, 8L))
  cases <- list(list(k = 0L, th = 0L, msg = "k must be a positive integer"),
                list(k = -1L, th = 1L, msg = "k must be a positive integer"),
                list(k = 3L, th = 0L, msg = "n_threads must be positive"),
                list(k = 3L, th = -5L, msg = "n_threads must be positive"))
  for (cs in cases)
    expect_error(rt("dataset_build_knn", h, cs$k, cs$th), cs$msg, fixed = TRUE, info = cs$msg)
  # A refused call leaves a usable store behind.
  expect_null(rt("dataset_build_knn", h, 2L, 1L))
  expect_null(rt("dataset_build_knn", make_dataset(numeric(0), numeric(0), integer(0), 0L, 1L), 1L, 4L))
})
