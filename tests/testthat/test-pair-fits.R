# Two-group pair fits: the per-group intercepts against glm and closed forms,
# the CR2 variance and its degrees of freedom against clubSandwich on both
# adjustment routes, the influence diagnostics against hand formulas, and the
# refusal of malformed rows.

pois <- function(d, estimator = "mle", variance = "fast", diagnostics = FALSE) {
  rt("fit_pair_poisson_cpp", as.integer(d$pat), as.integer(d$img), as.integer(d$group),
     as.double(d$y), as.double(d$e), estimator, variance, diagnostics)
}
binom <- function(d, estimator = "mle", variance = "fast") {
  if (isTRUE(attr(d, "common"))) {
    rt("fit_pair_binomial_cpp", as.integer(d$pat), as.integer(d$img), as.integer(d$group),
       as.integer(d$y), as.integer(d$m[1]), as.double(d$p0), estimator, variance)
  } else {
    rt("fit_pair_binomial_trials_cpp", as.integer(d$pat), as.integer(d$img), as.integer(d$group),
       as.integer(d$y), as.integer(d$m), as.double(d$p0), estimator, variance)
  }
}

# Patients 1..n_pat (the second half in group 1), n_img images each, n_row
# rows per image. vary = FALSE keeps the exposure (or p0) constant within
# each image, so CR2 works on images; TRUE varies it by row.
pair_rows <- function(n_pat = 8, n_img = 3, n_row = 4, vary = FALSE, seed = 1) {
  set.seed(seed)
  d <- expand.grid(row = seq_len(n_row), img = seq_len(n_img), pat = seq_len(n_pat))
  d$group <- as.integer(d$pat > n_pat / 2)
  d$img <- 100L * d$pat + d$img  # image codes unique across patients
  n <- nrow(d)
  d$e <- if (vary) runif(n, 0.5, 4) else rep(runif(n_pat * n_img, 0.5, 4), each = n_row)
  d$y <- rpois(n, d$e * ifelse(d$group == 1, 1.6, 1))
  d$p0 <- if (vary) runif(n, 0.1, 0.6) else rep(runif(n_pat * n_img, 0.1, 0.6), each = n_row)
  d
}
with_trials <- function(d, m, common = FALSE) {
  d$m <- if (length(m) == 1) rep(as.integer(m), nrow(d)) else as.integer(m)
  d$y <- rbinom(nrow(d), d$m, d$p0 * ifelse(d$group == 1, 1.3, 1))
  attr(d, "common") <- common
  d
}

rel <- function(a, b) max(abs(a - b) / pmax(1, abs(b)))

# CR2 of the group coefficient as clubSandwich computes it for a fitted glm.
cr2_peer <- function(g, pat) {
  V <- clubSandwich::vcovCR(g, cluster = pat, type = "CR2")
  ct <- clubSandwich::coef_test(g, vcov = V, test = "Satterthwaite")
  list(v = V[2, 2], df = ct$df_Satt[2])
}

# The count-scale model with working weights w: a Poisson glm whose response
# is its own mean w. Its CR2 adjustment matrices applied to the raw residuals
# r give the adjusted residuals, per row.
count_scale_peer <- function(d, w, r) {
  dd <- data.frame(w = w, group = d$group)
  g <- suppressWarnings(glm(w ~ factor(group), offset = log(w), family = poisson, data = dd,
                            start = c(0, 0)))
  V <- clubSandwich::vcovCR(g, cluster = d$pat, type = "CR2")
  ct <- clubSandwich::coef_test(g, vcov = V, test = "Satterthwaite")
  A <- attr(V, "adjustments")
  B <- attr(V, "bread") / attr(V, "v_scale")
  E <- attr(V, "est_mats")
  rows <- split(seq_len(nrow(d)), factor(d$pat, levels = unique(d$pat)))
  adj <- numeric(nrow(d))
  e_i <- numeric(length(rows))
  for (i in seq_along(rows)) {
    ar <- drop(A[[i]] %*% r[rows[[i]]])
    adj[rows[[i]]] <- ar
    e_i[i] <- (B %*% E[[i]] %*% ar)[2]
  }
  # Its own residuals are 0, so its V is too; the degrees of freedom depend
  # on the weights only.
  list(v = sum(e_i^2), df = ct$df_Satt[2], e_i = e_i, adjusted = adj)
}

test_that("the pair-fit routines are registered", {
  expect_registered(c("fit_pair_poisson_cpp", "fit_pair_binomial_cpp",
                      "fit_pair_binomial_trials_cpp"))
})

