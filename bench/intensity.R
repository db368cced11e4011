# Inverse-intensity weights on 1,000,000 cells in 100 images of 10 cell types,
# with the kernel radius giving about 10 same-type neighbours per cell.
#
#   R_LIBS=/tmp/talvo-dev/<name>/lib Rscript bench/intensity.R [n_cells] [baseline_images]
#
# Reports: build_intensity with convex and rectangle windows; the same
# ingredients from spatstat (disc-kernel density at the points, leave one
# out, no edge correction, plus discpartarea in the convex hull) per image
# and type, on a few images and scaled to all; the largest relative
# difference between the weights of the two routes on those images; and the
# peak memory of one build at three sizes.
suppressMessages(library(talvoR))
# Run as Rscript bench/<name>.R: the shared timer sits beside this file.
bench_dir <- dirname(sub("^--file=", "", grep("^--file=", commandArgs(FALSE), value = TRUE)[1]))
source(file.path(bench_dir, "timing.R"))
rt <- function(name, ...) .Call(paste0("_talvoR_", name), ..., PACKAGE = "talvoR")
args <- commandArgs(trailingOnly = TRUE)

make_cells <- function(n, B = 100, nt = 10, side = 1000, seed = 42) {
  set.seed(seed)
  list(x = runif(n, 0, side), y = runif(n, 0, side), type = sample(0:(nt - 1), n, TRUE),
       off = as.integer(round(seq(0, n, length.out = B + 1))), nt = nt, B = B,
       sigma = sqrt(10 / (pi * (n / B / nt) / side^2)))
}

if (length(args) >= 2 && args[1] == "--memory") {
  cs <- make_cells(as.numeric(args[2]))
  h <- rt("dataset_create", cs$x, cs$y, cs$type, cs$off, as.integer(cs$nt))
  rt("dataset_build_intensity", h, cs$sigma, 0.1, "convex")
  cat(peak_rss_kb(), "\n")
  quit(save = "no")
}

n <- if (length(args) >= 1) as.numeric(args[1]) else 1e6
n_base <- if (length(args) >= 2) as.integer(args[2]) else 10L
cs <- make_cells(n)
h <- rt("dataset_create", cs$x, cs$y, cs$type, cs$off, as.integer(cs$nt))
cat(sprintf("%g cells, %d images, %d types, sigma %.2f\n", n, cs$B, cs$nt, cs$sigma))
timed <- function(f, reps = 3) median(vapply(seq_len(reps), function(i) system.time(f())[["elapsed"]], 0))
t_convex <- timed(function() rt("dataset_build_intensity", h, cs$sigma, 0.1, "convex"))
t_rect <- timed(function() rt("dataset_build_intensity", h, cs$sigma, 0.1, "rectangle"))
cat(sprintf("build_intensity: convex %.3f s, rectangle %.3f s\n", t_convex, t_rect))

invisible(rt("dataset_build_intensity", h, cs$sigma, 0.1, "convex"))
invisible(rt("dataset_build_radius_index", h, 1))
ours <- rep(NA_real_, n)
for (t in seq_len(cs$nt) - 1) {
  r <- rt("dataset_inhom_model_data", h, rep(1, cs$B), t, t, FALSE)
  ours[r$row + 1] <- r$weight
}

if (requireNamespace("spatstat.explore", quietly = TRUE)) {
  suppressMessages({library(spatstat.geom); library(spatstat.explore)})
  worst <- 0
  t_base <- system.time({
    for (m in seq_len(n_base)) {
      idx <- (cs$off[m] + 1):cs$off[m + 1]
      W <- convexhull.xy(cs$x[idx], cs$y[idx])
      for (t in seq_len(cs$nt) - 1) {
        cells <- idx[cs$type[idx] == t]
        X <- ppp(cs$x[cells], cs$y[cells], window = W, check = FALSE)
        # spatstat's disc kernel of bandwidth s has radius 2 s.
        d <- density.ppp(X, sigma = cs$sigma / 2, kernel = "disc", at = "points",
                         leaveoneout = TRUE, edge = FALSE)
        a <- discpartarea(X, r = cs$sigma, W = W)
        lam <- as.numeric(d) * pi * cs$sigma^2 / as.numeric(a)
        f <- 0.1 * length(cells) / area.owin(W)
        w <- 1 / ifelse(f > lam, f, lam)
        worst <- max(worst, abs(w / mean(w) - ours[cells]) / ours[cells])
      }
    }
  })[["elapsed"]]
  scaled <- t_base * cs$B / n_base
  cat(sprintf("spatstat density.ppp + discpartarea, %d images: %.2f s, scaled to %d images: %.1f s; ratio %.0fx (target >= 10x)\n",
              n_base, t_base, cs$B, scaled, scaled / t_convex))
  cat(sprintf("largest relative weight difference to the spatstat route: %.2g (discpartarea approximates the disc by a polygon)\n", worst))
}

for (m in c(2.5e5, 5e5, 1e6)) {
  kb <- as.numeric(system2("Rscript", c(normalizePath(sub("--file=", "", grep("--file=", commandArgs(), value = TRUE))),
                                          "--memory", m), stdout = TRUE))
  cat(sprintf("peak memory, %g cells: %.0f MB\n", m, kb / 1024))
}
