# Filters whose every number was saved (fixtures/base-filters.rds) by the
# package before the filter could keep its predictive figures: a filter
# that does not ask for them must still draw and give exactly these.
base_filters <- function() {
  y <- as.numeric(datasets::Nile)[1:30]
  lvl <- state_space_model(init = function(n) rnorm(n, 1120, 100),
                           transition = function(x, t) x + rnorm(length(x), 0, 38),
                           log_density = function(y_t, x, t) dnorm(y_t, x, 123, log = TRUE),
                           observe = function(x, t) rnorm(length(x), x, 123))
  two <- state_space_model(init = function(n) cbind(a = rnorm(n), b = rnorm(n)),
                           transition = function(x, t) x + matrix(rnorm(length(x), 0, 0.3), ncol = 2),
                           log_density = function(y_t, x, t) dnorm(y_t[[1]], x[, 1], 1, log = TRUE) +
                             dnorm(y_t[[2]], x[, 2], 1, log = TRUE))
  guided <- list(init = function(n) rnorm(n, 1120, 100),
                 proposal = function(x, y_t, t) {
                   z <- x + rnorm(length(x), 0, 30)
                   list(x = z, log_weight = dnorm(z, x, 38, log = TRUE) - dnorm(z, x, 30, log = TRUE))
                 },
                 log_density = function(y_t, x, t) dnorm(y_t, x, 123, log = TRUE))
  set.seed(11)
  m <- matrix(cumsum(rnorm(40)), 20, 2)
  out <- list(
    level = particle_filter(y, lvl, n = 200, history = TRUE, record = function(x, w, t) sum(w[x > 1000]),
                            progress = FALSE),
    two = particle_filter(m, two, n = 1200, method = "multinomial", progress = FALSE),
    guided = particle_filter(y, guided, n = 100, threshold = 1, progress = FALSE))
  out$updated <- update(particle_filter(y[1:10], lvl, n = 150, progress = FALSE), y[11:30], progress = FALSE)
  out$runs <- particle_filter(data.frame(time = 1871:1900, flow = y), lvl, n = 50, runs = 3, progress = FALSE)
  out
}

# A filter's numbers, without the functions it keeps (whose environments
# differ from one session to the next).
filter_numbers <- function(f) {
  if (inherits(f, "tavrin_filters")) return(lapply(f, filter_numbers))
  unclass(f)[setdiff(names(f), c("model", "record"))]
}
