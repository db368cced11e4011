# The pair tests on 400 ordered pairs (20 types) x 5 radii x 200 images in 40
# patients (excess null, heterogeneity rewrite, random effects, max-T over the
# radii) on 1 and 8 threads, next to the same tests per pair in R: the image
# rows, metafor's Paule-Mandel fits (between images, then between patients),
# clubSandwich's CR2 Satterthwaite test and its estimating functions, and
# mvtnorm for max-T, timed on a few pairs and scaled to 400.
#   R_LIBS=<library with talvoR> Rscript bench/pair_tests.R
suppressPackageStartupMessages({library(talvoR); library(metafor); library(clubSandwich)})
rt <- function(name, ...) .Call(paste0("_talvoR_", name), ..., PACKAGE = "talvoR")

set.seed(1)
K <- 20L; B <- 200L; n_units <- 40L; radii <- c(10, 15, 20, 30, 40)
unit <- rep(0:(n_units - 1L), each = B / n_units)
group <- as.integer(unit >= n_units / 2)
cells <- sample(300:500, B, replace = TRUE)
offsets <- c(0L, cumsum(cells))
n <- sum(cells)
x <- runif(n, 0, 400); y <- runif(n, 0, 400)
type <- sample(0:(K - 1L), n, replace = TRUE)
ds <- rt("dataset_create", x, y, as.integer(type), as.integer(offsets), K)
t0 <- proc.time()[["elapsed"]]
tot <- rt("dataset_multi_radius_totals", ds, radii, FALSE, K, 0L, 0L)
cat(sprintf("%d cells, %d images, %d types; multi-radius totals at %d radii: %.2f s\n",
            n, B, K, length(radii), proc.time()[["elapsed"]] - t0))
counts <- t(sapply(seq_len(B), function(m) tabulate(type[(offsets[m] + 1):offsets[m + 1]] + 1L, K)))
a <- lapply(tot, function(s) as.vector(s$totals))
b <- lapply(tot, function(s) as.vector(s$sq))
sv <- lapply(tot, function(s) as.vector(s$self_var))
pairs <- expand.grid(to = 0:(K - 1L), from = 0:(K - 1L))

run <- function(threads, from = pairs$from, to = pairs$to, combination = "maxT")
  rt("stats_pair_tests", a, b, sv, FALSE, FALSE, counts, matrix(0, 0, 0), from, to, unit, group,
     n_units, TRUE, TRUE, "standard", FALSE, matrix(0, B, 0), 1L, combination, as.integer(threads))

elapsed <- function(f, reps = 3) median(vapply(seq_len(reps), function(i)
  system.time(f())[["elapsed"]], 0))
one <- run(1); eight <- run(8)
t1 <- elapsed(function() run(1)); t8 <- elapsed(function() run(8))
cat(sprintf("stats_pair_tests, 400 pairs x 5 radii: 1 thread %.3f s, 8 threads %.3f s (%.1fx); identical: %s\n",
            t1, t8, t1 / t8, identical(one, eight)))
# Without the combination: rows, rewrite and excess test alone, per (pair, radius).
t_none <- elapsed(function() run(1, combination = "none"))
cat(sprintf("without the combination, 1 thread: %.3f s, %.0f us per (pair, radius)\n",
            t_none, 1e6 * t_none / (nrow(pairs) * length(radii))))

# The same tests of one pair in R.
peer_pair <- function(f, t) {
  stats <- lapply(seq_along(radii), function(r) {
    A <- array(a[[r]], c(K, K, B)); S <- array(b[[r]], c(K, K, B))
    N <- rowSums(counts); M <- N - counts[, f + 1]; Nt <- counts[, t + 1]
    if (f == t) stop("self pairs are not timed")
    others <- setdiff(seq_len(K), f + 1)
    O <- A[f + 1, t + 1, ]
    s <- colSums(matrix(A[f + 1, others, ], length(others)))
    q <- colSums(matrix(S[others, f + 1, ], length(others)))
    p <- Nt / pmax(1, M)
    v <- M * p * (1 - p) / pmax(1, M - 1) * pmax(0, q - s^2 / pmax(1, M))
    keep <- Nt > 0 & v > 0
    yi <- ((O - s * p) / Nt)[keep]; si <- (v / Nt^2)[keep]; u <- unit[keep]; g <- group[keep]
    het <- rma.uni(yi, si, mods = ~ 0 + factor(u), method = "PM", control = list(tol = 1e-14))
    s2 <- si + het$tau2
    info <- as.numeric(tapply(1 / s2, u, sum)); yu <- as.numeric(tapply(yi / s2, u, sum)) / info
    gu <- as.numeric(tapply(g, u, `[`, 1))
    fit <- rma.uni(yu, 1 / info, mods = ~ gu, method = "PM", control = list(tol = 1e-14))
    V <- vcovCR(fit, cluster = seq_along(yu), type = "CR2")
    ct <- coef_test(fit, vcov = V, test = "Satterthwaite", coefs = 2)
    infl <- vcovCR(fit, cluster = seq_along(yu), type = "CR2", form = "estfun")[2, ]
    list(t = ct$tstat, df = ct$df_Satt, influence = infl)
  })
  tt <- vapply(stats, `[[`, 0, "t"); df <- vapply(stats, `[[`, 0, "df")
  U <- sapply(stats, `[[`, "influence")
  C <- cov2cor(crossprod(U))
  M <- max(0, -qnorm(pt(abs(tt), df, lower.tail = FALSE)))
  1 - mvtnorm::pmvnorm(rep(-M, 5), rep(M, 5), corr = C)[1]
}
few <- data.frame(from = c(0L, 3L, 7L, 12L), to = c(1L, 9L, 2L, 19L))
peer_time <- elapsed(function() for (i in seq_len(nrow(few))) peer_pair(few$from[i], few$to[i]), reps = 1)
per_pair <- peer_time / nrow(few)
check <- run(1, few$from, few$to)
cat(sprintf("peer route in R: %.3f s per pair, %.0f s scaled to 400 pairs; 8 threads are %.0fx faster\n",
            per_pair, 400 * per_pair, 400 * per_pair / t8))
cat(sprintf("max-T p of the timed pairs, ours vs the peer route: %s\n",
            paste(sprintf("%.4f/%.4f", check$comb_p,
                          vapply(seq_len(nrow(few)), function(i) peer_pair(few$from[i], few$to[i]), 0)),
                  collapse = " ")))
