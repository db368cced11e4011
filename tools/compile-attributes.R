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
