# What plot() drew: the names of the graphics calls, one "C_plot_new" a
# panel; the strings they were given; and the points of each plotXY call
# (points and lines), with its type ("p", "l", "h", ...) and the size of
# its symbols (cex, relative to the panel's); and the fill and edge colours
# of each rect call (shades and legend swatches).
drawn <- function(x, ...) {
  png_file <- tempfile(fileext = ".png")
  on.exit(unlink(png_file))
  grDevices::png(png_file)
  grDevices::dev.control("enable")
  plot(x, ...)
  p <- grDevices::recordPlot()
  grDevices::dev.off()
  name <- function(e) if (is.null(e[[2]][[1]]$name)) "" else e[[2]][[1]]$name
  calls <- vapply(p[[1]], name, "")
  xy <- lapply(p[[1]][calls == "C_plotXY"],
               function(e) list(type = e[[2]][[3]], x = e[[2]][[2]]$x, y = e[[2]][[2]]$y, cex = e[[2]][[8]]))
  rects <- lapply(p[[1]][calls == "C_rect"], function(e) list(col = e[[2]]$col, border = e[[2]]$border))
  list(calls = calls, strings = unlist(lapply(p[[1]], function(e) Filter(is.character, e[[2]][-1]))), xy = xy,
       rects = rects)
}
