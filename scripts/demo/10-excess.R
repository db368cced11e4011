# Excess test: the 20 images go to 8 patients, the first four patients in
# group 0 and the rest in group 1; per radius, excess rows (observed minus
# expected neighbour counts under random labelling) for a clustered pair
# (types 1 -> 2) and an unclustered one (0 -> 3), then the random-effects
# test of the group difference.
excess_patient <- rep(0:7, times = c(3, 3, 3, 3, 2, 2, 2, 2))
excess_group <- as.integer(excess_patient >= 4)
excess_pairs <- list(c(1L, 2L), c(0L, 3L))
excess_table <- NULL
t0 <- proc.time()[["elapsed"]]
for (pair in excess_pairs) for (k in seq_along(radii)) {
  # Radius totals count the focal cell itself: self_excluded is FALSE.
  rows <- rt("stats_excess_image_rows", as.vector(per_radius[[k]]$totals),
             as.vector(per_radius[[k]]$sq), t(type_counts), pair[1], pair[2], FALSE,
             matrix(0, 0, 0), as.vector(per_radius[[k]]$self_var), NULL)
  res <- rt("stats_excess_test", rows, excess_patient[rows$img + 1L],
            excess_group[rows$img + 1L], 8L, TRUE, "standard", FALSE)
  excess_table <- rbind(excess_table, data.frame(
    pair = sprintf("%d -> %d", pair[1], pair[2]), radius = radii[k], images = nrow(rows),
    mean_excess = round(mean((rows$O - rows$E) / rows$n), 3),
    difference = signif(res$difference, 3), se = signif(res$se, 3), df = round(res$df, 1),
    p = signif(res$p, 3), tau2 = signif(res$tau2, 3)))
}
cat(sprintf("excess test, group 1 vs group 0 patients (%.2f s)\n",
            proc.time()[["elapsed"]] - t0))
print(excess_table, row.names = FALSE)
cat("\n")
