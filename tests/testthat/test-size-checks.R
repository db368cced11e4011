# Sizes that follow from counts given from R (types, images, k): a result or
# index that no allocation could hold is refused with the argument and the
# size, not a bare std::bad_alloc.
test_that("results and indexes too large to allocate are refused by name and size", {
  # 100 images (one cell) of 100,000 types: T^2 blocks of 10^10 values each.
  wide <- make_dataset(0, 0, 0L, c(0L, rep(1L, 100)), 100000L)
  cells <- make_dataset(seq_len(10000), rep(0, 10000), rep(0L, 10000), c(0L, 10000L), 1L)
  cases <- list(
    # 2^20 images of 2^31 - 1 types: 2^20 (2^31 - 1) + 1 type starts.
    list(quote(rt("dataset_create", numeric(0), numeric(0), integer(0), integer(2^20 + 1),
                  2147483647L)),
         "n_types: an index of 2251799812636673 values cannot be allocated"),
    list(quote(rt("dataset_pair_neighbour_totals", wide, FALSE, 100000L)),
         "n_types: a result of 1000000000000 values cannot be allocated"),
    list(quote(rt("dataset_pair_neighbour_any_totals", wide, TRUE, 100000L)),
         "n_types: a result of 1000000000000 values cannot be allocated"),
    list(quote(rt("dataset_multi_radius_totals", wide, 1, FALSE, 100000L, 0L, 0L)),
         "n_types: a result of 2000010000000 values cannot be allocated"),
    list(quote(rt("dataset_build_knn", cells, 2147483647L, 1L)),
         "k: an index of 21474836470000 values cannot be allocated"),
    list(quote(rt("knn_rows", as.double(seq_len(10000)), rep(0, 10000), c(0L, 10000L),
                  2147483647L, 1L)),
         "k: an index of 21474836470000 values cannot be allocated"))
  for (cs in cases) expect_error(eval(cs[[1]]), cs[[2]], fixed = TRUE, info = deparse(cs[[1]]))
  # The refused build keeps the store usable, without lists.
  expect_error(rt("dataset_pair_neighbour_totals", cells, TRUE, 1L), "call build_knn first",
               fixed = TRUE)
  rt("dataset_build_knn", cells, 2L, 1L)
  expect_identical(sum(rt("dataset_pair_neighbour_totals", cells, TRUE, 1L)), 20000)
})

# Counts and codes near the integer maximum, each refused by name and size
# before anything is allocated. `need` is the memory the call would ask for:
# a case that fits in what this machine has free is a sound call here, so it
# runs instead in a child process whose address space is limited.
huge_count_fixtures <- function() {
  f <- new.env()
  with(f, {
    rows <- list(img = 0:3, O = c(3, 1, 4, 2), E = rep(1, 4), n = rep(2, 4), v = rep(1, 4))
    unit <- 0:3
    group <- c(0L, 0L, 1L, 1L)
    design <- matrix(1, 4, 1)
    counts <- matrix(c(2, 3, 2, 4, 1, 1, 3, 2), 4, 2)
    totals <- list(as.double(seq_len(16)))
    one_image <- make_dataset(0, 0, 0L, c(0L, 1L), 1L)
    rt("dataset_build_radius_index", one_image, 1)
    no_image <- make_dataset(numeric(0), numeric(0), integer(0), 0L, 1L)
    square <- list(list(x = c(-2, 2, 2, -2), y = c(-2, -2, 2, 2)))
    # 10 images of 100,000 types, the first with one cell.
    wide10 <- make_dataset(0, 0, 0L, c(0L, rep(1L, 10)), 100000L)
    rt("dataset_build_radius_index", wide10, 1)
    wide10_counts <- matrix(0, 10, 100000)
    radii <- rep(list(1), 10000)
    no_types <- rt("dataset_create", numeric(0), numeric(0), integer(0), 0L, 2147483647L)
    many_types <- make_dataset(seq_len(20000), rep(0, 20000), rep(0L, 20000), c(0L, 20000L),
                               1000000L)
    rt("dataset_build_radius_index", many_types, 0.5)
    line_cells <- make_dataset(seq_len(1e5), rep(0, 1e5), rep(0L, 1e5), c(0L, 1e5L), 1L)
    fine_radii <- seq_len(1e5) / 1e5
    # 10^5 image rows, all of one unit.
    long_rows <- list(img = 0:99999, O = rep(3, 1e5), E = rep(2, 1e5), n = rep(4, 1e5),
                      v = rep(1, 1e5))
    long_design <- matrix(1, 1e5, 1)
  })
  f
}

