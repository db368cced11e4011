# concaveHullR: the ring of the edge-bending concave hull on coordinates
# rounded to 4 decimals. Small cases worked by hand, the convex limit against
# grDevices::chull, and the geometry of rings on larger point sets.

hull <- function(x, y, concavity = 2, threshold = 0) rt("concaveHullR", x, y, concavity, threshold)
ring <- function(...) matrix(c(...), ncol = 2, byrow = TRUE)

# Twice the signed area: negative for a clockwise ring (y up).
area2 <- function(r) {
  k <- seq_len(nrow(r) - 1)
  sum(r[k, 1] * r[k + 1, 2] - r[k + 1, 1] * r[k, 2])
}

orient <- function(ax, ay, bx, by, cx, cy) sign((ay - cy) * (bx - cx) - (ax - cx) * (by - cy))

# No two non-neighbouring edges meet (closed segments; coordinates with 4
# decimals keep these determinants far from rounding trouble).
is_simple <- function(r) {
  m <- nrow(r) - 1
  for (i in seq_len(m - 2)) {
    j <- (i + 2):m
    if (i == 1) j <- setdiff(j, m)
    if (!length(j)) next
    o1 <- orient(r[i, 1], r[i, 2], r[i + 1, 1], r[i + 1, 2], r[j, 1], r[j, 2])
    o2 <- orient(r[i, 1], r[i, 2], r[i + 1, 1], r[i + 1, 2], r[j + 1, 1], r[j + 1, 2])
    o3 <- orient(r[j, 1], r[j, 2], r[j + 1, 1], r[j + 1, 2], r[i, 1], r[i, 2])
    o4 <- orient(r[j, 1], r[j, 2], r[j + 1, 1], r[j + 1, 2], r[i + 1, 1], r[i + 1, 2])
    if (any(o1 * o2 <= 0 & o3 * o4 <= 0)) return(FALSE)
  }
  TRUE
}

test_that("concaveHullR is registered", {
  expect_registered("concaveHullR")
})

test_that("small cases, conventions and messages", {
  sx <- c(0, 1, 1, 0); sy <- c(0, 0, 1, 1)
  px <- c(sx, 0.5); py <- c(sy, 0.1)
  square <- ring(1, 0, 0, 0, 0, 1, 1, 1, 1, 0)
  bent <- ring(1, 0, 0.5, 0.1, 0, 0, 0, 1, 1, 1, 1, 0)
  cases <- list(
    list("one point", 5, 5, 2, 0, ring(5, 5, 5, 5, 5, 5)),
    list("two points: B, A, B", c(0, 3), c(1, 1), 2, 0, ring(3, 1, 0, 1, 3, 1)),
    list("unit square", sx, sy, 2, 0, square),
    list("bent through (0.5, 0.1) at concavity 1", px, py, 1, 0, bent),
    list("0.26 exceeds 1/4 at concavity 2", px, py, 2, 0, square),
    list("concavity 0 bends", px, py, 0, 0, bent),
    list("negative concavity means 0", px, py, -1, 0, bent),
    list("NaN concavity means 0", px, py, NaN, 0, bent),
    list("NA concavity means 0", px, py, NA_real_, 0, bent),
    list("huge concavity: the convex hull", px, py, 1e12, 0, square),
    list("threshold 2 keeps edges of length 1", px, py, 0, 2, square),
    list("threshold -2 acts through its square", px, py, 0, -2, square),
    list("NaN threshold means 0", px, py, 0, NaN, bent),
    list("coordinates come back rounded", c(1.23456, 1.2e-5), c(0, 0), 2, 0,
         ring(1.2346, 0, 0, 0, 1.2346, 0)),
    # The bend needs 0.26 <= 1 / concavity^2, i.e. concavity <= 1.96116135138184...:
    # 1.9611613513818424 lies above, but its 15 digits do not.
    list("concavity read with 15 digits", px, py, 1.9611613513818424, 0, bent),
    list("just above at 15 digits", px, py, 1.96116135138185, 0, square),
    list("different lengths", c(1, 2), 1, 2, 0, "concave_hull: x and y differ in length"),
    list("lengths before coordinates", c(1, NA), 1, 2, 0, "concave_hull: x and y differ in length"),
    list("no points", numeric(), numeric(), 2, 0, "concave_hull: no points"),
    list("NA coordinate", c(1, NA), c(1, 2), 2, 0, "concave_hull: non-finite coordinates"),
    list("NaN coordinate", c(1, 2), c(NaN, 2), 2, 0, "concave_hull: non-finite coordinates"),
    list("infinite coordinate", c(1, -Inf), c(1, 2), 2, 0, "concave_hull: non-finite coordinates"),
    list("huge coordinate", c(1, 1e308 * 10), c(1, 2), 2, 0, "concave_hull: non-finite coordinates"),
    list("concavity of length 2", px, py, c(1, 2), 0, "Expecting a single value: [extent=2]."),
    list("threshold of length 0", px, py, 1, numeric(), "Expecting a single value: [extent=0].")
  )
  for (k in cases) {
    if (is.character(k[[6]])) {
      expect_error(hull(k[[2]], k[[3]], k[[4]], k[[5]]), k[[6]], fixed = TRUE, info = k[[1]])
    } else {
      got <- hull(k[[2]], k[[3]], k[[4]], k[[5]])
      expect_identical(got, k[[6]], info = k[[1]])
    }
  }
  expect_error(hull(c(1, NA), 1), class = "std::invalid_argument")
  expect_identical(sign(1 / hull(-0.00004, 1)[1, 1]), -1)  # printed as "-0"
})

