# Demo analysis on a generated cell table: 100,000 cells in 20 images of 5
# cell types, taken along the usual road of a co-localisation analysis. Each
# scripts/demo/*.R file takes one further step on the objects made here.
suppressPackageStartupMessages(library(talvoR))
rt <- function(name, ...) .Call(paste0("_talvoR_", name), ..., PACKAGE = "talvoR")

# Shared printing helpers of the steps.
step_clock <- function() proc.time()[["elapsed"]]
took <- function(t0) sprintf("%.2f s", step_clock() - t0)
heading <- function(title, t0, ...) {
  cat(sprintf("== %s (%s)\n", title, took(t0)))
  for (line in c(...)) cat("  ", line, "\n", sep = "")
}
# The one rule for every number the demo prints: an estimate (a mean, a ratio,
# an expected count, a p-value, an area) to 3 significant digits, a trailing
# zero among them kept (3.00, not 3); degrees of freedom to one decimal
# (df1); counts in full.
sig <- function(v, digits = 3)
  vapply(v, function(x) {
    if (!is.finite(x)) return(format(x))
    x <- signif(x, digits)
    if (x == 0) return("0")
    if (abs(x) >= 10^(digits - 1)) return(format(x, scientific = FALSE))
    if (abs(x) < 1e-4) return(sprintf("%.*e", digits - 1, x))
    formatC(x, digits = digits, format = "fg", flag = "#")
  }, "")
df1 <- function(v) ifelse(is.finite(v), sprintf("%.1f", v), format(v))
# A table; last = FALSE when notes follow it before the step's blank line.
show <- function(tab, last = TRUE) {
  print(tab, row.names = FALSE, right = TRUE)
  if (last) cat("\n")
}

type_name <- letters[1:5]                     # cell type code 0..4 is shown as a..e
pair_name <- function(focal, neighbour)       # 0-based codes
  sprintf("%s -> %s", type_name[focal + 1L], type_name[neighbour + 1L])

set.seed(20261215)
n_images <- 20L; n_types <- 5L; n <- 100000L
image <- sort(sample.int(n_images, n, replace = TRUE))
x <- runif(n, 0, 1000); y <- runif(n, 0, 1000)
# Types b and c (codes 1 and 2) cluster around shared centres, so they co-localise.
n_centres <- 30L; centre_sd <- 40
centre <- sample.int(n_centres, n, replace = TRUE)
cx <- runif(n_centres, 0, 1000); cy <- runif(n_centres, 0, 1000)
type <- sample(0:(n_types - 1L), n, replace = TRUE, prob = c(0.3, 0.15, 0.15, 0.2, 0.2))
clustered <- type %in% c(1L, 2L)
x[clustered] <- pmin(pmax(cx[centre[clustered]] + rnorm(sum(clustered), sd = centre_sd), 0), 1000)
y[clustered] <- pmin(pmax(cy[centre[clustered]] + rnorm(sum(clustered), sd = centre_sd), 0), 1000)
offsets <- c(0L, cumsum(tabulate(image, n_images)))

cat("Demo on a generated cell table.\n",
    "  Images, patients and groups are numbered from 1; the cell types are named a to e.\n",
    "  Distances are in the units of the cell coordinates (every image is a 1000 x 1000 square),\n",
    "  areas in those units squared.\n",
    sprintf("  Planted: in every image, types b and c cluster together around the same %d centres\n",
            n_centres),
    sprintf("  (normal spread of sd %g; cells falling outside the image are moved onto its edge); types\n",
            centre_sd),
    "  a, d and e lie uniformly at random. All images are generated alike: no step plants a\n",
    "  difference between groups or patients in the cells but the last (the pair tests), which\n",
    "  moves the b cells of group 2. The survival step, before it, plants survival times that\n",
    "  depend on each patient's co-localisation of b and c.\n\n",
    sep = "")

t0 <- step_clock()
ds <- rt("dataset_create", x, y, as.integer(type), as.integer(offsets), n_types)
heading(sprintf("cell store: %d cells in %d images of %d cell types", n, n_images, n_types), t0)
cat("\n")

