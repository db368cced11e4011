# Time of the design tests against metafor + clubSandwich on 200 image rows in
# 40 units, p = 3 (two group columns and an image covariate), tau2 estimated.
# The peer is handed our tau2 and only fits and adjusts.
#   R_LIBS=<library with talvoR> Rscript bench/design_tests.R
suppressPackageStartupMessages({
  library(talvoR); library(metafor); library(clubSandwich)
})
rt <- function(name, ...) .Call(paste0("_talvoR_", name), ..., PACKAGE = "talvoR")

ms_per_call <- function(f, reps) {
  f()
  1000 * system.time(for (i in seq_len(reps)) f())[["elapsed"]] / reps
}

set.seed(42)
U <- 40; unit <- rep(0:(U - 1), each = 5); J <- length(unit)
grp <- rep(rep(0:1, U / 2), each = 5)
n <- runif(J, 5, 30); E <- runif(J, 10, 50); v <- runif(J, 2, 20); cov <- rnorm(J)
O <- E + n * (0.2 * grp + 0.1 * cov + rnorm(U, sd = 0.3)[unit + 1]) + rnorm(J, sd = sqrt(v))
rows <- list(img = seq_len(J) - 1L, O = O, E = E, n = n, v = v)
D <- cbind(grp == 0, grp == 1, cov) * 1
L <- c(-1, 1, 0)
C <- rbind(c(-1, 1, 0), c(0, 0, 1))

ours <- rt("stats_design_test", rows, unit, U, D, L, -1)
yi <- (O - E) / n; vi <- v / n^2
peer_fit <- function() rma.mv(yi, vi, mods = ~ 0 + D, random = ~ 1 | unit, sigma2 = ours$tau2)
fit <- peer_fit()
peer_t <- function() coef_test(peer_fit(), vcov = "CR2", test = "Satterthwaite", cluster = unit)
peer_joint <- function() Wald_test(peer_fit(), constraints = C, vcov = "CR2", cluster = unit,
                                   test = "HTZ")

t_ours <- ms_per_call(function() rt("stats_design_test", rows, unit, U, D, L, -1), 2000)
t_joint <- ms_per_call(function() rt("stats_design_joint_test", rows, unit, D, C, -1, FALSE), 2000)
t_peer <- ms_per_call(peer_t, 20)
t_peer_joint <- ms_per_call(peer_joint, 20)

cat(sprintf("tau2 estimate %.5f (one contrast, estimate %.4f, se %.4f, df %.2f)\n",
            ours$tau2, ours$estimate, ours$se, ours$df))
cat(sprintf("%-52s %10s\n", "call", "ms/call"))
cat(sprintf("%-52s %10.3f\n", "stats_design_test, tau2 estimated", t_ours))
cat(sprintf("%-52s %10.3f\n", "rma.mv at that tau2 + coef_test(CR2, Satterthwaite)", t_peer))
cat(sprintf("%-52s %10.1f\n", "  ratio", t_peer / t_ours))
cat(sprintf("%-52s %10.3f\n", "stats_design_joint_test (2 contrasts), tau2 estimated", t_joint))
cat(sprintf("%-52s %10.3f\n", "rma.mv at that tau2 + Wald_test(CR2, HTZ)", t_peer_joint))
cat(sprintf("%-52s %10.1f\n", "  ratio", t_peer_joint / t_joint))

# The CR2 step per unit: 20 units of 1,000 images each, one contrast at a
# given tau2 (the work grows with the images of a unit).
set.seed(43)
U2 <- 20; r2 <- 1000; unit2 <- rep(0:(U2 - 1), each = r2); J2 <- length(unit2)
grp2 <- rep(rep(0:1, U2 / 2), each = r2)
n2 <- runif(J2, 5, 30); E2 <- runif(J2, 10, 50); v2 <- runif(J2, 2, 20); cov2 <- rnorm(J2)
O2 <- E2 + n2 * (0.2 * grp2 + 0.1 * cov2 + rnorm(U2, sd = 0.3)[unit2 + 1]) + rnorm(J2, sd = sqrt(v2))
rows2 <- list(img = seq_len(J2) - 1L, O = O2, E = E2, n = n2, v = v2)
D2 <- cbind(grp2 == 0, grp2 == 1, cov2) * 1
t_big <- ms_per_call(function() rt("stats_design_test", rows2, unit2, U2, D2, L, 0.05), 5)
t_big_tau <- ms_per_call(function() rt("stats_design_test", rows2, unit2, U2, D2, L, -1), 5)
cat(sprintf("%-52s %10.3f\n", "stats_design_test, 20 units of 1,000 images, tau2 given", t_big))
cat(sprintf("%-52s %10.3f\n", "  the same, tau2 estimated", t_big_tau))
