# Time of the concave hull of 100,000 uniform points (concavity 2, threshold
# 0) against grDevices::chull on the same points, and the share of the
# rounding of the 200,000 coordinates (round4 compiled from the source tree).
# Everything runs on one core.
#
#   R_LIBS=/tmp/talvo-dev/hull/lib Rscript bench/concave_hull.R   # from the repository root
suppressPackageStartupMessages(library(talvoR))
rt <- function(name, ...) .Call(paste0("_talvoR_", name), ..., PACKAGE = "talvoR")

best <- function(f, reps = 5L) min(vapply(seq_len(reps), function(i) system.time(f())[["elapsed"]], 0))

set.seed(1)
n <- 100000L
layouts <- list(
  uniform = function() list(x = runif(n, 0, 1000), y = runif(n, 0, 1000)),
  # two dense blobs and a sparse band, as tissue regions look
  patchy = function() {
    k <- sample(3, n, replace = TRUE, prob = c(0.45, 0.45, 0.1))
    list(x = ifelse(k == 1, rnorm(n, 300, 60), ifelse(k == 2, rnorm(n, 700, 80), runif(n, 0, 1000))),
         y = ifelse(k == 1, rnorm(n, 300, 60), ifelse(k == 2, rnorm(n, 600, 50), runif(n, 0, 150))))
  })

rows <- list()
for (name in names(layouts)) {
  p <- layouts[[name]]()
  t_hull <- best(function() rt("concaveHullR", p$x, p$y, 2, 0))
  t_chull <- best(function() grDevices::chull(p$x, p$y), 10L)
  m <- nrow(rt("concaveHullR", p$x, p$y, 2, 0)) - 1L
  rows[[name]] <- data.frame(layout = name, points = n, ring_vertices = m, hull_s = t_hull,
                             chull_s = t_chull, ratio = t_hull / t_chull)
}
print(do.call(rbind, rows), row.names = FALSE, digits = 3)

# round4 alone, on 200,000 coordinates.
src <- normalizePath(file.path("src", "pairwise", "core", "hull_numbers.cpp"), mustWork = FALSE)
if (file.exists(src) && requireNamespace("Rcpp", quietly = TRUE)) {
  code <- sprintf('
// [[Rcpp::plugins(cpp17)]]
#include <Rcpp.h>
#include "%s"
// [[Rcpp::export]]
double round_all(Rcpp::NumericVector v) {
  double s = 0;
  for (double x : v) s += concave::detail::round4(x);
  return s;
}', src)
  Sys.setenv(PKG_CPPFLAGS = paste0("-I", normalizePath("src")))
  Rcpp::sourceCpp(code = code, env = environment(), verbose = FALSE,
                  cacheDir = tempfile("hullbench"))
  v <- runif(2 * n, 0, 1000)
  t_round <- best(function() round_all(v))
  cat(sprintf("round4 of %d coordinates: %.4f s (%.0f ns each)\n", length(v), t_round,
              1e9 * t_round / length(v)))
} else {
  cat("run from the repository root to time round4\n")
}
