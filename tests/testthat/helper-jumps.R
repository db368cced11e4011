# What a routine leaves behind when R jumps out of it: an R error, or a warning
# that the caller turns into a jump. `catch` names how the jump is made:
#   "warning"  tryCatch(warning = ): a warning jumps to the handler;
#   "warn2"    options(warn = 2): a warning becomes an error;
#   "error"    tryCatch(error = ): an R error (a failed allocation, say).
jump_once <- function(expr, env, catch) {
  switch(catch,
    warning = tryCatch({ eval(expr, env); "no jump" }, warning = conditionMessage),
    error = tryCatch({ eval(expr, env); "no jump" }, error = conditionMessage),
    warn2 = {
      old <- options(warn = 2)
      on.exit(options(old))
      tryCatch({ eval(expr, env); "no jump" }, error = conditionMessage)
    })
}

# Resident memory of this process in MB: C++ memory that a skipped destructor
# never freed stays resident (the leaked vectors were all written to).
resident_mb <- function() {
  pages <- scan("/proc/self/statm", quiet = TRUE)[2]
  pages * 4096 / 2^20
}

# MB of R's heap in use after a full collection: R objects that a skipped
# destructor left preserved stay counted.
r_heap_mb <- function() sum(gc(full = TRUE)[, 2])

# Runs the call twice to settle the allocators, then `reps` times more, and
# reports the message of the last jump and the growth per call of R's heap and
# of resident memory.
jump_growth <- function(expr, env, catch, reps = 10) {
  jump_once(expr, env, catch)
  jump_once(expr, env, catch)
  heap0 <- r_heap_mb()
  res0 <- resident_mb()
  for (i in seq_len(reps)) msg <- jump_once(expr, env, catch)
  list(message = msg, heap = (r_heap_mb() - heap0) / reps, resident = (resident_mb() - res0) / reps)
}

# AddressSanitizer keeps freed memory in quarantine, so resident memory says
# nothing there about leaks.
resident_measurable <- function() {
  file.exists("/proc/self/statm") && !grepl("asan", Sys.getenv("LD_PRELOAD"))
}

# The growth that jump_growth measured is noise, not a leak: a leaked copy of
# the cases' inputs is 8 MB or more per call, the allocators' noise a few MB
# over ten calls.
expect_nothing_left <- function(g, label) {
  testthat::expect_lt(g$heap, 1, label = paste("R heap MB per call:", label))
  if (resident_measurable())
    testthat::expect_lt(g$resident, 4, label = paste("resident MB per call:", label))
}

# Evaluates expr with R's vector heap capped so that room_mb MB of vectors
# (to 64 KB) can still be allocated: the first allocation that does not fit
# fails ("vector memory exhausted"), as when memory runs out, without the
# memory being taken. A cap is only accepted above R's current heap size,
# so room_mb MB are set aside, the heap filled up to the cap, and the room
# given back; the filling allocates nothing else once the heap is full.
# Most of the fill is one vector of more than 32 MB, which the C allocator
# returns to the system when it is freed: freed smaller pieces would stay
# with the allocator, take the routine's leaked C++ vectors next time and
# hide them from the resident size.
short_of_memory <- function(expr, room_mb) {
  old <- mem.maxVSize()
  on.exit(mem.maxVSize(old))
  fill <- vector("list", 16384)
  g <- gc(full = TRUE)
  fill[[1]] <- raw(max(room_mb + 40, g[2, 4] - g[2, 2] - room_mb - 1) * 2^20)
  n <- 1L
  cap <- ceiling(gc()[2, 4]) + 1
  if (mem.maxVSize(cap) != cap) stop("cannot cap the vector heap")
  room <- raw(room_mb * 2^20)
  for (piece in c(2^20, 2^16))
    tryCatch(repeat {
      fill[[n + 1L]] <- raw(piece)
      n <- n + 1L
    }, error = function(e) NULL)
  room <- NULL
  force(expr)
}
