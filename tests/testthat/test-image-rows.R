# Image rows against an enumeration of the null: images of at most 12 cells
# with a directed k-NN graph (asymmetric tables, so a transposed block read
# shows), the tables laid out as the neighbour queries lay them out.
knn_fixture <- function(sizes, K, k, seed) {
  set.seed(seed)
  B <- length(sizes)
  totals <- any <- out_sq <- array(0, c(K, K, B))
  cells <- vector("list", B)
  for (m in seq_len(B)) {
    c <- sizes[m]
    type <- sample(0:(K - 1), c, replace = TRUE)
    if (m == 1) type[] <- c(0L, 1L, 2L)[(seq_len(c) %% 3) + 1]  # every type present
    if (m == 2) type[] <- c(0L, 2L)[(seq_len(c) %% 2) + 1]      # no cell of type 1
    xy <- cbind(runif(c), runif(c))
    d <- as.matrix(dist(xy))
    # cnt[i, t]: type-t entries of cell i's own list of its k nearest others
    cnt <- matrix(0, c, K)
    for (i in seq_len(c)) {
      o <- order(d[i, ])
      nb <- head(o[o != i], k)
      cnt[i, ] <- tabulate(type[nb] + 1, K)
      f <- type[i] + 1
      totals[, f, m] <- totals[, f, m] + cnt[i, ]
      any[f, , m] <- any[f, , m] + (cnt[i, ] > 0)
      out_sq[f, , m] <- out_sq[f, , m] + cnt[i, ]^2
    }
    cells[[m]] <- list(type = type, cnt = cnt)
  }
  counts <- t(sapply(cells, function(cl) tabulate(cl$type + 1, K)))
  list(K = K, B = B, totals = totals, any = any, out_sq = out_sq, counts = counts, cells = cells)
}

# Mean and variance of the sum of the values of the to cells over every choice
# of which non-from cells carry the to label.
null_moments <- function(values, n_to) {
  pick <- combn(length(values), n_to)
  sums <- colSums(matrix(values[pick], nrow = n_to))
  c(E = mean(sums), v = mean((sums - mean(sums))^2))
}

# Per image with a to cell: O, E, n = N_to, v by enumeration; value(cl) gives
# each cell's statistic (count or indicator of from neighbours).
enumerated_rows <- function(fx, from, to, value) {
  out <- NULL
  for (m in seq_len(fx$B)) {
    cl <- fx$cells[[m]]
    vals <- value(cl$cnt[, from + 1])
    other <- cl$type != from
    n_to <- sum(cl$type == to)
    if (n_to == 0) next
    mo <- null_moments(vals[other], n_to)
    out <- rbind(out, data.frame(img = m - 1L, O = sum(vals[cl$type == to]), E = mo[["E"]],
                                 n = n_to, v = mo[["v"]]))
  }
  out
}

no_weights <- matrix(0, 0, 0)

fx <- knn_fixture(c(12, 9, 7, 10, 5, 11), K = 3, k = 3, seed = 7)

test_that("excess rows are the moments of the count over every relabelling", {
  expect_registered(c("stats_excess_image_rows", "stats_allocation_image_rows"))
  for (pair in list(c(0, 1), c(1, 0), c(2, 1), c(1, 2), c(0, 2))) {
    from <- pair[1]; to <- pair[2]
    want <- enumerated_rows(fx, from, to, identity)
    want <- want[want$v > 0, ]
    got <- rt("stats_excess_image_rows", as.vector(fx$totals), as.vector(fx$out_sq), fx$counts,
              from, to, FALSE, no_weights, numeric(0), NULL)
    info <- paste(from, "->", to)
    expect_identical(got$img, want$img, info = info)
    for (col in c("O", "E", "n", "v"))
      expect_equal(got[[col]], want[[col]], tolerance = 1e-12, info = paste(info, col))
  }
})

test_that("allocation rows are the moments of the at-least-one count, scaled by the overall excess", {
  for (pair in list(c(0, 1), c(1, 0), c(2, 1), c(1, 2), c(2, 0))) {
    from <- pair[1]; to <- pair[2]
    raw <- enumerated_rows(fx, from, to, function(x) as.numeric(x > 0))
    raw <- raw[raw$v > 0, ]
    # Room in the direction of the overall excess: E below, N_to - E above.
    raw$n <- if (sum(raw$O - raw$E) < 0) raw$E else raw$n - raw$E
    want <- raw[raw$n >= 1, ]
    got <- rt("stats_allocation_image_rows", as.vector(fx$any), matrix(0, fx$K, fx$B), fx$counts,
              from, to, no_weights, numeric(0), NULL)
    info <- paste(from, "->", to)
    expect_identical(got$img, want$img, info = info)
    for (col in c("O", "E", "n", "v"))
      expect_equal(got[[col]], want[[col]], tolerance = 1e-12, info = paste(info, col))
  }
})

