# R jumps out of a routine (an R error, or a warning that the caller catches)
# by longjmp. Nothing may stay behind when it does: no R object left preserved
# (R's heap would grow every call) and no C++ memory left unfreed (resident
# memory would). Every case leaves 8 MB or more per call where a jump skips
# the destructors, so a leak stands well above the noise of the allocators.
# The cases are in helper-jump-cases.R.

test_that("a jump out of a routine leaves nothing behind", {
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
  }), c("helper-call.R", "helper-jumps.R", "helper-jump-cases.R"))
  expect_length(measured, length(jump_cases()))
  for (g in measured) {
    info <- paste(g$routine, g$catch, paste(deparse(g$call), collapse = " "))
    expect_identical(g$message, g$want, info = info)
    expect_nothing_left(g, info)
  }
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
