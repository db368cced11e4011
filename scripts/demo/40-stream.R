# Per-image totals straight from the cell columns, without a store of the
# whole table, and a summary of the table read in two blocks.
image_f <- factor(sprintf("img%02d", rep(seq_len(n_images), diff(offsets))))
type_f <- factor(type_name[type + 1L], levels = type_name)
t0 <- step_clock()
streamed <- rt("cell_stream_totals", x, y, image_f, seq_len(n_images) - 1L, n_images, type_f,
               c(seq_len(n_types) - 1L, -1L), n_types, radii, 0L, FALSE,
               threads, 0L, 0L)
heading(sprintf("per-image totals from the cell columns at r = %s", paste(radii, collapse = ", ")), t0,
        "image by image on worker threads, without a cell store of the whole table.",
        sprintf("identical to the cell store's totals above: %s", identical(streamed, per_radius)))
cat("\n")

t0 <- step_clock()
half <- n %/% 2L
first_block <- rt("cell_block_scan", as.integer(image_f)[1:half], 1L, n_images,
                  as.integer(type_f)[1:half], 1L, n_types, 0, NA_integer_)
second_block <- rt("cell_block_scan", as.integer(image_f)[(half + 1L):n], 1L, n_images,
                   as.integer(type_f)[(half + 1L):n], 1L, n_types, half, first_block$last)
blocks <- list(first_block, second_block)
heading("the cell table scanned in two blocks of rows", t0,
        "images: images with a cell in the block; runs: changes of image along the rows (an image",
        "that carries on from the block before is no new run); last_image: the image of the",
        "block's last row.")
show(data.frame(block = 1:2, rows = c(half, n - half),
                images = vapply(blocks, function(b) sum(rowSums(b$counts) > 0), 0L),
                runs = vapply(blocks, `[[`, 0, "runs"),
                last_image = vapply(blocks, `[[`, 0L, "last")))
cells_by_type <- colSums(first_block$counts + second_block$counts)
cat("  cells by type over both blocks:", paste(c(type_name, "missing"), cells_by_type,
                                                 sep = " ", collapse = ", "), "\n")
cat(sprintf("  runs add up to the number of images (%d, as the table is sorted by image): %s\n\n",
            n_images, first_block$runs + second_block$runs == n_images))
