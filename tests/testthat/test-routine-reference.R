# The routine reference, docs/routines.md, against the library: its examples
# run and print what it shows, they are the text it shows, it has an entry for
# every registered routine with its argument count, and the roles it gives to
# from and to hold.

# The examples of the reference, one per subsystem, each between its marker
# comments in the text that the reference shows. They are not run as this
# file is read: run_example() runs each from its text, expression by
# expression, and compares what an expression prints with the "#>" lines that
# follow it.
if (FALSE) {
  # <example: cell index>
  # Two images, rows grouped by image: rows 1-3 are image 1, rows 4-5 image 2.
  x <- c(0, 1, 2, 10, 11)
  y <- c(0, 0, 1, 0, 1)
  type <- c(0L, 1L, 0L, 0L, 1L)  # 0-based: a = 0, b = 1
  h <- rt("dataset_create", x, y, type, c(0L, 3L, 5L), 2L)
  rt("dataset_build_radius_index", h, 1.5)
  # Within 1.5 the b cell has both a cells, each a cell the b cell, and every
  # cell counts itself.
  tot <- rt("dataset_pair_neighbour_totals", h, FALSE, 2L)  # [neighbour, focal, image]
  tot[, , 1]
  #>      [,1] [,2]
  #> [1,]    2    2
  #> [2,]    2    1
  sq <- rt("dataset_pair_neighbour_sq_totals", h, FALSE, 2L)  # [focal, neighbour, image]
  sq[, , 1]  # the b cell's 2 a neighbours give 2^2; the a cells give 1 + 1
  #>      [,1] [,2]
  #> [1,]    0    2
  #> [2,]    4    0
  rt("dataset_build_knn", h, 1L, 1L)
  rt("dataset_pair_neighbour_totals", h, TRUE, 2L)[, , 1]  # both a cells list b, b lists one a
  #>      [,1] [,2]
  #> [1,]    0    1
  #> [2,]    2    0
  m <- rt("dataset_multi_radius_totals", h, c(1.5, 15), FALSE, 2L, 0L, 0L)
  # The handle's radius index now stands at 15, the largest radius.
  identical(rt("dataset_pair_neighbour_totals", h, FALSE, 2L), m[[2]]$totals)
  #> [1] TRUE
  # </example>

  # <example: cell columns>
  # The cells of the cell index example in another row order, with image and
  # cell type as factor codes: rows need not be grouped by image here.
  x <- c(10, 0, 11, 1, 2)
  y <- c(0, 0, 1, 0, 1)
  image <- factor(c("s2", "s1", "s2", "s1", "s1"))
  cell <- factor(c("a", "a", "b", "b", "a"))
  # Image code c is image image_map[c]; type code c is type type_map[c], the
  # last entry of type_map standing for a missing code (-1: refused).
  s <- rt("cell_stream_totals", x, y, as.integer(image), c(0L, 1L), 2L,
          as.integer(cell), c(0L, 1L, -1L), 2L, 1.5, 0L, FALSE, 1L, 0L, 0L)
  s[[1]]$totals[, , 1]
  #>      [,1] [,2]
  #> [1,]    2    2
  #> [2,]    2    1
  # dataset_create reads image offsets instead: sort the rows by image first.
  g <- order(image)
  h <- rt("dataset_create", x[g], y[g], as.integer(cell)[g] - 1L,
          c(0L, cumsum(tabulate(image))), 2L)
  rt("dataset_build_radius_index", h, 1.5)
  identical(rt("dataset_pair_neighbour_totals", h, FALSE, 2L), s[[1]]$totals)
  #> [1] TRUE
  # Rows left unsorted are counted as the offsets say: rows 1-3 become image 1.
  h <- rt("dataset_create", x, y, as.integer(cell) - 1L, c(0L, 3L, 5L), 2L)
  rt("dataset_build_radius_index", h, 1.5)
  rt("dataset_pair_neighbour_totals", h, FALSE, 2L)[, , 1]
  #>      [,1] [,2]
  #> [1,]    2    1
  #> [2,]    1    1
  # </example>

  # <example: statistics>
  # Six image rows, one patient (unit) each: units 0-2 in group 0, 3-5 in group 1.
  rows <- list(img = 0:5, O = c(5, 7, 6, 2, 3, 2.5), E = rep(4, 6), n = rep(2, 6),
               v = rep(1, 6))
  unit <- 0:5
  group <- c(0L, 0L, 0L, 1L, 1L, 1L)
  ex <- rt("stats_excess_test", rows, unit, group, 6L, FALSE, "standard", FALSE)
  # The group means of (O - E) / n, their difference, its HC2 standard error
  # (sum of squared residuals / 6 per group) and Satterthwaite df.
  c(ex$coef_ref, ex$coef_comp, ex$difference, ex$se^2, ex$df)
  #> [1]  1.0000000 -0.7500000 -1.7500000  0.1041667  4.0000000
  ex$p == rt("stats_pt_two_sided", ex$difference / ex$se, ex$df)
  #> [1] TRUE
  # The same contrast as a design test: intercept and group indicator.
  d <- rt("stats_design_test", rows, unit, 6L, cbind(1, group), c(0, 1), 0)
  all.equal(c(d$estimate, d$se, d$df), c(ex$difference, ex$se, ex$df))
  #> [1] TRUE
  # A refused test is a value: one unit in group 0.
  one <- rt("stats_excess_test", rows, unit, c(0L, 1L, 1L, 1L, 1L, 1L), 6L, FALSE,
            "standard", FALSE)
  c(one$ok, one$p)
  #> [1] 0 1
  one$reason
  #> [1] "one_patient_per_group"
  # </example>

  # <example: stand-alone spatial routines>
  # One image of five cells with 1-based types, in a 10 x 10 rectangle window.
  x <- c(0, 10, 5, 5, 5)
  y <- c(0, 10, 5, 6, 7.5)
  type <- c(1L, 1L, 2L, 1L, 2L)
  L <- rt("getPairwiseCpp", x, y, type, c(0L, 5L), 2L, c(1, 2), TRUE, c(TRUE, TRUE),
          c(TRUE, TRUE), 1L, 2L, FALSE, FALSE, 1L, NULL, NULL, NULL)
  # From type 1 (the focal end) to type 2: one pair within 1, two within 2, so
  # K(r) = 100 * pairs / (3 * 2); without edge correction the summary is the
  # sum of L(r) - r = sqrt(K(r) / pi) - r over the radii.
  all.equal(L[1, 1], sqrt(100 * 1 / 6 / pi) - 1 + sqrt(100 * 2 / 6 / pi) - 2)
  #> [1] TRUE
  # With edge correction it is their mean (no disc of a pair leaves the window).
  Le <- rt("getPairwiseCpp", x, y, type, c(0L, 5L), 2L, c(1, 2), TRUE, c(TRUE, TRUE),
           c(TRUE, TRUE), 1L, 2L, TRUE, FALSE, 1L, NULL, NULL, NULL)
  all.equal(Le[1, 1], L[1, 1] / 2)
  #> [1] TRUE
  # The nearest neighbour of every type-1 cell is of type 2, which is 2 of the
  # 5 cells: a ratio of 1 / (2 / 5).
  rt("getPairwisePropCpp", x, y, type, c(0L, 5L), 2L, 1L, 1L, 2L, FALSE, 1L)
  #>      [,1]
  #> [1,]  2.5
  # </example>

  # <example: fitters>
  # Nine observations in three groups of three (group codes 1-based).
  y <- c(1, 2, 3, 5, 6, 7, 2, 2, 5)
  g <- rep(1:3, each = 3)
  f <- rt("lmerRandomIntercept", matrix(1, 9, 1), y, rep(1, 9), g, 3L)
  # A balanced one-way design: REML gives the ANOVA estimates, sigma^2 = MSW =
  # 5/3, the group variance (sigma theta)^2 = (MSB - MSW) / 3 = 34/9, and the
  # grand mean 11/3.
  all.equal(c(f$sigma^2, (f$sigma * f$theta)^2, f$beta), c(5 / 3, 34 / 9, 11 / 3),
            tolerance = 1e-6)
  #> [1] TRUE
  # </example>
}

