# The table of jump cases that test-r-jumps.R runs: the routine, the call, the
# message of the jump and how it is caught (helper-jumps.R); a case without
# `catch` is a warning, caught both by a handler and under options(warn = 2).
# Error cases that need R's heap short of memory give its room in MB. Each
# group of cases has its own fixtures, made when the group starts and
# dropped after it.

jump_fixtures <- list(
  # Routine frames convert the arguments last to first: a large one made
  # before the one that warns.
  frame = function(f) with(f, {
    big_offsets <- as.double(c(0, rep(1, 2e6 - 1)))  # coerced to 8 MB of integers
  }),
  # Cell index and cell columns: none coerces an argument itself, so the
  # jumps left are failed allocations, of results and of ALTREP data that R
  # materialises when the routine first reads it.
  index = function(f) with(f, {
    # 10^6 cells on a line, 1 apart: no neighbours within 0.5. Not a compact
    # sequence, which would be materialised on first read.
    line_x <- as.double(seq_len(1e6)) + 0
    line_y <- numeric(1e6)
    line <- make_dataset(line_x[1:5e5], line_y[1:5e5], integer(5e5), c(0L, 5e5L), 1L)
    rt("dataset_build_radius_index", line, 0.5)
    # Once in full: the C allocator settles the growth of its row vectors.
    invisible(rt("dataset_rl_model_data", line, 0L, 0L))
    # One cell of 1,000 or 1,100,000 types: T x T blocks of 8 MB, or T values of 8.8 MB.
    wide <- make_dataset(0, 0, 0L, c(0L, 1L), 1000L)
    rt("dataset_build_radius_index", wide, 1)
    tall <- make_dataset(0, 0, 0L, c(0L, 1L), 1100000L)
    rt("dataset_build_radius_index", tall, 1)
    # 1,100,000 images without cells.
    empty_images <- make_dataset(numeric(0), numeric(0), integer(0), integer(1100001), 1L)
    ones <- rep(1L, 1e6)
    # More than 2^19 levels: their first rows take 8 MB.
    labels <- paste0("s", seq_len(6e5))
  }),
  stats = function(f) with(f, {
    # A million image rows whose img column is double, one value beyond the
    # int range; each call copies the columns, so it brings new ones.
    n <- 1e6
    rows <- list(img = c(3e9, seq_len(n - 1)), O = rep(3, n), E = rep(2, n), n = rep(4, n),
                 v = rep(1, n))
    rows_complex_O <- rows
    rows_complex_O$img <- as.double(seq_len(n) - 1)
    rows_complex_O$O <- complex(real = 3, imaginary = rep(1, n))
    unit <- rep(0:1, length.out = n)
    group <- rep(0:1, each = n / 2)
    design <- matrix(1, n, 1)
    # A million images of one type: a[[1]] integer (converted afresh), b[[1]]
    # complex, counts integer (converted afresh by the frame).
    a_int <- list(rep(1L, n))
    b_complex <- list(complex(real = 1, imaginary = rep(1, n)))
    counts_int <- matrix(2L, n, 1)
    no_weights <- matrix(0, 0, 0)
    # keep as doubles, one beyond the int range.
    ones_int <- rep(1L, n)
    keep_big <- c(3e9, rep(1, n - 1))
    sums_int <- matrix(1L, 7, 3e5)
    keep_big_short <- c(3e9, rep(1, 3e5 - 1))
  }),
  pairwise = function(f) with(f, {
    # A window whose first polygon has 10^6 vertices (16 MB once copied),
    # then one with complex coordinates.
    a <- seq(0, 2 * pi, length.out = 1e6 + 1)[-1]
    big <- list(x = cos(a), y = sin(a))
    window_complex_x <- list(big, list(x = complex(real = c(0, 1, 1), imaginary = c(0, 1, 0)),
                                       y = c(0, 0, 1)))
    window_complex_y <- list(big, list(x = c(0, 1, 1),
                                       y = complex(real = c(0, 0, 1), imaginary = c(0, 1, 0))))
    # Soft membership of 4 cells with 1.5 * 10^6 requested pairs (12 MB once
    # copied), one of its columns not convertible without a warning.
    soft_x <- c(0, 1, 0, 1)
    soft_y <- c(0, 0, 1, 1)
    soft_pairs <- rep(1L, 1.5e6)
    rowptr_huge <- c(0, 1, 2, 3, 1e10)
    mtype_huge <- c(1, 1e10, 1, 1)
    mweight_complex <- complex(real = rep(1, 4), imaginary = c(0, 1, 0, 0))
    # A 1000-coefficient fit (8 MB per copied matrix) whose second penalty is
    # complex; its second block lies outside the coefficients, so that a call
    # that goes on past the warning ends there instead of fitting.
    scam_xtx <- diag(1000)
    scam_penalties <- list(diag(1000), diag(complex(real = 1, imaginary = 1), 1000))
    scam_zeros <- rep(0, 1000)
    scam_mono <- rep(FALSE, 1000)
    # Arguments of the result allocations.
    zeros <- rep(0, 2e6)
    codes <- rep(1L, 2e6)
    flags <- rep(TRUE, 1500)
    four <- c(0, 1, 0, 1)
    images <- c(0L, rep(4L, 2e5))  # 2 x 10^5 images, all but the first empty
    pairs <- rep(1L, 10)
    ring <- list(big)
  }))

