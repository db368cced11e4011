# The table of jump cases that test-r-jumps.R runs: the routine, the call, the
# message of the jump and how it is caught (helper-jumps.R); a case without
# `catch` is a warning, caught both by a handler and under options(warn = 2).
# Error cases that need R's heap short of memory give its room in MB. Each
# group of cases has its own fixtures, made when the group starts and
# dropped after it. The cases of the "session" group change R's state around
# the routine (`setup`, run in the global environment, or `brim`, R's heap
# full: at_the_brim); each runs in an R of its own.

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
  session = function(f) with(f, {
    # Routine addresses, for calls that must reach the routine without
    # allocating (no paste0 of the name, no `$`).
    address <- function(name) getNativeSymbolInfo(paste0("_talvoR_", name), "talvoR")$address
    create_address <- address("dataset_create")
    knn_address <- address("knn_rows")
    totals_address <- address("dataset_pair_neighbour_totals")
    rules_address <- address("stats_test_rules")
    # 10^6 cells on a line, 1 apart (not a compact sequence), and half of them.
    line_x <- seq_len(1e6) + 0
    line_y <- numeric(1e6)
    line_type <- integer(1e6)
    line_offsets <- c(0L, 1000000L)
    # 500,000 cells in images of 5: the neighbour lists take 4 MB and little
    # time (the search sweeps the cells of an image in y order).
    tiles_x <- rep(c(0, 1, 0, 1, 0.5), 1e5)
    tiles_y <- rep(c(0, 0, 1, 1, 0.5), 1e5)
    tiles_offsets <- seq.int(0L, 500000L, by = 5L)
    halves <- rep(0.5, 5e5)
    # Long vectors that take no memory, after arguments coerced to 8 MB.
    long_ints <- 1:2^31
    long_strings <- as.character(1:2^31)
    pf <- as.double(rep(1, 2e6))
    design_int <- matrix(1L, 1e6, 1)
    no_matrix <- matrix(0, 0, 0)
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
  cons <- "cons memory exhausted (limit reached?)"
  refused <- "allocation must be TRUE or FALSE"
  locked <- "cannot change value of locked binding for '.Random.seed'"
  # One cell of 1,000 types: T x T blocks of 8 MB. Made by the cases that
  # need it, so that no store is made before the first of a case that makes
  # one with R's heap full.
  make_wide <- quote({
    wide <- make_dataset(0, 0, 0L, c(0L, 1L), 1000L)
    rt("dataset_build_radius_index", wide, 1)
  })
  lock_seed <- quote({
    set.seed(1)
    lockBinding(".Random.seed", globalenv())
  })
  warning_seed <- quote({
    set.seed(1)
    seed <- .Random.seed
    rm(.Random.seed)
    makeActiveBinding(".Random.seed", function(v) {
      if (missing(v)) return(seed)
      warning("seed written")
      seed <<- v
    }, globalenv())
  })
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
         imaginary),

    # A refusal while R code that its conversion once evaluated fails or
    # warns, or while R has only a few nodes left.
    list("session", "stats_test_rules", "error", setup = quote(sys.calls <- function() stop("no")),
         quote(rt("stats_test_rules", NA)), refused),
    list("session", "stats_test_rules", "warn2",
         setup = quote(sys.calls <- function() {
           warning("no")
           NULL
         }),
         quote(rt("stats_test_rules", NA)), refused),
    # With a few nodes left, the first refusal of an R also loads R's
    # functions for its conversion: `once` makes that call alone.
    list("session", "stats_test_rules", "error", brim = 0, once = TRUE,
         quote(.Call(rules_address, NA)), cons),
    list("session", "stats_test_rules", "error", brim = 8, once = TRUE,
         quote(.Call(rules_address, NA)), cons),
    list("session", "stats_test_rules", "error", brim = 16,
         quote(.Call(rules_address, NA)), cons),
    # The random-number scope writes the generator's state back after the
    # result is made: into a locked binding, or one whose setter warns. A
    # refusal is reported as itself.
    list("session", "stats_pt_two_sided", "error", setup = lock_seed,
         quote(rt("stats_pt_two_sided", halves, 7)), locked),
    list("session", "dataset_pair_neighbour_totals", "error",
         setup = bquote({
           .(make_wide)
           .(lock_seed)
         }),
         quote(rt("dataset_pair_neighbour_totals", wide, FALSE, 1000L)), locked),
    list("session", "knn_rows", "error", setup = lock_seed,
         quote(rt("knn_rows", tiles_x, tiles_y, tiles_offsets, 2L, 1L)), locked),
    list("session", "stats_test_rules", "error", setup = lock_seed,
         quote(rt("stats_test_rules", NA)), refused),
    list("session", "stats_pt_two_sided", setup = warning_seed,
         quote(rt("stats_pt_two_sided", halves, 7)), "seed written"),
    list("session", "stats_test_rules", "warn2", setup = warning_seed,
         quote(rt("stats_test_rules", NA)), refused),
    # R's vector heap full at the routine's first R allocation; the first
    # call of dataset_create in its R.
    list("session", "dataset_create", "error", brim = "vectors",
         quote(.Call(create_address, line_x, line_y, line_type, line_offsets, 1L)),
         exhausted),
    list("session", "knn_rows", "error", brim = "vectors",
         quote(.Call(knn_address, tiles_x, tiles_y, tiles_offsets, 2L, 1L)), exhausted),
    list("session", "dataset_pair_neighbour_totals", "error", brim = "vectors", setup = make_wide,
         quote(.Call(totals_address, wide, FALSE, 1000L)), exhausted),
    # Long vectors where one value is expected, after coerced arguments.
    list("session", "getPairwisePropCpp", "error",
         quote(rt("getPairwisePropCpp", 0, 0, 1L, c(0L, 1L), 1L, long_ints, pf, pf, TRUE, 1L)),
         "Expecting a single value: [extent=2147483648]."),
    list("session", "stats_pair_tests", "error",
         quote(rt("stats_pair_tests", list(), list(), list(), FALSE, FALSE, no_matrix, no_matrix,
                  0L, 0L, 0L, 0L, 1L, FALSE, FALSE, long_strings, FALSE, design_int, 1L, "none",
                  1L)),
         "Expecting a single string value: [type=character; extent=2147483648]."),
    list("session", "stats_pair_tests", "error",
         quote(rt("stats_pair_tests", list(), list(), list(), FALSE, FALSE, no_matrix, no_matrix,
                  0L, 0L, 0L, 0L, 1L, FALSE, FALSE, long_ints, FALSE, design_int, 1L, "none",
                  1L)),
         "Expecting a single string value: [type=double; extent=2147483648]."))
  unlist(lapply(cases, function(cs) {
    pos <- cs[if (is.null(names(cs))) rep(TRUE, length(cs)) else !nzchar(names(cs))]
    named <- function(catch) list(group = pos[[1]], routine = pos[[2]], catch = catch,
                                  room = cs$room, setup = cs$setup, brim = cs$brim,
                                  once = isTRUE(cs$once),
                                  call = pos[[length(pos) - 1]], message = pos[[length(pos)]])
    if (length(pos) == 4) list(named("warning"), named("warn2")) else list(named(pos[[3]]))
  }), recursive = FALSE)
}

