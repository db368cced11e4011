# Every routine is reached the way the package's R code reaches it.
rt <- function(name, ...) .Call(paste0("_talvoR_", name), ..., PACKAGE = "talvoR")

# A cell store from columns already sorted by image.
make_dataset <- function(x, y, type, offsets, n_types) {
  rt("dataset_create", as.double(x), as.double(y), as.integer(type), as.integer(offsets),
     as.integer(n_types))
}
