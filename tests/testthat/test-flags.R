# A flag is one TRUE or FALSE; NA (which a plain bool conversion reads as TRUE)
# and vectors are refused, naming the flag.
test_that("neighbour queries refuse a flag that is not TRUE or FALSE", {
  h <- make_dataset(c(0, 1, 2), c(0, 0, 0), c(0L, 1L, 0L), c(0L, 3L), 2L)
  rt("dataset_build_radius_index", h, 1.5)
  calls <- list(
    list("dataset_pair_neighbour_totals", NA, 2L, flag = "knn"),
    list("dataset_pair_neighbour_sq_totals", NA, 2L, flag = "knn"),
    list("dataset_pair_neighbour_out_sq_totals", c(TRUE, FALSE), 2L, flag = "knn"),
    list("dataset_pair_neighbour_any_totals", logical(0), 2L, flag = "knn"),
    list("dataset_self_any_expected", NA, 2L, flag = "knn"),
    list("dataset_self_variances", NA, FALSE, 2L, 0L, 0L, flag = "knn"),
    list("dataset_self_variances", FALSE, NA, 2L, 0L, 0L, flag = "any"),
    list("dataset_multi_radius_totals", c(1, 2), NA, 2L, 0L, 0L, flag = "any"),
    list("dataset_multi_radius_totals", c(1, 2), "yes", 2L, 0L, 0L, flag = "any"))
  for (cl in calls) {
    args <- unname(cl[names(cl) != "flag"])
    expect_error(do.call(rt, c(list(args[[1]], h), args[-1])),
                 paste(cl$flag, "must be TRUE or FALSE"), fixed = TRUE, info = args[[1]])
  }
  # FALSE, and the numbers 0 and 1, still read as before.
  expect_identical(rt("dataset_pair_neighbour_totals", h, 0L, 2L),
                   rt("dataset_pair_neighbour_totals", h, FALSE, 2L))
})
