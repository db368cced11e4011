# Per-image summaries beside the tests: the edge-corrected L summary (mean of
# L(r) - r over the radii) and the 10-NN composition ratio, for the
# co-localised pair b -> c and the uniform pair a -> d (the routines take
# 1-based type codes).
t0 <- step_clock()
pw_pairs <- rbind(c(2L, 3L), c(1L, 4L))
all_types <- rep(TRUE, n_types)
l_summary <- rt("getPairwiseCpp", x, y, as.integer(type) + 1L, as.integer(offsets), n_types, radii,
                FALSE, all_types, all_types, pw_pairs[, 1], pw_pairs[, 2], TRUE, FALSE, threads,
                NULL, NULL, NULL)
knn_ratio <- rt("getPairwisePropCpp", x, y, as.integer(type) + 1L, as.integer(offsets), n_types, 10L,
                pw_pairs[, 1], pw_pairs[, 2], FALSE, threads)
shown <- 1:5
heading(sprintf("L summaries and 10-NN ratios of the first %d images", length(shown)), t0,
        "L: the cross-type L function of the pair, edge corrected in the convex-hull window; the",
        sprintf("summary is the mean of L(r) - r over r = %s, a distance (units): 0 when the",
                paste(radii, collapse = ", ")),
        "neighbour type lies around the focal type as it would at random, above 0 when nearer.",
        "knn: the share of the neighbour type among the 10 nearest neighbours of a focal cell over",
        "its share of the image: 1 at random.",
        "Planted: b and c cluster together, so their L summary lies well above 0 and their ratio",
        "above 1. a and d are uniform: their L summary lies near 0, while their ratio sits a little",
        "above 1, as the uniform types share the room the clusters leave.")
show(data.frame(image = shown,
                L_b_c = sig(l_summary[shown, 1]), L_a_d = sig(l_summary[shown, 2]),
                knn_b_c = sig(knn_ratio[shown, 1]), knn_a_d = sig(knn_ratio[shown, 2])))
