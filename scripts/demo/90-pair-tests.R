# Pair tests, the whole road: in the images of group 2 the b cells are
# scattered anew, so b and c cluster together only in group 1. Then the cell
# store, the multi-radius totals and the pair tests of every ordered type
# pair at the three radii (excess null, patients as units, max-T over radii,
# all cores).
set.seed(90)
cell_image <- rep(seq_len(n_images), diff(offsets))
scattered <- type == 1L & image_group[cell_image] == 1L
x_g <- x; y_g <- y
x_g[scattered] <- runif(sum(scattered), 0, 1000)
y_g[scattered] <- runif(sum(scattered), 0, 1000)
pairs <- expand.grid(to = 0:(n_types - 1L), from = 0:(n_types - 1L))  # from: the neighbour type

t0 <- step_clock()
ds_g <- rt("dataset_create", x_g, y_g, as.integer(type), as.integer(offsets), n_types)
totals_g <- rt("dataset_multi_radius_totals", ds_g, radii, FALSE, n_types, 0L, 0L)
res <- rt("stats_pair_tests",
          lapply(totals_g, function(s) as.vector(s$totals)),
          lapply(totals_g, function(s) as.vector(s$sq)),
          lapply(totals_g, function(s) as.vector(s$self_var)),
          FALSE, FALSE, t(type_counts), matrix(0, 0, 0), pairs$from, pairs$to,
          as.integer(image_patient), as.integer(image_group), 10L, TRUE, TRUE, "standard",
          FALSE, matrix(0, n_images, 0), 1L, "maxT", threads)

planted <- ifelse(pairs$from == 1L | pairs$to == 1L, "yes: b moved",
                  ifelse(pairs$from == 2L, "via the null", "no"))
at_best <- cbind(res$best, seq_along(res$best))
strongest <- data.frame(pair = pair_name(pairs$to, pairs$from), best_r = radii[res$best],
                        difference = sig(res$difference[at_best]), combined_p = sig(res$comb_p),
                        planted = planted, p = res$comb_p)
strongest <- strongest[order(strongest$p), ]
heading(sprintf("pair tests, group 2 vs group 1: all %d ordered pairs at r = %s", nrow(pairs),
                paste(radii, collapse = ", ")), t0,
        sprintf("(cell store, totals and tests, %d threads)", threads),
        "New data: the cells above, except that the b cells of the group-2 images are scattered",
        "anew, uniformly; 20 images of 10 patients, 2 each, patients 1-5 in group 1 and 6-10 in",
        "group 2. So this table differs from the excess test above (8 patients, cells as generated).",
        "Per pair and radius: the excess test above (same null, units and estimators), on image",
        "estimates whose variance here includes the between-image variance within patients (the",
        "excess table above leaves it out). best_r: the radius of the largest |t|; difference:",
        "group 2 - group 1 there (extra neighbours per focal cell); combined_p: the max-T p-value",
        "over the three radii, which allows for having picked the best one.",
        "Planted: 'yes: b moved' for every pair with b. 'via the null': pairs counting c neighbours",
        "compare the focal cells with all other non-c cells, b cells included, which sit among the",
        "c cells in group 1 only. 'no': the other pairs (no b, and a, d or e counted); the b cells",
        "are among the cells they are compared with, too, so small shifts remain possible.")
show(strongest[, names(strongest) != "p"], last = FALSE)
none <- strongest[strongest$planted == "no", ]
cat(sprintf(paste0("  Of the %d pairs marked 'no', %d have combined_p < 0.05 (smallest %s). ",
                   "These tests share their\n  images and cells, so that count varies more ",
                   "than it would for independent tests.\n"),
            nrow(none), sum(none$p < 0.05), sig(min(none$p))))