test_that("maximum-likelihood intercepts match glm with an offset", {
  ctl <- glm.control(epsilon = 1e-15, maxit = 100)
  d <- pair_rows(vary = TRUE)
  g <- glm(y ~ 0 + factor(group), offset = log(e), family = poisson, data = d, control = ctl)
  expect_lt(rel(pois(d, variance = "naive")$beta, unname(coef(g))), 1e-10)

  cases <- list(common = with_trials(d, 12, common = TRUE),
                per_row = with_trials(d, sample(3:15, nrow(d), replace = TRUE)))
  for (nm in names(cases)) {
    b <- cases[[nm]]
    g <- glm(cbind(y, m - y) ~ 0 + factor(group), offset = qlogis(p0), family = binomial,
             data = b, control = ctl)
    expect_lt(rel(binom(b, variance = "naive")$beta, unname(coef(g))), 1e-10, label = nm)
  }
})

test_that("Firth intercepts match their closed forms and a direct penalised maximum", {
  d <- pair_rows(vary = TRUE)
  Y <- tapply(d$y, d$group, sum)
  E <- tapply(d$e, d$group, sum)
  expect_lt(rel(pois(d, "firth", "naive")$beta, unname(log((Y + 0.5) / E))), 1e-13)

  # One null probability per group: logit((Y + 1/2)/(N + 1)) - o.
  one <- with_trials(transform(d, p0 = ifelse(group == 1, 0.3, 0.45)),
                     sample(2:9, nrow(d), replace = TRUE))
  Y <- tapply(one$y, one$group, sum)
  N <- tapply(one$m, one$group, sum)
  expect_lt(rel(binom(one, "firth", "naive")$beta,
                unname(qlogis((Y + 0.5) / (N + 1)) - qlogis(c(0.45, 0.3)))), 1e-12)

  # Several offsets: maximise log L + 1/2 log I over each intercept.
  b <- with_trials(d, sample(2:9, nrow(d), replace = TRUE))
  penalised <- function(beta, y, m, o) {
    mu <- plogis(beta + o)
    sum(dbinom(y, m, mu, log = TRUE)) + 0.5 * log(sum(m * mu * (1 - mu)))
  }
  want <- sapply(0:1, function(k) {
    s <- b$group == k
    optimize(penalised, c(-5, 5), y = b$y[s], m = b$m[s], o = qlogis(b$p0[s]),
             maximum = TRUE, tol = 1e-12)$maximum
  })
  expect_lt(rel(binom(b, "firth", "naive")$beta, want), 1e-7)
})

test_that("intercept edge cases take their stated values", {
  # Group 0: one offset 0 with 10 trials; group 1: ordinary rows.
  edge <- function(y0) {
    d <- data.frame(pat = c(1L, 2L, 2L), img = 1L, group = c(0L, 1L, 1L), y = c(y0, 2L, 5L),
                    m = 10L, p0 = c(0.5, 0.3, 0.4))
    attr(d, "common") <- TRUE
    d
  }
  expect_equal(binom(edge(3L), "mle", "naive")$beta[1], log(3 / 7), tolerance = 1e-13)
  expect_equal(binom(edge(0L), "firth", "naive")$beta[1], log(0.5 / 10.5), tolerance = 1e-12)
  expect_error(binom(edge(0L), "mle", "naive"), "binomial fit: no root", fixed = TRUE)
  expect_error(binom(edge(10L), "mle", "naive"), "binomial fit: no root", fixed = TRUE)

  # Poisson: a group with no counts.
  d <- data.frame(pat = 1:4, img = 1L, group = c(0L, 0L, 1L, 1L), y = c(0, 0, 3, 1),
                  e = c(1.5, 2.5, 1, 2))
  expect_identical(pois(d, "mle", "naive")$beta[1], -Inf)
  expect_equal(pois(d, "firth", "naive")$beta, log(c(0.5 / 4, 4.5 / 3)), tolerance = 1e-14)
})

test_that("the naive variance is 1/W0 + 1/W1 with infinite degrees of freedom", {
  d <- pair_rows(vary = TRUE)
  f <- pois(d, "mle", "naive")
  # For the Poisson MLE the fitted means of a group add up to its count.
  expect_equal(f$v_hat, sum(1 / tapply(d$y, d$group, sum)), tolerance = 1e-13)
  expect_identical(f$df, Inf)
  expect_named(f, c("beta", "v_hat", "df"))

  b <- with_trials(d, sample(1:8, nrow(d), replace = TRUE))
  f <- binom(b, "firth", "naive")
  mu <- plogis(f$beta[b$group + 1] + qlogis(b$p0))
  expect_equal(f$v_hat, sum(1 / tapply(b$m * mu * (1 - mu), b$group, sum)), tolerance = 1e-12)
  expect_identical(f$df, Inf)
})