test_that("a huge concavity gives chull's convex hull of the rounded points, clockwise", {
  set.seed(11)
  for (n in c(5, 50, 2000)) {
    x <- runif(n, -50, 50)
    y <- rnorm(n, 0, 20)
    r <- hull(x, y, 1e12)
    rx <- as.numeric(sprintf("%.4f", x)); ry <- as.numeric(sprintf("%.4f", y))
    ch <- grDevices::chull(rx, ry)
    m <- nrow(r) - 1
    expect_identical(r[1, ], r[m + 1, ])
    expect_equal(m, length(ch))
    # the same cyclic sequence: rotate chull's order to start at the ring's start
    start <- which(rx[ch] == r[1, 1] & ry[ch] == r[1, 2])
    expect_length(start, 1)
    idx <- ch[(seq_len(m) + start - 2) %% m + 1]
    expect_identical(unname(r[seq_len(m), ]), cbind(rx[idx], ry[idx]))
    expect_lt(area2(r), 0)
  }
})

test_that("rings are closed, clockwise, simple and repeatable", {
  set.seed(5)
  n <- 3000
  blob <- runif(n) < 0.5
  x <- ifelse(blob, rnorm(n, 30, 8), runif(n, 0, 100))
  y <- ifelse(blob, rnorm(n, 60, 8), runif(n, 0, 40))
  for (conc in c(1, 2, 5)) {
    r <- hull(x, y, conc)
    expect_identical(r[1, ], r[nrow(r), ], info = conc)
    expect_lt(area2(r), 0)
    expect_true(is_simple(r), info = conc)
    expect_identical(hull(x, y, conc), r)
    expect_null(dimnames(r))
    # a lower concavity bends more edges
    if (conc > 1) expect_lte(nrow(r), nrow(hull(x, y, conc / 2)))
  }
})

test_that("a comma-decimal locale does not change the ring", {
  old <- Sys.getlocale("LC_NUMERIC")
  on.exit(suppressWarnings(Sys.setlocale("LC_NUMERIC", old)))
  got <- FALSE
  for (loc in c("de_DE.UTF-8", "de_DE.utf8", "fr_FR.UTF-8", "fr_FR.utf8"))
    if (nzchar(suppressWarnings(Sys.setlocale("LC_NUMERIC", loc)))) { got <- TRUE; break }
  # None installed: compile one into a temporary directory (glibc reads
  # LOCPATH at each setlocale).
  if (!got && nzchar(Sys.which("localedef"))) {
    dir <- tempfile("locale")
    dir.create(dir)
    loc <- "de_DE.UTF-8"
    made <- suppressWarnings(system2("localedef", c("-i", "de_DE", "-f", "UTF-8", file.path(dir, loc)),
                                     stdout = FALSE, stderr = FALSE))
    if (made == 0) {
      old_path <- Sys.getenv("LOCPATH", unset = NA)
      Sys.setenv(LOCPATH = dir)
      on.exit(if (is.na(old_path)) Sys.unsetenv("LOCPATH") else Sys.setenv(LOCPATH = old_path), add = TRUE)
      got <- nzchar(suppressWarnings(Sys.setlocale("LC_NUMERIC", loc)))
    }
    on.exit(unlink(dir, recursive = TRUE), add = TRUE)
  }
  suppressWarnings(Sys.setlocale("LC_NUMERIC", old))
  skip_if_not(got, "no comma-decimal locale installed")
  set.seed(2)
  x <- runif(200, 0, 10); y <- runif(200, 0, 10)
  want <- hull(x, y, 1.5, 0.25)
  suppressWarnings(Sys.setlocale("LC_NUMERIC", loc))
  expect_identical(Sys.localeconv()[["decimal_point"]], ",")
  expect_identical(hull(x, y, 1.5, 0.25), want)
})
