# Context image rows of b -> c, every type in the context and the context
# areas edge-corrected, and the label clustering factors of the pairs among
# types b and c (HAC bandwidth r).
t0 <- step_clock()
invisible(rt("dataset_build_context", ds, 0:(n_types - 1L), "convex", TRUE))
context_rows <- rt("stats_plexar_image_rows", rt("dataset_plexar_sums", ds, 1L, 2L), t(type_counts),
                   1L, 2L, matrix(0, 0, n_types))
est <- (context_rows$O - context_rows$E) / context_rows$n
# Pairs as (from, to): the factor of target type t pools the pairs that count t cells.
factors <- rt("stats_label_clustering", ds, c(1L, 2L, 1L, 2L), c(2L, 1L, 1L, 2L), t(type_counts),
              FALSE, max(radii), FALSE)
heading(sprintf("context rows of %s and clustering factors of b and c, r = %g", pair_name(1L, 2L),
                max(radii)), t0,
        "context rows: every cell type is the context, and a cell's context density is the number of",
        "context cells per unit area around it. observed = the c cells near the b cells, each pair",
        "weighted by the b cell's context density over the c cell's; expected = the same if the c",
        "labels were shuffled over the context cells; n = the summed context density of the b",
        "cells, so (observed - expected) / n is an area (units squared).",
        "clustering factor of a type in an image: the autocorrelation-robust (HAC, Bartlett",
        "bandwidth r) variance of the counts of that type near b and c cells over their variance",
        "under random labelling; 1 = no inflation (factors are never below 1).",
        "Planted: b and c cluster together, so observed / expected lies above 1 and both",
        "factors lie above 1.")
show(data.frame(quantity = c("images with a context row", "observed / expected, summed over images",
                             "mean of (observed - expected) / n (units squared)",
                             "median over images of the clustering factor of b",
                             "median over images of the clustering factor of c"),
                value = c(format(nrow(context_rows)), sig(sum(context_rows$O) / sum(context_rows$E)),
                          sig(mean(est)), sig(median(factors[2, ])), sig(median(factors[3, ])))))
