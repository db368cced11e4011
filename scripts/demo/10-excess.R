# Excess test: the 20 images go to 8 patients, the first four patients in
# group 1 and the rest in group 2; per radius, excess rows for a clustered
# pair (b -> c) and a uniform one (a -> d), then the random-effects test of
# the group difference. Nothing differs between the groups; the same tests
# over every split of the patients show how far p moves with the split.
excess_patient <- rep(0:7, times = c(3, 3, 3, 3, 2, 2, 2, 2))
excess_group <- as.integer(excess_patient >= 4)
excess_pairs <- list(c(1L, 2L), c(0L, 3L))           # (focal, neighbour)
# The rows count the `from` type around the `to` cells: from = neighbour, to = focal.
excess_rows <- lapply(seq_along(radii), function(k) lapply(excess_pairs, function(pair)
  rt("stats_excess_image_rows", as.vector(per_radius[[k]]$totals), as.vector(per_radius[[k]]$sq),
     t(type_counts), pair[2], pair[1], FALSE,        # the radius totals count each focal cell itself
     matrix(0, 0, 0), as.vector(per_radius[[k]]$self_var), NULL)))
excess_run <- function(rows, group_of_patient)
  rt("stats_excess_test", rows, excess_patient[rows$img + 1L],
     group_of_patient[excess_patient[rows$img + 1L] + 1L], 8L, TRUE, "standard", FALSE)

t0 <- step_clock()
patient_split <- as.integer(0:7 >= 4)
excess_table <- NULL
for (i in seq_along(excess_pairs)) for (k in seq_along(radii)) {
  rows <- excess_rows[[k]][[i]]
  res <- excess_run(rows, patient_split)
  excess_table <- rbind(excess_table, data.frame(
    pair = pair_name(excess_pairs[[i]][1], excess_pairs[[i]][2]), r = radii[k], images = nrow(rows),
    mean_excess = sig(mean((rows$O - rows$E) / rows$n)),
    difference = sig(res$difference), se = sig(res$se), df = df1(res$df),
    p = sig(res$p), tau2 = sig(res$tau2), planted = "no"))
}
# Every split of the 8 patients into two groups of four (patient 1 always in
# group 1: the mirrored split gives the same p).
splits <- combn(2:8, 3, function(g) as.integer(!(1:8 %in% c(1, g))))
split_p <- apply(splits, 2, function(g) unlist(lapply(seq_along(excess_pairs), function(i)
  vapply(seq_along(radii), function(k) excess_run(excess_rows[[k]][[i]], g)$p, 0))))
heading("excess test, group 2 vs group 1", t0,
        sprintf("%d images of 8 patients: patients 1-4 (3 images each) form group 1, 5-8 (2 each) group 2;",
                n_images),
        "the patients are the units of the test.",
        "excess of an image = (observed - expected) / (number of focal cells): the extra neighbours",
        "per focal cell (for b -> c: extra c cells near each b cell).",
        "expected comes from another null than the tables above: the neighbour-type cells (c for",
        "b -> c) stay where they are and the labels of all other cells are shuffled, so it asks",
        "whether the focal type lies nearer the neighbour type than the other cells do. Hence",
        "a -> d, below 1 above, has an excess near 0 here.",
        "mean_excess: mean over the images; difference: group 2 - group 1 of the patients' shrunken",
        "mean excess (neighbours per focal cell), random effects weighting each patient by",
        "1 / (its variance + tau2); se: its cluster-robust standard error of the CR2 type (the",
        "patients as clusters); df: Bell-McCaffrey degrees of freedom of that se; p: Student's t;",
        "tau2: the between-patient variance ((neighbours per focal cell)^2), a Paule-Mandel-type",
        "moment estimate.",
        "Variance: an image's variance is its within-image variance under the null alone; the",
        "between-image variance within patients is left out (a patient's images are taken to",
        "differ by that noise only); tau2 adds the variance between patients. The robust se rests",
        "on the scatter of the patients' own means, so it holds even where those weights are off.",
        "Planted: no group difference (every image is generated alike), so every p below is chance.")
show(excess_table, last = FALSE)
small <- excess_table[as.numeric(excess_table$p) < 0.05, ]
if (nrow(small) > 0)
  cat(sprintf("  p < 0.05 for %s: chance, since the groups do not differ.\n",
              paste(sprintf("%s at r = %g", small$pair, small$r), collapse = "; ")))
cat(sprintf(paste0("  The same tests over all %d splits of the 8 patients into two groups of four ",
                   "give p from %s\n  to %s (median %s); the split above is patients 1-4 against 5-8. ",
                   "The splits share their\n  patients and the radii their cells, so these %d ",
                   "p-values are no independent draws, and\n  their spread is no check of the ",
                   "test's level.\n\n"),
            ncol(splits), sig(min(split_p)), sig(max(split_p)), sig(median(split_p)), length(split_p)))
