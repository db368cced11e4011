# Shared by the benchmarks: median wall time of one call. Calls are timed in
# batches of at least 50 ms, so that the clock's resolution does not matter,
# over about `budget` s.
time_call <- function(f, budget = 1) {
  f()
  batch <- 1L
  repeat {
    el <- system.time(for (i in seq_len(batch)) f())[["elapsed"]]
    if (el >= 0.05) break
    batch <- batch * 4L
  }
  per_call <- el / batch
  n_batches <- max(5L, ceiling(budget / (per_call * batch)))
  times <- vapply(seq_len(n_batches), function(i)
    system.time(for (j in seq_len(batch)) f())[["elapsed"]] / batch, 0)
  c(median = median(times), reps = n_batches * batch)
}

# Peak resident memory of this process so far, in kB.
peak_rss_kb <- function()
  as.numeric(sub("[^0-9]*([0-9]+).*", "\\1",
                 grep("VmHWM", readLines("/proc/self/status"), value = TRUE)))