test_that("CR2 variance and df match clubSandwich for Poisson fits on both routes", {
  skip_if_not_installed("clubSandwich")
  ctl <- glm.control(epsilon = 1e-15, maxit = 100)
  for (vary in c(FALSE, TRUE)) {
    d <- pair_rows(n_pat = 10, vary = vary, seed = 3)
    f <- pois(d)
    # Started at the exact estimate, glm's final weights belong to it.
    g <- glm(y ~ factor(group), offset = log(e), family = poisson, data = d, control = ctl,
             start = c(f$beta[1], f$beta[2] - f$beta[1]))
    peer <- cr2_peer(g, d$pat)
    expect_lt(rel(c(f$v_hat, f$df), c(peer$v, peer$df)), 1e-10, label = paste("vary", vary))
    # The count-scale oracle used below agrees with the peer where both apply.
    w <- fitted(g)
    counted <- count_scale_peer(d, w, d$y - w)
    expect_lt(rel(c(counted$v, counted$df), c(peer$v, peer$df)), 1e-10)
  }
})

test_that("CR2 matches clubSandwich for binomial fits with one trials count", {
  skip_if_not_installed("clubSandwich")
  ctl <- glm.control(epsilon = 1e-15, maxit = 100)
  for (vary in c(FALSE, TRUE)) {
    b <- with_trials(pair_rows(n_pat = 10, vary = vary, seed = 4), 20, common = TRUE)
    f <- binom(b)
    g <- glm(cbind(y, m - y) ~ factor(group), offset = qlogis(p0), family = binomial, data = b,
             control = ctl, start = c(f$beta[1], f$beta[2] - f$beta[1]))
    peer <- cr2_peer(g, b$pat)
    expect_lt(rel(c(f$v_hat, f$df), c(peer$v, peer$df)), 1e-10, label = paste("vary", vary))
  }
})

test_that("CR2 matches the count-scale model for Firth fits and trials varying by row", {
  skip_if_not_installed("clubSandwich")
  # clubSandwich's binomial method works on the proportion scale, which
  # differs from the count-scale operator by about 1% when trials vary within
  # a patient; the count-scale Poisson model with weights w is the oracle.
  b <- with_trials(pair_rows(n_pat = 10, vary = TRUE, seed = 5),
                   sample(1:30, 120, replace = TRUE))
  for (est in c("mle", "firth")) {
    f <- binom(b, est)
    fitted <- b$m * plogis(f$beta[b$group + 1] + qlogis(b$p0))
    peer <- count_scale_peer(b, b$m * (fitted / b$m) * (1 - fitted / b$m), b$y - fitted)
    expect_lt(rel(c(f$v_hat, f$df), c(peer$v, peer$df)), 1e-10, label = est)
  }

  for (vary in c(FALSE, TRUE)) {
    d <- pair_rows(n_pat = 10, vary = vary, seed = 6)
    f <- pois(d, "firth", diagnostics = TRUE)
    w <- exp(f$beta[d$group + 1]) * d$e
    peer <- count_scale_peer(d, w, d$y - w)
    expect_lt(rel(c(f$v_hat, f$df), c(peer$v, peer$df)), 1e-10, label = paste("vary", vary))
    expect_lt(rel(f$patient$e_i, peer$e_i), 1e-10)
    cell_sums <- tapply(peer$adjusted, factor(d$img, levels = unique(d$img)), sum)
    expect_lt(rel(f$image$adjusted_residual_sum_ij, unname(cell_sums)), 1e-10)
  }
})

test_that("one unequal weight moves every patient to quadrature and changes no other", {
  d <- pair_rows(n_pat = 10, seed = 7)
  f_eig <- pois(d, "firth", diagnostics = TRUE)
  # Shift exposure within one image of patient 3, keeping the group's totals.
  s <- which(d$pat == 3 & d$img == d$img[d$pat == 3][1])[1:2]
  d$e[s] <- d$e[s] + c(0.25, -0.25)
  f_quad <- pois(d, "firth", diagnostics = TRUE)
  expect_equal(f_quad$beta, f_eig$beta, tolerance = 1e-15)
  other <- f_eig$image$cluster != 2
  expect_lt(rel(f_quad$image$adjusted_residual_sum_ij[other],
                f_eig$image$adjusted_residual_sum_ij[other]), 1e-13)
})

