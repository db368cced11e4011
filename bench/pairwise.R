# Per-image L summaries and k-NN composition ratios on 64 images of 4,000
# uniform cells (4 types, 6 type pairs, radii 10 to 50), against spatstat's
# Kcross (correction "none") and FNN's kd-tree k-NN, run image by image.
#
#   R_LIBS=/tmp/talvo-dev/pairwise/lib Rscript bench/pairwise.R
suppressPackageStartupMessages({
  library(talvoR)
  library(spatstat.geom)
  library(spatstat.explore)
  library(FNN)
})
rt <- function(name, ...) .Call(paste0("_talvoR_", name), ..., PACKAGE = "talvoR")

B <- 64L; per <- 4000L; K <- 4L; side <- 1000
radii <- c(10, 20, 30, 40, 50)
pairs <- rbind(c(1, 2), c(2, 1), c(1, 3), c(3, 4), c(2, 2), c(4, 1))
cores <- parallel::detectCores()
reps <- 3L

set.seed(7)
n <- B * per
x <- runif(n, 0, side); y <- runif(n, 0, side); type <- sample(K, n, TRUE)
offsets <- as.integer(c(0, cumsum(rep(per, B))))
flags <- rep(TRUE, K)

best <- function(f) min(vapply(seq_len(reps), function(i) system.time(f())[["elapsed"]], 0))
# Best elapsed time of a few runs with the CPU time of that run (all threads):
# a speed-up below the thread count with CPU time near the one-thread time
# means the cores were busy with other work.
best_cpu <- function(f) {
  runs <- vapply(seq_len(reps), function(i) {
    s <- system.time(f())
    c(s[["elapsed"]], s[["user.self"]] + s[["sys.self"]])
  }, c(0, 0))
  runs[, which.min(runs[1, ])]
}
pairwise <- function(ec, threads) rt("getPairwiseCpp", x, y, type, offsets, K, radii, TRUE, flags,
                                     flags, as.integer(pairs[, 1]), as.integer(pairs[, 2]), ec, FALSE,
                                     as.integer(threads), NULL, NULL, NULL)

# spatstat, one point pattern per image built inside the timing; every bin is
# used and every type seen at this density, so the summary is the plain sum.
spatstat_summaries <- function() {
  out <- matrix(NA_real_, B, nrow(pairs))
  for (m in seq_len(B)) {
    rows <- (offsets[m] + 1):offsets[m + 1]
    X <- ppp(x[rows], y[rows], window = owin(range(x[rows]), range(y[rows])),
             marks = factor(type[rows], 1:K))
    grid <- c(0, pmin(radii, min(diff(range(x[rows])), diff(range(y[rows]))) / 2.01))
    for (j in seq_len(nrow(pairs))) {
      f <- pairs[j, 1]; t <- pairs[j, 2]
      kc <- suppressWarnings(Kcross(X, as.character(f), as.character(t), r = grid, correction = "none"))
      nf <- sum(type[rows] == f)
      k <- kc$un[-1] * if (f == t) (nf - 1) / nf else 1
      out[m, j] <- sum(sqrt(k / pi)) - sum(grid)
    }
  }
  out
}

load <- tryCatch(scan("/proc/loadavg", n = 1, quiet = TRUE), error = function(e) NA)
cat(sprintf("%d images x %d cells, %d types, %d pairs, radii %s; %d cores, best of %d, load %.1f\n\n",
            B, per, K, nrow(pairs), paste(radii, collapse = "/"), cores, reps, load))

ours <- pairwise(FALSE, 1L)
theirs <- spatstat_summaries()
t_ours <- best(function() pairwise(FALSE, 1L))
t_theirs <- best(spatstat_summaries)
cat(sprintf("L summary, no edge correction: getPairwiseCpp 1 thread %.3f s, spatstat Kcross %.2f s, %.1fx; max |diff| %.1e\n",
            t_ours, t_theirs, t_theirs / t_ours, max(abs(ours - theirs))))

t_ec1 <- best_cpu(function() pairwise(TRUE, 1L))
t_ec8 <- best_cpu(function() pairwise(TRUE, 8L))
stopifnot(identical(pairwise(TRUE, 1L), pairwise(TRUE, 8L)))
cat(sprintf("L summary, edge corrected: 1 thread %.3f s, 8 threads %.3f s (cpu %.3f s), %.1fx\n",
            t_ec1[1], t_ec8[1], t_ec8[2], t_ec1[1] / t_ec8[1]))

k <- 10L
prop <- function(threads) rt("getPairwisePropCpp", x, y, type, offsets, K, k, as.integer(pairs[, 1]),
                             as.integer(pairs[, 2]), FALSE, as.integer(threads))
fnn_ratios <- function() {
  out <- matrix(NA_real_, B, nrow(pairs))
  for (m in seq_len(B)) {
    rows <- (offsets[m] + 1):offsets[m + 1]
    nn <- get.knn(cbind(x[rows], y[rows]), k, algorithm = "kd_tree")$nn.index
    tm <- type[rows]
    counts <- table(factor(rep(tm, k), 1:K), factor(tm[nn], 1:K))
    cells <- tabulate(tm, K)
    out[m, ] <- (counts[pairs] / cells[pairs[, 1]] / k) / (cells[pairs[, 2]] / per)
  }
  out
}
stopifnot(max(abs(prop(1L) - fnn_ratios())) < 1e-12)
t_p1 <- best(function() prop(1L))
t_p8 <- best(function() prop(8L))
t_fnn <- best(fnn_ratios)
cat(sprintf("10-NN ratios: getPairwisePropCpp 1 thread %.3f s, 8 threads %.3f s; FNN kd-tree + table %.3f s (%.1fx vs 1 thread)\n",
            t_p1, t_p8, t_fnn, t_fnn / t_p1))
