# Per-cell regression rows for b -> c: Poisson rows over the radius index,
# rows weighted by inverse intensity with translation edge correction, and
# rows normalised by the local density of the context types b and c.
t0 <- step_clock()
areas <- rt("dataset_image_areas", ds, "convex")
invisible(rt("dataset_build_intensity", ds, 20, 0.1, "convex"))
invisible(rt("dataset_build_context", ds, c(1L, 2L), "convex", TRUE))
row_sets <- list(
  Poisson = rt("dataset_poisson_model_data", ds, areas, 1L, 2L),
  `inverse intensity` = rt("dataset_inhom_model_data", ds, areas, 1L, 2L, TRUE),
  context = rt("dataset_plexar_model_data", ds, 1L, 2L))
heading(sprintf("count-regression rows for %s within r = %g", pair_name(1L, 2L), max(radii)), t0,
        sprintf("one row per b cell (%d b cells in all); count = the c cells within r of it;",
                sum(type_counts[2, ])),
        "expected = the row's offset: the count the model expects if c cells lay independently of b.",
        "Poisson: plain counts; expected = the image's c cells per unit area (convex-hull window)",
        "times the disc area pi r^2.",
        "inverse intensity: every pair weighted by the inverse local intensity (kernel bandwidth 20) of",
        "both cells and corrected for the window's edge, so dense spots count less.",
        "context: counts normalised by the local density of the context types b and c.",
        "ratio = mean count / mean expected: 1 when c is no more frequent near b than expected.",
        "Planted: b and c cluster together, so the Poisson ratio is far above 1; weighting by the",
        "local intensity takes part of the clusters out; with b and c themselves as the context,",
        "their shared clusters are the reference, so the context ratio stays near 1.")
show(data.frame(method = names(row_sets),
                rows = vapply(row_sets, function(r) length(r$row), 0L),
                mean_count = vapply(row_sets, function(r) sig(mean(r$n)), ""),
                mean_expected = vapply(row_sets, function(r) sig(mean(r$density)), ""),
                ratio = vapply(row_sets, function(r) sig(mean(r$n) / mean(r$density)), "")))
