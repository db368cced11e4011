# Survival test: the 10 patients get survival times that shorten with the
# co-localisation of types 1 and 2 in their images (radius 20); the score is
# each patient's null-model martingale residual, and the test relates the
# image excess of pair (1, 2) to it and to the hazard.
set.seed(80)
k_surv <- 2L  # radius 20
surv_rows <- rt("stats_excess_image_rows", as.vector(per_radius[[k_surv]]$totals),
                as.vector(per_radius[[k_surv]]$sq), t(type_counts), 1L, 2L, FALSE,
                matrix(0, 0, 0), as.vector(per_radius[[k_surv]]$self_var), NULL)
surv_unit <- image_patient[surv_rows$img + 1L]
excess_by_patient <- tapply((surv_rows$O - surv_rows$E) / surv_rows$n, surv_unit, mean)
risk <- as.vector(scale(excess_by_patient))
surv_time <- rexp(10, rate = exp(1.2 * risk))
surv_status <- as.integer(surv_time < quantile(surv_time, 0.8))  # the longest two censored
null_fit <- rt("stats_cox_fit", surv_time, surv_status, matrix(0, 10, 0))
surv <- rt("stats_survival_test", surv_rows, surv_unit, 10L, null_fit$martingale, surv_time,
           surv_status, numeric(0))
cat(sprintf("survival test of pair (1, 2) at r = %g, %d images of 10 patients (%s)\n",
            radii[k_surv], nrow(surv_rows), if (surv$ok) "made" else surv$reason))
print(data.frame(slope = signif(surv$score_coef, 3), se = signif(surv$score_se, 3),
                 df = round(surv$score_df, 1), p = signif(surv$score_p, 3),
                 hr_per_sd = signif(surv$hr_sd, 3), hr_p = signif(surv$hr_p, 3),
                 tau2 = signif(surv$tau2, 3)), row.names = FALSE)
cat("\n")
