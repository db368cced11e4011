# Image rows from the REF-weighted and context records. E and v are checked
# against the moments of O over every relabelling of a few synthetic cells:
# the membership weights (or TARGET weights, or the to labels) permuted over
# the counted cells while their exposures stay put.

perms <- function(n) if (n == 1) matrix(1L) else do.call(rbind, lapply(seq_len(n), function(i)
  cbind(i, matrix(setdiff(seq_len(n), i)[perms(n - 1)], ncol = n - 1))))
moments <- function(s) c(E = mean(s), v = mean((s - mean(s))^2))

# One image record of the weighted excess sums from per-cell exposures m and
# membership weights w of the read group (group 1 of 2; group 0 is filler).
excess_record <- function(m, w) c(sum(m), sum(m^2), length(m), 9, 9, 9, 9,
                                  sum(m * w), sum(w), sum(w^2), 0)

plexar_record <- function(a, to, g_num) c(sum(a[to]), sum(a), sum(a^2), length(a), 2.5, 0, g_num)

plexar_weighted_record <- function(a, tau, p6, p9) c(sum(tau * a), sum(a), sum(a^2), length(a), 1.5, 0, p6,
                                                     sum(tau), sum(tau^2), p9)

frame_of <- function(img, O, E, n, v) list(img = as.integer(img), O = O, E = E, n = n, v = v)
expect_frame <- function(got, want, info = NULL) {
  expect_s3_class(got, "data.frame")
  expect_identical(names(got), c("img", "O", "E", "n", "v"), info = info)
  expect_identical(got$img, want$img, info = info)
  for (k in c("O", "E", "n", "v")) expect_equal(got[[k]], want[[k]], tolerance = 1e-12, info = paste(info, k))
}

test_that("the context row routines are registered", {
  expect_registered(c("stats_weighted_image_rows", "stats_plexar_image_rows",
                      "stats_plexar_image_rows_weighted"))
})

test_that("weighted rows carry the permutation moments of O", {
  cases <- list(list(m = c(1, 3, 0.5, 2), w = c(0.2, 1, 0, 0.7)),
                list(m = c(2, 2, 5), w = c(1, 0.5, 0.5)),
                list(m = c(0, 1, 4, 4, 7), w = c(0.1, 0.9, 0.3, 0, 1)))
  sums <- sapply(cases, function(cs) excess_record(cs$m, cs$w))
  got <- rt("stats_weighted_image_rows", sums, 2L, 1L, FALSE, NULL)
  mom <- sapply(cases, function(cs) {
    p <- perms(length(cs$m))
    moments(apply(p, 1, function(o) sum(cs$m * cs$w[o])))
  })
  expect_frame(got, frame_of(0:2, sums[8, ], mom["E", ], sums[9, ], mom["v", ]))
  # keep drops images; NULL and an empty vector keep all.
  expect_identical(rt("stats_weighted_image_rows", sums, 2L, 1L, FALSE, c(0L, -1L, 3L))$img, c(0L, 2L))
  expect_identical(rt("stats_weighted_image_rows", sums, 2L, 1L, FALSE, integer(0))$img, 0:2)
})

test_that("a keep beyond the int range warns the caller and drops its image", {
  sums <- sapply(list(c(1, 3, 0.5, 2), c(2, 2, 5), c(0, 1, 4)),
                 function(m) excess_record(m, rev(m) / 5))
  call <- function(keep) rt("stats_weighted_image_rows", sums, 2L, 1L, FALSE, keep)
  msg <- "NAs introduced by coercion to integer range"
  seen <- character(0)
  got <- withCallingHandlers(call(c(0, 3e9, 3)), warning = function(w) {
    seen <<- c(seen, conditionMessage(w))
    invokeRestart("muffleWarning")
  })
  expect_identical(seen, msg)
  # R's coercion gives NA, which is negative and so drops image 1.
  expect_identical(got, call(c(0L, NA, 3L)))
  expect_identical(got$img, c(0L, 2L))
  old <- options(warn = 2)
  on.exit(options(old))
  expect_error(call(c(0, 3e9, 3)), paste("(converted from warning)", msg), fixed = TRUE)
})

