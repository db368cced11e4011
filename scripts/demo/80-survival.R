# Survival test: the 10 patients get survival times that shorten with the
# co-localisation of b and c in their images (r = 20); the score is each
# patient's null-model martingale residual, and the test relates the image
# excess of b -> c to it and to the hazard.
t0 <- step_clock()
set.seed(80)
k_surv <- 2L  # r = 20
surv_rows <- rt("stats_excess_image_rows", as.vector(per_radius[[k_surv]]$totals),
                as.vector(per_radius[[k_surv]]$sq), t(type_counts), 2L, 1L, FALSE,
                matrix(0, 0, 0), as.vector(per_radius[[k_surv]]$self_var), NULL)
surv_unit <- image_patient[surv_rows$img + 1L]
excess_by_patient <- tapply((surv_rows$O - surv_rows$E) / surv_rows$n, surv_unit, mean)
risk <- as.vector(scale(excess_by_patient))
log_hr <- 1.2                                       # planted log hazard ratio per sd of the excess
draw_survival <- function() {
  time <- rexp(10, rate = exp(log_hr * risk))
  list(time = time, status = as.integer(time < quantile(time, 0.8)))  # the longest two censored
}
survival_run <- function(d) {
  null_fit <- rt("stats_cox_fit", d$time, d$status, matrix(0, 10, 0))
  rt("stats_survival_test", surv_rows, surv_unit, 10L, null_fit$martingale, d$time, d$status,
     numeric(0))
}
surv_data <- draw_survival()
surv <- survival_run(surv_data)
surv_score <- rt("stats_cox_fit", surv_data$time, surv_data$status, matrix(0, 10, 0))$martingale
# The same test on further draws of the survival times: how often it finds the planted effect.
redraws <- vapply(1:200, function(i) survival_run(draw_survival())$score_p, 0)
heading(sprintf("survival test of %s at r = %g", pair_name(1L, 2L), radii[k_surv]), t0,
        sprintf("%d images of 10 patients (2 each); the patients are the units.", nrow(surv_rows)),
        "image estimate: the excess of c cells near each b cell, as in the excess test above.",
        "score of a patient: the martingale residual of a Cox model without covariates (events",
        "minus expected events; high for a patient who died sooner than the others).",
        "slope: change of the image estimate per unit of score in the random-effects regression of",
        "the design tests, with its CR2 cluster-robust se (the patients as clusters), its",
        "Bell-McCaffrey df and Student's t p. Those df act as an effective number of patients: the",
        "slope's se rests mostly on the patients whose scores lie far from the mean, and only",
        "scores all equally far from it would give the full 10 - 2 = 8. A Cox model without",
        "covariates gives scores that depend only on the order of the times, so every draw gives",
        sprintf("the same ten: %s.", paste(sig(sort(surv_score)), collapse = ", ")),
        "The two censored patients share the lowest, far below the others, and carry much of the",
        sprintf("slope: df %s.", df1(surv$score_df)),
        "hr_per_sd: hazard ratio per sd of the patients' shrunken mean estimates (Cox fit), with",
        "its Wald p; tau2: the between-patient variance of the estimates, a Paule-Mandel-type",
        "moment estimate. Each image keeps its within-image variance and the images of a patient",
        "share one random effect of variance tau2: the between-image variance within patients is",
        "left out, as in the tests above.",
        sprintf(paste0("Planted: survival times drawn with a hazard exp(%g) = %s times higher per sd ",
                       "of a patient's"), log_hr, sig(exp(log_hr))),
        "mean excess (the two longest censored): a positive slope and a hazard ratio above 1.",
        "With 10 patients the test has little power, and the estimated hazard ratio varies widely.")
cat(sprintf("  test: %s\n", if (surv$ok) "run" else paste("refused:", surv$reason)))
show(data.frame(slope = sig(surv$score_coef), se = sig(surv$score_se), df = df1(surv$score_df),
                p = sig(surv$score_p), hr_per_sd = sig(surv$hr_sd), hr_p = sig(surv$hr_p),
                tau2 = sig(surv$tau2), planted = "yes"), last = FALSE)
cat(sprintf(paste0("  Over %d further draws of the survival times for the same patients, the slope's ",
                   "p is below 0.05\n  in %d of them (%s%%).\n\n"), length(redraws), sum(redraws < 0.05),
            sig(100 * mean(redraws < 0.05))))
