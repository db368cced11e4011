# Time of the outside probabilities per dimension: the quadrature's cost grows
# like (20 m)^(d - 1) under its node budget, the lattice estimate's with the
# number of rules its error needs. Run on its own:
#   R_LIBS=<private library> Rscript bench/mvn.R
library(talvoR)
rt <- function(name, ...) .Call(paste0("_talvoR_", name), ..., PACKAGE = "talvoR")

time_of <- function(f, reps) {
  t <- system.time(for (i in seq_len(reps)) f())[["elapsed"]]
  1000 * t / reps
}

rows <- list()
for (rho in c(0.5, 0.9)) {
  for (d in 1:6) {
    cov <- rho^abs(outer(seq_len(d), seq_len(d), "-"))
    b <- rep(2.5, d)
    reps <- if (d >= 4) 5 else 50
    q <- rt("stats_mvn_outside_qmc", -b, b, cov, 1e-4, 1e5)
    rows[[length(rows) + 1]] <- data.frame(
      rho = rho, d = d,
      quadrature_ms = time_of(function() rt("stats_mvn_outside_quadrature", -b, b, cov), reps),
      qmc_ms = time_of(function() rt("stats_mvn_outside_qmc", -b, b, cov, 1e-4, 1e5), reps),
      qmc_points = q$points, qmc_error = signif(q$error, 3),
      difference = signif(q$p - rt("stats_mvn_outside_quadrature", -b, b, cov), 3))
  }
}
print(do.call(rbind, rows), row.names = FALSE)