test_that("weighted rows skip zero records and rescale n under bounded", {
  # x: R, U, N, group 0, then group 1 (O, n, S, unused). Hand values:
  # image 0: W 4, E 3, v 0.5 / 3 * 11; image 1 zeros; image 2 one cell (v 0);
  # image 3: E 6, v 6; image 4: E 0.5, v 0.25.
  rec <- function(R, U, N, O, n, S) c(R, U, N, 0, 0, 0, 0, O, n, S, 0)
  sums <- cbind(rec(6, 20, 4, 3, 2, 1.5), rec(0, 0, 0, 0, 0, 0), rec(2, 2, 1, 5, 1, 1),
                rec(10, 40, 5, 4, 3, 3), rec(1, 1, 4, 0.5, 2, 2))
  raw <- frame_of(c(0, 3, 4), c(3, 4, 0.5), c(3, 6, 0.5), c(2, 3, 2), c(11 / 6, 6, 0.25))
  expect_frame(rt("stats_weighted_image_rows", sums, 2L, 1L, FALSE, NULL), raw)
  # D = 0 - 2 + 0 < 0: n becomes E, and E = 0.5 < 1 drops image 4.
  expect_frame(rt("stats_weighted_image_rows", sums, 2L, 1L, TRUE, NULL),
               frame_of(c(0, 3), c(3, 4), c(3, 6), c(3, 6), c(11 / 6, 6)))
  # D = 1 >= 0: n becomes n - E; exactly 1 stays, -1 goes.
  up <- cbind(rec(2, 2, 4, 2, 2, 2), rec(6, 10, 4, 3, 2, 2))
  expect_frame(rt("stats_weighted_image_rows", up, 2L, 1L, TRUE, NULL), frame_of(0, 2, 1, 1, 1 / 3))
  # No row: five empty columns and no row names.
  none <- rt("stats_weighted_image_rows", sums[, 2, drop = FALSE], 2L, 1L, TRUE, NULL)
  expect_identical(dim(none), c(0L, 5L))
  expect_identical(dim(rt("stats_weighted_image_rows", matrix(0, 11, 0), 2L, 1L, FALSE, NULL)), c(0L, 5L))
})

test_that("plexar rows carry the moments of O over the choice of to cells", {
  # Image m: exposures a of the eligible cells, which of them are to cells,
  # and the context count that rescales them.
  cases <- list(list(a = c(0.5, 2, 1, 3, 0), to = c(2, 4), ctx = 6),
                list(a = c(1, 1, 4, 2), to = 1, ctx = 9),
                list(a = c(2, 0, 0, 5, 1, 1), to = c(1, 3, 6), ctx = 3))
  sums <- sapply(cases, function(cs) plexar_record(cs$a, cs$to, cs$ctx))
  K <- 3L
  counts <- cbind(c(4, 5, 6), sapply(cases, function(cs) length(cs$to)), c(1, 1, 1))
  mom <- sapply(cases, function(cs) {
    g <- cs$ctx / length(cs$to)
    moments(apply(combn(length(cs$a), length(cs$to)), 2, function(s) g * sum(cs$a[s])))
  })
  O <- sapply(cases, function(cs) sum(cs$a[cs$to]) * cs$ctx / length(cs$to))
  want <- frame_of(0:2, O, mom["E", ], rep(2.5, 3), mom["v", ])
  expect_frame(rt("stats_plexar_image_rows", sums, counts, 0L, 1L, matrix(0, 0, 3)), want)
  # Weights (types x images) scale v alone.
  w <- matrix(c(9, 0.5, 9, 9, 2, 9, 9, 1, 9), K, 3)
  scaled <- want
  scaled$v <- want$v * c(0.5, 2, 1)
  expect_frame(rt("stats_plexar_image_rows", sums, counts, 0L, 1L, w), scaled)
})

