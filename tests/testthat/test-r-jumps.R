# R jumps out of a routine (an R error, or a warning that the caller catches)
# by longjmp. Nothing may stay behind when it does: no R object left preserved
# (R's heap would grow every call) and no C++ memory left unfreed (resident
# memory would). Every case leaves 8 MB or more per call where a jump skips
# the destructors, so a leak stands well above the noise of the allocators.
# The cases are in helper-jump-cases.R. The tests that start R processes (and
# build heap-fill.c) skip on CRAN; scripts/test.sh and tools/dev.sh run them.

test_that("a jump out of a routine leaves nothing behind", {
  skip_on_cran()
  # Measured in a fresh R: each measurement takes many full collections,
  # slow in a session that has loaded the suite's other packages.
  measured <- in_fresh_r(quote({
    out <- list()
    for_jump_cases(function(cs, env) {
      g <- jump_growth(cs$call, env, cs$catch, cs$room)
      want <- if (cs$catch == "warn2") paste("(converted from warning)", cs$message) else cs$message
      out[[length(out) + 1]] <<- c(cs[c("routine", "catch", "call")], want = want, g)
    })
    out
  }), jump_sources)
  expect_length(measured, length(jump_cases()) - length(session_cases()))
  for (g in measured) {
    info <- paste(g$routine, g$catch, paste(deparse(g$call), collapse = " "))
    expect_identical(g$message, g$want, info = info)
    expect_nothing_left(g, info)
  }
})

# R's state around the routine: R code masked or failing where the frame
# once evaluated it, the generator's state unwritable, R's heap full at the
# routine's first allocation, long vectors where one value is expected. Each
# case runs in an R of its own, as its setup changes that R for good, and so
# that an R that dies fails the case rather than the suite.
test_that("a jump out of a routine leaves nothing behind, whatever R's state around it", {
  skip_on_cran()
  heap_fill <- heap_fill_library()
  cases <- session_cases()
  for (i in seq_along(cases)) {
    cs <- cases[[i]]
    info <- paste(cs$routine, cs$catch, paste(deparse(cs$call), collapse = " "),
                  paste(deparse(cs$setup), collapse = " "), cs$brim)
    g <- tryCatch(in_fresh_r(bquote(session_growth(.(i), .(heap_fill))), jump_sources),
                  error = function(e) list(died = conditionMessage(e)))
    expect_null(g$died, info = info)
    if (!is.null(g$died)) next
    want <- if (cs$catch == "warn2" && cs$message == "seed written")
      paste("(converted from warning)", cs$message) else cs$message
    expect_identical(g$message, want, info = info)
    if (!cs$once) expect_nothing_left(g, info, resident_mb = 1)
  }
})

test_that("a store first made with no memory to spare is made again with memory", {
  skip_on_cran()
  got <- in_fresh_r(bquote({
    env <- session_fixtures(.(heap_fill_library()))
    first <- jump_once(quote(.Call(create_address, line_x, line_y, line_type,
                                   line_offsets, 1L)), env, "error", "vectors")
    h <- make_dataset(c(0, 1, 0, 1), c(0, 0, 1, 1), integer(4), c(0L, 4L), 1L)
    list(first = first, area = rt("dataset_image_areas", h, "rectangle"))
  }), jump_sources)
  expect_identical(got$first, "vector memory exhausted (limit reached?)")
  expect_identical(got$area, 1)
})

test_that("a refusal leaves the random-number scope as it found it", {
  skip_on_cran()
  got <- in_fresh_r(quote({
    set.seed(7)
    seed <- .Random.seed
    refused <- vapply(1:3, function(i) tryCatch(rt("stats_test_rules", NA), error = conditionMessage),
                      "")
    same <- identical(.Random.seed, seed)
    # A scope left open would keep the next one from writing the state back.
    lockBinding(".Random.seed", globalenv())
    written <- tryCatch({ rt("stats_cauchy", 0.5); "not written" }, error = conditionMessage)
    list(refused = refused, same = same, written = written)
  }), "helper-call.R")
  expect_identical(got$refused, rep("allocation must be TRUE or FALSE", 3))
  expect_true(got$same)
  expect_identical(got$written, "cannot change value of locked binding for '.Random.seed'")
})

test_that("a warning that nobody catches still reaches R as a warning", {
  for_jump_cases(function(cs, env) {
    if (cs$catch != "warning") return()
    seen <- character(0)
    withCallingHandlers(
      tryCatch(eval(cs$call, env), error = function(e) NULL),
      warning = function(w) {
        seen <<- c(seen, conditionMessage(w))
        invokeRestart("muffleWarning")
      })
    expect_true(cs$message %in% seen, info = paste(cs$routine, deparse(cs$call)))
  })
})
