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
