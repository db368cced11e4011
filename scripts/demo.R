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