jump_cases <- function() {
  int_range <- "NAs introduced by coercion to integer range"
  imaginary <- "imaginary parts discarded in coercion"
  exhausted <- "vector memory exhausted (limit reached?)"
  soft <- function(rowptr, mtype, mweight)
    bquote(rt("getPairwiseCpp", soft_x, soft_y, c(1L, 1L, 1L, 1L), c(0L, 4L), 1L, 1, TRUE, TRUE,
              TRUE, soft_pairs, soft_pairs, FALSE, FALSE, 1L, .(rowptr), .(mtype), .(mweight)))
  rows_call <- quote(rt("stats_excess_test", lapply(rows, `+`, 0), unit, group, 2L, FALSE,
                        "standard", FALSE))
  cases <- list(
    # The frame: the coerced offsets exist when the type codes, or y, warn.
    list("frame", "dataset_create", quote(rt("dataset_create", 0, 0, 3e10, big_offsets, 1L)),
         int_range),
    list("frame", "knn_rows",
         quote(rt("knn_rows", 0, complex(real = 0, imaginary = 1), big_offsets, 1L, 1L)), imaginary),

    # Results that R fails to allocate while the core's vectors (or earlier
    # parts of the result) live.
    list("index", "knn_rows", "error",  # the lists, while 16 MB of coordinate copies live
         room = 4, quote(rt("knn_rows", line_x, line_y, c(0L, 1000000L), 2L, 1L)),
         exhausted),
    list("index", "dataset_pair_neighbour_totals", "error",  # an 8 MB T x T block
         room = 4, quote(rt("dataset_pair_neighbour_totals", wide, FALSE, 1000L)),
         exhausted),
    list("index", "dataset_self_any_expected", "error",  # 8.8 MB of per-type values
         room = 4, quote(rt("dataset_self_any_expected", tall, FALSE, 1100000L)),
         exhausted),
    list("index", "dataset_multi_radius_totals", "error",  # the second radius's sets
         room = 20, quote(rt("dataset_multi_radius_totals", wide, c(1, 2), FALSE, 1000L, 0L,
                             0L)),
         exhausted),
    list("index", "dataset_rl_model_data", "error",  # the image column, after the row column
         room = 3, quote(rt("dataset_rl_model_data", line, 0L, 0L)), exhausted),
    list("index", "dataset_image_areas", "error",  # 8.8 MB of areas
         room = 4, quote(rt("dataset_image_areas", empty_images, "rectangle")),
         exhausted),
    list("index", "cell_batch_totals", "error",  # the second result set, the first in the list
         room = 20, quote(rt("cell_batch_totals", 0, 0, 0L, c(0L, 1L), 1000L, c(1, 2), 0L,
                             FALSE, 1L, 0L, 0L)),
         exhausted),
    list("index", "cell_stream_totals", "error",
         room = 20, quote(rt("cell_stream_totals", 0, 0, 1L, 0L, 1L, 1L, c(0L, 0L), 1000L,
                             c(1, 2), 0L, FALSE, 1L, 0L, 0L)),
         exhausted),
    list("index", "cell_block_scan", "error",  # the counts, while 16 MB of scan tables live
         room = 2, quote(rt("cell_block_scan", 1L, 1L, 1L, 1L, 1L, 1000000L, 0,
                            NA_integer_)),
         exhausted),
    list("index", "cell_rows_differing", "error",  # 4 MB of rows, 8 MB of them in C++
         room = 2, quote(rt("cell_rows_differing", line_x, ones, 0, 1L)), exhausted),
    list("index", "first_appearance_factor", "error",  # the levels, after the codes
         room = 3, quote(rt("first_appearance_factor", labels)), exhausted),
    # ALTREP vectors materialised when read, while 8 MB of an image map or of
    # offsets (held by the frame), of reference rows or of codes live.
    list("index", "cell_stream_totals", "error",
         room = 12, quote(rt("cell_stream_totals", as.double(seq_len(1e6)), line_y, ones,
                             rep(0L, 2e6), 1L, ones, c(0L, 0L), 1L, 1, 0L, FALSE, 1L, 0L,
                             0L)),
         exhausted),
    list("index", "knn_rows", "error",  # x in the frame, after 8 MB of offsets
         room = 12, quote(rt("knn_rows", as.double(seq_len(1e6)), line_y, rep(0L, 2e6), 2L,
                             1L)),
         exhausted),
    list("index", "cell_constant_within", "error",
         room = 6, quote(rt("cell_constant_within", as.double(seq_len(1e6)), ones,
                            rep(NA_integer_, 1e6))),
         exhausted),
    list("index", "first_appearance_factor", "error",
         room = 10, quote(rt("first_appearance_factor", as.character(seq_len(2e6)))),
         exhausted),

    # The image-row converter (nine routines): a column coerced to int or double.
    list("stats", "stats_excess_test", rows_call, int_range),
    list("stats", "stats_design_test", "warning",
         quote(rt("stats_design_test", lapply(rows_complex_O, `+`, 0), unit, 2L, design, 1, 0)),
         imaginary),
    # The pair tests' conversion of the elements of a, b and self_var.
    list("stats", "stats_pair_tests",
         quote(rt("stats_pair_tests", a_int, b_complex, list(numeric(0)), FALSE, FALSE,
                  counts_int, no_weights, 0L, 0L, unit, group, 2L, FALSE, FALSE, "standard",
                  FALSE, matrix(0, 1e6, 0), 1L, "none", 1L)),
         imaginary),
    # keep of the image-row builders.
    list("stats", "stats_excess_image_rows", "warning",
         quote(rt("stats_excess_image_rows", ones_int, ones_int, counts_int, 0L, 0L, FALSE,
                  no_weights, numeric(0), keep_big)),
         int_range),
    list("stats", "stats_weighted_image_rows", "warn2",
         quote(rt("stats_weighted_image_rows", sums_int, 1L, 0L, FALSE, keep_big_short)),
         int_range),

    # A later polygon of the window is coerced while the earlier ones are copied.
    list("pairwise", "discWindowArea", quote(rt("discWindowArea", 0, 0, 1, 16L, window_complex_x)),
         imaginary),
    list("pairwise", "discWindowArea", quote(rt("discWindowArea", 0, 0, 1, 16L, window_complex_y)),
         imaginary),
    # The membership columns are coerced while the pair codes are copied.
    list("pairwise", "getPairwiseCpp",
         soft(quote(rowptr_huge), quote(c(1L, 1L, 1L, 1L)), quote(rep(1, 4))), int_range),
    list("pairwise", "getPairwiseCpp", soft(quote(0:4), quote(mtype_huge), quote(rep(1, 4))),
         int_range),
    list("pairwise", "getPairwiseCpp",
         soft(quote(0:4), quote(c(1L, 1L, 1L, 1L)), quote(mweight_complex)), imaginary),
    # Results of 8 MB or more that R fails to allocate beside a copy of an
    # argument or the core's own result of the same size. Should the
    # allocation succeed, each call ends at once: no radius above 0, empty
    # images, too few segments.
    list("pairwise", "inhomLCpp", "error",
         room = 2, quote(rt("inhomLCpp", zeros, zeros, codes, 1500L, c(0, 0), 0, flags,
                            flags, zeros, rep(1, 1500), 1, matrix(0, 0, 0), FALSE)),
         exhausted),
    list("pairwise", "getPairwiseCpp", "error",
         room = 2, quote(rt("getPairwiseCpp", four, four, codes[1:4], images, 1L, 1, TRUE,
                            TRUE, TRUE, pairs, pairs, FALSE, FALSE, 1L, NULL, NULL, NULL)),
         exhausted),
    list("pairwise", "getPairwisePropCpp", "error",
         room = 2, quote(rt("getPairwisePropCpp", four, four, codes[1:4], images, 1L, 1L,
                            pairs, pairs, FALSE, 1L)),
         exhausted),
    list("pairwise", "discWindowArea", "error",
         room = 2, quote(rt("discWindowArea", zeros, zeros, 0.5, 2L, ring)), exhausted),
    # Penalties are coerced one by one.
    list("pairwise", "scamMonoFit",
         quote(rt("scamMonoFit", scam_xtx, scam_zeros, 1, 10L, scam_penalties, scam_mono,
                  scam_zeros, c(0L, 5000L), c(1L, 1L))),
         imaginary))
  unlist(lapply(cases, function(cs) {
    named <- function(catch) list(group = cs[[1]], routine = cs[[2]], catch = catch,
                                  room = cs$room, call = cs[[length(cs) - 1]],
                                  message = cs[[length(cs)]])
    if (length(cs) == 4) list(named("warning"), named("warn2")) else list(named(cs[[3]]))
  }), recursive = FALSE)
}

# Runs f(case, fixtures) over the table, each group's fixtures made once.
for_jump_cases <- function(f) {
  env <- NULL
  group <- ""
  for (cs in jump_cases()) {
    if (cs$group != group) {
      rm(env)
      gc()
      env <- new.env()
      jump_fixtures[[cs$group]](env)
      group <- cs$group
    }
    f(cs, env)
  }
}
