# The full routine table of the library: name and argument count.
routine_table <- data.frame(
  name = c(
    "discWindowArea", "concaveHullR", "dataset_create", "dataset_image_areas",
    "dataset_build_radius_index", "dataset_build_knn", "knn_rows", "dataset_poisson_model_data",
    "dataset_build_intensity", "dataset_inhom_model_data", "dataset_build_context", "dataset_plexar_model_data",
    "dataset_plexar_binomial_model_data", "dataset_binomial_model_data", "fit_pair_poisson_cpp", "fit_pair_binomial_cpp",
    "fit_pair_binomial_trials_cpp", "dataset_pair_neighbour_totals", "dataset_pair_neighbour_sq_totals", "dataset_pair_neighbour_out_sq_totals",
    "dataset_pair_neighbour_any_totals", "dataset_multi_radius_totals", "dataset_self_variances", "dataset_self_any_expected",
    "dataset_rl_model_data", "dataset_weighted_phi_sums", "dataset_plexar_sums", "dataset_weighted_excess_sums",
    "dataset_plexar_sums_weighted", "dataset_hac_phi_sums_ref", "dataset_hac_phi_sums", "cell_block_scan",
    "cell_constant_within", "cell_rows_differing", "cell_stream_totals", "cell_batch_totals",
    "first_appearance_factor", "inhomLCpp", "lmerRandomIntercept", "getPairwiseCpp",
    "getPairwisePropCpp", "scamMonoFit", "stats_pt_two_sided", "stats_norm_quantile",
    "stats_excess_image_rows", "stats_allocation_image_rows", "stats_weighted_image_rows", "stats_plexar_image_rows_weighted",
    "stats_plexar_image_rows", "stats_image_heterogeneity_rows", "stats_informative_units", "stats_effective_units",
    "stats_test_rules", "stats_plexar_clustering", "stats_label_clustering", "stats_excess_test",
    "stats_design_test", "stats_design_tests", "stats_design_joint_test", "stats_availability_test",
    "stats_cox_fit", "stats_survival_test", "stats_cauchy", "stats_max_t",
    "stats_davies", "stats_mvn_outside", "stats_mvn_outside_qmc", "stats_mvn_outside_quadrature",
    "stats_pair_tests"),
  args = c(
    5, 4, 5, 2, 2, 3, 5, 4, 4, 5, 4, 3,
    3, 3, 8, 8, 8, 3, 3, 3, 3, 6, 6, 3,
    3, 5, 3, 7, 4, 5, 5, 8, 3, 4, 14, 11,
    1, 13, 5, 17, 10, 9, 2, 1, 9, 8, 5, 1,
    5, 2, 4, 5, 1, 6, 7, 7, 6, 8, 6, 6,
    3, 7, 1, 3, 3, 3, 5, 3, 20),
  stringsAsFactors = FALSE)

# Each family's tests state which routines it expects the table to register.
expect_registered <- function(names) {
  reg <- sub("^_talvoR_", "", names(getDLLRegisteredRoutines("talvoR")$.Call))
  testthat::expect_identical(setdiff(names, reg), character(0))
}
