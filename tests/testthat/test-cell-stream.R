# Per-image totals straight from cell columns. The cell store is the oracle:
# the same rows, stably ordered by image, in one store give the same numbers
# bit for bit.

# Rows that interleave four images (image index 2 has no cells), image codes
# that reach the indices through a permuting map, five type levels merged into
# three types, and missing type codes read through the last map entry.
stream_table <- function(seed) {
  set.seed(seed)
  sizes <- c(40, 25, 0, 30)
  n <- sum(sizes)
  img <- sample(rep(0:3, sizes))
  image_map <- c(2L, 0L, 3L, 1L)            # image code c -> index image_map[c]
  type_map <- c(0L, 1L, 1L, 2L, 0L, 2L)     # five levels, then the missing-code entry
  level <- sample(c(1:5, NA), n, TRUE)
  type <- type_map[ifelse(is.na(level), 6L, level)]
  list(x = round(runif(n, 0, 5), 1), y = round(runif(n, 0, 5), 1), img = img,
       image = match(img, image_map), image_map = image_map, level = level,
       type_map = type_map, type = type, B = 4L, T = 3L)
}

# The same rows as one store, ordered by image (order() is stable).
store_of <- function(tb) {
  o <- order(tb$img)
  make_dataset(tb$x[o], tb$y[o], tb$type[o], c(0, cumsum(tabulate(tb$img + 1L, tb$B))), tb$T)
}

stream <- function(tb, radii, k, any, mode = 0L, sample = 0L, threads = 2L, x = tb$x, y = tb$y) {
  rt("cell_stream_totals", x, y, tb$image, tb$image_map, tb$B, tb$level, tb$type_map, tb$T,
     radii, k, any, threads, mode, sample)
}

knn_store_sets <- function(h, k, any, nt, mode, sample) {
  rt("dataset_build_knn", h, k, 1L)
  v <- rt("dataset_self_variances", h, TRUE, any, nt, mode, sample)
  if (any) {
    list(list(any = rt("dataset_pair_neighbour_any_totals", h, TRUE, nt),
              self_expected = rt("dataset_self_any_expected", h, TRUE, nt), self_var = v))
  } else {
    list(list(totals = rt("dataset_pair_neighbour_totals", h, TRUE, nt),
              sq = rt("dataset_pair_neighbour_out_sq_totals", h, TRUE, nt), self_var = v))
  }
}

test_that("the routines are registered", {
  expect_registered(c("cell_stream_totals", "cell_batch_totals"))
})

test_that("stream totals equal the store's radius and k-NN totals bit for bit", {
  radii <- c(0.5, 1, 1.7)
  for (seed in 1:2) {
    tb <- stream_table(seed)
    h <- store_of(tb)
    for (any in c(FALSE, TRUE)) for (mode in 0:3) {
      info <- sprintf("seed %d any %s mode %d", seed, any, mode)
      want <- rt("dataset_multi_radius_totals", h, radii, any, tb$T, mode, 3L)
      expect_identical(stream(tb, radii, 0L, any, mode, 3L), want, info = info)
      # k >= 1 gives the one k-NN set whatever radii holds.
      expect_identical(stream(tb, radii, 4L, any, mode, 3L),
                       knn_store_sets(h, 4L, any, tb$T, mode, 3L), info = info)
    }
  }
})

test_that("totals and any-counts at one radius match all-pairs distances", {
  tb <- stream_table(3)
  r <- 1.2
  got_tot <- stream(tb, r, 0L, FALSE)[[1]]$totals
  got_any <- stream(tb, r, 0L, TRUE)[[1]]$any
  want_tot <- want_any <- array(0, c(tb$T, tb$T, tb$B))
  d <- as.matrix(dist(cbind(tb$x, tb$y)))
  for (i in seq_along(tb$x)) {
    m <- tb$img[i] + 1; f <- tb$type[i] + 1
    near <- which(tb$img == tb$img[i] & d[i, ] <= r)   # the cell itself included
    for (t in seq_len(tb$T)) {
      want_tot[t, f, m] <- want_tot[t, f, m] + sum(tb$type[near] + 1 == t)
      others <- setdiff(near, i)
      want_any[f, t, m] <- want_any[f, t, m] + any(tb$type[others] + 1 == t)
    }
  }
  expect_identical(got_tot, want_tot)
  expect_identical(got_any, want_any)
  expect_true(all(got_tot[, , 3] == 0))  # the empty image
})

