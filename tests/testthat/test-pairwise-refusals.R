# Every argument of the L-function, disc-area and k-NN ratio routines that
# would send a core outside its arrays, or into undefined arithmetic, is
# refused with an error that names it.

message_of <- function(expr) tryCatch({ expr; NA_character_ }, error = conditionMessage)
# A call kept unevaluated with the message it must fail with.
case <- function(call, message) list(call = substitute(call), message = message)

test_that("malformed arguments are refused, naming the argument", {
  x3 <- c(0, 1, 2); y3 <- c(0, 1, 0); t3 <- c(1L, 2L, 1L); tt <- c(TRUE, TRUE)
  L <- function(x = x3, y = y3, type = t3, K = 2L, radii = c(0, 1, 2), bins = c(1, 2), from = tt,
                to = tt, pw = rep(1, 3), lambda = c(1, 1), ef = matrix(1, 3, 2), ec = TRUE)
    rt("inhomLCpp", x, y, type, K, radii, bins, from, to, pw, lambda, 1, ef, ec)
  sq <- list(list(x = c(0, 4, 4, 0), y = c(0, 0, 4, 4)))
  D <- function(x = x3, y = y3, r = 1, N = 16L, window = sq) rt("discWindowArea", x, y, r, N, window)
  P <- function(x = c(x3, 5), y = c(y3, 5), type = c(t3, 2L), off = c(0L, 4L), K = 2L, radii = 1,
                rect = TRUE, from = tt, to = tt, pf = 1:2, pt = 2:1, ec = FALSE, fill = FALSE,
                rowptr = NULL, mtype = NULL, mweight = NULL)
    rt("getPairwiseCpp", x, y, type, off, K, radii, rect, from, to, pf, pt, ec, fill, 1L, rowptr,
       mtype, mweight)
  soft <- function(rowptr = 0:4, mtype = c(1L, 2L, 1L, 2L), mweight = rep(1, 4))
    P(rowptr = rowptr, mtype = mtype, mweight = mweight)
  Q <- function(x = c(x3, 5), y = c(y3, 5), type = c(t3, 2L), off = c(0L, 4L), K = 2L, k = 1L,
                pf = 1:2, pt = 2:1, zf = FALSE)
    rt("getPairwisePropCpp", x, y, type, off, K, k, pf, pt, zf, 1L)
  cases <- list(
    case(L(ec = NA), "edgeCorrect must be TRUE or FALSE"),
    case(L(K = 0L), "nTypes must be a positive integer"),
    case(L(K = NA_integer_), "nTypes must be a positive integer"),
    case(L(y = c(0, 1)), "y must have at least 3 values, not 2"),
    case(L(x = c(0, NaN, 2)), "x has a non-finite value at position 2"),
    case(L(y = c(0, 1, Inf)), "y has a non-finite value at position 3"),
    case(L(type = c(1L, 3L, 1L)), "type has a code outside [1, 2] at position 2"),
    case(L(type = c(NA, 1L, 1L)), "type has a code outside [1, 2] at position 1"),
    case(L(type = 1:2), "type must have at least 3 values, not 2"),
    case(L(radii = c(0, NA, 2)), "radii has a non-finite value at position 2"),
    case(L(bins = 1), "binRadii must have at least 2 values, not 1"),
    case(L(from = TRUE), "fromFlag must have at least 2 values, not 1"),
    case(L(to = logical()), "toFlag must have at least 2 values, not 0"),
    case(L(pw = c(1, 1)), "pointWeight must have at least 3 values, not 2"),
    case(L(lambda = 1), "intensity must have at least 2 values, not 1"),
    case(L(ef = matrix(1, 3, 1)), "edgeFraction must have 3 rows and at least 2 columns, not 3 x 1"),
    case(L(ef = matrix(1, 2, 2)), "edgeFraction must have 3 rows and at least 2 columns, not 2 x 2"),
    case(L(ef = 1, ec = FALSE), "Not a matrix."),
    case(D(y = 1), "y must have at least 3 values, not 1"),
    case(D(x = c(0, NA, 1)), "x has a non-finite value at position 2"),
    case(D(r = Inf), "r must be finite"),
    case(D(r = NaN), "r must be finite"),
    case(D(N = 2L), "nSegments must be at least 3"),
    case(D(N = 0L), "nSegments must be at least 3"),
    case(D(N = -1L), "cannot create std::vector larger than max_size()"),
    case(D(window = list(list(c(0, 1, 1), c(0, 0, 1)))), "Object was created without names."),
    case(D(window = list(list(x = c(0, 1, 1)))), "Index out of bounds: [index='y']."),
    case(D(window = list(sq[[1]], list(x = c(0, 1, 1), y = c(0, 0)))),
         "window[[2]]$y must have at least 3 values, not 2"),
    case(D(window = list(list(x = c(0, 1, NaN), y = c(0, 0, 1)))),
         "window[[1]]$x has a non-finite value at position 3"),
    case(P(rect = NA), "rectWindow must be TRUE or FALSE"),
    case(P(fill = c(TRUE, FALSE)), "fillAbsent must be TRUE or FALSE"),
    case(P(off = integer()), "imageOffsets must have at least 1 value, not 0"),
    case(P(off = c(0L, 3L, 2L, 4L)), "imageOffsets must not decrease and must lie in [0, 4] (position 3)"),
    case(P(off = c(0L, 5L)), "imageOffsets must not decrease and must lie in [0, 4] (position 2)"),
    case(P(off = c(-1L, 4L)), "imageOffsets must not decrease and must lie in [0, 4] (position 1)"),
    case(P(off = c(0L, NA)), "imageOffsets must not decrease and must lie in [0, 4] (position 2)"),
    case(P(type = c(1L, 2L, 0L, 1L)), "type has a code outside [1, 2] at position 3"),
    case(P(radii = c(1, -Inf)), "radii has a non-finite value at position 2"),
    case(P(x = c(0, 1, 2, NA)), "x has a non-finite value at position 4"),
    case(P(pf = c(1L, 3L)), "pairFrom has a code outside [1, 2] at position 2"),
    case(P(pt = c(2L, NA)), "pairTo has a code outside [1, 2] at position 2"),
    case(P(pt = 2L), "pairTo must have at least 2 values, not 1"),
    case(P(to = TRUE), "toFlag must have at least 2 values, not 1"),
    case(soft(rowptr = 0:3), "memberRowptr must have at least 5 values, not 4"),
    case(soft(rowptr = c(0L, 2L, 1L, 3L, 4L)), "memberRowptr must not decrease and must lie in [0, 4] (position 3)"),
    case(soft(rowptr = c(0L, 1L, 2L, 3L, 5L)), "memberRowptr must not decrease and must lie in [0, 4] (position 5)"),
    case(soft(mtype = c(1L, 2L, 3L, 2L)), "memberType has a code outside [1, 2] at position 3"),
    case(soft(mweight = c(1, 1, 1)), "memberWeight must have 4 values, not 3"),
    case(soft(mtype = NULL), "Not compatible with requested type: [type=NULL; target=integer]."),
    case(Q(k = 0L), "k must be a positive integer"),
    case(Q(k = NA_integer_), "k must be a positive integer"),
    case(Q(zf = NA), "zeroFill must be TRUE or FALSE"),
    case(Q(K = -1L), "nTypes must be a positive integer"),
    case(Q(y = c(0, 1, 2)), "y must have at least 4 values, not 3"),
    case(Q(x = c(0, 1, Inf, 3)), "x has a non-finite value at position 3"),
    case(Q(type = c(1L, NA, 1L, 2L)), "type has a code outside [1, 2] at position 2"),
    case(Q(off = c(0L, 2L, 1L)), "imageOffsets must not decrease and must lie in [0, 4] (position 3)"),
    case(Q(off = c(0L, 7L)), "imageOffsets must not decrease and must lie in [0, 4] (position 2)"),
    case(Q(pf = c(0L, 1L)), "pairFrom has a code outside [1, 2] at position 1"),
    case(Q(pt = 3L), "pairTo must have at least 2 values, not 1"))
  here <- environment()
  for (cs in cases) expect_identical(message_of(eval(cs$call, here)), cs$message, label = deparse(cs$call))
  # NA is a valid pair code of the ratios only.
  expect_identical(dim(Q(pf = c(NA, 1L), pt = c(2L, NA))), c(1L, 2L))
})
