# Time of the random-intercept REML fit: 1,000 fits of 200 rows in 40 groups
# with 3 fixed effects, as a batch of .Calls, beside lme4::lmer at its default
# settings on the same data; then the largest relative difference from lmer at
# tight tolerances; then fits of 10^6 rows, where the pass over the rows
# dominates: 6 columns in 5,000 groups, and 40 columns in 40 and in 20 groups
# (no more groups than columns). Run on its own:
#   R_LIBS=<private library> Rscript bench/lmer.R [fits] [library ...]
# With libraries named, each large fit is timed in each of them side by side:
# one R process per library and round, the libraries taking turns, every
# process reading the same data; each prints its best of 3 and the line gives,
# per library, the best and the median over the rounds.
library(talvoR)
suppressPackageStartupMessages(library(lme4))
rt <- function(name, ...) .Call(paste0("_talvoR_", name), ..., PACKAGE = "talvoR")

args <- commandArgs(trailingOnly = TRUE)
n_fits <- as.integer(args[1])
if (is.na(n_fits)) n_fits <- 1000L
libraries <- args[-1]
n <- 200L; G <- 40L
set.seed(20261215)
fits <- lapply(seq_len(n_fits), function(i) {
  g <- sample(rep(seq_len(G), length.out = n))
  X <- cbind(1, rnorm(n), runif(n))
  w <- exp(runif(n, log(0.1), log(10)))
  theta <- exp(runif(1, log(0.1), log(3)))
  y <- drop(X %*% c(1, -0.5, 2)) + rnorm(G, sd = theta)[g] + rnorm(n) / sqrt(w)
  list(X = X, y = y, w = w, g = g, dat = data.frame(y = y, x1 = X[, 2], x2 = X[, 3], w = w, g = factor(g)))
})

ours <- vector("list", n_fits)
t_ours <- system.time(for (i in seq_len(n_fits)) {
  f <- fits[[i]]
  ours[[i]] <- rt("lmerRandomIntercept", f$X, f$y, f$w, f$g, G)
})[["elapsed"]]

form <- y ~ x1 + x2 + (1 | g)
t_lmer <- system.time(for (f in fits)
  suppressMessages(lmer(form, data = f$dat, weights = w, REML = TRUE)))[["elapsed"]]

tight <- lmerControl(optimizer = "nloptwrap", calc.derivs = FALSE,
                     optCtrl = list(xtol_abs = 1e-14, ftol_abs = 1e-15, xtol_rel = 1e-14, ftol_rel = 1e-15))
rel <- function(a, b) max(abs(a - b)) / max(abs(b))
diffs <- t(vapply(seq_len(n_fits), function(i) {
  f <- fits[[i]]
  o <- ours[[i]]
  # At these tolerances nloptwrap may stop on round-off, which it reports as a warning.
  m <- suppressWarnings(suppressMessages(
    lmer(form, data = f$dat, weights = w, REML = TRUE, control = tight)))
  dev <- suppressMessages(lmer(form, data = f$dat, weights = w, REML = TRUE, devFunOnly = TRUE))
  th <- unname(getME(m, "theta"))
  c(theta = abs(o$theta - th) / max(th, 1), theta_rel = if (th > 0) abs(o$theta - th) / th else NA,
    sigma = rel(o$sigma, sigma(m)), beta = rel(o$beta, unname(fixef(m))),
    vcov = rel(o$vcov, unname(as.matrix(vcov(m)))), criterion = dev(o$theta) - REMLcrit(m))
}, numeric(6)))

cat(sprintf("%d fits, %d rows, %d groups, 3 fixed effects\n", n_fits, n, G))
cat(sprintf("lmerRandomIntercept: %8.3f ms per fit\n", 1000 * t_ours / n_fits))
cat(sprintf("lme4::lmer default : %8.3f ms per fit\n", 1000 * t_lmer / n_fits))
cat(sprintf("speed-up           : %8.1f x\n", t_lmer / t_ours))
cat("largest difference from lmer at tight tolerances (theta: absolute below 1, relative above):\n")
print(signif(apply(abs(diffs[, c("theta", "sigma", "beta", "vcov")]), 2, max), 3))
cat(sprintf("our criterion above lmer's optimum: at most %.2g\n", max(diffs[, "criterion"])))
big <- diffs[, "theta_rel"] > 1e-6 & !is.na(diffs[, "theta_rel"])
cat(sprintf("fits with theta = 0: %d; theta off by more than 1e-6 relative: %d (largest estimate among them %.3g)\n",
            sum(vapply(ours, function(o) o$theta == 0, NA)), sum(big),
            if (any(big)) max(vapply(ours[big], function(o) o$theta, 0)) else NA))

# One large fit: an intercept and p - 1 normal covariates, weights over e^-2..e^2.
large_data <- function(p, n_groups) {
  set.seed(2)
  N <- 1e6
  g <- sample(rep(seq_len(n_groups), length.out = N))
  X <- cbind(1, matrix(rnorm(N * (p - 1)), N))
  w <- exp(runif(N, -1, 1))
  y <- drop(X %*% seq_len(p)) + rnorm(n_groups)[g] + rnorm(N) / sqrt(w)
  list(X = X, y = y, w = w, g = g, G = as.integer(n_groups))
}
best_of <- function(k, d) {
  min(vapply(seq_len(k), function(i) system.time(
    rt("lmerRandomIntercept", d$X, d$y, d$w, d$g, d$G))[["elapsed"]], 0))
}
# The same, in a process of its own that loads the library given.
child <- tempfile(fileext = ".R")
writeLines(c("a <- commandArgs(TRUE); d <- readRDS(a[1])",
             "suppressPackageStartupMessages(library(talvoR, lib.loc = a[2]))",
             "cat(min(vapply(1:3, function(i) system.time(.Call('_talvoR_lmerRandomIntercept',",
             "  d$X, d$y, d$w, d$g, d$G, PACKAGE = 'talvoR'))[['elapsed']], 0)))"), child)
rounds <- 5L
for (shape in list(c(6, 5000), c(40, 40), c(40, 20))) {
  d <- large_data(shape[1], shape[2])
  head <- sprintf("10^6 rows, %d columns, %d groups:", shape[1], shape[2])
  if (length(libraries) == 0) {
    cat(sprintf("%s %8.1f ms per fit (best of 7)\n", head, 1000 * best_of(7, d)))
    next
  }
  data_file <- tempfile(fileext = ".rds")
  saveRDS(d, data_file, compress = FALSE)
  times <- matrix(NA_real_, rounds, length(libraries))
  for (r in seq_len(rounds)) for (l in seq_along(libraries))
    times[r, l] <- as.numeric(system2("Rscript", c(child, data_file, libraries[l]), stdout = TRUE))
  unlink(data_file)
  cat(head, "best / median of", rounds, "rounds, each the best of 3, ms\n")
  for (l in seq_along(libraries))
    cat(sprintf("  %-40s %8.1f %8.1f\n", libraries[l], 1000 * min(times[, l]),
                1000 * median(times[, l])))
}
unlink(child)
