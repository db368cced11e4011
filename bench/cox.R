# The Cox fit on 400 data sets of 150 subjects with one covariate and tied
# times (the survival test's size), next to survival::coxph (formula interface)
# and survival::coxph.fit, both with Efron ties; the survival test on 500
# patients of 3 images each; raw calendar years; and 1000 subjects beside 5
# outlying covariate values.
#   R_LIBS=<library with talvoR> Rscript bench/cox.R
library(talvoR)
library(survival)
routine <- function(name) getNativeSymbolInfo(paste0("_talvoR_", name), "talvoR")
cox_fit <- routine("stats_cox_fit")
survival_test <- routine("stats_survival_test")

set.seed(1)
n_sets <- 400L; n <- 150L
sets <- lapply(seq_len(n_sets), function(k) {
  x <- rnorm(n)
  list(time = as.double(pmin(ceiling(rexp(n, exp(0.5 * x)) * 4), 12)),
       status = rbinom(n, 1, 0.7), x = matrix(x, n, 1))
})
ctl <- coxph.control(timefix = FALSE)

ours <- function() lapply(sets, function(s) .Call(cox_fit, s$time, s$status, s$x))
formula_peer <- function() lapply(sets, function(s) {
  time <- s$time; status <- s$status; x <- s$x
  coxph(Surv(time, status) ~ x, ties = "efron", control = ctl)
})
fit_peer <- function() lapply(sets, function(s)
  coxph.fit(s$x, Surv(s$time, s$status), strata = NULL, offset = NULL, init = NULL,
            control = ctl, weights = NULL, method = "efron", rownames = NULL))

# Best of five interleaved rounds; each round runs the 400 fits `times[j]`
# times, so that the fastest is still timed over about 0.2 s.
times <- c(ours = 10, coxph = 1, coxph.fit = 3)
t <- matrix(0, 5, 3, dimnames = list(NULL, names(times)))
for (rep in 1:5) {
  t[rep, 1] <- system.time(for (i in seq_len(times[1])) r <- ours())[["elapsed"]]
  t[rep, 2] <- system.time(for (i in seq_len(times[2])) f <- formula_peer())[["elapsed"]]
  t[rep, 3] <- system.time(for (i in seq_len(times[3])) g <- fit_peer())[["elapsed"]]
}
best <- apply(t, 2, min) / times
dl <- max(vapply(seq_len(n_sets), function(k)
  abs(r[[k]]$loglik - f[[k]]$loglik[2]) / abs(f[[k]]$loglik[2]), 0))
db <- max(vapply(seq_len(n_sets), function(k) abs(r[[k]]$beta - coef(f[[k]])), 0))
cat(sprintf("%d Cox fits of %d subjects, one covariate, tied times (%d refused):\n", n_sets, n,
            sum(!vapply(r, `[[`, TRUE, "ok"))))
cat(sprintf("  stats_cox_fit        %8.2f ms\n", 1e3 * best[["ours"]]))
cat(sprintf("  survival::coxph      %8.1f ms   (%.0f times slower)\n", 1e3 * best[["coxph"]],
            best[["coxph"]] / best[["ours"]]))
cat(sprintf("  survival::coxph.fit  %8.1f ms   (%.0f times slower)\n", 1e3 * best[["coxph.fit"]],
            best[["coxph.fit"]] / best[["ours"]]))
cat(sprintf("  largest relative loglik difference to coxph %.2g, largest beta difference %.2g\n",
            dl, db))

# Survival test: 500 patients of 3 images each, with an image covariate.
k <- 500L
unit <- rep(0:(k - 1L), each = 3L); J <- length(unit)
b <- rnorm(k, sd = 0.3)
nn <- runif(J, 5, 40); E <- runif(J, 1, 10); v <- nn * runif(J, 0.5, 2)
rows <- list(img = seq_len(J) - 1L, O = E + nn * (0.2 + b[unit + 1]) + rnorm(J) * sqrt(v),
             E = E, n = nn, v = v)
score <- rnorm(k) + b; time <- rexp(k, exp(2 * b)); status <- rbinom(k, 1, 0.75)
cov <- rnorm(J)
el <- function(covariate) min(replicate(5, system.time(for (i in 1:100)
  .Call(survival_test, rows, unit, k, score, time, status, covariate))[["elapsed"]])) / 100
cat(sprintf("survival test, %d patients of 3 images: %.2f ms without, %.2f ms with a covariate\n",
            k, 1e3 * el(numeric(0)), 1e3 * el(cov)))

# Raw calendar years: age, yr and yr^2 for yr in 1995-2003, 5,000 subjects, next
# to coxph on the same columns.
set.seed(2)
n <- 5000L
yr <- as.double(sample(1995:2003, n, TRUE)); age <- rnorm(n, 60, 10); u <- yr - 1999
ty <- rexp(n, exp(0.03 * (age - 60) + 0.05 * u + 0.002 * u^2)); sy <- rbinom(n, 1, 0.8)
xy <- cbind(age, yr, yr^2)
ry <- .Call(cox_fit, ty, sy, xy)
fy <- coxph(Surv(ty, sy) ~ xy, ties = "efron", control = ctl)
ey <- function(f, reps = 50) min(replicate(5, system.time(for (i in 1:reps) f())[["elapsed"]])) / reps
cat(sprintf("raw years, %d subjects, 3 covariates (ok %s): stats_cox_fit %.2f ms, coxph %.1f ms, loglik difference %.2g\n",
            n, ry$ok, 1e3 * ey(function() .Call(cox_fit, ty, sy, xy)),
            1e3 * ey(function() coxph(Surv(ty, sy) ~ xy, ties = "efron", control = ctl), 5),
            abs(ry$loglik - fy$loglik[2])))

# Outlying values: 1000 subjects with x ~ N(0, 1) and hazard ratio e per unit,
# beside 5 at x = xo who die first or last; the fit is the one without them.
set.seed(3)
xn <- rnorm(1000); tn <- rexp(1000, exp(xn)); sn <- rbinom(1000, 1, 0.8)
bn <- .Call(cox_fit, tn, sn, cbind(xn))$beta
for (cs in list(list(xo = 480, when = "first"), list(xo = 4.8e6, when = "first"),
                list(xo = 4.8e8, when = "last"))) {
  early <- cs$when == "first"
  to <- if (early) min(tn) * (1:5) / 10 else max(tn) * (2:6)
  xs <- cbind(c(rep(if (early) cs$xo else -cs$xo, 5), xn))
  ts <- c(to, tn); ss <- c(rep(1L, 5), sn)
  ro <- .Call(cox_fit, ts, ss, xs)
  cat(sprintf("5 outlying values at %g dying %s beside 1000 (ok %s, beta - without %.2g): %.2f ms\n",
              if (early) cs$xo else -cs$xo, cs$when, ro$ok, if (ro$ok) ro$beta - bn else NA,
              1e3 * ey(function() .Call(cox_fit, ts, ss, xs), 20)))
}