huge_count_cases <- function() {
  m <- 2147483647
  list(
    list(quote(rt("stats_design_test", rows, unit, 2147483647L, design, 1, 0)), m * 16,
         "n_units: a result of 2147483647 values cannot be allocated"),
    list(quote(rt("stats_design_tests", rows, unit, 2147483647L, design, matrix(1, 2, 1), 0, FALSE, 0L)),
         2 * m * 16, "n_units: a result of 4294967294 values cannot be allocated"),
    list(quote(rt("stats_availability_test", rows, unit, group, 2147483647L, c(1, 2, 4, 3), 0)),
         m * 16, "n_units: a result of 2147483647 values cannot be allocated"),
    list(quote(rt("stats_excess_test", rows, unit, group, 2147483647L, FALSE, "standard", FALSE)),
         3 * m * 16, "n_units: a result of 6442450941 values cannot be allocated"),
    list(quote(rt("stats_pair_tests", totals, totals, list(numeric(0)), FALSE, FALSE, counts,
                  matrix(0, 0, 0), 0L, 1L, unit, group, 2147483647L, FALSE, FALSE, "standard",
                  FALSE, matrix(0, 4, 0), 1L, "none", 1L)),
         3 * m * 8, "n_units: per-unit tables of 6442450941 values cannot be allocated"),
    # A dense covariance block of 10^5 x 10^5 for the one unit.
    list(quote(rt("stats_design_test", long_rows, integer(1e5), 1L, long_design, 1, 0)), 1e10 * 8,
         "unit: covariance blocks of 10000000000 values cannot be allocated"),
    list(quote(rt("stats_informative_units", rows, unit, group, 2147483647L)), m * 8,
         "n_groups: a result of 2147483647 values cannot be allocated"),
    list(quote(rt("stats_effective_units", rows, unit, group, 2147483647L, 0)), m * 16,
         "n_groups: a result of 2147483647 values cannot be allocated"),
    # One image: records of 3 + 4 n_groups values.
    list(quote(rt("dataset_weighted_excess_sums", one_image, 0.5, 0:1, 1L, 1, 2147483647L, FALSE)),
         (4 * m + 3) * 16, "n_groups: a result of 8589934591 values cannot be allocated"),
    # No image: nothing to allocate, but no R matrix has that many rows.
    list(quote(rt("dataset_weighted_excess_sums", no_image, numeric(0), 0L, integer(0), numeric(0),
                  2147483647L, FALSE)),
         0, "n_groups: a record of 8589934591 values cannot be allocated"),
    list(quote(rt("lmerRandomIntercept", matrix(1, 3, 1), c(1, 2, 4), rep(1, 3), 1:3, 2147483647L)),
         3 * m * 4 * 8, "n_groups: per-group sums of 6442450941 values cannot be allocated"),
    list(quote(rt("discWindowArea", 0, 0, 1, 2147483647L, square)), m * 48,
         "nSegments: a disc polygon of 2147483647 vertices cannot be allocated"),
    list(quote(rt("getPairwisePropCpp", c(0, 1, 3), rep(0, 3), rep(1L, 3), c(0L, 3L), 2147483647L,
                  1L, 1L, 1L, FALSE, 1L)),
         m * (m + 1) * 8, "nTypes: count tables of 4611686016279904256 values cannot be allocated"),
    # k neighbours of each of 100,001 cells in one image.
    list(quote(rt("getPairwisePropCpp", as.double(0:100000), rep(0, 100001), rep(1L, 100001),
                  c(0L, 100001L), 1L, 100000L, 1L, 1L, FALSE, 1L)),
         100001 * 1e5 * 4, "k: an index of 10000100000 values cannot be allocated"),
    # An empty store of 2^31 - 1 types: five sums per type while an image runs.
    list(quote(rt("dataset_hac_phi_sums_ref", no_types, 0L, 3L, 1, 2147483647L)), 5 * m * 8,
         "type_count: per-type sums of 10737418235 values cannot be allocated"),
    # 20,000 cells in one image of 10^6 types: each cell's neighbours by type.
    list(quote(rt("dataset_self_any_expected", many_types, FALSE, 1000000L)), 2e10 * 8,
         "n_types: per-cell type counts of 20000000000 values cannot be allocated"),
    # 10^5 cells in one image and 10^5 radii: each cell's neighbour count by radius.
    list(quote(rt("dataset_multi_radius_totals", line_cells, fine_radii, FALSE, 1L, 0L, 0L)),
         1e10 * 4, "radii: per-cell radius counts of 10000000000 values cannot be allocated"),
    list(quote(rt("cell_batch_totals", as.double(seq_len(1e5)), rep(0, 1e5), rep(0L, 1e5),
                  c(0L, 100000L), 1L, fine_radii, 0L, FALSE, 1L, 0L, 0L)), 1e10 * 4,
         "radii: per-cell radius counts of 10000000000 values cannot be allocated"),
    # T^2 neighbour totals per image, besides the HAC sums of the one REF type.
    list(quote(rt("stats_label_clustering", wide10, 0L, 1L, wide10_counts, FALSE, 1, FALSE)),
         100001000030 * 8, "n_types: neighbour tables of 100001000030 values cannot be allocated"),
    # 10,000 REF types, the HAC sums of each kept: T + 3 values per image.
    list(quote(rt("stats_plexar_clustering", wide10, 0:9999, 1:10000, matrix(0, 10000, 10),
                  wide10_counts, 1)),
         10000300000 * 8, "n_types: neighbour tables of 10000300000 values cannot be allocated"),
    # 100,000 pairs at 10,000 radii of one image.
    list(quote(rt("stats_pair_tests", radii, radii, rep(list(numeric(0)), 10000), FALSE, FALSE,
                  matrix(1, 1, 1), matrix(0, 0, 0), rep(0L, 1e5), rep(0L, 1e5), 0L, 0L, 1L, FALSE,
                  FALSE, "standard", FALSE, matrix(0, 1, 0), 1L, "none", 1L)),
         21001000000 * 16, "from, a: a result of 21001000000 values cannot be allocated"),
    # 100,000 empty images of 30,000 pairs: the core's copy and the R matrix.
    list(quote(rt("getPairwiseCpp", numeric(0), numeric(0), integer(0), integer(100001), 1L, 1,
                  TRUE, TRUE, TRUE, rep(1L, 30000), rep(1L, 30000), FALSE, FALSE, 1L, NULL, NULL,
                  NULL)),
         3e9 * 16, "imageOffsets, pairFrom: a result of 3000000000 values cannot be allocated"),
    list(quote(rt("getPairwisePropCpp", numeric(0), numeric(0), integer(0), integer(100001), 1L,
                  1L, rep(1L, 30000), rep(1L, 30000), FALSE, 1L)),
         3e9 * 16, "imageOffsets, pairFrom: a result of 3000000000 values cannot be allocated"),
    # Two images of two cells on two workers, 100,000 types and one radius:
    # per worker a K x K summary and one per-bin accumulator.
    list(quote(rt("getPairwiseCpp", c(0, 1, 0, 1), c(0, 1, 0, 1), rep(1L, 4), c(0L, 2L, 4L),
                  100000L, 1, TRUE, rep(TRUE, 100000), rep(TRUE, 100000), 1L, 1L, FALSE, FALSE,
                  2L, NULL, NULL, NULL)),
         4e10 * 8, "nTypes: type-pair tables of 40000000000 values cannot be allocated"),
    # An image of 100,000 cells and 10^6 radii below its r_max: a fraction per
    # cell and radius.
    list(quote(rt("getPairwiseCpp", as.double(1:100000), as.double(1:100000), rep(1L, 100000),
                  c(0L, 100000L), 1L, seq(1e-6, 1, length.out = 1e6), TRUE, TRUE, TRUE, 1L, 1L,
                  FALSE, FALSE, 1L, NULL, NULL, NULL)),
         1e11 * 8, "radii: edge fractions of 100000000000 values cannot be allocated"),
    list(quote(rt("inhomLCpp", 0, 0, 1L, 100000L, c(0, 1), 1, rep(TRUE, 100000),
                  rep(TRUE, 100000), 1, rep(1, 100000), 1, matrix(0, 0, 0), FALSE)),
         1e10 * 8, "nTypes: a result of 10000000000 values cannot be allocated"),
    # 1000 types and 10^6 radius bins: a K x K result of 8 MB, its
    # accumulators 10^6 times that.
    list(quote(rt("inhomLCpp", 0, 0, 1L, 1000L, seq(0, 1, length.out = 1e6 + 1),
                  seq(1e-6, 1, length.out = 1e6), rep(TRUE, 1000), rep(TRUE, 1000), 1,
                  rep(1, 1000), 1, matrix(0, 0, 0), FALSE)),
         1000001e6 * 8, "nTypes: type-pair tables of 1000001000000 values cannot be allocated"),
    # One row of 100,000 columns: X'WX is 10^10 values.
    list(quote(rt("lmerRandomIntercept", matrix(0, 1, 100000), 0, 1, 1L, 1L)), 1e10 * 8,
         "design: a cross-product matrix of 10000000000 values cannot be allocated"),
    # One 1000 x 1000 penalty listed 10,000 times: a copy each, and 10 more
    # matrices of the fit.
    list(quote(rt("scamMonoFit", diag(1000), rep(0, 1000), 1, 10L, rep(list(diag(1000)), 10000),
                  rep(FALSE, 1000), rep(0, 1000), integer(10000), rep(1L, 10000))),
         10010e6 * 8, "xtx, penalties: working matrices of 10010000000 values cannot be allocated"),
    # 100,000 smoothing parameters of one coefficient: an m x m Hessian, six
    # copies of doubles and a mask of it while eigen() runs.
    list(quote(rt("scamMonoFit", matrix(50, 1, 1), 20, 30, 50L, rep(list(matrix(1, 1, 1)), 100000),
                  FALSE, 0, integer(100000), rep(1L, 100000))),
         1e10 * 52,
         "penalties: a smoothing-parameter Hessian of 10000000000 values cannot be allocated"))
}

