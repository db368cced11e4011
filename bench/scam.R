# Time of the GCV-searched penalised fit: an unconstrained two-term problem of
# 2,000 rows with 20-column P-spline bases and second-difference penalties,
# X'X and X'y formed in R inside the timing, beside mgcv::gam (GCV.Cp) on the
# same rows and mgcv::magic on the same design; then a monotone fit (a
# cumulative positive-increment spline beside a free P-spline). Both fits are
# also timed from cross products formed beforehand, the library's own time.
# Run on its own:
#   R_LIBS=<private library> Rscript bench/scam.R [fits]
library(talvoR)
suppressPackageStartupMessages(library(mgcv))
rt <- function(name, ...) .Call(paste0("_talvoR_", name), ..., PACKAGE = "talvoR")

n_fits <- as.integer(commandArgs(trailingOnly = TRUE)[1])
if (is.na(n_fits)) n_fits <- 50L
n <- 2000L
form <- y ~ s(x1, bs = "ps", k = 20) + s(x2, bs = "ps", k = 20)
set.seed(20261215)
sets <- lapply(seq_len(n_fits), function(i) {
  d <- data.frame(x1 = runif(n), x2 = runif(n))
  d$y <- sin(2 * pi * d$x1) + exp(2 * d$x2) / 4 + rnorm(n, sd = 0.4)
  G <- gam(form, data = d, fit = FALSE)
  p <- ncol(G$X)
  S <- Map(function(s, off) {
    m <- matrix(0, p, p)
    i <- off:(off + nrow(s) - 1)
    m[i, i] <- s
    m
  }, G$S, G$off)
  list(d = d, G = G, S = S, p = p)
})

fit_ours <- function(s) {
  X <- s$G$X
  rt("scamMonoFit", crossprod(X), drop(crossprod(X, s$d$y)), sum(s$d$y^2), n, s$S,
     rep(FALSE, s$p), rep(0, s$p), as.integer(s$G$off - 1), vapply(s$G$S, nrow, 1L))
}
fit_magic <- function(s) magic(s$d$y, s$G$X, sp = c(-1, -1), S = s$G$S, off = s$G$off)

ours <- vector("list", n_fits)
t_ours <- system.time(for (i in seq_len(n_fits)) ours[[i]] <- fit_ours(sets[[i]]))[["elapsed"]]
# The same fits from their cross products.
cross <- lapply(sets, function(s) {
  list(xtx = crossprod(s$G$X), xty = drop(crossprod(s$G$X, s$d$y)), yy = sum(s$d$y^2), S = s$S,
       mono = rep(FALSE, s$p), start = rep(0, s$p), first = as.integer(s$G$off - 1),
       size = vapply(s$G$S, nrow, 1L))
})
fit_cross <- function(c) rt("scamMonoFit", c$xtx, c$xty, c$yy, n, c$S, c$mono, c$start, c$first, c$size)
t_cross <- system.time(for (c in cross) fit_cross(c))[["elapsed"]]
t_gam <- system.time(for (s in sets) gam(form, data = s$d, method = "GCV.Cp"))[["elapsed"]]
mags <- vector("list", n_fits)
t_magic <- system.time(for (i in seq_len(n_fits)) mags[[i]] <- fit_magic(sets[[i]]))[["elapsed"]]
gcv_diff <- vapply(seq_len(n_fits), function(i) ours[[i]]$gcv - mags[[i]]$score, 0)
rho_diff <- vapply(seq_len(n_fits), function(i) max(abs(ours[[i]]$rho - log(mags[[i]]$sp))), 0)

