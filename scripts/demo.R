# Demo analysis on a generated cell table: 100,000 cells in 20 images of 5
# cell types, taken along the usual road of a co-localisation analysis.
suppressPackageStartupMessages(library(talvoR))
rt <- function(name, ...) .Call(paste0("_talvoR_", name), ..., PACKAGE = "talvoR")

set.seed(20261215)
n_images <- 20L; n_types <- 5L; n <- 100000L
image <- sort(sample.int(n_images, n, replace = TRUE))
x <- runif(n, 0, 1000); y <- runif(n, 0, 1000)
# Types 1 and 2 cluster around shared centres, so they co-localise.
centre <- sample.int(30, n, replace = TRUE)
cx <- runif(30, 0, 1000); cy <- runif(30, 0, 1000)
type <- sample(0:(n_types - 1L), n, replace = TRUE, prob = c(0.3, 0.15, 0.15, 0.2, 0.2))
clustered <- type %in% c(1L, 2L)
x[clustered] <- pmin(pmax(cx[centre[clustered]] + rnorm(sum(clustered), sd = 40), 0), 1000)
y[clustered] <- pmin(pmax(cy[centre[clustered]] + rnorm(sum(clustered), sd = 40), 0), 1000)
offsets <- c(0L, cumsum(tabulate(image, n_images)))

t0 <- proc.time()[["elapsed"]]
ds <- rt("dataset_create", x, y, as.integer(type), as.integer(offsets), n_types)
cat(sprintf("cell store: %d cells in %d images of %d cell types (%.2f s)\n",
            n, n_images, n_types, proc.time()[["elapsed"]] - t0))

# Expected type-f-to-type-t pair count of one image under random relabelling,
# given its total number of ordered neighbour pairs.
expected_pairs <- function(pairs, counts, f, t) {
  n <- sum(counts)
  if (n < 2) return(0)
  pairs * counts[f] * (counts[t] - (f == t)) / (n * (n - 1))
}
type_counts <- sapply(seq_len(n_images), function(m)
  tabulate(type[(offsets[m] + 1L):offsets[m + 1L]] + 1L, n_types))
show_pairs <- list(c(1, 2), c(2, 1), c(1, 1), c(0, 3), c(3, 4))
report <- function(label, totals, self_counted) {
  rows <- lapply(show_pairs, function(p) {
    f <- p[1] + 1; t <- p[2] + 1
    obs <- sum(totals[t, f, ]); expct <- 0
    for (m in seq_len(n_images)) {
      pairs <- sum(totals[, , m]) - if (self_counted) sum(type_counts[, m]) else 0
      expct <- expct + expected_pairs(pairs, type_counts[, m], f, t)
    }
    data.frame(focal = p[1], neighbour = p[2], observed = obs - if (self_counted && f == t)
      sum(type_counts[f, ]) else 0, expected = round(expct, 1))
  })
  tab <- do.call(rbind, rows)
  tab$ratio <- round(tab$observed / tab$expected, 3)
  cat(label, "\n"); print(tab, row.names = FALSE); cat("\n")
}

radii <- c(10, 20, 40)
t0 <- proc.time()[["elapsed"]]
invisible(rt("dataset_build_radius_index", ds, max(radii)))
invisible(rt("dataset_build_knn", ds, 10L, max(1L, parallel::detectCores())))
per_radius <- rt("dataset_multi_radius_totals", ds, radii, FALSE, n_types, 0L, 0L)
cat(sprintf("radius and k-NN indexes and totals at %d radii: %.2f s\n\n", length(radii),
            proc.time()[["elapsed"]] - t0))
for (k in seq_along(radii))
  report(sprintf("neighbours within r = %g (type codes 0-4; types 1 and 2 are clustered)", radii[k]),
         per_radius[[k]]$totals, self_counted = TRUE)
report("10 nearest neighbours", rt("dataset_pair_neighbour_totals", ds, TRUE, n_types),
       self_counted = FALSE)

# The study around the images: two images per patient, the first five patients
# in group 0 and the rest in group 1. Each scripts/demo/*.R file takes one
# further step of the analysis on these objects.
image_patient <- rep(0:9, each = 2L)          # 0-based patient of each image
patient_group <- rep(0:1, each = 5L)          # 0-based group of each patient
image_group <- patient_group[image_patient + 1L]
for (step in sort(list.files(file.path("scripts", "demo"), pattern = "\\.R$", full.names = TRUE)))
  source(step, local = FALSE)
