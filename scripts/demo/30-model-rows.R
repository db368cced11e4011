# Per-cell regression rows for the pair (1, 2): Poisson rows over the radius
# index, rows weighted by inverse intensity with translation edge correction,
# and rows normalised by the local density of the context types 1 and 2.
t0 <- proc.time()[["elapsed"]]
areas <- rt("dataset_image_areas", ds, "convex")
invisible(rt("dataset_build_intensity", ds, 20, 0.1, "convex"))
invisible(rt("dataset_build_context", ds, c(1L, 2L), "convex", TRUE))
row_sets <- list(
  Poisson = rt("dataset_poisson_model_data", ds, areas, 1L, 2L),
  `inverse intensity, edge-corrected` = rt("dataset_inhom_model_data", ds, areas, 1L, 2L, TRUE),
  context = rt("dataset_plexar_model_data", ds, 1L, 2L))
cat(sprintf("model rows for focal type 1, neighbour type 2, within r = %g (%.2f s)\n",
            max(radii), proc.time()[["elapsed"]] - t0))
print(data.frame(rows = vapply(row_sets, function(r) length(r$row), 0L),
                 mean_count = vapply(row_sets, function(r) round(mean(r$n), 2), 0),
                 mean_offset = vapply(row_sets, function(r) round(mean(r$density), 2), 0),
                 ratio = vapply(row_sets, function(r) round(mean(r$n) / mean(r$density), 3), 0)))
cat("\n")