test_that("integer and logical coordinate columns read like doubles", {
  tb <- stream_table(4)
  tb$x <- round(tb$x * 10); tb$y <- round(tb$y * 10)
  want <- stream(tb, c(5, 12), 0L, FALSE)
  expect_identical(stream(tb, c(5, 12), 0L, FALSE, x = as.integer(tb$x), y = as.integer(tb$y)), want)
  xl <- tb$x %% 2 == 1
  expect_identical(stream(tb, 1.5, 0L, TRUE, x = xl, y = tb$y),
                   stream(tb, 1.5, 0L, TRUE, x = as.double(xl), y = tb$y))
})

test_that("compact sequence columns read like plain ones", {
  # R expands a compact sequence when the routine first reads it.
  run <- function(x, image) {
    rt("cell_stream_totals", x, x %% 7, image, 0:29, 30L, rep(1:2, 15), c(0L, 1L, 1L), 2L,
       c(1.5, 3), 0L, FALSE, 1L, 0L, 0L)
  }
  expect_identical(run(as.double(1:30), 1:30), run(as.double(1:30) + 0, 1:30 + 0L))
})

test_that("batch totals equal the store in both coordinate forms", {
  skip_on_cran()  # more than 2 threads
  tb <- stream_table(5)
  o <- order(tb$img)
  x <- tb$x[o]; y <- tb$y[o]; type <- tb$type[o]
  off <- c(0L, cumsum(tabulate(tb$img + 1L, tb$B)))
  h <- store_of(tb)
  for (any in c(FALSE, TRUE)) {
    want <- rt("dataset_multi_radius_totals", h, c(1, 2), any, tb$T, 1L, 0L)
    for (packed in c(FALSE, TRUE)) {
      got <- if (packed) rt("cell_batch_totals", c(x, y), numeric(0), type, off, tb$T, c(1, 2), 0L,
                            any, 3L, 1L, 0L)
             else rt("cell_batch_totals", x, y, type, off, tb$T, c(1, 2), 0L, any, 3L, 1L, 0L)
      expect_length(got, 2)
      for (k in 1:2) {
        expect_named(got[[k]], c("a", "b", "c"))
        expect_identical(got[[k]], lapply(setNames(want[[k]], c("a", "b", "c")), as.vector),
                         info = sprintf("any %s packed %s radius %d", any, packed, k))
      }
    }
    kn <- rt("cell_batch_totals", x, y, type, off, tb$T, numeric(0), 3L, any, 2L, 0L, 0L)
    expect_identical(kn, lapply(knn_store_sets(h, 3L, any, tb$T, 0L, 0L),
                                function(s) lapply(setNames(s, c("a", "b", "c")), as.vector)))
  }
  # x of length 2n with a non-empty y is not the packed form.
  expect_error(rt("cell_batch_totals", c(x, y), y, type, off, tb$T, 1, 0L, FALSE, 1L, 0L, 0L),
               "batch: inconsistent lengths", fixed = TRUE)
})

test_that("two batches on one thread equal one batch on eight threads and the store", {
  # 2^21 cells per thread and batch: image 0 alone fills the first batch. It
  # is a lattice of one type, which keeps the store's variance walk off the
  # two million cells; image 1 holds both types.
  n0 <- 2^21 - 5; n1 <- 50
  set.seed(6)
  x <- c((0:(n0 - 1)) %% 1500, runif(n1, 0, 20)); y <- c((0:(n0 - 1)) %/% 1500, runif(n1, 0, 20))
  type <- c(rep(0L, n0), sample(0:1, n1, TRUE))
  img <- rep(0:1, c(n0, n1))
  one <- rt("cell_stream_totals", x, y, img + 1L, 0:1, 2L, type + 1L, c(0L, 1L, 1L), 2L,
            c(1, 1.5), 0L, FALSE, 1L, 0L, 0L)
  eight <- rt("cell_stream_totals", x, y, img + 1L, 0:1, 2L, type + 1L, c(0L, 1L, 1L), 2L,
              c(1, 1.5), 0L, FALSE, 8L, 0L, 0L)
  expect_identical(one, eight)
  h <- make_dataset(x, y, type, c(0, n0, n0 + n1), 2L)
  expect_identical(one, rt("dataset_multi_radius_totals", h, c(1, 1.5), FALSE, 2L, 0L, 0L))
})

