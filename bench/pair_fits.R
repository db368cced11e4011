# One Poisson pair fit with its CR2 variance on 4,000 rows (40 patients x 5
# images x 20 rows) against glm + clubSandwich::vcovCR + coef_test on the same
# rows, on both adjustment routes: exposure constant within images (images as
# units) and unequal weights (rows as units). Target: at least 50 times faster,
# results within 1e-9.
#
#   R_LIBS=<lib with talvoR> Rscript bench/pair_fits.R
library(talvoR)
suppressPackageStartupMessages(library(clubSandwich))
rt <- function(name, ...) .Call(paste0("_talvoR_", name), ..., PACKAGE = "talvoR")

set.seed(42)
n_pat <- 40L
n_img <- 5L
n_row <- 20L
d <- expand.grid(row = seq_len(n_row), img = seq_len(n_img), pat = seq_len(n_pat))
d$group <- as.integer(d$pat > n_pat / 2)
d$img <- 100L * d$pat + d$img
n <- nrow(d)

# Seconds per call: the best of three runs of reps calls each.
time_of <- function(f, reps) {
  f()  # warm up
  min(vapply(1:3, function(k) system.time(for (i in seq_len(reps)) f())[["elapsed"]], 0)) / reps
}

ours <- function(d) rt("fit_pair_poisson_cpp", d$pat, d$img, d$group, as.double(d$y), d$e,
                       "mle", "fast", FALSE)
# glm's final weights lag its coefficients by one step, so it starts at the
# exact estimate (which it keeps).
peer <- function(d, start) {
  g <- glm(y ~ factor(group), offset = log(e), family = poisson, data = d, start = start,
           control = glm.control(epsilon = 1e-14, maxit = 100))
  V <- vcovCR(g, cluster = d$pat, type = "CR2")
  ct <- coef_test(g, vcov = V, test = "Satterthwaite")
  c(V[2, 2], ct$df_Satt[2])
}

cat(sprintf("%d rows, %d patients, %d images each; %d cores\n", n, n_pat, n_img,
            parallel::detectCores()))
cat(sprintf("%-36s %10s %10s %8s %10s\n", "exposure", "talvoR s", "peer s", "ratio", "max rel"))
for (vary in c(FALSE, TRUE)) {
  d$e <- if (vary) runif(n, 0.5, 4) else rep(runif(n_pat * n_img, 0.5, 4), each = n_row)
  d$y <- rpois(n, d$e * ifelse(d$group == 1, 1.4, 1))
  f <- ours(d)
  start <- c(f$beta[1], f$beta[2] - f$beta[1])
  t_ours <- time_of(function() ours(d), reps = 200)
  t_peer <- time_of(function() peer(d, start), reps = 1)
  p <- peer(d, start)
  err <- max(abs(c(f$v_hat, f$df) - p) / abs(p))
  cat(sprintf("%-36s %10.5f %10.3f %8.0f %10.1e\n",
              if (vary) "unequal weights (rows, quadrature)" else "constant within images (eigen)",
              t_ours, t_peer, t_peer / t_ours, err))
}
