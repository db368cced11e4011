# Per-cell regression rows on 1,000,000 cells in 100 images of 10 cell types,
# at a radius giving about 20 neighbours per cell.
#
#   R_LIBS=/tmp/talvo-dev/<name>/lib Rscript bench/model_data.R [n_cells] [baseline_images]
#
# Reports: poisson_model_data over all T^2 type pairs against counting the
# same pairs with dbscan::frNN (data the `to` cells, query the focal cells)
# image by image, with its default distance sort and without it, on a few
# images and scaled to all, with a check that the counts agree there;
# random-labelling and binomial rows over all pairs; the inverse-intensity
# rows with and without translation correction, per counted pair; and the
# peak memory of the row queries at three sizes.
suppressMessages(library(talvoR))
# Run as Rscript bench/<name>.R: the shared timer sits beside this file.
bench_dir <- dirname(sub("^--file=", "", grep("^--file=", commandArgs(FALSE), value = TRUE)[1]))
source(file.path(bench_dir, "timing.R"))
rt <- function(name, ...) .Call(paste0("_talvoR_", name), ..., PACKAGE = "talvoR")
args <- commandArgs(trailingOnly = TRUE)

make_store <- function(n, B = 100, nt = 10, side = 1000, seed = 42) {
  set.seed(seed)
  cs <- list(x = runif(n, 0, side), y = runif(n, 0, side), type = sample(0:(nt - 1), n, TRUE),
             off = as.integer(round(seq(0, n, length.out = B + 1))), nt = nt, B = B,
             r = sqrt(20 / (pi * (n / B) / side^2)))
  cs$h <- rt("dataset_create", cs$x, cs$y, cs$type, cs$off, as.integer(nt))
  invisible(rt("dataset_build_radius_index", cs$h, cs$r))
  cs
}
all_pairs <- function(cs, query) for (f in seq_len(cs$nt) - 1) for (t in seq_len(cs$nt) - 1) query(f, t)

if (length(args) >= 2 && args[1] == "--memory") {
  cs <- make_store(as.numeric(args[2]))
  areas <- rt("dataset_image_areas", cs$h, "convex")
  invisible(rt("dataset_build_intensity", cs$h, cs$r, 0.1, "convex"))
  all_pairs(cs, function(f, t) rt("dataset_poisson_model_data", cs$h, areas, f, t))
  for (t in 0:2) rt("dataset_inhom_model_data", cs$h, areas, 0L, t, TRUE)
  cat(peak_rss_kb(), "\n")
  quit(save = "no")
}

n <- if (length(args) >= 1) as.numeric(args[1]) else 1e6
n_base <- if (length(args) >= 2) as.integer(args[2]) else 10L
cs <- make_store(n)
h <- cs$h
areas <- rt("dataset_image_areas", h, "convex")
cat(sprintf("%g cells, %d images, %d types, r %.2f\n", n, cs$B, cs$nt, cs$r))
timed <- function(f, reps = 3) median(vapply(seq_len(reps), function(i) system.time(f())[["elapsed"]], 0))

t_pois <- timed(function() all_pairs(cs, function(f, t) rt("dataset_poisson_model_data", h, areas, f, t)))
cat(sprintf("poisson_model_data, all %d pairs: %.2f s\n", cs$nt^2, t_pois))
if (requireNamespace("dbscan", quietly = TRUE)) {
  first <- lapply(seq_len(cs$nt^2), function(p)
    rt("dataset_poisson_model_data", h, areas, (p - 1) %/% cs$nt, (p - 1) %% cs$nt))
  # frNN sorts every neighbour list by distance unless told not to; counting
  # needs no sort, so the baseline is timed both ways.
  frnn_images <- function(sort) {
    agree <- TRUE
    t_base <- system.time({
      for (m in seq_len(n_base)) {
        idx <- (cs$off[m] + 1):cs$off[m + 1]
        for (p in seq_len(cs$nt^2)) {
          f <- (p - 1) %/% cs$nt; t <- (p - 1) %% cs$nt
          Fi <- idx[cs$type[idx] == f]; Ti <- idx[cs$type[idx] == t]
          nn <- dbscan::frNN(cbind(cs$x[Ti], cs$y[Ti]), eps = cs$r, query = cbind(cs$x[Fi], cs$y[Fi]),
                             sort = sort)
          agree <- agree && identical(lengths(nn$id), first[[p]]$n[first[[p]]$image == m - 1])
        }
      }
    })[["elapsed"]]
    scaled <- t_base * cs$B / n_base
    cat(sprintf("dbscan::frNN (sort = %s) per image and pair, %d images: %.1f s, scaled to %d images: %.0f s; ratio %.0fx (target >= 10x); counts agree: %s\n",
                sort, n_base, t_base, cs$B, scaled, scaled / t_pois, agree))
  }
  frnn_images(TRUE)
  frnn_images(FALSE)
}
t_rl <- timed(function() all_pairs(cs, function(f, t) rt("dataset_rl_model_data", h, f, t)), 1)
invisible(rt("dataset_build_knn", h, 10L, 8L))
t_bin <- timed(function() all_pairs(cs, function(f, t) rt("dataset_binomial_model_data", h, f, t)), 1)
cat(sprintf("all pairs: rl_model_data %.2f s, binomial_model_data (k = 10) %.2f s\n", t_rl, t_bin))

invisible(rt("dataset_build_intensity", h, cs$r, 0.1, "convex"))
pairs <- sum(vapply(0:9, function(t) sum(rt("dataset_inhom_model_data", h, areas, 0L, t, FALSE)$n_raw), 0))
t_plain <- timed(function() for (t in 0:9) rt("dataset_inhom_model_data", h, areas, 0L, t, FALSE))
t_edge <- timed(function() for (t in 0:9) rt("dataset_inhom_model_data", h, areas, 0L, t, TRUE))
cat(sprintf("inhom_model_data, 10 pairs, %.3g counted cell pairs: %.3f s plain, %.3f s with translation correction; %.0f ns per counted pair with it (%.0f ns more than without)\n",
            pairs, t_plain, t_edge, 1e9 * t_edge / pairs, 1e9 * (t_edge - t_plain) / pairs))

self <- normalizePath(sub("--file=", "", grep("--file=", commandArgs(), value = TRUE)))
for (m in c(2.5e5, 5e5, 1e6)) {
  kb <- as.numeric(system2("Rscript", c(self, "--memory", m), stdout = TRUE))
  cat(sprintf("peak memory, %g cells: %.0f MB\n", m, kb / 1024))
}
