# Every routine is reached the way the package's R code reaches it.
rt <- function(name, ...) .Call(paste0("_talvoR_", name), ..., PACKAGE = "talvoR")

# A cell store from columns already sorted by image.
make_dataset <- function(x, y, type, offsets, n_types) {
  rt("dataset_create", as.double(x), as.double(y), as.integer(type), as.integer(offsets),
     as.integer(n_types))
}

# The value of expr evaluated in a new R process that has loaded the package
# and sourced the given files of this folder, with at most address_space_kb
# KB of address space where that is given. Its output and any sanitizer
# report go to this process's own.
in_fresh_r <- function(expr, sources, address_space_kb = NULL) {
  saved <- tempfile(fileext = ".rds")
  result <- tempfile(fileext = ".rds")
  script <- tempfile(fileext = ".R")
  on.exit(unlink(c(saved, result, script)))
  saveRDS(list(expr = expr, paths = .libPaths(), sources = normalizePath(sources)), saved)
  writeLines(c(
    sprintf("s <- readRDS('%s')", saved),
    ".libPaths(s$paths)",
    "invisible(loadNamespace('talvoR'))",
    "for (f in s$sources) sys.source(f, envir = globalenv())",
    sprintf("saveRDS(eval(s$expr, globalenv()), '%s')", result)),
    script)
  run <- sprintf("'%s' --vanilla '%s'", file.path(R.home("bin"), "Rscript"), script)
  if (!is.null(address_space_kb)) run <- sprintf("ulimit -v %.0f && %s", address_space_kb, run)
  status <- system2("bash", c("-c", shQuote(run)))
  if (status != 0 || !file.exists(result)) stop("the R process exited with status ", status)
  readRDS(result)
}
