# Cost of the random-labelling variances next to the neighbour totals that
# share their radius search: 1,000,000 cells in 100 images, 10 types, about 20
# neighbours per cell. The exact variances should cost at most 10 times the
# totals.
#
#   R_LIBS=<lib with talvoR> Rscript bench/variances.R
library(talvoR)
rt <- function(name, ...) .Call(paste0("_talvoR_", name), ..., PACKAGE = "talvoR")

n_images <- 100L
per_image <- 10000L
n_types <- 10L
side <- 1000
neighbours <- 20
n <- n_images * per_image
set.seed(42)
x <- runif(n, 0, side)
y <- runif(n, 0, side)
type <- sample(0:(n_types - 1L), n, replace = TRUE)
h <- rt("dataset_create", x, y, type, c(0L, cumsum(rep(per_image, n_images))), n_types)
r <- sqrt(neighbours / (pi * per_image / side^2))
invisible(rt("dataset_build_radius_index", h, r))

time_of <- function(f, reps = 3) {
  f()  # warm up
  min(vapply(seq_len(reps), function(i) system.time(f())[["elapsed"]], 0))
}

totals <- time_of(function() rt("dataset_pair_neighbour_totals", h, FALSE, n_types))
rows <- list(
  list(name = "exact, count statistic", f = function() rt("dataset_self_variances", h, FALSE, FALSE, n_types, 0L, 0L)),
  list(name = "exact, any statistic", f = function() rt("dataset_self_variances", h, FALSE, TRUE, n_types, 0L, 0L)),
  list(name = "lens (mode 1)", f = function() rt("dataset_self_variances", h, FALSE, TRUE, n_types, 1L, 0L)),
  list(name = "sample 500 (mode 2)", f = function() rt("dataset_self_variances", h, FALSE, TRUE, n_types, 2L, 500L)),
  list(name = "lens + sample 500 (mode 3)", f = function() rt("dataset_self_variances", h, FALSE, TRUE, n_types, 3L, 500L))
)
mean_degree <- sum(rt("dataset_pair_neighbour_totals", h, FALSE, n_types)) / n - 1
cat(sprintf("%d cells, %d images, %d types, radius %.2f, %.1f neighbours per cell\n",
            n, n_images, n_types, r, mean_degree))
cat(sprintf("%-28s %8.3f s\n", "neighbour totals", totals))
ratios <- numeric()
for (row in rows) {
  t <- time_of(row$f)
  ratios[row$name] <- t / totals
  cat(sprintf("%-28s %8.3f s  %5.2f x totals\n", row$name, t, t / totals))
}
exact <- ratios[c("exact, count statistic", "exact, any statistic")]
cat(sprintf("exact variances within 10 x totals: %s\n", if (all(exact <= 10)) "yes" else "NO"))
