# What a routine leaves behind when R jumps out of it: an R error, or a warning
# that the caller turns into a jump. `catch` names how the jump is made:
#   "warning"  tryCatch(warning = ): a warning jumps to the handler;
#   "warn2"    options(warn = 2): a warning becomes an error;
#   "error"    tryCatch(error = ): an R error (a failed allocation, say).
# With brim, the call meets R's heap full (at_the_brim).
jump_once <- function(expr, env, catch, brim = NULL) {
  if (!is.null(brim)) {
    expr <- bquote(.(at_the_brim)(.(expr), .(brim)))
    on.exit(lift_heap_limits(), add = TRUE)
  }
  switch(catch,
    warning = tryCatch({ eval(expr, env); "no jump" }, warning = conditionMessage),
    error = tryCatch({ eval(expr, env); "no jump" }, error = conditionMessage),
    warn2 = {
      old <- options(warn = 2)
      on.exit(options(old), add = TRUE)
      tryCatch({ eval(expr, env); "no jump" }, error = conditionMessage)
    })
}

# Evaluates call (a promise) with R's heap full (heap-fill.c): brim "vectors"
# leaves no vector cell free, so that the routine's first R allocation fails;
# a number n leaves about n nodes free, for the R calls of a refusal. The call
# must reach the routine without allocating a vector: .Call of a routine's
# address held by a variable, with arguments already made. The fill lives in
# this frame only, so by the time the caller's handler needs memory it is
# garbage that R collects; jump_once lifts the limits once the handler has
# run.
at_the_brim <- function(call, brim) {
  fill <- fill_heap(brim)
  call
}

fill_heap <- function(brim) {
  if (identical(brim, "vectors")) .Call("fill_vectors", environment())
  else .Call("fill_nodes", as.integer(brim), environment())
}

lift_heap_limits <- function() {
  mem.maxVSize(Inf)
  mem.maxNSize(Inf)
}

# Builds heap-fill.c (once per R session) and returns the shared object for a
# child R to dyn.load. Built without the sanitizer runtime of this process.
heap_fill_library <- local({
  built <- NULL
  function() {
    if (is.null(built)) {
      dir <- tempfile("heap-fill-")
      dir.create(dir)
      file.copy("heap-fill.c", dir)
      so <- file.path(dir, "heap-fill.so")
      src <- file.path(dir, "heap-fill.c")
      status <- system2(file.path(R.home("bin"), "R"), c("CMD", "SHLIB", "-o", shQuote(so), shQuote(src)),
                        stdout = FALSE, stderr = FALSE, env = "LD_PRELOAD=")
      if (status != 0 || !file.exists(so)) stop("could not build heap-fill.c")
      built <<- so
    }
    built
  }
})

# Resident memory of this process in MB: C++ memory that a skipped destructor
# never freed stays resident (the leaked vectors were all written to).
resident_mb <- function() {
  pages <- scan("/proc/self/statm", quiet = TRUE)[2]
  pages * 4096 / 2^20
}

# MB of R's heap in use after a full collection: R objects that a skipped
# destructor left preserved stay counted.
r_heap_mb <- function() sum(gc(full = TRUE)[, 2])

# Runs the call twice to settle the allocators, then twice `reps` times more,
# and reports the message of the last jump and the growth per call of R's heap
# and of resident memory, the smaller of the two runs: a leak grows both, the
# allocators settling once more (a step of a few MB) only one. R's heap is
# counted exactly, so where resident memory says nothing (under
# AddressSanitizer) a few calls show a leak. With room, every call runs with
# only room MB of R vectors to spare (squeezed); with brim, with R's heap full
# (at_the_brim).
jump_growth <- function(expr, env, catch, room = NULL,
                        reps = if (resident_measurable()) 5 else 2, brim = NULL) {
  measure <- function(make_room) {
    call <- function() {
      make_room()
      jump_once(expr, env, catch, brim)
    }
    call()
    call()
    at <- function() c(heap = r_heap_mb(), resident = resident_mb())
    m0 <- at()
    for (i in seq_len(reps)) call()
    m1 <- at()
    for (i in seq_len(reps)) msg <- call()
    growth <- pmin(m1 - m0, at() - m1) / reps
    list(message = msg, heap = growth[["heap"]], resident = growth[["resident"]])
  }
  if (is.null(room)) measure(function() NULL) else squeezed(room, measure)
}

# AddressSanitizer keeps freed memory in quarantine, so resident memory says
# nothing there about leaks.
resident_measurable <- function() {
  file.exists("/proc/self/statm") && !grepl("asan", Sys.getenv("LD_PRELOAD"))
}

# The growth that jump_growth measured is noise, not a leak: a leaked copy of
# the cases' inputs is 8 MB or more per call, the allocators' noise a few MB
# over five calls.
expect_nothing_left <- function(g, label, resident_mb = 4) {
  testthat::expect_lt(g$heap, 1, label = paste("R heap MB per call:", label))
  if (resident_measurable())
    testthat::expect_lt(g$resident, resident_mb, label = paste("resident MB per call:", label))
}

# Calls f(make_room) with R's vector heap capped so that room_mb MB of
# vectors (to 64 KB) can still be allocated: the first allocation that does
# not fit fails ("vector memory exhausted"), as when memory runs out, without
# the memory being taken. A cap is only accepted above R's current heap size,
# so room_mb MB are set aside, the heap filled up to the cap, and the room
# given back; the filling allocates nothing else once the heap is full.
# Most of the fill is one vector of more than 32 MB, which the C allocator
# returns to the system when it is freed: freed smaller pieces would stay
# with the allocator, take the routine's leaked C++ vectors next time and
# hide them from the resident size. The heap is filled once for many calls:
# make_room() gives back as much of the fill as R's heap has grown since, so
# that an R object left behind by one call does not take the room of the
# next, which would then fail before it reached the leak. (The room is what
# R's heap trigger leaves, not the cap: R does not grow the trigger to a
# cap just above it.)
squeezed <- function(room_mb, f) {
  old <- mem.maxVSize()
  on.exit(mem.maxVSize(old))
  fill <- vector("list", 16384)
  # The fill reaches up to R's heap trigger and is written in full; each full
  # collection brings a trigger far above what is in use a fifth closer.
  g <- gc(full = TRUE)
  repeat {
    trigger <- g[2, 4]
    g <- gc(full = TRUE)
    if (g[2, 4] >= trigger) break
  }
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
  base <- gc(full = TRUE)[2, 2]
  f(function() {
    grown <- (gc(full = TRUE)[2, 2] - base) * 2^20
    while (grown > 0 && n > 1) {
      grown <- grown - length(fill[[n]])
      fill[n] <<- list(NULL)
      n <<- n - 1L
    }
    invisible()
  })
}