this_file <- function() readLines(test_path("test-routine-reference.R"))

# The lines of example `name`: between the first line `start` of lines and
# the next line `end`, the first `indent` characters of each removed.
example_text <- function(lines, name, start, end, indent = 0) {
  from <- which(lines == start)[1]
  expect_false(is.na(from), label = paste("the start of example", name))
  to <- from + which(lines[-seq_len(from)] == end)[1]
  expect_false(is.na(to), label = paste("the end of example", name))
  out <- lines[seq.int(from + 1, to - 1)]
  substring(out, pmin(indent + 1, nchar(out) + 1))
}

test_examples <- function(lines) {
  names <- sub("^  # <example: (.*)>$", "\\1", grep("^  # <example: .*>$", lines, value = TRUE))
  stats::setNames(lapply(names, function(n) {
    example_text(lines, n, paste0("  # <example: ", n, ">"), "  # </example>", indent = 2)
  }), names)
}

# Runs an example from its text in a new environment, expression by
# expression, and expects each expression followed by "#>" lines to print
# those lines. Returns the environment.
run_example <- function(name) {
  text <- test_examples(this_file())[[name]]
  env <- new.env(parent = environment())
  op <- options(width = 80, digits = 7)
  on.exit(options(op))
  exprs <- parse(text = text, keep.source = TRUE)
  ends <- vapply(attr(exprs, "srcref"), function(s) s[3], 0L)
  for (i in seq_along(exprs)) {
    value <- eval(exprs[[i]], env)
    after <- text[-seq_len(ends[i])]
    shown <- after[cumsum(!startsWith(after, "#>")) == 0]
    if (length(shown) > 0)
      expect_identical(utils::capture.output(print(value)), sub("^#> ?", "", shown),
                       label = paste0(name, ": what `", deparse(exprs[[i]])[1], "` prints"))
  }
  env
}

