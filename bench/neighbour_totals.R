# Radius index and neighbour totals on 1,000,000 cells in 100 images of 10
# cell types, at radii giving about 5 to 50 neighbours per cell.
#
#   R_LIBS=/tmp/talvo-dev/<name>/lib Rscript bench/neighbour_totals.R [n_cells]
#
# Reports: the radius index build against the k-NN build (k = 10, one
# thread); multi_radius_totals at 5 radii against building the index and
# querying totals, sq and self variances radius by radius; the totals on one
# thread against counting the same pairs with dbscan::frNN image by image;
# and the peak memory of the multi-radius call at three sizes.
suppressMessages(library(talvoR))
# Run as Rscript bench/<name>.R: the shared timer sits beside this file.
bench_dir <- dirname(sub("^--file=", "", grep("^--file=", commandArgs(FALSE), value = TRUE)[1]))
source(file.path(bench_dir, "timing.R"))
rt <- function(name, ...) .Call(paste0("_talvoR_", name), ..., PACKAGE = "talvoR")

args <- commandArgs(trailingOnly = TRUE)
if (length(args) >= 2 && args[1] == "--memory") {
  # Child process: peak resident memory of one multi-radius call on n cells.
  n <- as.numeric(args[2])
  B <- 100; nt <- 10; side <- 1000
  set.seed(1)
  x <- runif(n, 0, side); y <- runif(n, 0, side)
  off <- round(seq(0, n, length.out = B + 1))
  h <- rt("dataset_create", x, y, sample(0:(nt - 1), n, TRUE), as.integer(off), as.integer(nt))
  res <- rt("dataset_multi_radius_totals", h, c(12.6, 18, 25, 32, 40) * sqrt(1e6 / n),
            FALSE, as.integer(nt), 0L, 0L)
  cat(peak_rss_kb(), "\n")
  quit(save = "no")
}

n <- if (length(args)) as.numeric(args[1]) else 1e6
B <- 100; nt <- 10; side <- 1000
set.seed(42)
x <- runif(n, 0, side); y <- runif(n, 0, side)
type <- sample(0:(nt - 1), n, TRUE)
off <- as.integer(round(seq(0, n, length.out = B + 1)))
# Density per image is (n / B) / side^2; pi r^2 times it neighbours per cell.
dens <- (n / B) / side^2
radii <- sqrt(c(5, 10, 20, 35, 50) / (pi * dens))
h <- rt("dataset_create", x, y, type, off, as.integer(nt))

timed <- function(expr, reps = 3) {
  t <- numeric(reps)
  for (i in seq_len(reps)) t[i] <- system.time(force(eval.parent(substitute(expr))))[["elapsed"]]
  median(t)
}
cat(sprintf("%g cells, %d images, %d types, radii %s\n", n, B, nt,
            paste(sprintf("%.1f", radii), collapse = ", ")))

# 1. Index builds.
t_grid <- timed(rt("dataset_build_radius_index", h, radii[5]))
t_knn <- timed(rt("dataset_build_knn", h, 10L, 1L), reps = 1)
cat(sprintf("build_radius_index (r = %.1f): %.3f s; build_knn (k = 10, 1 thread): %.3f s; ratio %.3f (target <= 0.2)\n",
            radii[5], t_grid, t_knn, t_grid / t_knn))

# 2. Multi-radius against radius by radius.
t_multi <- timed(res <- rt("dataset_multi_radius_totals", h, radii, FALSE, as.integer(nt), 0L, 0L), reps = 1)
t_each <- timed({
  for (r in radii) {
    rt("dataset_build_radius_index", h, r)
    rt("dataset_pair_neighbour_totals", h, FALSE, as.integer(nt))
    rt("dataset_pair_neighbour_sq_totals", h, FALSE, as.integer(nt))
    rt("dataset_self_variances", h, FALSE, FALSE, as.integer(nt), 0L, 0L)
  }
}, reps = 1)
cat(sprintf("multi_radius_totals, 5 radii: %.3f s; index + totals + sq + self_variances per radius: %.3f s; speed-up %.2f (target >= 2)\n",
            t_multi, t_each, t_each / t_multi))
mean_nb <- vapply(seq_along(radii), function(k) (sum(res[[k]]$totals) - n) / n, 0)
cat(sprintf("mean neighbours per cell: %s\n", paste(sprintf("%.1f", mean_nb), collapse = ", ")))

# 3. Totals on one thread against dbscan::frNN image by image.
invisible(rt("dataset_build_radius_index", h, radii[3]))
t_tot <- timed(tot <- rt("dataset_pair_neighbour_totals", h, FALSE, as.integer(nt)))
if (requireNamespace("dbscan", quietly = TRUE)) {
  frnn_totals <- function(r) {
    out <- array(0, c(nt, nt, B))
    for (m in seq_len(B)) {
      idx <- (off[m] + 1):off[m + 1]
      nb <- dbscan::frNN(cbind(x[idx], y[idx]), eps = r, sort = FALSE)$id
      len <- lengths(nb)
      focal <- rep(type[idx], len)
      other <- type[idx][unlist(nb, use.names = FALSE)]
      tab <- tabulate(focal * nt + other + 1, nt * nt)
      # [t, f]: the neighbour type first; the focal cell counts itself.
      out[, , m] <- matrix(tab, nt, nt) + diag(tabulate(type[idx] + 1, nt))
    }
    out
  }
  t_frnn <- timed(ref <- frnn_totals(radii[3]), reps = 1)
  cat(sprintf("totals at r = %.1f, 1 thread: %.3f s; dbscan::frNN + counting: %.3f s; speed-up %.1f (target >= 5); same counts: %s\n",
              radii[3], t_tot, t_frnn, t_frnn / t_tot, isTRUE(all.equal(tot, ref, check.attributes = FALSE))))
}

# 4. Peak memory at three sizes (fresh processes, same neighbours per cell):
# the growth per added cell stays flat when memory is linear in n.
if (n >= 1e6) {
  me <- sub("^--file=", "", grep("^--file=", commandArgs(FALSE), value = TRUE))
  sizes <- c(2.5e5, 5e5, 1e6)
  kb <- vapply(sizes, function(m) scan(text = system2(file.path(R.home("bin"), "Rscript"),
                                                      c(me, "--memory", m), stdout = TRUE),
                                       quiet = TRUE), 0)
  for (i in seq_along(sizes))
    cat(sprintf("peak memory with multi_radius_totals (5 radii), %g cells: %.0f MB%s\n", sizes[i],
                kb[i] / 1024, if (i > 1) sprintf("; %.0f bytes per added cell",
                                                  (kb[i] - kb[i - 1]) * 1024 / (sizes[i] - sizes[i - 1])) else ""))
}
