# Regenerates src/RcppExports.cpp and R/RcppExports.R from the Rcpp::export
# tags of every source under src/. Rcpp's generator reads only the top of src/,
# so the tagged files are laid flat into a scratch copy of the package first.
#
#   Rscript tools/compile-attributes.R          # rewrite the generated files
#   Rscript tools/compile-attributes.R --check  # fail if they are out of date
args <- commandArgs(trailingOnly = TRUE)
check <- "--check" %in% args
root <- normalizePath(if (length(setdiff(args, "--check"))) setdiff(args, "--check")[1] else ".")

scratch <- tempfile("talvoR-attrs-")
dir.create(file.path(scratch, "src"), recursive = TRUE)
dir.create(file.path(scratch, "R"))
invisible(file.copy(file.path(root, c("DESCRIPTION", "NAMESPACE")), scratch))

srcs <- list.files(file.path(root, "src"), pattern = "\\.cpp$", recursive = TRUE)
srcs <- setdiff(srcs, "RcppExports.cpp")
for (f in srcs) {
  lines <- readLines(file.path(root, "src", f), warn = FALSE)
  if (any(grepl("^\\s*//\\s*\\[\\[Rcpp::(export|init)", lines)))
    writeLines(lines, file.path(scratch, "src", gsub("/", "__", f, fixed = TRUE)))
}
invisible(Rcpp::compileAttributes(scratch, verbose = FALSE))

# Rcpp's frames convert each argument inside the call expression, in whatever
# order the compiler evaluates call arguments (g++: last to first, clang++:
# first to last), with R's coercion unprotected, and leave the random-number
# scope and report a refusal while C++ objects are alive. Rewrite each body
# into a lambda that raravuzi::run_routine (routine_frame.h) runs, converting
# one argument per statement, last argument first.
explicit_conversions <- function(lines) {
  param <- "^    Rcpp::traits::input_parameter< (.*) >::type ([A-Za-z_][A-Za-z0-9_]*)\\(([A-Za-z0-9_]+)\\);$"
  dropped <- c("    Rcpp::RObject rcpp_result_gen;", "    Rcpp::RNGScope rcpp_rngScope_gen;",
               "    return rcpp_result_gen;")
  out <- character()
  block <- character()
  in_body <- FALSE
  flush <- function() {
    if (length(block)) out <<- c(out, rev(sub(param,
      "        raravuzi::FrameArg< \\1 > \\2 = raravuzi::frame_arg< \\1 >(\\3);", block)))
    block <<- character()
  }
  for (line in lines) {
    if (grepl(param, line)) {
      block <- c(block, line)
      next
    }
    flush()
    if (line == "BEGIN_RCPP") {
      in_body <- TRUE
      line <- "    return raravuzi::run_routine([&]() -> SEXP {"
    } else if (line == "END_RCPP") {
      in_body <- FALSE
      line <- "    });"
    } else if (in_body) {
      if (line %in% dropped) next
      line <- sub("^    rcpp_result_gen = Rcpp::wrap\\((.*)\\);$",
                  "    return raravuzi::frame_result(\\1);", line)
      line <- paste0("    ", line)
    }
    # Eigen with its threading off, before RcppEigen brings it in
    if (line == "#include <RcppEigen.h>") out <- c(out, "#include \"shared/eigen.h\"")
    out <- c(out, line)
    if (startsWith(line, "// Generator token:"))
      out <- c(out, "// Routine bodies rewritten by tools/compile-attributes.R")
    if (line == "#include <Rcpp.h>") out <- c(out, "", "#include \"shared/r/routine_frame.h\"")
  }
  flush()
  out
}
frames <- file.path(scratch, "src", "RcppExports.cpp")
writeLines(explicit_conversions(readLines(frames, warn = FALSE)), frames)

generated <- c("src/RcppExports.cpp", "R/RcppExports.R")
stale <- character()
for (g in generated) {
  new <- readLines(file.path(scratch, g), warn = FALSE)
  old <- if (file.exists(file.path(root, g))) readLines(file.path(root, g), warn = FALSE) else character()
  if (!identical(new, old)) {
    stale <- c(stale, g)
    if (!check) writeLines(new, file.path(root, g))
  }
}
unlink(scratch, recursive = TRUE)
if (check && length(stale)) {
  message("generated files are out of date: ", paste(stale, collapse = ", "),
          "\nrun: Rscript tools/compile-attributes.R")
  quit(status = 1)
}
