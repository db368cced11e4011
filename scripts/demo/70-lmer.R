# Random-intercept REML fit: one log ratio of observed over expected type 1 to
# type 2 neighbours (r = 20) per image, group as the fixed effect, a random
# intercept per patient and the expected totals as weights. The generated
# images share one clustering process, so no patient effect is expected.
local({
  tot <- per_radius[[2]]$totals
  observed <- tot[3, 2, ]
  expected <- vapply(seq_len(n_images), function(m) {
    counts <- type_counts[, m]
    pairs <- sum(tot[, , m]) - sum(counts)  # the radius totals count each cell itself
    pairs * counts[2] * counts[3] / (sum(counts) * (sum(counts) - 1))
  }, 0)
  design <- cbind(intercept = 1, group1 = image_group)
  fit <- rt("lmerRandomIntercept", design, log(observed / expected), expected,
            as.integer(image_patient + 1L), 10L)
  se <- sqrt(diag(fit$vcov))
  cat("log(observed / expected), type 1 -> 2 within r = 20, random intercept per patient\n")
  print(data.frame(term = colnames(design), beta = signif(fit$beta, 4), se = signif(se, 3)),
        row.names = FALSE)
  cat(sprintf("theta = %.4g, sigma = %.4g (residual sd of a unit-weight image)\n\n",
              fit$theta, fit$sigma))
})
