# Throughput of the k-nearest-neighbour build: 1,000,000 cells in 100 images
# of 10,000 cells, k = 10, on one thread and on every core, against RANN's
# kd-tree run image by image in the same process.
#
#   R_LIBS=/tmp/talvo-dev/knn/lib Rscript bench/knn.R
suppressPackageStartupMessages({
  library(talvoR)
  library(RANN)
})
rt <- function(name, ...) .Call(paste0("_talvoR_", name), ..., PACKAGE = "talvoR")

n_images <- 100L
per_image <- 10000L
k <- 10L
cores <- parallel::detectCores()
reps <- 3L

layouts <- list(
  uniform = function() cbind(runif(per_image, 0, 1000), runif(per_image, 0, 1000)),
  # Four dense patches (sd 15) in a 1000 x 1000 field, 5% background.
  clustered = function() {
    centres <- matrix(runif(8, 100, 900), 4)
    n_bg <- per_image %/% 20
    which <- sample(4, per_image - n_bg, replace = TRUE)
    rbind(centres[which, ] + matrix(rnorm(2 * length(which), sd = 15), ncol = 2),
          cbind(runif(n_bg, 0, 1000), runif(n_bg, 0, 1000)))
  },
  # Uniform cells snapped to whole pixels: many equal distances.
  pixel_grid = function() round(cbind(runif(per_image, 0, 1000), runif(per_image, 0, 1000)))
)

# Best elapsed time of a few runs, with the CPU time of that run (all threads).
best_time <- function(f) {
  runs <- vapply(seq_len(reps), function(i) {
    s <- system.time(f())
    c(s[["elapsed"]], s[["user.self"]] + s[["sys.self"]])
  }, c(0, 0))
  runs[, which.min(runs[1, ])]
}

set.seed(42)
load <- tryCatch(scan("/proc/loadavg", n = 1, quiet = TRUE), error = function(e) NA)
cat(sprintf("%d images x %d cells, k = %d, %d cores, best of %d runs, load average %.1f at start\n\n",
            n_images, per_image, k, cores, reps, load))
# cpu ratio: CPU time on all cores over CPU time on one thread (1 = no work
# lost to threading; a speed-up below the core count with a ratio near 1
# means the cores were busy with other work).
cat(sprintf("%-11s %13s %13s %13s %13s %9s %9s %8s\n", "layout", "1 thread c/s", "all cores c/s",
            "knn_rows c/s", "RANN c/s", "speed-up", "cpu ratio", "vs RANN"))
for (name in names(layouts)) {
  pts <- do.call(rbind, lapply(seq_len(n_images), function(i) layouts[[name]]()))
  n <- nrow(pts)
  offsets <- as.integer(seq(0, n, by = per_image))
  h <- rt("dataset_create", pts[, 1], pts[, 2], integer(n), offsets, 1L)

  t1 <- best_time(function() rt("dataset_build_knn", h, k, 1L))
  tc <- best_time(function() rt("dataset_build_knn", h, k, cores))
  # knn_rows lets the workers fill an R vector that nobody touched before,
  # where build_knn's list vector is filled once on the calling thread first.
  tk <- best_time(function() rt("knn_rows", pts[, 1], pts[, 2], offsets, k, cores))
  tr <- best_time(function() {
    for (m in seq_len(n_images)) {
      rows <- (offsets[m] + 1):offsets[m + 1]
      nn2(pts[rows, , drop = FALSE], k = k + 1L)
    }
  })

  # The same neighbour distances as the kd-tree (ties may list other rows).
  lists <- matrix(rt("knn_rows", pts[, 1], pts[, 2], offsets, k, cores), nrow = k)
  rows <- 1:per_image
  ref <- nn2(pts[rows, ], k = k + 1L)
  ours <- sqrt((pts[lists[, rows] + 1, 1] - pts[rep(rows, each = k), 1])^2 +
                 (pts[lists[, rows] + 1, 2] - pts[rep(rows, each = k), 2])^2)
  stopifnot(isTRUE(all.equal(ours, as.vector(t(ref$nn.dists[, -1])), tolerance = 1e-12)))

  cat(sprintf("%-11s %13.0f %13.0f %13.0f %13.0f %8.2fx %9.2f %7.2fx\n", name, n / t1[1],
              n / tc[1], n / tk[1], n / tr[1], t1[1] / tc[1], tc[2] / t1[2], tr[1] / t1[1]))
}

scratch <- 8 + 4 + 8  # sorted y, sort positions, sorted x: per cell of the largest image, per worker
cat(sprintf("\nstate: %d bytes per cell for the lists (4 * k); search scratch %d bytes per cell\n",
            4L * k, scratch))
cat(sprintf("of the largest image per worker (%.1f MB for %d workers here)\n",
            scratch * (per_image + 1) * cores / 1e6, cores))
