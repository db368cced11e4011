# The outline of a tissue region: the concave hull (concavity 2) of the cells
# of image 1, and of its clustered b cells alone, next to their convex hulls.
local({
  ring_area <- function(r) {
    k <- seq_len(nrow(r) - 1)
    abs(sum(r[k, 1] * r[k + 1, 2] - r[k + 1, 1] * r[k, 2])) / 2
  }
  rows <- (offsets[1] + 1L):offsets[2]
  sets <- list("image 1, all cells" = rows, "image 1, b cells" = rows[type[rows] == 1L])
  t0 <- step_clock()
  tab <- do.call(rbind, lapply(names(sets), function(label) {
    i <- sets[[label]]
    concave <- rt("concaveHullR", x[i], y[i], 2, 0)
    convex <- rt("concaveHullR", x[i], y[i], 1e12, 0)  # no edge bends: the convex hull
    data.frame(cells = label, n = length(i), vertices = nrow(concave) - 1L,
               area = sig(ring_area(concave)), convex_vertices = nrow(convex) - 1L,
               convex_area = sig(ring_area(convex)))
  }))
  heading("concave hulls at concavity 2 against convex hulls", t0,
          "concavity 2: an edge of the hull bends in through an inner cell that lies within half the",
          "edge's length of one of its ends, until no edge can bend; areas in units squared (an image",
          "is 1000 x 1000 = 1e6).",
          "Planted: the cells of an image cover its square, so the concave hull of all cells keeps",
          "nearly the convex area; the b cells lie in clusters, so their concave hull leaves out much",
          "of the room between the clusters.")
  show(tab)
})