test_that("CR2 refuses a group of one patient, of no information and a split patient", {
  msg <- "CR2 inner matrix is not positive definite (a group has a single cluster?)"
  for (vary in c(FALSE, TRUE)) {
    d <- pair_rows(vary = vary)
    d$group[d$pat > 4] <- 1L
    one <- d[d$pat <= 5, ]  # group 1 is patient 5 alone
    expect_error(pois(one), msg, fixed = TRUE)
    expect_error(binom(with_trials(one, 10)), msg, fixed = TRUE)
    expect_true(is.finite(pois(one, variance = "naive")$v_hat))
  }
  # Every count of group 1 zero: its plain rate, fitted means, weights and
  # information are all 0, and the refusal says so rather than blame a single
  # cluster. Firth's rate is positive and is fitted; the naive variance of
  # the plain fit is infinite.
  for (vary in c(FALSE, TRUE)) {
    d <- pair_rows(vary = vary)
    d$y[d$group == 1] <- 0
    expect_error(pois(d), "pair fit: group 1 has no counts, so its 'mle' rate is 0 and gives no information",
                 fixed = TRUE)
    expect_identical(pois(d, variance = "naive")$v_hat, Inf)
    expect_true(is.finite(pois(d, "firth")$v_hat))
    d <- pair_rows(vary = vary)
    d$y[d$group == 0] <- 0
    expect_error(pois(d), "pair fit: group 0 has no counts, so its 'mle' rate is 0 and gives no information",
                 fixed = TRUE)
  }

  d <- pair_rows()
  d$group[1] <- 1L
  expect_error(pois(d), "cr2_wald: a cluster spans both groups", fixed = TRUE)
  expect_true(is.finite(pois(d, variance = "naive")$v_hat))
})

test_that("no rows give v_hat 0 and df NaN", {
  f <- rt("fit_pair_poisson_cpp", integer(), integer(), integer(), numeric(), numeric(),
          "mle", "fast", FALSE)
  expect_identical(f$v_hat, 0)
  expect_true(is.nan(f$df))
})

# Three patients of two images with two rows each, all to be put in one group;
# exposure m p0 for the Poisson fits.
one_sided <- list(pat = rep(1:3, each = 4L), img = rep(1:6, each = 2L),
                  y = c(2L, 0L, 1L, 3L, 4L, 1L, 0L, 2L, 3L, 1L, 2L, 2L),
                  m = rep(c(6L, 8L), 6L), p0 = rep(c(0.2, 0.3, 0.25), each = 4L))
one_sided$e <- one_sided$m * one_sided$p0

# The three routines (the Poisson one with counts as doubles and as integers,
# and with diagnostics) on rows a with group codes g.
pair_calls <- function(a, g) {
  list(
    poisson = function(est, var) rt("fit_pair_poisson_cpp", a$pat, a$img, g, as.double(a$y),
                                    a$e, est, var, FALSE),
    poisson_int = function(est, var) rt("fit_pair_poisson_cpp", a$pat, a$img, g, a$y, a$e,
                                        est, var, FALSE),
    poisson_diag = function(est, var) rt("fit_pair_poisson_cpp", a$pat, a$img, g,
                                         as.double(a$y), a$e, est, var, TRUE),
    binomial = function(est, var) rt("fit_pair_binomial_cpp", a$pat, a$img, g, a$y, 8L, a$p0,
                                     est, var),
    trials = function(est, var) rt("fit_pair_binomial_trials_cpp", a$pat, a$img, g, a$y, a$m,
                                   a$p0, est, var))
}

test_that("rows in one group only are refused on both paths, naming the empty group", {
  a <- one_sided
  for (empty in 0:1) {
    calls <- pair_calls(a, rep(1L - empty, length(a$y)))
    refusal <- paste("pair fit: group", empty, "has no rows")
    for (r in c("poisson", "poisson_int", "binomial", "trials"))
      for (est in c("mle", "firth"))
        for (var in c("naive", "fast"))
          expect_error(calls[[r]](est, var), refusal, fixed = TRUE,
                       label = paste(r, est, var, "group", empty, "empty"))
    expect_error(calls$poisson_diag("firth", "fast"), refusal, fixed = TRUE)
  }
  # The fit that first showed it: every row in group 0.
  expect_error(.Call("_talvoR_fit_pair_binomial_trials_cpp", a$pat, a$img, rep(0L, 12), a$y,
                     rep(c(6L, 8L), 6L), rep(c(.2, .3, .25), each = 4L), "mle", "fast",
                     PACKAGE = "talvoR"),
               "pair fit: group 1 has no rows", fixed = TRUE)
  # The options are still checked first.
  calls <- pair_calls(a, rep(0L, length(a$y)))
  expect_error(calls$poisson("mle", "robust"), "variance must be 'fast' or 'naive'", fixed = TRUE)
  expect_error(calls$trials("ml", "naive"), "estimator must be 'mle' or 'firth'", fixed = TRUE)
})

