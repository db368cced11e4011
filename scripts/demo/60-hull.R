# The outline of a tissue region: the concave hull (concavity 2) of the cells
# of image 1, and of its clustered type-1 cells alone, next to their convex hulls.
local({
  ring_area <- function(r) {
    k <- seq_len(nrow(r) - 1)
    abs(sum(r[k, 1] * r[k + 1, 2] - r[k + 1, 1] * r[k, 2])) / 2
  }
  rows <- (offsets[1] + 1L):offsets[2]
  sets <- list("image 1, all cells" = rows, "image 1, type 1 cells" = rows[type[rows] == 1L])
  t0 <- proc.time()[["elapsed"]]
  tab <- do.call(rbind, lapply(names(sets), function(label) {
    i <- sets[[label]]
    concave <- rt("concaveHullR", x[i], y[i], 2, 0)
    convex <- rt("concaveHullR", x[i], y[i], 1e12, 0)  # no edge bends: the convex hull
    data.frame(cells = label, n = length(i), vertices = nrow(concave) - 1L,
               area = ring_area(concave), convex_vertices = nrow(convex) - 1L,
               convex_area = ring_area(convex))
  }))
  cat(sprintf("\nconcave hulls at concavity 2 against convex hulls (%.2f s)\n",
              proc.time()[["elapsed"]] - t0))
  print(tab, row.names = FALSE, digits = 6)
})