test_that("plexar rows: the self share, skipped images and the weighted form", {
  # p: sum over to cells, sum, sum of squares, eligible, focal density, -, context.
  p <- cbind(c(4, 10, 30, 5, 2, 0, 8), c(4, 10, 30, 5, 2, 0, 8), c(4, 10, 30, 5, 0, 0, 8),
             c(2, 2, 4, 1, 2, 0, 8))
  counts <- cbind(c(4, 0, 4, 4), c(1, 1, 1, 1))
  # Image 0 by hand: g 2, q 0.8, E 16, v 0.2 * 0.8 * 5 / 4 * 40 = 8; image 1
  # has no to cell, image 2 no focal density, image 3 one eligible cell (v 0).
  expect_frame(rt("stats_plexar_image_rows", p, counts, 1L, 0L, matrix(0, 0, 4)), frame_of(0, 8, 16, 2, 8))
  # Self pair: q = 3 / 4, E 15, v = 0.25 * 0.75 * 5 / 4 * 40.
  expect_frame(rt("stats_plexar_image_rows", p, counts, 0L, 0L, matrix(0, 0, 4)),
               frame_of(0, 8, 15, 2, 0.25 * 0.75 * 5 / 4 * 40))
  # Weighted form: O, E and v against the permutations of the TARGET weights.
  cases <- list(list(a = c(1, 0, 2, 4), tau = c(0.2, 0.9, 0.5, 0), p6 = 6, p9 = 3),
                list(a = c(3, 1, 1), tau = c(1, 0.3, 0.3), p6 = 2, p9 = 4))
  sums <- sapply(cases, function(cs) plexar_weighted_record(cs$a, cs$tau, cs$p6, cs$p9))
  mom <- sapply(cases, function(cs) moments(apply(perms(length(cs$a)), 1, function(o)
    cs$p6 / cs$p9 * sum(cs$tau[o] * cs$a))))
  O <- sapply(cases, function(cs) cs$p6 / cs$p9 * sum(cs$tau * cs$a))
  sums <- cbind(sums, replace(sums[, 1], 10, 0), replace(sums[, 1], 5, 0))
  expect_frame(rt("stats_plexar_image_rows_weighted", sums), frame_of(0:1, O, mom["E", ], c(1.5, 1.5), mom["v", ]))
  expect_identical(dim(rt("stats_plexar_image_rows_weighted", matrix(0, 10, 0))), c(0L, 5L))
})

test_that("context row routines refuse malformed arrays, naming them", {
  s11 <- matrix(1, 11, 3)
  p7 <- matrix(1, 7, 3)
  counts <- matrix(1, 3, 4)
  none <- matrix(0, 0, 4)
  cases <- list(
    list(quote(rt("stats_weighted_image_rows", matrix(1, 10, 3), 2L, 1L, FALSE, NULL)), "sums must have 3 + 4 * n_groups = 11 rows, not 10"),
    list(quote(rt("stats_weighted_image_rows", s11, -1L, 0L, FALSE, NULL)), "n_groups must be a non-negative integer"),
    list(quote(rt("stats_weighted_image_rows", s11, NA_integer_, 0L, FALSE, NULL)), "n_groups must be a non-negative integer"),
    list(quote(rt("stats_weighted_image_rows", s11, 2L, 2L, FALSE, NULL)), "group must be a group code in [0, 2)"),
    list(quote(rt("stats_weighted_image_rows", s11, 2L, -1L, FALSE, NULL)), "group must be a group code in [0, 2)"),
    list(quote(rt("stats_weighted_image_rows", s11, 2L, NA_integer_, FALSE, NULL)), "group must be a group code in [0, 2)"),
    list(quote(rt("stats_weighted_image_rows", s11, 2L, 0L, FALSE, 1:2)), "keep must be NULL or have 3 values, not 2"),
    list(quote(rt("stats_weighted_image_rows", s11, 2L, 0L, NA, NULL)), "bounded must be TRUE or FALSE"),
    list(quote(rt("stats_plexar_image_rows", matrix(1, 8, 3), counts, 0L, 1L, none)), "sums must be a 7 x 3 matrix, not 8 x 3"),
    list(quote(rt("stats_plexar_image_rows", p7, counts[-1, ], 0L, 1L, none)), "sums must be a 7 x 2 matrix, not 7 x 3"),
    list(quote(rt("stats_plexar_image_rows", p7, counts, 4L, 1L, none)), "from must be a type code in [0, 4)"),
    list(quote(rt("stats_plexar_image_rows", p7, counts, 0L, -1L, none)), "to must be a type code in [0, 4)"),
    list(quote(rt("stats_plexar_image_rows", p7, counts, 0L, NA_integer_, none)), "to must be a type code in [0, 4)"),
    list(quote(rt("stats_plexar_image_rows", p7, counts, 0L, 1L, matrix(1, 3, 4))),
         "weights must have 0 rows or be a 4 x 3 matrix, not 3 x 4"),
    list(quote(rt("stats_plexar_image_rows", p7, 1:3, 0L, 1L, none)), "Not a matrix."),
    list(quote(rt("stats_plexar_image_rows_weighted", matrix(1, 7, 3))), "sums must be a 10 x 3 matrix, not 7 x 3"))
  for (cs in cases) expect_error(eval(cs[[1]]), cs[[2]], fixed = TRUE, info = deparse(cs[[1]]))
  # NaN weights are values: they pass through into v.
  w <- matrix(NaN, 4, 3)
  p <- matrix(c(4, 10, 30, 5, 2, 0, 8), 7, 3)
  expect_identical(nrow(rt("stats_plexar_image_rows", p, matrix(4, 3, 4), 0L, 1L, w)), 0L)
})
