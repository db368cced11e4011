# Code scans of cell tables, against row-by-row references written here.

# The scan of one block, row by row: codes below the type base (NA included)
# and the code base + T go to the missing column; rows are global.
scan_reference <- function(image, ib, B, type, tb, T, offset, prev) {
  counts <- matrix(0L, B, T + 1); first <- matrix(NA_integer_, B, T + 1)
  pos <- rep(NA_integer_, B); runs <- 0; p <- prev
  for (i in seq_along(image)) {
    m <- image[i] - ib + 1
    t <- if (is.na(type[i]) || type[i] < tb) T + 1 else type[i] - tb + 1
    counts[m, t] <- counts[m, t] + 1L
    if (is.na(first[m, t])) first[m, t] <- as.integer(offset + i)
    if (is.na(pos[m])) pos[m] <- i
    if (is.na(p) || p != m) runs <- runs + 1
    p <- m
  }
  list(counts = counts, first = first, runs = runs, last = as.integer(p), pos = pos)
}

scan <- function(image, ib, B, type, tb, T, offset = 0, prev = NA_integer_)
  rt("cell_block_scan", image, ib, B, type, tb, T, offset, prev)

test_that("the routines are registered", {
  expect_registered(c("cell_block_scan", "cell_rows_differing", "cell_constant_within",
                      "first_appearance_factor"))
})

test_that("a block scan matches the row-by-row reference", {
  set.seed(1)
  for (base in 0:1) {
    B <- 4L; T <- 3L
    image <- as.integer(rep(sample(0:(B - 1)), c(5, 1, 7, 3)) + base)
    type <- sample(c(0:T, NA), length(image), TRUE) + base   # base + T counts as missing
    for (prev in list(NA_integer_, 1L, image[1] - base + 1L)) {
      got <- scan(image, base, B, type, base, T, 10, prev)
      expect_identical(got, scan_reference(image, base, B, type, base, T, 10, prev),
                       info = sprintf("base %d prev %s", base, prev))
    }
  }
  # A block continuing the previous block's image adds no run; one image after
  # another adds one.
  expect_identical(scan(c(2L, 2L), 1L, 3L, c(1L, 1L), 1L, 1L, prev = 2L)$runs, 0)
  expect_identical(scan(c(2L, 2L), 1L, 3L, c(1L, 1L), 1L, 1L, prev = 3L)$runs, 1)
  # n_types = 0: only missing codes and the code base itself (the missing slot).
  got <- scan(1:2, 1L, 2L, c(NA, 0L), 0L, 0L)
  expect_identical(got$counts, matrix(1L, 2, 1))
  expect_error(scan(1L, 1L, 1L, 1L, 0L, 0L), "invalid cell type code in row 1", fixed = TRUE)
})

test_that("an empty block reports nothing and keeps the previous image", {
  got <- scan(integer(0), 1L, 2L, integer(0), 1L, 2L, 5, 2L)
  expect_identical(got, list(counts = matrix(0L, 2, 3), first = matrix(NA_integer_, 2, 3),
                             runs = 0, last = 2L, pos = rep(NA_integer_, 2)))
  expect_identical(scan(integer(0), 1L, 0L, integer(0), 1L, 0L)$last, NA_integer_)
})

test_that("blocks add up to the scan of the whole table", {
  set.seed(2)
  n <- 300; B <- 6L; T <- 4L
  for (base in 0:1) {
    image <- as.integer(rep(sample(0:(B - 1), 40, TRUE), length.out = n) + base)
    image <- image[order(rep(1:30, each = 10))]   # runs of ten rows
    type <- sample(c(0:(T - 1), NA), n, TRUE) + base
    whole <- scan(image, base, B, type, base, T)
    cuts <- c(0, 17, 100, 101, 230, n)
    counts <- 0L; first <- matrix(NA_integer_, B, T + 1); runs <- 0; prev <- NA_integer_
    for (b in seq_len(length(cuts) - 1)) {
      rows <- (cuts[b] + 1):cuts[b + 1]
      s <- scan(image[rows], base, B, type[rows], base, T, cuts[b], prev)
      counts <- counts + s$counts
      first <- ifelse(is.na(first), s$first, first)
      runs <- runs + s$runs
      prev <- s$last
    }
    expect_identical(counts, whole$counts)
    expect_identical(first, whole$first)
    expect_identical(runs, whole$runs)
    expect_identical(prev, whole$last)
  }
})