test_that("the allocation scale follows the sign of the overall excess and drops rows below 1", {
  # Two images, three types, from = 0, to = 1; a holds the any-counts [f, t, m].
  # Image m: 1 from cell, 4 cells of type 1 and 4 of type 2 (M = 8, p = 1/2).
  counts <- matrix(c(1, 4, 4), 2, 3, byrow = TRUE)
  any_counts <- function(o1, o2) {
    a <- array(0, c(3, 3, 2))
    a[2, 1, ] <- o1; a[3, 1, ] <- o2  # cells of types 1 and 2 with a from neighbour
    a
  }
  # s = o1 + o2 per image; E = s/2; v = (s - s^2/8) / 4 * 8/7.
  cases <- list(
    # Excess (D >= 0): n = 4 - E; image 2 has E = 3.5 > N_to - 1 and is dropped.
    list(o1 = c(2, 4), o2 = c(0, 3), img = 0L, n = 3),
    # Deficit (D < 0): n = E; image 1 has E = 0.5 < 1 and is dropped.
    list(o1 = c(0, 0), o2 = c(1, 3), img = 1L, n = 1.5))
  for (cs in cases) {
    got <- rt("stats_allocation_image_rows", as.vector(any_counts(cs$o1, cs$o2)),
              matrix(0, 3, 2), counts, 0L, 1L, no_weights, numeric(0), NULL)
    expect_identical(got$img, cs$img)
    expect_equal(got$n, cs$n)
    s <- (cs$o1 + cs$o2)[cs$img + 1]
    expect_equal(got$v, (s - s^2 / 8) / 4 * 8 / 7)
  }
})

test_that("self pairs take E and v as stated and drop the focal cells' own counts", {
  K <- fx$K; B <- fx$B
  self_var <- matrix(seq(0.5, by = 0.25, length.out = K * B), K, B)  # [t, m]
  expect_b <- matrix(seq(1, by = 0.5, length.out = K * B), K, B)
  with_self <- fx$totals
  for (m in seq_len(B)) diag(with_self[, , m]) <- diag(with_self[, , m]) + fx$counts[m, ]
  for (from in 0:2) {
    excluded <- rt("stats_excess_image_rows", as.vector(fx$totals), as.vector(fx$out_sq),
                   fx$counts, from, from, TRUE, no_weights, as.vector(self_var), NULL)
    counted <- rt("stats_excess_image_rows", as.vector(with_self), as.vector(fx$out_sq),
                  fx$counts, from, from, FALSE, no_weights, as.vector(self_var), NULL)
    expect_identical(counted, excluded)
    # By hand: s = every from entry of every list; E = s (N_from - 1)/(N - 1).
    m <- excluded$img + 1
    s <- sapply(m, function(i) sum(fx$cells[[i]]$cnt[, from + 1]))
    nf <- fx$counts[m, from + 1]
    expect_equal(excluded$O, fx$totals[from + 1, from + 1, m])
    expect_equal(excluded$E, s * pmax(nf - 1, 0) / (rowSums(fx$counts)[m] - 1), tolerance = 1e-14)
    expect_equal(excluded$n, nf)
    expect_identical(excluded$v, self_var[from + 1, m])
    expect_identical(excluded$img, which(fx$counts[, from + 1] > 0) - 1L)

    alloc <- rt("stats_allocation_image_rows", as.vector(fx$any), expect_b, fx$counts, from, from,
                no_weights, as.vector(self_var), NULL)
    ma <- which(fx$counts[, from + 1] > 0)
    O <- fx$any[from + 1, from + 1, ma]; E <- expect_b[from + 1, ma]; nt <- fx$counts[ma, from + 1]
    n <- if (sum(O - E) < 0) E else nt - E
    expect_identical(alloc$img, ma[n >= 1] - 1L)
    expect_equal(alloc$E, E[n >= 1])
    expect_identical(alloc$v, self_var[from + 1, ma[n >= 1]])
  }
})

