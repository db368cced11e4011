# Per-image totals straight from the cell columns, without a store of the
# whole table, and a summary of the table read in two blocks.
image_f <- factor(sprintf("img%02d", rep(seq_len(n_images), diff(offsets))))
type_f <- factor(letters[type + 1L], levels = letters[seq_len(n_types)])
t0 <- proc.time()[["elapsed"]]
streamed <- rt("cell_stream_totals", x, y, image_f, seq_len(n_images) - 1L, n_images, type_f,
               c(seq_len(n_types) - 1L, -1L), n_types, radii, 0L, FALSE,
               max(1L, parallel::detectCores()), 0L, 0L)
cat(sprintf("cell_stream_totals at r = %s: identical to the store's totals: %s (%.2f s)\n\n",
            paste(radii, collapse = ", "), identical(streamed, per_radius),
            proc.time()[["elapsed"]] - t0))

half <- n %/% 2L
first_block <- rt("cell_block_scan", as.integer(image_f)[1:half], 1L, n_images,
                  as.integer(type_f)[1:half], 1L, n_types, 0, NA_integer_)
second_block <- rt("cell_block_scan", as.integer(image_f)[(half + 1L):n], 1L, n_images,
                   as.integer(type_f)[(half + 1L):n], 1L, n_types, half, first_block$last)
blocks <- list(first_block, second_block)
cat("the table read in two blocks\n")
print(data.frame(block = 1:2, rows = c(half, n - half),
                 images = vapply(blocks, function(b) sum(rowSums(b$counts) > 0), 0L),
                 runs = vapply(blocks, `[[`, 0, "runs"),
                 last_image = vapply(blocks, `[[`, 0L, "last")), row.names = FALSE)
cells_by_type <- colSums(first_block$counts + second_block$counts)
cat("cells by type over both blocks:", paste(c(letters[seq_len(n_types)], "NA"), cells_by_type,
                                              sep = "=", collapse = " "), "\n")
cat(sprintf("runs add up to the image count: %s\n\n",
            first_block$runs + second_block$runs == n_images))
