# Time of the radius combination rules and of the t tail behind them.
#   R_LIBS=<library with talvoR> Rscript bench/combination.R
library(talvoR)
rt <- function(name, ...) .Call(paste0("_talvoR_", name), ..., PACKAGE = "talvoR")

# Run as Rscript bench/<name>.R: the shared timer sits beside this file.
bench_dir <- dirname(sub("^--file=", "", grep("^--file=", commandArgs(FALSE), value = TRUE)[1]))
source(file.path(bench_dir, "timing.R"))

# Influence of nested discs: neighbouring radii correlated about 0.8.
influence <- function(d, n = 200, rho = 0.8, seed = 1) {
  set.seed(seed)
  U <- matrix(rnorm(n * d), n, d)
  for (j in seq_len(d)[-1]) U[, j] <- rho * U[, j - 1] + sqrt(1 - rho^2) * U[, j]
  U
}
cosine <- function(U) { S <- crossprod(U); S / sqrt(outer(diag(S), diag(S))) }

cat("stats_max_t, default error target (1e-4, at most 100000 lattice points)\n")
cat(sprintf("%3s %12s %8s %10s %10s %8s\n", "d", "ms/call", "reps", "p", "qmc error", "points"))
for (d in c(2, 4, 6)) {
  U <- influence(d)
  t <- seq(1.6, 2.4, length.out = d)
  df <- rep(20, d)
  tm <- time_call(function() rt("stats_max_t", U, t, df))
  p <- rt("stats_max_t", U, t, df)$p
  # The lattice integration max-T runs from three radii on, with its diagnostics.
  M <- max(-qnorm(pt(t, df, lower.tail = FALSE)))
  q <- if (d >= 3) rt("stats_mvn_outside_qmc", rep(-M, d), rep(M, d), cosine(U), 1e-4, 1e5)
       else list(error = NA, points = NA)
  cat(sprintf("%3d %12.3f %8d %10.6f %10.2e %8s\n", d, 1e3 * tm[["median"]], as.integer(tm[["reps"]]),
              p, q$error, format(q$points)))
}

cat("\nstats_pt_two_sided, 1e6 values in one call\n")
set.seed(2)
tt <- rnorm(1e6, sd = 3)
for (df in c(3, 25, 1e4)) {
  ours <- time_call(function() rt("stats_pt_two_sided", tt, df), budget = 3)
  base <- time_call(function() 2 * pt(-abs(tt), df), budget = 3)
  cat(sprintf("df = %-6g %8.1f ms (%5.1f ns/value); R's 2 * pt(-|t|, df): %8.1f ms\n", df,
              1e3 * ours[["median"]], 1e3 * ours[["median"]], 1e3 * base[["median"]]))
}