test_that("a group of no information gets an infinite naive variance and no CR2 variance", {
  msg <- "cr2_wald: group 1 has no information (every weight is 0)"
  no_counts <- "pair fit: group 1 has no counts, so its 'mle' rate is 0 and gives no information"
  # Patients 1 to 3 in group 0 as above; patients 4 and 5 in group 1 with
  # rows that tell nothing of its rate.
  base <- one_sided
  extra <- list(pat = rep(4:5, each = 2L), img = 7:10, y = c(0L, 0L, 0L, 0L),
                m = c(5L, 7L, 5L, 7L), p0 = c(0.4, 0.3, 0.4, 0.3))
  extra$e <- extra$m * extra$p0
  rows <- function(change) {
    b <- modifyList(extra, change)
    lapply(setNames(names(base), names(base)), function(k) c(base[[k]], b[[k]]))
  }
  g <- rep(0:1, c(12L, 4L))
  cases <- list(
    list("no exposure", list(e = rep(0, 4)), c("poisson", "poisson_int"), c("mle", "firth"), msg),
    list("no counts", list(), c("poisson", "poisson_int"), "mle", no_counts),
    list("no trials", list(m = rep(0L, 4)), "trials", c("mle", "firth"), msg),
    list("null probability 0", list(p0 = rep(0, 4)), c("binomial", "trials"), c("mle", "firth"),
         msg),
    list("null probability 1", list(p0 = rep(1, 4), y = c(8L, 8L, 8L, 8L), m = rep(8L, 4)),
         c("binomial", "trials"), c("mle", "firth"), msg))
  for (cs in cases) {
    calls <- pair_calls(rows(cs[[2]]), g)
    for (r in cs[[3]]) for (est in cs[[4]]) {
      label <- paste(cs[[1]], r, est)
      f <- calls[[r]](est, "naive")
      expect_identical(f$v_hat, Inf, label = label)
      expect_identical(f$df, Inf, label = label)
      expect_error(calls[[r]](est, "fast"), cs[[5]], fixed = TRUE, label = label)
    }
  }
  # The CR2 core itself says which group has no information.
  for (empty in 0:1) {
    w <- c(1, 2, 1.5, 0.5); w[empty * 2 + 1:2] <- 0
    expect_error(rt("fit_pair_poisson_cpp", 1:4, 1:4, c(0L, 0L, 1L, 1L), w, w, "mle", "fast", FALSE),
                 paste0(if (empty == 0) "cr2_wald: group 0" else "cr2_wald: group 1",
                        " has no information (every weight is 0)"), fixed = TRUE)
  }
})

test_that("a count at zero exposure is refused on both paths, naming its row", {
  # glm refuses it too: under the model the row has probability 0, and the
  # count would otherwise move its group's rate.
  base <- pair_rows(n_pat = 6, n_img = 2, n_row = 3, seed = 4)
  J <- nrow(base)
  within <- which(base$pat == 2)[2]  # inside an image of positive exposure
  last <- J
  cases <- list(
    list("first row", 1L, 3),
    list("inside an image", within, 1),
    list("last row", last, 4),
    list("a group of no exposure", which(base$group == 1), 2))
  for (cs in cases) {
    d <- base
    d$e[cs[[2]]] <- 0
    d$y[cs[[2]]] <- cs[[3]]
    first <- min(cs[[2]])
    want <- paste("counts has a count at zero exposure at position", first)
    if (cs[[1]] == "a group of no exposure") d$y[cs[[2]][-1]] <- 0
    for (est in c("mle", "firth")) for (var in c("fast", "naive"))
      expect_error(pois(d, est, var), want, fixed = TRUE, label = paste(cs[[1]], est, var))
    expect_error(pois(d, "firth", "fast", TRUE), want, fixed = TRUE, label = cs[[1]])
    # Without the count the row is an ordinary one of no information.
    d$y[cs[[2]]] <- 0
    if (cs[[1]] == "a group of no exposure") {
      expect_identical(pois(d, variance = "naive")$v_hat, Inf)
    } else {
      f <- pois(d)
      g <- glm(y ~ 0 + factor(group), offset = log(e), family = poisson, data = d[d$e > 0, ],
               control = glm.control(epsilon = 1e-14, maxit = 100))
      expect_equal(f$beta, unname(coef(g)), tolerance = 1e-9, label = cs[[1]])
    }
  }
  expect_error(glm(y ~ 0 + factor(group), offset = log(e), family = poisson,
                   data = transform(base, e = replace(e, 1, 0), y = replace(y, 1, 3))))
})

