# Design tests for one type pair at one radius: are type-2 cells more often
# near type-1 cells in group 1 than in group 0, once the share of type-0 cells
# in the image is allowed for? Rows are simple excess rows built here from the
# neighbour totals (which count each focal cell itself).
local({
  from <- 1L; to <- 2L; k <- 2L                      # types 1 -> 2 at r = 20
  tot <- per_radius[[k]]$totals                      # [neighbour, focal, image]
  N <- colSums(type_counts); N_from <- type_counts[from + 1L, ]; N_to <- type_counts[to + 1L, ]
  s <- colSums(tot[, to + 1L, , drop = FALSE]) - N_to   # neighbours around the type-2 cells
  p <- N_from / pmax(1, N - 1)
  rows <- list(img = seq_len(n_images) - 1L, O = tot[from + 1L, to + 1L, ], E = s * p,
               n = N_to, v = s * p * (1 - p))
  share0 <- type_counts[1, ] / N                     # image covariate
  D <- cbind(image_group == 0, image_group == 1, share0 - mean(share0)) * 1
  one <- rt("stats_design_test", rows, image_patient, 10L, D, c(-1, 1, 0), -1)
  joint <- rt("stats_design_joint_test", rows, image_patient, D,
              rbind(c(-1, 1, 0), c(0, 0, 1)), -1, FALSE)
  cat(sprintf("design tests, pair %d -> %d at r = %g (10 patients, 2 images each)\n",
              from, to, radii[k]))
  print(data.frame(test = c("group 1 - group 0 (CR2, Bell-McCaffrey)", "group and covariate (HTZ F)"),
                   estimate = c(round(one$estimate, 4), NA),
                   statistic = round(c(one$estimate / one$se, joint$statistic), 3),
                   df = round(c(one$df, joint$df2), 2), p = signif(c(one$p, joint$p), 3),
                   tau2 = signif(c(one$tau2, joint$tau2), 3)), row.names = FALSE)
  cat("\n")
})
