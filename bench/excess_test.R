# The excess test with tau2 estimated on 200 image rows in 40 units, next to
# the peer route (rows pooled to units, metafor's Paule-Mandel fit,
# clubSandwich's CR2 Satterthwaite test of the group difference); and both
# row builders on 1,000 images of 10 types.
#   R_LIBS=<library with talvoR> Rscript bench/excess_test.R
library(talvoR)
# Routines are called through their resolved symbols: looking a routine up
# by name costs tens of microseconds per call, more than the builders do.
routine <- function(name) getNativeSymbolInfo(paste0("_talvoR_", name), "talvoR")
excess_test <- routine("stats_excess_test")
excess_rows <- routine("stats_excess_image_rows")
allocation_rows <- routine("stats_allocation_image_rows")

# Run as Rscript bench/<name>.R: the shared timer sits beside this file.
bench_dir <- dirname(sub("^--file=", "", grep("^--file=", commandArgs(FALSE), value = TRUE)[1]))
source(file.path(bench_dir, "timing.R"))

set.seed(1)
n_units <- 40L
unit <- rep(0:(n_units - 1L), each = 5L)
group <- as.integer(unit >= n_units / 2)
J <- length(unit)
n <- runif(J, 5, 40); E <- runif(J, 1, 10); v <- n * runif(J, 0.5, 3)
O <- E + n * (rnorm(n_units, sd = 0.3)[unit + 1] + 0.2 * group) + rnorm(J) * sqrt(v)
rows <- list(img = seq_len(J) - 1L, O = O, E = E, n = n, v = v)

ours <- function() .Call(excess_test, rows, unit, group, n_units, TRUE, "standard", FALSE)
peer <- function() {
  y <- (rows$O - rows$E) / rows$n; s <- rows$v / rows$n^2
  info <- as.numeric(tapply(1 / s, unit, sum))
  yu <- as.numeric(tapply(y / s, unit, sum)) / info
  comp <- as.numeric(tapply(group, unit, `[`, 1))
  fit <- metafor::rma.uni(yu, 1 / info, mods = ~ comp, method = "PM",
                          control = list(tol = 1e-14, maxiter = 1000))
  ct <- clubSandwich::coef_test(fit, vcov = "CR2", cluster = seq_along(yu),
                                test = "Satterthwaite")
  list(tau2 = fit$tau2, difference = ct$beta[2], se = ct$SE[2], df = ct$df_Satt[2],
       p = ct$p_Satt[2])
}

r <- ours(); p <- peer()
rel <- vapply(names(p), function(k) abs(r[[k]] - p[[k]]) / abs(p[[k]]), 0)
t_ours <- time_call(ours)[["median"]]
t_peer <- time_call(peer, budget = 3)[["median"]]
cat(sprintf("excess test, 200 rows in 40 units, tau2 estimated (%.4g):\n", r$tau2))
cat(sprintf("  stats_excess_test %10.1f us\n", 1e6 * t_ours))
cat(sprintf("  peer route        %10.1f us   (%.0f times slower)\n", 1e6 * t_peer, t_peer / t_ours))
cat(sprintf("  largest relative difference over tau2, difference, se, df, p: %.2g\n", max(rel)))

# Builders: a image blocks as the neighbour queries lay them out.
B <- 1000L; K <- 10L
counts <- matrix(as.numeric(rpois(B * K, 30)), B, K)
totals <- array(0, c(K, K, B)); sq <- any <- totals
for (m in seq_len(B)) {
  totals[, , m] <- matrix(rpois(K * K, 40), K, K)
  sq[, , m] <- totals[, , m]^2 / 5 + 1
  any[, , m] <- pmin(matrix(rpois(K * K, 15), K, K), counts[m, ])  # stays double
}
a <- as.vector(totals); b <- as.vector(sq); an <- as.vector(any); ones <- matrix(1, K, B)
none <- matrix(0, 0, 0)
t_ex <- time_call(function() .Call(excess_rows, a, b, counts, 3L, 7L, FALSE, none,
                                numeric(0), NULL))[["median"]]
t_al <- time_call(function() .Call(allocation_rows, an, ones, counts, 3L,
                                7L, none, numeric(0), NULL))[["median"]]
cat(sprintf("row builders, %d images of %d types, one pair per call (R conversions included):\n", B, K))
cat(sprintf("  stats_excess_image_rows     %8.1f us\n", 1e6 * t_ex))
cat(sprintf("  stats_allocation_image_rows %8.1f us\n", 1e6 * t_al))