test_that("scan refusals carry global rows and name their arguments", {
  cases <- list(
    list(quote(scan(c(1L, 9L), 1L, 2L, 1:2, 1L, 2L, 100)), "missing or invalid image ID in row 102"),
    list(quote(scan(c(1L, NA), 1L, 2L, 1:2, 1L, 2L)), "missing or invalid image ID in row 2"),
    list(quote(scan(c(1L, 0L), 1L, 2L, 1:2, 1L, 2L)), "missing or invalid image ID in row 2"),
    list(quote(scan(1:2, 1L, 2L, c(1L, 4L), 1L, 2L, 7)), "invalid cell type code in row 9"),
    list(quote(scan(1:2, 1L, 2L, 1L, 1L, 2L)), "image and cell type codes differ in length"),
    list(quote(scan(as.double(1:2), 1L, 2L, 1:2, 1L, 2L)), "image: expected integer codes"),
    list(quote(scan(1:2, 1L, 2L, c(1, 2), 1L, 2L)), "cell type: expected integer codes"),
    list(quote(scan(1:2, 1L, 2L, 1:2, 1L, -1L)), "n_types must be a non-negative integer"),
    list(quote(scan(1:2, 1L, -2L, 1:2, 1L, 2L)), "n_images must be a non-negative integer"),
    list(quote(scan(1:2, 1L, NA, 1:2, 1L, 2L)), "n_images must be a non-negative integer"),
    list(quote(scan(1:2, 1L, 2L, 1:2, 1L, 2L, NaN)), "row_offset must be a number in [0, 2^53]"),
    list(quote(scan(1:2, 1L, 2L, 1:2, 1L, 2L, -1)), "row_offset must be a number in [0, 2^53]"),
    list(quote(scan(1:2, 1L, 2L, 1:2, 1L, 2L, 2^53 + 2)), "row_offset must be a number in [0, 2^53]"),
    list(quote(scan(1:2, 1L, 2L, 1:2, 1L, 2L, 2147483646)),
         "row_offset: rows of the block beyond 2147483647 do not fit integer row numbers"),
    list(quote(scan(1:2, 1L, 2147483647L, 1:2, 1L, 2147483646L)),
         # (2^31 - 1)^2 = 2^62 - 2^32 + 1
         "n_images, n_types: a result of 4611686014132420609 values cannot be allocated"))
  for (cs in cases) expect_error(eval(cs[[1]]), cs[[2]], fixed = TRUE, info = deparse(cs[[1]]))
  # The last row that fits, and a fractional offset (truncated).
  expect_identical(scan(1:2, 1L, 2L, 1:2, 1L, 2L, 2147483645)$first[2, 2], 2147483647L)
  expect_identical(scan(1:2, 1L, 2L, 1:2, 1L, 2L, 3.9)$first[1, 1], 4L)
})

# Rows whose value differs, bit for bit, from the reference of their image.
# identical() equates a string across encodings, so strings compare by their
# bytes and encoding (what R's one object per distinct string is keyed on).
same_value <- function(a, b) {
  if (is.character(a))
    return(identical(is.na(a), is.na(b)) &&
           (is.na(a) || (identical(charToRaw(a), charToRaw(b)) && Encoding(a) == Encoding(b))))
  identical(a, b, num.eq = FALSE, single.NA = FALSE)
}
differing_reference <- function(values, image, reference, base) {
  ref <- reference[image - base + 1]
  which(!mapply(same_value, as.list(values), as.list(ref)))
}

test_that("rows differing from the image reference match a bitwise reference", {
  image <- c(1L, 1L, 2L, 2L, 2L, 3L)
  latin <- iconv("caf\u00e9", "UTF-8", "latin1")
  cases <- list(
    list(c(1, NaN, NA, 0, -0, 2), c(1, NA, 2)),
    list(c(1, NaN, NA, 0, -0, 2), c(NaN, 0, 2)),
    list(c(1L, NA, 3L, 3L, 4L, NA), c(1L, 3L, NA)),
    list(c(TRUE, NA, FALSE, FALSE, TRUE, NA), c(TRUE, FALSE, NA)),
    list(c("a", NA, "b", "b", "c", "caf\u00e9"), c("a", "b", latin)),
    list(c("a", NA, "b", "b", "c", "caf\u00e9"), c(NA, "b", "caf\u00e9")))
  for (base in 0:1) for (cs in cases) {
    img <- image - 1L + base
    expect_identical(rt("cell_rows_differing", cs[[1]], img, cs[[2]], base),
                     differing_reference(cs[[1]], img, cs[[2]], base), info = deparse(cs))
  }
  # NaN differs from NA and equals the same NaN; 0 and -0 differ; equal
  # strings in different encodings are different strings.
  expect_identical(rt("cell_rows_differing", c(NaN, 0), 1:2, c(NA, -0), 1L), 1:2)
  expect_identical(rt("cell_rows_differing", c(NaN, 0), 1:2, c(NaN, 0), 1L), integer(0))
  expect_identical(rt("cell_rows_differing", "caf\u00e9", 1L, latin, 1L), 1L)

  errs <- list(
    list(quote(rt("cell_rows_differing", 1:3, 1:2, 1:3, 1L)), "cell_rows_differing: inconsistent input"),
    list(quote(rt("cell_rows_differing", 1:3, 1:3, c(1, 2, 3), 1L)), "cell_rows_differing: inconsistent input"),
    list(quote(rt("cell_rows_differing", as.raw(1:3), 1:3, as.raw(1:3), 1L)), "cell_rows_differing: unsupported type"),
    list(quote(rt("cell_rows_differing", 1:3, c(1, 2, 3), 1:3, 1L)), "image: expected integer codes"),
    list(quote(rt("cell_rows_differing", 1:3, c(1L, 4L, 2L), 1:3, 1L)), "image code out of range"),
    list(quote(rt("cell_rows_differing", 1:3, c(1L, NA, 2L), 1:3, 1L)), "image code out of range"))
  for (cs in errs) expect_error(eval(cs[[1]]), cs[[2]], fixed = TRUE, info = deparse(cs[[1]]))
})

