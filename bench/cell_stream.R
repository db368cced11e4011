# Per-image totals from cell columns against the store road, their peak
# memory, and the code scans against base R.
#
#   R_LIBS=/tmp/talvo-dev/stream/lib Rscript bench/cell_stream.R
# The C++ driver bench/stream_memory.cpp measures the core's own peak memory.
suppressPackageStartupMessages(library(talvoR))
rt <- function(name, ...) .Call(paste0("_talvoR_", name), ..., PACKAGE = "talvoR")
cores <- parallel::detectCores()
best <- function(f, reps = 3L) min(vapply(seq_len(reps), function(i) system.time(f())[["elapsed"]], 0))

# A table sorted by image: n cells in B images of 1000 x 1000, 8 types.
cell_table <- function(n, B, seed = 1) {
  set.seed(seed)
  per <- rep(n %/% B, B)
  list(x = runif(n, 0, 1000), y = runif(n, 0, 1000), img = rep(seq_len(B), per),
       type = sample.int(8L, n, TRUE), off = c(0L, cumsum(per)), B = B)
}
stream_call <- function(tb, radii, threads)
  rt("cell_stream_totals", tb$x, tb$y, tb$img, seq_len(tb$B) - 1L, tb$B, tb$type,
     c(0:7, 0L), 8L, radii, 0L, FALSE, threads, 0L, 0L)
store_call <- function(tb, radii) {
  h <- rt("dataset_create", tb$x, tb$y, tb$type - 1L, tb$off, 8L)
  rt("dataset_multi_radius_totals", h, radii, FALSE, 8L, 0L, 0L)
}

# Peak resident memory above the current level while f runs (Linux).
peak_above <- function(f) {
  gc(full = TRUE)
  status <- function(key) {
    s <- readLines("/proc/self/status")
    as.numeric(sub("[^0-9]*([0-9]+).*", "\\1", s[startsWith(s, key)])) / 1024
  }
  cat("5", file = "/proc/self/clear_refs")
  before <- status("VmRSS:")
  res <- f()
  peak <- status("VmHWM:")
  rm(res)
  peak - before
}

cat(sprintf("machine: %d cores\n\n", cores))
cat("3,000,000 cells, 150 images, 8 types, radii 7, 10, 14 (about 3 to 12 neighbours)\n")
tb <- cell_table(3e6, 150)
radii <- c(7, 10, 14)
stopifnot(identical(stream_call(tb, radii, 8L), store_call(tb, radii)))
t_store <- best(function() store_call(tb, radii))
t_one <- best(function() stream_call(tb, radii, 1L))
t_all <- best(function() stream_call(tb, radii, cores))
cat(sprintf("  store road, one thread          %6.2f s\n", t_store))
cat(sprintf("  cell_stream_totals, 1 thread    %6.2f s  (%.2f x the store road)\n", t_one, t_one / t_store))
cat(sprintf("  cell_stream_totals, %d threads   %6.2f s  (%.1f x faster than the store road)\n\n",
            cores, t_all, t_store / t_all))
rm(tb); invisible(gc())

cat("Memory: 5,000,000 cells in 250 images, one thread, radius 7\n")
tb <- cell_table(5e6, 250, 2)
m_stream <- peak_above(function() stream_call(tb, 7, 1L))
m_store <- peak_above(function() store_call(tb, 7))
cat(sprintf("  peak above the input: cell_stream_totals %5.0f MB, store road %5.0f MB\n\n",
            m_stream, m_store))
rm(tb); invisible(gc())

cat("Scans of 10^7 rows (500 images in runs, 8 types with missing codes)\n")
n <- 1e7
set.seed(3)
image <- rep(seq_len(500L), each = n / 500)
type <- sample(c(1:8, NA), n, TRUE)
v <- as.double(image %% 7)
ref_rows <- match(seq_len(500L), image)
ref <- v[ref_rows]
s <- sample(c("alpha", "beta", "gamma", NA, "delta"), n, TRUE)
scan_r <- function() {
  slot <- (image - 1L) * 9L + ifelse(is.na(type), 9L, type)
  counts <- tabulate(slot, 500L * 9L)
  first <- which(!duplicated(slot))
  runs <- sum(image[-1L] != image[-n]) + 1
  list(counts, first, runs)
}
rows <- list(
  list("cell_block_scan", function() rt("cell_block_scan", image, 1L, 500L, type, 1L, 8L, 0, NA_integer_),
       "tabulate + duplicated + run count", scan_r),
  list("cell_rows_differing", function() rt("cell_rows_differing", v, image, ref, 1L),
       "which(v != ref[image])", function() which(v != ref[image])),
  list("cell_constant_within", function() rt("cell_constant_within", v, image, ref_rows),
       "all(v == v[ref_rows[image]])", function() all(v == v[ref_rows[image]])),
  list("first_appearance_factor", function() rt("first_appearance_factor", s),
       "match(x, unique(x))", function() match(s, unique(s))))
for (r in rows) {
  a <- best(r[[2]]); b <- best(r[[4]])
  cat(sprintf("  %-24s %6.3f s   %-34s %6.3f s   %4.1f x\n", r[[1]], a, r[[3]], b, b / a))
}