test_that("keep drops images, weights scale v only, and v = 0 gives no row", {
  K <- fx$K; B <- fx$B
  weights <- matrix(seq(1.5, by = 0.5, length.out = K * B), K, B)  # [t, m]
  keep <- c(0L, 0L, -1L, 3L, NA, 0L)                               # NA is negative too
  excess <- function(w, kp) rt("stats_excess_image_rows", as.vector(fx$totals),
                               as.vector(fx$out_sq), fx$counts, 2L, 0L, FALSE, w, numeric(0), kp)
  alloc <- function(w, kp) rt("stats_allocation_image_rows", as.vector(fx$any), matrix(0, K, B),
                              fx$counts, 2L, 0L, w, numeric(0), kp)
  for (build in list(excess, alloc)) {
    plain <- build(no_weights, NULL)
    expect_identical(build(no_weights, integer(0)), plain)
    kept <- build(no_weights, keep)
    expect_identical(as.list(kept), as.list(plain[plain$img %in% c(0, 1, 3, 5), ]))
    w <- build(weights, NULL)
    expect_identical(w[c("img", "O", "E", "n")], plain[c("img", "O", "E", "n")])
    expect_equal(w$v, plain$v * weights[1, plain$img + 1])
  }
  # The second image (img 1) has no cell of type 1: as the to type it gives no row; as the from
  # type its non-from cells all have zero counts, so v = 0 and no row either.
  for (pair in list(c(0L, 1L), c(1L, 0L))) {
    got <- rt("stats_excess_image_rows", as.vector(fx$totals), as.vector(fx$out_sq), fx$counts,
              pair[1], pair[2], FALSE, no_weights, numeric(0), NULL)
    expect_false(1L %in% got$img)
  }
})

test_that("image rows come back as a data frame and are read back unchanged", {
  empty <- rt("stats_excess_image_rows", numeric(0), numeric(0), matrix(0, 0, 3), 0L, 1L, FALSE,
              no_weights, numeric(0), NULL)
  expect_s3_class(empty, "data.frame")
  expect_identical(names(empty), c("img", "O", "E", "n", "v"))
  expect_identical(nrow(empty), 0L)
  expect_identical(attr(empty, "row.names"), integer(0))
  expect_identical(empty$img, integer(0))
  expect_identical(rt("stats_allocation_image_rows", numeric(0), matrix(0, 3, 0), matrix(0, 0, 3),
                      0L, 1L, no_weights, numeric(0), NULL), empty)

  rows <- rt("stats_excess_image_rows", as.vector(fx$totals), as.vector(fx$out_sq), fx$counts,
             0L, 1L, FALSE, no_weights, numeric(0), NULL)
  expect_identical(.row_names_info(rows, type = 0L), c(NA_integer_, -nrow(rows)))
  expect_identical(nrow(rows), 5L)
  # Read back by a test routine: the same rows, img still 0-based.
  het <- rt("stats_image_heterogeneity_rows", rows, seq_len(nrow(rows)) - 1L)
  expect_identical(het$img, rows$img)
  expect_equal(het$O, (rows$O - rows$E) / rows$n)
  expect_equal(het$v, rows$v / rows$n^2)
})

test_that("rows are read from any list with the five named columns", {
  base <- list(img = 0:2, O = c(3, 4, 5), E = c(2, 2, 2), n = c(2, 3, 4), v = c(1, 2, 3))
  want <- rt("stats_image_heterogeneity_rows", base, 0:2)
  # Extra elements, another order, img as double: the same rows.
  alt <- list(v = c(1, 2, 3), extra = "x", n = c(2L, 3L, 4L), E = c(2, 2, 2), O = c(3, 4, 5),
              img = c(0, 1, 2))
  expect_identical(rt("stats_image_heterogeneity_rows", alt, 0:2), want)
  bad <- list(
    list(x = unname(base), msg = "Object was created without names."),
    list(x = base[c("img", "O", "n", "v")], msg = "Index out of bounds: [index='E']."),
    list(x = base[c("O", "E", "n", "v")], msg = "Index out of bounds: [index='img']."),
    list(x = modifyList(base, list(O = letters[1:3])),
         msg = "Not compatible with requested type: [type=character; target=double]."),
    list(x = modifyList(base, list(v = c(1, 2))),
         msg = "image rows: the columns img, O, E, n and v differ in length"),
    list(x = modifyList(base, list(img = 0:3)),
         msg = "image rows: the columns img, O, E, n and v differ in length"))
  for (b in bad)
    expect_error(rt("stats_image_heterogeneity_rows", b$x, 0:2), b$msg, fixed = TRUE)
})

