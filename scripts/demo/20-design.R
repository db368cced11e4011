# Design tests for one type pair at one radius: do the b cells of group 2 have
# more c neighbours than those of group 1, once the share of a cells in the
# image is allowed for? Rows are simple excess rows built here from the
# neighbour totals (which count each focal cell itself).
local({
  t0 <- step_clock()
  focal <- 1L; nb <- 2L; k <- 2L                     # b -> c at r = 20
  tot <- per_radius[[k]]$totals                      # [neighbour, focal, image]
  N <- colSums(type_counts); N_focal <- type_counts[focal + 1L, ]; N_nb <- type_counts[nb + 1L, ]
  s <- colSums(tot[, focal + 1L, , drop = FALSE]) - N_focal   # all neighbours of the b cells
  p <- N_nb / pmax(1, N - 1)
  rows <- list(img = seq_len(n_images) - 1L, O = tot[nb + 1L, focal + 1L, ], E = s * p,
               n = N_focal, v = s * p * (1 - p))
  share_a <- type_counts[1, ] / N                    # image covariate
  D <- cbind(image_group == 0, image_group == 1, share_a - mean(share_a)) * 1
  one <- rt("stats_design_test", rows, image_patient, 10L, D, c(-1, 1, 0), -1)
  joint <- rt("stats_design_joint_test", rows, image_patient, D,
              rbind(c(-1, 1, 0), c(0, 0, 1)), -1, FALSE)
  heading(sprintf("design tests, %s at r = %g", pair_name(focal, nb), radii[k]), t0,
          sprintf("%d images of 10 patients, 2 each: patients %s in group 1, %s in group 2;",
                  n_images, span(which(patient_group == 0) - 1L), span(which(patient_group == 1) - 1L)),
          "the patients are the clusters of the robust variance.",
          "image rows: observed = c cells near the b cells; expected = all neighbours of the b cells",
          "times the image's share of c cells among the other cells (each neighbour taken as a c",
          "cell at that rate); estimate of an image = (observed - expected) / (number of b cells).",
          "design: one level per group and the image's share of a cells, centred.",
          "test 1: group 2 - group 1 at the mean share (extra c neighbours per b cell), CR2 robust",
          "standard error, Bell-McCaffrey df, statistic t. test 2: the group difference and the",
          "share's slope together, HTZ F test (2 contrasts; df is its denominator df).",
          "tau2: between-patient variance ((neighbours per b cell)^2), a Paule-Mandel-type moment",
          "estimate. Each image keeps its binomial variance and the images of a patient share one",
          "random effect of variance tau2: as in the excess test, the between-image variance within",
          "patients is left out of the model (the CR2 se rests on the patients' scatter instead).",
          "Planted: neither a group difference nor an effect of the share, so both p are chance.")
  show(data.frame(test = c("1: group 2 - group 1", "2: group and share"),
                  estimate = c(sig(one$estimate), ""),
                  statistic = c(sprintf("t = %s", sig(one$estimate / one$se)),
                                sprintf("F = %s", sig(joint$statistic))),
                  df = df1(c(one$df, joint$df2)), p = sig(c(one$p, joint$p)),
                  tau2 = sig(c(one$tau2, joint$tau2)), planted = "no"))
})