test_that("rows of weight 0 give the fit without them on both routes", {
  drop_and_compare <- function(fit, full, keep, label) {
    a <- fit(full)
    b <- fit(full[keep, ])
    expect_lt(rel(c(a$beta, a$v_hat, a$df), c(b$beta, b$v_hat, b$df)), 1e-12, label = label)
  }
  for (vary in c(FALSE, TRUE)) {
    d <- pair_rows(n_pat = 10, vary = vary, seed = 8)
    # Zero-exposure rows as an image of their own (the route stays) and
    # inside an image of positive exposure (the route switches to rows).
    own <- d[d$pat %in% c(2, 7), ]
    own$img <- own$img + 50L
    own$e <- 0
    own$y <- 0
    inside <- own
    inside$img <- inside$img - 50L
    for (extra in list(own = own, inside = inside)) {
      full <- rbind(d, extra)
      keep <- seq_len(nrow(d))
      drop_and_compare(pois, full, keep, paste("poisson", vary))
      drop_and_compare(function(x) pois(x, "firth"), full, keep, paste("firth", vary))
    }
    # p0 = 0 with no successes and p0 = 1 with every trial a success.
    b <- with_trials(d, sample(2:9, nrow(d), replace = TRUE))
    z <- b[b$pat %in% c(1, 9), ]
    z$p0 <- rep(c(0, 1), length.out = nrow(z))
    z$y <- ifelse(z$p0 == 1, z$m, 0L)
    drop_and_compare(binom, rbind(b, z), seq_len(nrow(b)), paste("binomial", vary))
    # Tiny weights whose squares underflow, inside images or as images of
    # their own, still give a finite adjustment.
    for (extra in list(own = own, inside = inside)) {
      extra$e <- 1e-170
      drop_and_compare(pois, rbind(d, extra), seq_len(nrow(d)), paste("tiny", vary))
    }
  }
})

test_that("diagnostics follow their hand formulas", {
  d <- pair_rows(n_pat = 8, seed = 9)
  # Patients listed out of code order; one cell of varying exposure; image
  # code 101 under two patients.
  d$pat <- c(5L, 2L, 7L, 1L, 3L, 8L, 6L, 4L)[d$pat]
  d$group <- as.integer(d$pat %in% c(1L, 5L, 6L, 8L))
  d$img[d$pat == 3 & d$img == d$img[d$pat == 3][1]] <- 101L
  vary_rows <- which(d$pat == 7)[1:2]
  d$e[vary_rows[2]] <- d$e[vary_rows[2]] + 1
  f <- pois(d, "firth", diagnostics = TRUE)
  p <- f$patient
  im <- f$image
  expect_named(f, c("beta", "v_hat", "df", "patient", "image"))
  expect_named(p, c("cluster_id", "group", "n_i", "T_i", "S_g", "l_i", "raw_residual_sum",
                    "adjusted_residual_sum", "e_i", "influence_i", "y_i", "d_i", "delta_i"))
  expect_named(im, c("cluster", "image_id", "n_ij", "density_ij", "l_ij", "l_ij_group_share",
                     "raw_residual_sum_ij", "adjusted_residual_sum_ij", "e_ij",
                     "e_ij_share_within_patient", "influence_ij"))

  pats <- unique(d$pat)
  expect_identical(p$cluster_id, pats)
  expect_identical(p$group, d$group[match(pats, d$pat)])
  key <- paste(d$pat, d$img)
  cells <- unique(key)
  expect_identical(im$cluster, match(sub(" .*", "", cells), pats) - 1L)
  expect_identical(im$image_id, as.integer(sub(".* ", "", cells)))
  expect_equal(sum(im$image_id == 101L), 2)

  by_pat <- function(x) as.vector(tapply(x, factor(d$pat, levels = pats), sum))
  by_cell <- function(x) as.vector(tapply(x, factor(key, levels = cells), sum))
  expect_identical(p$n_i, by_pat(rep(1, nrow(d))))
  expect_equal(p$y_i, by_pat(d$y))
  expect_equal(p$d_i, by_pat(d$e))
  n_ij <- by_cell(rep(1, nrow(d)))
  expect_identical(im$n_ij, n_ij)
  # A cell of one exposure reports it exactly; the varying one its mean.
  shared <- as.vector(tapply(d$e, factor(key, levels = cells), function(x) x[1]))
  varying <- match(key[vary_rows[1]], cells)
  expect_identical(im$density_ij[-varying], shared[-varying])
  expect_equal(im$density_ij[varying], mean(d$e[key == cells[varying]]))

  T_i <- as.vector(tapply(im$n_ij * im$density_ij, im$cluster, sum))
  expect_equal(p$T_i, T_i)
  S_g <- as.vector(tapply(T_i, p$group, sum))
  expect_equal(p$S_g, S_g)
  expect_equal(p$l_i, T_i / S_g[p$group + 1])
  expect_equal(im$l_ij, im$n_ij * im$density_ij / T_i[im$cluster + 1])
  expect_equal(im$l_ij_group_share, im$l_ij * p$l_i[im$cluster + 1])

  w <- exp(f$beta[d$group + 1]) * d$e
  expect_equal(im$raw_residual_sum_ij, by_cell(d$y - w))
  expect_equal(p$raw_residual_sum, by_pat(d$y - w))
  expect_equal(p$adjusted_residual_sum, as.vector(tapply(im$adjusted_residual_sum_ij, im$cluster, sum)))
  info <- tapply(w, d$group, sum)
  u <- ifelse(p$group == 0, -1 / info[1], 1 / info[2])
  expect_equal(im$e_ij, u[im$cluster + 1] * im$adjusted_residual_sum_ij)
  expect_equal(as.vector(tapply(im$e_ij, im$cluster, sum)), p$e_i)
  expect_equal(sum(p$e_i^2), f$v_hat)
  expect_equal(sum(p$influence_i), 1)
  expect_equal(as.vector(tapply(im$e_ij_share_within_patient, im$cluster, sum)), rep(1, 8))
  expect_equal(im$influence_ij, p$influence_i[im$cluster + 1] * im$e_ij_share_within_patient)

  # delta_i: the change of the group's Firth log rate when the patient leaves.
  for (i in seq_along(pats)) {
    g <- p$group[i]
    rest <- d[d$pat != pats[i] & d$group == g, ]
    loo <- log((sum(rest$y) + 0.5) / sum(rest$e))
    expect_equal(p$delta_i[i], f$beta[g + 1] - loo, tolerance = 1e-12)
  }
})