# Bytes this machine has free now, or Inf where that cannot be read.
free_memory <- function() {
  info <- tryCatch(readLines("/proc/meminfo"), error = function(e) character(0))
  line <- grep("^MemAvailable:", info, value = TRUE)
  if (length(line) == 0) return(Inf)
  as.numeric(sub("^MemAvailable:\\s*([0-9]+).*", "\\1", line)) * 1024
}

test_that("huge counts and codes are refused by name and size before anything is allocated", {
  f <- huge_count_fixtures()
  free <- free_memory()
  for (cs in huge_count_cases()) {
    if (cs[[2]] <= free) next  # run under a limit below
    expect_error(eval(cs[[1]], f), cs[[3]], fixed = TRUE, info = deparse(cs[[1]]))
  }
})

test_that("the counts that fit in this machine are refused under an address-space limit", {
  skip_on_cran()  # starts an R process
  free <- free_memory()
  cases <- Filter(function(cs) cs[[2]] > 0 && cs[[2]] <= free, huge_count_cases())
  skip_if(length(cases) == 0, "every case is refused by the memory this machine has free")
  skip_on_os("windows")
  # AddressSanitizer reserves more address space than the limit allows.
  skip_if(grepl("asan", Sys.getenv("LD_PRELOAD")), "AddressSanitizer needs more address space than the 3 GB limit here")
  fixtures <- huge_count_fixtures
  environment(fixtures) <- globalenv()
  # 3 GB of address space: R and the package in a few hundred MB, none of the cases.
  got <- in_fresh_r(bquote({
    f <- .(fixtures)()
    vapply(.(cases), function(cs) tryCatch({ eval(cs[[1]], f); "no error" },
                                           error = function(e) conditionMessage(e)), "")
  }), "helper-call.R", address_space_kb = 3e6)
  expect_identical(got, vapply(cases, `[[`, "", 3))
})

test_that("a unit code near the integer maximum gives what a small code gives", {
  set.seed(3)
  o <- sample.int(16)
  small <- rep(0:7, each = 2)[o]
  # Not in the order of the small codes, so first appearance decides the order.
  large <- c(2147483647L, 5L, 1073741824L, 0L, 2147483646L, 77L, 999999999L, 3L)[small + 1L]
  group <- rep(0:1, each = 8)[o]
  rows <- list(img = 0:15, O = rpois(16, 20) + 0, E = runif(16, 10, 30), n = runif(16, 5, 10),
               v = runif(16, 5, 20))
  D <- cbind(group == 0, group == 1) * 1
  joint <- rt("stats_design_joint_test", rows, small, D, rbind(c(-1, 1)), -1, FALSE)
  expect_true(joint$ok)
  expect_identical(rt("stats_design_joint_test", rows, large, D, rbind(c(-1, 1)), -1, FALSE), joint)
  for (f in list(function(u) rt("stats_image_heterogeneity_rows", rows, u),
                 function(u) rt("stats_informative_units", rows, u, group, 2L),
                 function(u) rt("stats_effective_units", rows, u, group, 3L, 0.1)))
    expect_identical(f(large), f(small))
})
