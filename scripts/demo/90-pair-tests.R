# Pair tests, the whole road: in the images of group 1 the type-1 cells are
# scattered anew, so types 1 and 2 cluster together only in group 0. Then the
# cell store, the multi-radius totals and the pair tests of every ordered
# type pair at the three radii (excess null, patients as units, max-T over
# radii, all cores), and the strongest pairs by combined p-value.
cell_image <- rep(seq_len(n_images), diff(offsets))
scattered <- type == 1L & image_group[cell_image] == 1L
x_g <- x; y_g <- y
x_g[scattered] <- runif(sum(scattered), 0, 1000)
y_g[scattered] <- runif(sum(scattered), 0, 1000)
threads <- max(1L, parallel::detectCores())
pairs <- expand.grid(to = 0:(n_types - 1L), from = 0:(n_types - 1L))

t0 <- proc.time()[["elapsed"]]
ds_g <- rt("dataset_create", x_g, y_g, as.integer(type), as.integer(offsets), n_types)
totals_g <- rt("dataset_multi_radius_totals", ds_g, radii, FALSE, n_types, 0L, 0L)
res <- rt("stats_pair_tests",
          lapply(totals_g, function(s) as.vector(s$totals)),
          lapply(totals_g, function(s) as.vector(s$sq)),
          lapply(totals_g, function(s) as.vector(s$self_var)),
          FALSE, FALSE, t(type_counts), matrix(0, 0, 0), pairs$from, pairs$to,
          as.integer(image_patient), as.integer(image_group), 10L, TRUE, TRUE, "standard",
          FALSE, matrix(0, n_images, 0), 1L, "maxT", threads)
elapsed <- proc.time()[["elapsed"]] - t0

at_best <- cbind(res$best, seq_along(res$best))
strongest <- data.frame(from = pairs$from, to = pairs$to, best_radius = radii[res$best],
                        difference = signif(res$difference[at_best], 3),
                        combined_p = signif(res$comb_p, 3))
strongest <- strongest[order(strongest$combined_p), ]
cat(sprintf(paste0("pair tests, group 1 vs group 0: %d ordered pairs x %d radii, max-T over ",
                   "radii (%.2f s with the totals, %d threads)\n"),
            nrow(pairs), length(radii), elapsed, threads))
# The excess test above ran on the cells as generated, with 8 patients.
cat("(here the type-1 cells of the group-1 images are scattered anew and the 20 images go to",
    "10 patients, five per group, so this table differs from the excess test above)\n")
print(head(strongest, 6), row.names = FALSE)
cat("\n")