# Runs f(case, fixtures) over the table but the session cases, each group's
# fixtures made once.
for_jump_cases <- function(f) {
  env <- NULL
  group <- ""
  for (cs in Filter(function(cs) cs$group != "session", jump_cases())) {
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

session_cases <- function() Filter(function(cs) cs$group == "session", jump_cases())

# The files a child R sources to run jump cases.
jump_sources <- c("helper-call.R", "helper-jumps.R", "helper-jump-cases.R")

# The session fixtures, in a fresh R that has loaded heap_fill
# (heap_fill_library()'s build).
session_fixtures <- function(heap_fill) {
  dyn.load(heap_fill)
  # The byte-code compiler, run at a function's first calls, would otherwise
  # meet R's nodes used up and leave a promise half evaluated.
  compiler::enableJIT(0)
  env <- new.env()
  jump_fixtures$session(env)
  env
}

# Measures session case i (jump_growth) in this R, which must be fresh: its
# setup changes R's state for good; a case made `once` gives only the
# message of its one call.
session_growth <- function(i, heap_fill) {
  cs <- session_cases()[[i]]
  env <- session_fixtures(heap_fill)
  if (!is.null(cs$setup)) eval(cs$setup, globalenv())
  if (cs$once) return(list(message = jump_once(cs$call, env, cs$catch, cs$brim)))
  # Once with room, so that the R functions of the jump's road are loaded:
  # lazy-loaded functions are promises, which R's heap full would leave half
  # forced for good.
  if (!is.null(cs$brim)) jump_once(cs$call, env, cs$catch)
  jump_growth(cs$call, env, cs$catch, cs$room, brim = cs$brim)
}