# Monotone: an increasing term in x1 as cumulative positive increments of a
# 20-column B-spline basis, beside the free P-spline in x2.
bspline <- function(x, k) {
  h <- 1 / (k - 3)
  splines::splineDesign(seq(-3 * h, 1 + 3 * h, by = h), x, ord = 4)
}
mono_sets <- lapply(seq_len(n_fits), function(i) {
  x1 <- runif(n); x2 <- runif(n)
  y <- plogis(8 * (x1 - 0.5)) + 0.5 * sin(2 * pi * x2) + rnorm(n, sd = 0.3)
  X <- cbind(bspline(x1, 20) %*% lower.tri(diag(20), diag = TRUE), bspline(x2, 20)[, -1])
  p <- ncol(X)
  S1 <- S2 <- matrix(0, p, p)
  S1[2:20, 2:20] <- crossprod(diff(diag(19)))
  S2[21:p, 21:p] <- crossprod(diff(diag(19), differences = 2))
  list(X = X, y = y, S = list(S1, S2), mono = seq_len(p) %in% 2:20)
})
mono_cross <- lapply(mono_sets, function(s) {
  list(xtx = crossprod(s$X), xty = drop(crossprod(s$X, s$y)), yy = sum(s$y^2), S = s$S, mono = s$mono,
       start = ifelse(s$mono, 0.1, 0), first = c(1L, 20L), size = c(19L, 19L))
})
t_mono_cross <- system.time(for (c in mono_cross) fit_cross(c))[["elapsed"]]
mono_ok <- logical(n_fits)
t_mono <- system.time(for (i in seq_len(n_fits)) {
  s <- mono_sets[[i]]
  f <- rt("scamMonoFit", crossprod(s$X), drop(crossprod(s$X, s$y)), sum(s$y^2), n, s$S, s$mono,
          ifelse(s$mono, 0.1, 0), c(1L, 20L), c(19L, 19L))
  mono_ok[i] <- f$ok
})[["elapsed"]]

cat(sprintf("%d fits, %d rows, two 20-column P-spline terms (p = %d), second-difference penalties\n",
            n_fits, n, sets[[1]]$p))
cat(sprintf("scamMonoFit (X'X in R included): %8.3f ms per fit\n", 1000 * t_ours / n_fits))
cat(sprintf("scamMonoFit from cross products: %8.3f ms per fit\n", 1000 * t_cross / n_fits))
cat(sprintf("mgcv::gam GCV.Cp                : %8.3f ms per fit  (ratio %.2f)\n",
            1000 * t_gam / n_fits, t_gam / t_ours))
cat(sprintf("mgcv::magic on the same design  : %8.3f ms per fit  (ratio %.2f)\n",
            1000 * t_magic / n_fits, t_magic / t_ours))
# The search stops when |g| R / GCV <= 6.0554e-6: on a GCV that is nearly
# flat in one rho it can stop short of magic's point.
cat(sprintf("GCV minus magic's: largest %.2g, smallest %.2g; within 1e-6 in %d of %d fits\n",
            max(gcv_diff), min(gcv_diff), sum(gcv_diff <= 1e-6), n_fits))
cat(sprintf("rho differs from magic's by at most %.3g (median %.2g)\n", max(rho_diff), median(rho_diff)))
cat(sprintf("monotone fit (p = 39, two smoothing parameters): %8.3f ms per fit, %d of %d ok\n",
            1000 * t_mono / n_fits, sum(mono_ok), n_fits))
cat(sprintf("monotone fit from cross products               : %8.3f ms per fit\n",
            1000 * t_mono_cross / n_fits))

# The same monotone fits with y in units 1e-3 and 1e3: the search reads no
# units of y, so the GCV scales by c^2 and the free term's rho stays put.
units <- vapply(c(1e-3, 1e3), function(c) {
  worst <- 0
  for (i in seq_len(min(n_fits, 10L))) {
    s <- mono_sets[[i]]
    one <- function(c) rt("scamMonoFit", crossprod(s$X), drop(crossprod(s$X, c * s$y)), sum((c * s$y)^2),
                          n, s$S, s$mono, ifelse(s$mono, 0.1 * c, 0), c(1L, 20L), c(19L, 19L))
    a <- one(1); b <- one(c)
    worst <- max(worst, if (a$ok && b$ok) abs(b$gcv / c^2 / a$gcv - 1) + abs(b$rho[2] - a$rho[2]) else Inf)
  }
  worst
}, 0)
cat(sprintf("monotone fits with y in units 1e-3 / 1e3: GCV and free rho off by at most %.2g / %.2g\n",
            units[1], units[2]))