test_that("every example runs and prints what the reference shows", {
  ex <- names(test_examples(this_file()))
  expect_identical(ex, c("cell index", "cell columns", "statistics",
                         "stand-alone spatial routines", "fitters"))
  for (name in ex) run_example(name)
})

# The source tree's docs/routines.md, or NULL where the tests run outside the
# source tree (as under R CMD check, which runs a copy of them). Inside the
# tree a missing reference is an error.
reference_lines <- function() {
  root <- file.path("..", "..")
  desc <- file.path(root, "DESCRIPTION")
  if (!file.exists(desc) || !any(readLines(desc) == "Package: talvoR"))
    return(NULL)
  doc <- file.path(root, "docs", "routines.md")
  if (!file.exists(doc))
    stop("the source tree has no docs/routines.md")
  readLines(doc, encoding = "UTF-8")
}

skip_without_reference <- function() {
  if (is.null(reference_lines()))
    skip(paste("docs/routines.md is outside the tests' reach",
               "(as under R CMD check, which runs them outside the source tree)"))
}

test_that("the reference shows each example as this file holds it", {
  skip_without_reference()
  doc <- reference_lines()
  marked <- grep("^<!-- example: .* -->$", doc, value = TRUE)
  names <- sub("^<!-- example: (.*) -->$", "\\1", marked)
  expect_identical(names, names(test_examples(this_file())))
  for (name in names) {
    at <- which(doc == paste0("<!-- example: ", name, " -->"))
    expect_identical(doc[at + 1], "```r", label = paste("the line after the marker of", name))
    shown <- example_text(doc[-seq_len(at)], name, "```r", "```")
    expect_identical(shown, test_examples(this_file())[[name]], label = paste("example", name))
  }
})

test_that("the reference has one entry per registered routine, with its arguments", {
  skip_without_reference()
  doc <- reference_lines()
  heads <- grep("^### `[A-Za-z_][A-Za-z0-9_]*\\(.*\\)`$", doc, value = TRUE)
  name <- sub("^### `([A-Za-z0-9_]+)\\(.*$", "\\1", heads)
  args <- sub("^### `[A-Za-z0-9_]+\\((.*)\\)`$", "\\1", heads)
  count <- ifelse(args == "", 0L, lengths(strsplit(args, ", ", fixed = TRUE)))
  reg <- getDLLRegisteredRoutines("talvoR")$.Call
  want <- stats::setNames(vapply(reg, `[[`, 0L, "numParameters"),
                          sub("^_talvoR_", "", vapply(reg, `[[`, "", "name")))
  expect_false(anyDuplicated(name) > 0)
  expect_setequal(name, names(want))
  expect_identical(stats::setNames(count, name)[names(want)], want)
})