# Expected focal-to-neighbour pair count of one image when the type labels of
# its cells are shuffled, given its total number of ordered neighbour pairs.
expected_pairs <- function(pairs, counts, f, t) {
  n <- sum(counts)
  if (n < 2) return(0)
  pairs * counts[f] * (counts[t] - (f == t)) / (n * (n - 1))
}
type_counts <- sapply(seq_len(n_images), function(m)
  tabulate(type[(offsets[m] + 1L):offsets[m + 1L]] + 1L, n_types))
show_pairs <- list(c(1, 2), c(2, 1), c(1, 1), c(0, 3), c(3, 4))   # (focal, neighbour)
pair_table <- function(totals, self_counted) {
  rows <- lapply(show_pairs, function(p) {
    f <- p[1] + 1; t <- p[2] + 1
    obs <- sum(totals[t, f, ]); expct <- 0
    for (m in seq_len(n_images)) {
      pairs <- sum(totals[, , m]) - if (self_counted) sum(type_counts[, m]) else 0
      expct <- expct + expected_pairs(pairs, type_counts[, m], f, t)
    }
    if (self_counted && f == t) obs <- obs - sum(type_counts[f, ])
    data.frame(pair = pair_name(p[1], p[2]), observed = obs, expected = sig(expct),
               ratio = sig(obs / expct))
  })
  do.call(rbind, rows)
}

radii <- c(10, 20, 40)
threads <- max(1L, parallel::detectCores())   # worker threads of the threaded routines
t0 <- step_clock()
invisible(rt("dataset_build_radius_index", ds, max(radii)))
invisible(rt("dataset_build_knn", ds, 10L, threads))
per_radius <- rt("dataset_multi_radius_totals", ds, radii, FALSE, n_types, 0L, 0L)
knn_totals <- rt("dataset_pair_neighbour_totals", ds, TRUE, n_types)
heading(sprintf("neighbour counts within r = %s and among the 10 nearest neighbours",
                paste(radii, collapse = ", ")), t0,
        "x -> y: the y cells near the x cells (x the focal cells, y the neighbours counted), summed",
        sprintf("over all %d images; a cell is never its own neighbour.", n_images),
        "expected: the same count if the type labels of each image's cells were shuffled at random",
        "(the image's neighbour pairs shared out over its labels); ratio = observed / expected.",
        "Planted: b and c cluster together, so b -> c, c -> b and b -> b lie far above 1. The uniform",
        "pairs a -> d and d -> e lie below 1: under this null the many neighbour pairs inside the",
        "clusters would be shared out over all labels, so every uniform type is expected to have",
        "more neighbours than it has.")
cat("\n")
for (k in seq_along(radii)) {
  cat(sprintf("within r = %g\n", radii[k]))
  show(pair_table(per_radius[[k]]$totals, self_counted = TRUE))
}
cat("among the 10 nearest neighbours\n")
show(pair_table(knn_totals, self_counted = FALSE), last = FALSE)
cat("  Every cell has exactly 10 nearest neighbours, so here the clusters take no larger share of\n",
    "  the pairs; as b and c cells find their nearest neighbours among each other, the uniform\n",
    "  cells find theirs among the uniform ones, and a -> d and d -> e lie a little above 1.\n\n", sep = "")

# The study around the images: two images per patient, patients 1-5 in group 1
# and 6-10 in group 2. The routines take 0-based codes.
image_patient <- rep(0:9, each = 2L)          # 0-based patient of each image
patient_group <- rep(0:1, each = 5L)          # 0-based group of each patient: 0 reference
image_group <- patient_group[image_patient + 1L]
# Image, patient and group ranges as printed: 1-based.
span <- function(codes) sprintf("%d-%d", min(codes) + 1L, max(codes) + 1L)
for (step in sort(list.files(file.path("scripts", "demo"), pattern = "\\.R$", full.names = TRUE)))
  source(step, local = FALSE)