test_that("a patient of no exposure and no counts has e_i 0 and NaN shares", {
  d <- pair_rows(seed = 10)
  d <- rbind(d, data.frame(row = 1:2, img = 999L, pat = 99L, group = 1L, e = 0, y = 0,
                           p0 = 0.5))
  f <- pois(d, "firth", diagnostics = TRUE)
  last <- length(f$patient$e_i)
  expect_identical(f$patient$cluster_id[last], 99L)
  expect_identical(f$patient$e_i[last], 0)
  expect_identical(f$patient$influence_i[last], 0)
  expect_true(is.nan(f$image$e_ij_share_within_patient[f$image$cluster == last - 1]))
  expect_true(is.nan(f$image$influence_ij[f$image$cluster == last - 1]))
  # Leaving it out changes nothing of its group's rate.
  expect_identical(f$patient$delta_i[last], 0)
})

test_that("option checks come in order with their messages", {
  d <- pair_rows(n_pat = 4, n_img = 1, n_row = 2)
  b <- with_trials(d, 5)
  diag_msg <- "diagnostics require estimator = 'firth' and variance = 'fast'"
  cases <- list(
    list(quote(pois(d, "mle", "fast", TRUE)), diag_msg),
    list(quote(pois(d, "firth", "naive", TRUE)), diag_msg),
    list(quote(pois(d, "bogus", "naive", TRUE)), diag_msg),
    list(quote(pois(d, "firth", "slow", FALSE)), "variance must be 'fast' or 'naive'"),
    list(quote(pois(d, "Firth", "fast", FALSE)), "estimator must be 'mle' or 'firth'"),
    list(quote(pois(d, "mle", "fast", NA)), "diagnostics must be TRUE or FALSE"),
    list(quote(binom(b, "bogus", "FAST")), "variance must be 'fast' or 'naive'"),
    list(quote(binom(b, "MLE", "naive")), "estimator must be 'mle' or 'firth'"))
  for (cs in cases) expect_error(eval(cs[[1]]), cs[[2]], fixed = TRUE, label = deparse(cs[[1]]))
  expect_error(pois(d, c("mle", "firth")), "Expecting a single string value")
  expect_error(rt("fit_pair_binomial_cpp", d$pat, d$img, d$group, b$y, c(5L, 5L), d$p0,
                  "mle", "naive"), "Expecting a single value")
  expect_named(pois(d, "firth", "fast", TRUE), c("beta", "v_hat", "df", "patient", "image"))
})

