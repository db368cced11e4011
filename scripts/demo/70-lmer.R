# Random-intercept REML fit: one log ratio of observed over expected c
# neighbours of the b cells (r = 20) per image, group as the fixed effect, a
# random intercept per patient and the expected totals as weights.
local({
  t0 <- step_clock()
  tot <- per_radius[[2]]$totals
  observed <- tot[3, 2, ]
  expected <- vapply(seq_len(n_images), function(m) {
    counts <- type_counts[, m]
    pairs <- sum(tot[, , m]) - sum(counts)  # the radius totals count each cell itself
    pairs * counts[2] * counts[3] / (sum(counts) * (sum(counts) - 1))
  }, 0)
  design <- cbind(intercept = 1, group2 = image_group)
  fit <- rt("lmerRandomIntercept", design, log(observed / expected), expected,
            as.integer(image_patient + 1L), 10L)
  heading(sprintf("random-intercept model of log(observed / expected), %s within r = %g",
                  pair_name(1L, 2L), radii[2]), t0,
          "one row per image (20 images of 10 patients); observed and expected as in the table",
          "within r = 20 above (labels shuffled within the image); weights = expected, since the",
          "variance of a log ratio falls as 1 / expected; a random intercept per patient; REML.",
          "intercept: the log ratio of group 1; group2: group 2 - group 1 on the log scale; se:",
          "model-based, from the fit's covariance of the fixed effects. Unlike the tests above, the",
          "model has no within-image variance of its own: its residual (sigma^2 / weight) takes in",
          "all the variance between the images of a patient, its random intercept that between",
          "patients.",
          "Planted: no group or patient difference.")
  if (!isTRUE(fit$ok)) { cat("  the fit failed (ok = FALSE)\n\n"); return(invisible()) }
  se <- sqrt(diag(fit$vcov))
  show(data.frame(term = colnames(design), estimate = sig(fit$beta), se = sig(se),
                  `estimate/se` = sig(fit$beta / se), check.names = FALSE), last = FALSE)
  cat(sprintf("  exp(intercept) = %s, the observed / expected ratio of group 1.\n", sig(exp(fit$beta[1]))))
  cat(if (fit$theta == 0)
        paste0("  theta = 0: the sd of the patient intercepts, in units of the residual sd, is estimated\n",
               "  as 0: the fit finds no variation between patients beyond that between their images.\n")
      else sprintf(paste0("  theta = %s: the sd of the patient intercepts in units of the residual sd\n",
                          "  (0 would mean no variation between patients).\n"), sig(fit$theta)))
  cat(sprintf("  sigma = %s: the residual sd of an image of weight 1 (an image of weight w: sigma / sqrt(w)).\n\n",
              sig(fit$sigma)))
})