test_that("the reference's links lead to its headings", {
  skip_without_reference()
  doc <- reference_lines()
  # A heading's anchor as GitHub makes it: lower case, punctuation other than
  # - and _ dropped, spaces as hyphens.
  heads <- sub("^#+ ", "", grep("^#{2,3} ", doc, value = TRUE))
  anchors <- gsub(" ", "-", gsub("[^a-z0-9 _-]", "", tolower(heads)))
  links <- unlist(regmatches(doc, gregexpr("\\]\\(#[^)]*\\)", doc)))
  targets <- sub("^\\]\\(#(.*)\\)$", "\\1", links)
  expect_gt(length(targets), 0)
  expect_true(all(targets %in% anchors),
              info = paste("no heading for:", paste(setdiff(targets, anchors), collapse = ", ")))
})

test_that("from and to play the roles the reference gives them", {
  set.seed(7)
  n <- 60
  x <- runif(n, 0, 12)
  y <- runif(n, 0, 12)
  type <- rep(c(0L, 0L, 0L, 1L, 1L, 2L), 10)  # 15, 10 and 5 cells of each type per image
  off <- c(0L, 30L, 60L)
  h <- make_dataset(x, y, type, off, 3L)
  rt("dataset_build_radius_index", h, 1.5)
  rt("dataset_build_knn", h, 4L, 1L)
  counts <- rbind(tabulate(type[1:30] + 1L, 3), tabulate(type[31:60] + 1L, 3))
  counts <- matrix(as.double(counts), 2)
  tot <- rt("dataset_pair_neighbour_totals", h, FALSE, 3L)      # [neighbour, focal, image]
  any <- rt("dataset_pair_neighbour_any_totals", h, FALSE, 3L)  # [focal, neighbour, image]
  sq <- rt("dataset_pair_neighbour_sq_totals", h, FALSE, 3L)
  expected <- rt("dataset_self_any_expected", h, FALSE, 3L)
  none <- matrix(0, 0, 0)
  for (p in list(c(0L, 1L), c(2L, 0L))) {
    from <- p[1]
    to <- p[2]
    info <- sprintf("from %d to %d", from, to)
    # Image rows: from is the neighbour type, to the focal type.
    ex <- rt("stats_excess_image_rows", tot, sq, counts, from, to, FALSE, none, numeric(0), NULL)
    expect_gt(length(ex$O), 0)
    # (Radius totals of a pair are symmetric; the scale, the to cells, is not.)
    expect_identical(ex$O, tot[from + 1, to + 1, ex$img + 1], info = info)
    expect_identical(ex$n, counts[ex$img + 1, to + 1], info = info)
    al <- rt("stats_allocation_image_rows", any, expected, counts, from, to, none, numeric(0),
             NULL)
    expect_gt(length(al$O), 0)
    expect_identical(al$O, any[to + 1, from + 1, al$img + 1], info = info)
    # Per-cell rows: one per cell of type from, counting its neighbours of type to.
    md <- rt("dataset_poisson_model_data", h, c(144, 144), from, to)
    expect_true(all(type[md$row + 1] == from), info = info)
    expect_equal(as.vector(tapply(md$n, md$image, sum)), tot[to + 1, from + 1, ], info = info)
    # k-NN ratios: pairFrom (1-based) is the focal type; its cells' k lists
    # are shared out by the neighbour's type.
    knn <- rt("dataset_pair_neighbour_totals", h, TRUE, 3L)
    ratio <- rt("getPairwisePropCpp", x, y, type + 1L, off, 3L, 4L, from + 1L, to + 1L, FALSE,
                1L)
    share <- knn[to + 1, from + 1, ] / counts[, from + 1] / 4
    expect_equal(as.vector(ratio), share / (counts[, to + 1] / 30), info = info)
  }
})
