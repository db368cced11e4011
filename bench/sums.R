# Context and HAC sums on 1,000,000 cells in 100 images of 10 cell types with
# about 20 neighbours within r, against the neighbour totals on the same index.
#
#   R_LIBS=/tmp/talvo-dev/<name>/lib Rscript bench/sums.R [n_cells]
#
# Reports: plexar_sums for all 10 focal types against one
# pair_neighbour_totals (target ratio <= 1); hac_phi_sums_ref at bandwidth r
# for one REF type, all targets (target <= 2x the totals), and for all ten;
# stats_label_clustering over all T^2 pairs, split into its totals and HAC
# queries; and the totals against dbscan::frNN counting the same pairs.
suppressMessages(library(talvoR))
rt <- function(name, ...) .Call(paste0("_talvoR_", name), ..., PACKAGE = "talvoR")

args <- commandArgs(trailingOnly = TRUE)
n <- if (length(args)) as.numeric(args[1]) else 1e6
B <- 100; nt <- 10L; side <- 1000
set.seed(42)
x <- runif(n, 0, side); y <- runif(n, 0, side)
type <- sample(0:(nt - 1), n, TRUE)
off <- as.integer(round(seq(0, n, length.out = B + 1)))
r <- sqrt(20 / (pi * (n / B) / side^2))
h <- rt("dataset_create", x, y, type, off, nt)
invisible(rt("dataset_build_radius_index", h, r))
# Every type in the context, so the context sums reach the same pairs as the totals.
invisible(rt("dataset_build_context", h, 0:(nt - 1), "rectangle", FALSE))

timed <- function(expr, reps = 3) {
  t <- numeric(reps)
  for (i in seq_len(reps)) t[i] <- system.time(force(eval.parent(substitute(expr))))[["elapsed"]]
  median(t)
}
cat(sprintf("%g cells, %d images, %d types, r = %.2f (about 20 neighbours)\n", n, B, nt, r))

t_totals <- timed(rt("dataset_pair_neighbour_totals", h, FALSE, nt))
t_plexar <- timed(for (f in 0:(nt - 1)) rt("dataset_plexar_sums", h, f, (f + 1L) %% nt))
cat(sprintf("pair_neighbour_totals: %.3f s; plexar_sums, 10 focal types: %.3f s; ratio %.2f (target <= 1)\n",
            t_totals, t_plexar, t_plexar / t_totals))

t_ref1 <- timed(rt("dataset_hac_phi_sums_ref", h, 0L, 3L, r, nt))
t_ref0 <- timed(rt("dataset_hac_phi_sums_ref", h, 0L, 0L, r, nt))
cat(sprintf("hac_phi_sums_ref, bandwidth r, one REF type: code 3 %.3f s (ratio %.2f), code 0 %.3f s (ratio %.2f); target <= 2\n",
            t_ref1, t_ref1 / t_totals, t_ref0, t_ref0 / t_totals))

# The clustering factors over all T^2 pairs: one totals query, one REF query
# per from type and one single-target query per self pair.
counts <- t(vapply(seq_len(B), function(m) tabulate(type[(off[m] + 1):off[m + 1]] + 1, nt), numeric(nt)))
pairs <- expand.grid(to = 0:(nt - 1), from = 0:(nt - 1))
bw <- r
t_clust <- timed(rt("stats_label_clustering", h, pairs$from, pairs$to, counts, FALSE, bw, FALSE), reps = 1)
t_refs <- timed(for (f in 0:(nt - 1)) rt("dataset_hac_phi_sums_ref", h, f, 3L, bw, nt), reps = 1)
t_self <- timed(for (f in 0:(nt - 1)) rt("dataset_hac_phi_sums", h, f, f, 3L, bw), reps = 1)
cat(sprintf("stats_label_clustering, %d pairs: %.3f s = totals %.3f + REF HAC %.3f + self HAC %.3f (+ rest %.3f)\n",
            nrow(pairs), t_clust, t_totals, t_refs, t_self, t_clust - t_totals - t_refs - t_self))

if (requireNamespace("dbscan", quietly = TRUE)) {
  t_fr <- timed({
    for (m in seq_len(B)) {
      i <- (off[m] + 1):off[m + 1]
      nn <- dbscan::frNN(cbind(x[i], y[i]), eps = r, sort = FALSE)
      sum(lengths(nn$id))
    }
  }, reps = 1)
  cat(sprintf("dbscan::frNN counting the same pairs: %.3f s; totals / frNN %.2f\n", t_fr, t_totals / t_fr))
}
