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
  if (any(grepl("^\\s*//\\s*\\[\\[Rcpp::export", lines)))
    writeLines(lines, file.path(scratch, "src", gsub("/", "__", f, fixed = TRUE)))
}
invisible(Rcpp::compileAttributes(scratch, verbose = FALSE))

# Rcpp's frames convert each argument inside the call expression, in whatever
# order the compiler evaluates call arguments (g++: last to first, clang++:
# first to last), and with R's coercion unprotected. Rewrite them to convert
# one statement at a time, last argument first, through routine_frame.h.
explicit_conversions <- function(lines) {
  param <- "^    Rcpp::traits::input_parameter< (.*) >::type ([A-Za-z_][A-Za-z0-9_]*)\\(([A-Za-z0-9_]+)\\);$"
  out <- character()
  block <- character()
  flush <- function() {
    if (length(block)) out <<- c(out, rev(sub(param,
      "    talvoR_frame::Value< \\1 > \\2 = talvoR_frame::convert< \\1 >(\\3);", block)))
    block <<- character()
  }
  for (line in lines) {
    if (grepl(param, line)) {
      block <- c(block, line)
      next
    }
    flush()
    line <- sub("rcpp_result_gen = Rcpp::wrap(", "rcpp_result_gen = talvoR_frame::result(", line,
                fixed = TRUE)
    out <- c(out, line)
    if (startsWith(line, "// Generator token:"))
      out <- c(out, "// Argument conversions rewritten by tools/compile-attributes.R")
    if (line == "#include <Rcpp.h>") out <- c(out, "", "#include \"bindings/routine_frame.h\"")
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
