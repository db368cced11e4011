# Per-image summaries beside the tests: the edge-corrected L summary (mean of
# L(r) - r over the radii) and the 10-NN composition ratio, for the
# co-localised pair 1 -> 2 and the neutral pair 0 -> 3 (codes 0-based here,
# 1-based for the routines). The types that do not cluster share the room the
# clusters leave, so the neutral ratio sits a little above 1.
t0 <- proc.time()[["elapsed"]]
pw_pairs <- rbind(c(2L, 3L), c(1L, 4L))
all_types <- rep(TRUE, n_types)
cores <- max(1L, parallel::detectCores())
l_summary <- rt("getPairwiseCpp", x, y, as.integer(type) + 1L, as.integer(offsets), n_types, radii,
                FALSE, all_types, all_types, pw_pairs[, 1], pw_pairs[, 2], TRUE, FALSE, cores,
                NULL, NULL, NULL)
knn_ratio <- rt("getPairwisePropCpp", x, y, as.integer(type) + 1L, as.integer(offsets), n_types, 10L,
                pw_pairs[, 1], pw_pairs[, 2], FALSE, cores)
shown <- 1:5
cat(sprintf("L summaries (convex window, edge corrected, r = %s) and 10-NN ratios: %.2f s\n",
            paste(radii, collapse = ", "), proc.time()[["elapsed"]] - t0))
print(data.frame(image = shown - 1L,
                 L_1_2 = round(l_summary[shown, 1], 2), L_0_3 = round(l_summary[shown, 2], 2),
                 knn_1_2 = round(knn_ratio[shown, 1], 3), knn_0_3 = round(knn_ratio[shown, 2], 3)),
      row.names = FALSE)
cat("\n")