test_that("malformed rows are refused before any fit", {
  base <- list(pat = 1:4, img = 1:4, group = c(0L, 0L, 1L, 1L), y = c(1L, 0L, 2L, 3L),
               e = c(1, 2, 1, 3), m = c(3L, 3L, 4L, 4L), p0 = c(0.2, 0.5, 0.5, 0.7))
  call_all <- function(a) {
    list(
      poisson = function() rt("fit_pair_poisson_cpp", a$pat, a$img, a$group, as.double(a$y),
                              a$e, "mle", "naive", FALSE),
      binomial = function() rt("fit_pair_binomial_cpp", a$pat, a$img, a$group, a$y,
                               if (is.null(a$m1)) 4L else a$m1, a$p0, "mle", "naive"),
      trials = function() rt("fit_pair_binomial_trials_cpp", a$pat, a$img, a$group, a$y, a$m,
                             a$p0, "mle", "naive"))
  }
  cases <- list(
    list(list(pat = 1:3), "cluster must have 4 values, not 3", c("poisson", "binomial", "trials")),
    list(list(img = 1:5), "image must have 4 values, not 5", c("poisson", "binomial", "trials")),
    list(list(group = c(0L, 1L)), "group must have 4 values, not 2", c("poisson", "binomial", "trials")),
    list(list(e = 1), "exposure must have 4 values, not 1", "poisson"),
    list(list(m = 1:3), "trials must have 4 values, not 3", "trials"),
    list(list(p0 = 0.5), "p0 must have 4 values, not 1", c("binomial", "trials")),
    list(list(pat = c(1L, NA, 2L, 3L)), "cluster has an NA code at position 2", c("poisson", "binomial", "trials")),
    list(list(img = c(1L, 2L, 3L, NA)), "image has an NA code at position 4", c("poisson", "binomial", "trials")),
    list(list(group = c(0L, 2L, 1L, 1L)), "group has a code outside [0, 2) at position 2", c("poisson", "binomial", "trials")),
    list(list(group = c(0L, 0L, NA, 1L)), "group has a code outside [0, 2) at position 3", c("poisson", "binomial", "trials")),
    list(list(y = c(1L, NA, 2L, 3L)), "counts has an NA or negative value at position 2", c("binomial", "trials")),
    list(list(y = c(1L, 0L, -1L, 3L)), "counts has an NA or negative value at position 3", c("binomial", "trials")),
    list(list(y = c(1L, 0L, -1L, 3L)), "counts has an NA, infinite or negative value at position 3", "poisson"),
    list(list(y = c(1, Inf, 2, 3)), "counts has an NA, infinite or negative value at position 2", "poisson"),
    list(list(y = c(NaN, 0, 2, 3)), "counts has an NA, infinite or negative value at position 1", "poisson"),
    list(list(e = c(1, NaN, 1, 1)), "exposure has a NaN, infinite or negative value at position 2", "poisson"),
    list(list(e = c(1, 1, Inf, 1)), "exposure has a NaN, infinite or negative value at position 3", "poisson"),
    list(list(e = c(1, 1, 1, -0.5)), "exposure has a NaN, infinite or negative value at position 4", "poisson"),
    list(list(p0 = c(0.2, NaN, 0.5, 0.5)), "p0 has a NaN or a value outside [0, 1] at position 2", c("binomial", "trials")),
    list(list(p0 = c(0.2, 0.5, 1.5, 0.5)), "p0 has a NaN or a value outside [0, 1] at position 3", c("binomial", "trials")),
    list(list(p0 = c(-0.1, 0.5, 0.5, 0.5)), "p0 has a NaN or a value outside [0, 1] at position 1", c("binomial", "trials")),
    list(list(m = c(3L, NA, 4L, 4L)), "trials has an NA or negative value at position 2", "trials"),
    list(list(m = c(3L, 3L, -4L, 4L)), "trials has an NA or negative value at position 3", "trials"),
    list(list(m1 = NA_integer_), "trials must be a non-negative integer", "binomial"),
    list(list(m1 = -1L), "trials must be a non-negative integer", "binomial"),
    list(list(y = c(1L, 4L, 2L, 3L)), "counts has a count above its trials at position 2", "trials"),
    list(list(m1 = 2L), "counts has a count above its trials at position 4", "binomial"),
    list(list(e = c(1, 2, 0, 3)), "counts has a count at zero exposure at position 3", "poisson"))
  for (cs in cases) {
    a <- modifyList(base, cs[[1]])
    routines <- call_all(a)
    for (r in cs[[3]]) expect_error(routines[[r]](), cs[[2]], fixed = TRUE,
                                    label = paste(r, cs[[2]]))
  }
  # Zero trials and zero exposure are ordinary values.
  expect_true(is.finite(call_all(modifyList(base, list(m = c(0L, 3L, 4L, 4L),
                                                       y = c(0L, 1L, 2L, 3L))))$trials()$v_hat))
  expect_true(is.finite(call_all(modifyList(base, list(e = c(1, 0, 1, 3))))$poisson()$v_hat))
})