test_that("the builders refuse arrays that do not fit K and B, naming them", {
  K <- fx$K; B <- fx$B
  a <- as.vector(fx$totals); sq <- as.vector(fx$out_sq); bm <- matrix(0, K, B)
  sv <- numeric(K * B)
  ex <- function(...) {
    args <- modifyList(list(a = a, b = sq, counts = fx$counts, from = 0L, to = 1L, self = FALSE,
                            w = no_weights, sv = numeric(0), keep = NULL), list(...))
    rt("stats_excess_image_rows", args$a, args$b, args$counts, args$from, args$to, args$self,
       args$w, args$sv, args$keep)
  }
  al <- function(...) {
    args <- modifyList(list(a = as.vector(fx$any), b = bm, counts = fx$counts, from = 0L, to = 1L,
                            w = no_weights, sv = numeric(0), keep = NULL), list(...))
    rt("stats_allocation_image_rows", args$a, args$b, args$counts, args$from, args$to, args$w,
       args$sv, args$keep)
  }
  cases <- list(
    list(quote(ex(a = a[-1])), "a must have 54 values, not 53"),
    list(quote(ex(b = sq[1:18])), "b must have 54 values, not 18"),
    list(quote(al(a = c(a, 0))), "a must have 54 values, not 55"),
    list(quote(al(b = matrix(0, B, K))), "b must be a 3 x 6 matrix, not 6 x 3"),
    list(quote(al(b = numeric(K * B))), "Not a matrix."),
    list(quote(ex(w = matrix(1, B, K))), "weights must have 0 rows or be a 3 x 6 matrix, not 6 x 3"),
    list(quote(al(w = matrix(1, K, B + 1))), "weights must have 0 rows or be a 3 x 6 matrix, not 3 x 7"),
    list(quote(ex(sv = sv[-1])), "self_var must be empty or have 18 values, not 17"),
    list(quote(al(sv = c(sv, 1))), "self_var must be empty or have 18 values, not 19"),
    list(quote(ex(keep = integer(B - 1))), "keep must be NULL or have 6 values, not 5"),
    list(quote(al(keep = integer(B + 1))), "keep must be NULL or have 6 values, not 7"),
    list(quote(ex(from = NA_integer_)), "from must be a type code in [0, 3)"),
    list(quote(ex(to = 3L)), "to must be a type code in [0, 3)"),
    list(quote(al(from = -1L)), "from must be a type code in [0, 3)"),
    list(quote(al(to = NA_integer_)), "to must be a type code in [0, 3)"),
    list(quote(ex(self = NA)), "self_excluded must be TRUE or FALSE"),
    list(quote(ex(counts = as.vector(fx$counts))), "Not a matrix."),
    list(quote(ex(from = 2L, to = 2L)),
         "excess_image_rows: a self-pair needs self_var (Dataset::self_variances)"),
    list(quote(al(from = 1L, to = 1L)),
         "allocation_image_rows: a self-pair needs self_var (Dataset::self_variances)"))
  for (cs in cases) {
    expect_error(eval(cs[[1]]), cs[[2]], fixed = TRUE, info = deparse(cs[[1]]))
  }
})

test_that("a coercion warning of the row columns or of keep reaches the caller", {
  # Signalled only, the warning lets the call go on with what R's coercion
  # gave; under options(warn = 2) the call stops with the warning's text.
  int_range <- "NAs introduced by coercion to integer range"
  imaginary <- "imaginary parts discarded in coercion"
  base <- list(img = 0:2, O = c(3, 4, 5), E = c(2, 2, 2), n = c(2, 3, 4), v = c(1, 2, 3))
  het <- function(rows) rt("stats_image_heterogeneity_rows", rows, 0:2)
  excess <- function(keep) rt("stats_excess_image_rows", as.vector(fx$totals), as.vector(fx$out_sq),
                              fx$counts, 0L, 1L, FALSE, no_weights, numeric(0), keep)
  allocation <- function(keep) rt("stats_allocation_image_rows", as.vector(fx$any),
                                  matrix(1, fx$K, fx$B), fx$counts, 0L, 1L, no_weights,
                                  numeric(0), keep)
  cases <- list(
    list(f = het, bad = modifyList(base, list(img = c(0, 3e9, 2))),
         coerced = modifyList(base, list(img = c(0L, NA, 2L))), msg = int_range),
    list(f = het, bad = modifyList(base, list(v = complex(real = 1:3, imaginary = c(0, 1, 0)))),
         coerced = base, msg = imaginary),
    list(f = excess, bad = c(1, -3e9, 1, 0, 1, 1), coerced = c(1L, NA, 1L, 0L, 1L, 1L),
         msg = int_range),
    list(f = allocation, bad = c(1, 1, 5e9, 1, 0, 1), coerced = c(1L, 1L, NA, 1L, 0L, 1L),
         msg = int_range))
  for (cs in cases) {
    seen <- character(0)
    got <- withCallingHandlers(cs$f(cs$bad), warning = function(w) {
      seen <<- c(seen, conditionMessage(w))
      invokeRestart("muffleWarning")
    })
    expect_identical(seen, cs$msg)
    expect_identical(got, cs$f(cs$coerced))
    old <- options(warn = 2)
    expect_error(cs$f(cs$bad), paste("(converted from warning)", cs$msg), fixed = TRUE)
    options(old)
  }
  # The coerced img comes back as R's coercion gave it.
  expect_identical(suppressWarnings(het(cases[[1]]$bad))$img, c(0L, NA, 2L))
})