test_that("every refusal names its argument or row", {
  tb <- stream_table(7)
  s <- function(...) {
    a <- modifyList(list(x = tb$x, y = tb$y, image = tb$image, image_map = tb$image_map,
                         B = tb$B, type = tb$level, type_map = tb$type_map, T = tb$T,
                         radii = 1, k = 0L, any = FALSE, threads = 2L, mode = 0L, sample = 0L),
                    list(...))
    do.call(rt, c("cell_stream_totals", unname(a)))
  }
  with_na <- function(v, i, value = NA) { v[i] <- value; v }
  o <- order(tb$img)
  bx <- tb$x[o]; by <- tb$y[o]; btype <- tb$type[o]
  off <- c(0L, cumsum(tabulate(tb$img + 1L, tb$B)))
  b <- function(...) {
    a <- modifyList(list(x = bx, y = by, type = btype, off = off, T = tb$T, radii = 1, k = 0L,
                         any = FALSE, threads = 2L, mode = 0L, sample = 0L), list(...))
    do.call(rt, c("cell_batch_totals", unname(a)))
  }
  row_of_code <- which(tb$level == 4)[2]
  huge <- format((2^31 - 1) * 2^32, scientific = FALSE)
  cases <- list(
    list(quote(s(x = tb$x[-1])), "x: wrong length"),
    list(quote(s(y = as.character(tb$y))), "y must be numeric"),
    list(quote(s(image = as.double(tb$image))), "image: expected integer codes"),
    list(quote(s(type = as.double(tb$level))), "cell type: expected integer codes"),
    list(quote(s(type = tb$level[-1])), "cell type: wrong length"),
    list(quote(s(any = NA)), "any must be TRUE or FALSE"),
    list(quote(s(B = -1L)), "n_images must be a non-negative integer"),
    list(quote(s(T = 0L)), "no cell types"),
    list(quote(s(radii = numeric(0))), "give a radius or k"),
    list(quote(s(radii = c(2, 1))), "radii must be positive and increasing"),
    list(quote(s(image = with_na(tb$image, 3))), "missing or invalid image ID in row 3"),
    list(quote(s(image = with_na(tb$image, 5, 5L))), "missing or invalid image ID in row 5"),
    list(quote(s(image_map = c(2L, -1L, 3L, 1L))),
         sprintf("missing or invalid image ID in row %d", which(tb$image == 2)[1])),
    list(quote(s(image_map = c(2L, 0L, 4L, 1L))),
         sprintf("missing or invalid image ID in row %d", which(tb$image == 3)[1])),
    list(quote(s(type = with_na(tb$level, 6, 7L))), "invalid cell type code in row 6"),
    list(quote(s(type_map = c(0L, 1L, 1L, -1L, 0L, 2L))),
         sprintf("invalid cell type code in row %d", which(tb$level == 4)[1])),
    list(quote(s(type_map = c(0L, 1L, 1L, 2L, 0L, -1L))),
         sprintf("invalid cell type code in row %d", which(is.na(tb$level))[1])),
    # An empty type map maps no code, missing codes included.
    list(quote(s(type_map = integer(0))), "invalid cell type code in row 1"),
    list(quote(s(type_map = integer(0), type = rep(NA_integer_, length(tb$level)))),
         "invalid cell type code in row 1"),
    list(quote(s(x = with_na(tb$x, 4, NaN))), "non-finite coordinates in row 4"),
    list(quote(s(y = with_na(tb$y, 9, Inf))), "non-finite coordinates in row 9"),
    list(quote(s(x = with_na(as.integer(tb$x), 2))), "non-finite coordinates in row 2"),
    list(quote(s(B = 2147483647L, T = 65536L)),
         sprintf("n_images, n_types: a result of %s values cannot be allocated", huge)),
    list(quote(b(y = by[-1])), "batch: inconsistent lengths"),
    list(quote(b(off = integer(0))), "batch: inconsistent lengths"),
    list(quote(b(off = 0L, x = numeric(0), y = numeric(0), type = integer(0))), "batch: inconsistent lengths"),
    list(quote(b(off = replace(off, 5, 90L))), "batch: inconsistent lengths"),
    list(quote(b(off = replace(off, 1, 1L))), "batch: offsets must start at 0"),
    list(quote(b(off = replace(off, 2, 70L))), "batch: offsets must be increasing"),
    list(quote(b(type = with_na(btype, 7, 3L))), "batch: cell type out of range"),
    list(quote(b(type = with_na(btype, 7))), "batch: cell type out of range"),
    list(quote(b(T = 0L)), "no cell types"),
    list(quote(b(k = 0L, radii = numeric(0))), "give a radius or k"),
    list(quote(b(any = NA)), "any must be TRUE or FALSE"),
    list(quote(b(y = with_na(by, 11))), "non-finite coordinates in row 11"),
    list(quote(b(k = 2147483647L, threads = 1L)),
         sprintf("k: an index of %s values cannot be allocated",
                 format(40 * (2^31 - 1), scientific = FALSE))))
  for (cs in cases) expect_error(eval(cs[[1]]), cs[[2]], fixed = TRUE, info = deparse(cs[[1]]))
})