test_that("constancy within images compares with the reference rows", {
  v <- c(5, 5, 7, 7, 5)
  image <- c(1L, 1L, 2L, 2L, 3L)
  # Reference: every value equals the value of its image's reference row.
  constant_reference <- function(values, image, ref_rows) {
    ref_rows[is.na(ref_rows)] <- 1L
    identical(values, values[ref_rows[image]])
  }
  for (ref in list(c(1L, 3L, 5L), c(2L, 4L, NA), c(1L, 3L, 1L), c(NA, NA, NA), c(1L, 1L, 5L))) {
    expect_identical(rt("cell_constant_within", v, image, ref), constant_reference(v, image, ref),
                     info = deparse(ref))
  }
  expect_false(rt("cell_constant_within", c(0, -0), c(1L, 1L), 1L))
  expect_true(rt("cell_constant_within", c("a", "a", "b"), c(1L, 1L, 2L), c(1L, 3L)))
  # Unsuitable input is a FALSE answer, not an error.
  expect_false(rt("cell_constant_within", v[-1], image, c(1L, 3L, 5L)))
  expect_false(rt("cell_constant_within", as.raw(1:5), image, c(1L, 3L, 5L)))
  errs <- list(
    list(quote(rt("cell_constant_within", v, as.double(image), 1:3)), "image: expected integer codes"),
    list(quote(rt("cell_constant_within", v, c(1L, NA, 2L, 2L, 3L), 1:3)), "missing image code"),
    list(quote(rt("cell_constant_within", v, c(1L, 1L, 2L, 2L, 4L), c(1L, 3L, 5L))), "image code out of range"),
    list(quote(rt("cell_constant_within", v, image, c(1L, 3L, 6L))), "reference row outside the column"),
    list(quote(rt("cell_constant_within", v, image, c(0L, 3L, 5L))), "reference row outside the column"))
  for (cs in errs) expect_error(eval(cs[[1]]), cs[[2]], fixed = TRUE, info = deparse(cs[[1]]))
})

test_that("factors take their levels in order of first appearance", {
  expect_identical(rt("first_appearance_factor", c("b", NA, "a", "b")),
                   factor(c("b", NA, "a", "b"), levels = c("b", "a")))
  set.seed(3)
  x <- sample(c(letters, NA), 5000, TRUE)
  expect_identical(rt("first_appearance_factor", x), factor(x, levels = unique(x[!is.na(x)])))
  expect_identical(rt("first_appearance_factor", character(0)), factor(character(0)))
  expect_null(rt("first_appearance_factor", c("a", "caf\u00e9")))
  expect_null(rt("first_appearance_factor", 1:3))
  expect_null(rt("first_appearance_factor", NULL))
  # 2^20 levels at most.
  many <- as.character(seq_len(2^20))
  expect_identical(nlevels(rt("first_appearance_factor", many)), 1048576L)
  expect_null(rt("first_appearance_factor", c(many, "one more")))
})

test_that("compact sequences and deferred strings read like plain columns", {
  # R expands these when a routine first reads their data.
  img <- rep(1:2, each = 3)
  expect_identical(rt("cell_rows_differing", as.double(1:6), img, c(2, 5), 1L), c(1L, 3L, 4L, 6L))
  expect_identical(rt("cell_rows_differing", 1:6, 1:6, 1:6, 1L), integer(0))
  expect_true(rt("cell_constant_within", as.double(1:6), 1:6, 1:6))
  expect_false(rt("cell_constant_within", as.double(1:6), img, c(1L, 4L)))
  expect_identical(scan(1:4, 1L, 4L, 1:4, 1L, 3L, 7),
                   scan_reference(1:4, 1L, 4L, 1:4, 1L, 3L, 7, NA_integer_))
  expect_identical(rt("first_appearance_factor", as.character(c(3L, 1L, 3L, NA, 2L))),
                   factor(c("3", "1", "3", NA, "2"), levels = c("3", "1", "2")))
})
