# Context image rows of the pair (1, 2), every type in the context and the
# context areas edge-corrected, and the label clustering factors of the pairs
# among types 1 and 2 (HAC bandwidth r).
t0 <- proc.time()[["elapsed"]]
invisible(rt("dataset_build_context", ds, 0:(n_types - 1L), "convex", TRUE))
context_rows <- rt("stats_plexar_image_rows", rt("dataset_plexar_sums", ds, 1L, 2L), t(type_counts),
                   1L, 2L, matrix(0, 0, n_types))
est <- (context_rows$O - context_rows$E) / context_rows$n
factors <- rt("stats_label_clustering", ds, c(1L, 2L, 1L, 2L), c(2L, 1L, 1L, 2L), t(type_counts),
              FALSE, max(radii), FALSE)
cat(sprintf("context rows and clustering factors for types 1 and 2 at r = %g (%.2f s)\n",
            max(radii), proc.time()[["elapsed"]] - t0))
print(data.frame(quantity = c("context rows kept (pair 1, 2)", "mean estimate (O - E) / n",
                              "median clustering factor, type 1", "median clustering factor, type 2"),
                 value = c(format(nrow(context_rows)), format(signif(mean(est), 4)),
                           format(round(median(factors[2, ]), 3)), format(round(median(factors[3, ]), 3)))),
      row.names = FALSE)
cat("\n")
