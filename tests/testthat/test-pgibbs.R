# pgibbs() against exact answers on the Nile's local level: the posterior of
# the two variances under inverse-gamma priors by quadrature of the Kalman
# likelihood, and the paths at fixed variances against the RTS smoother;
# then what ancestor sampling buys, the reproducibility of the chains (plans,
# continuation, checkpoints), mh_update() against an exact conditional, and
# the errors.

pg <- local({
  y <- as.numeric(datasets::Nile)
  m1 <- 1120
  P1 <- 300^2
  prior <- list(q = c(10, 10800), r = c(2, 1000))  # IG(shape, scale): q's mean 1200, r's weak
  model <- function(theta) state_space_model(
    init = function(n) rnorm(n, m1, sqrt(P1)),
    transition = function(x, t) x + rnorm(length(x), 0, sqrt(theta[["q"]])),
    log_density = function(y_t, x, t) dnorm(y_t, x, sqrt(theta[["r"]]), log = TRUE),
    log_transition = function(x_next, x, t) dnorm(x_next, x, sqrt(theta[["q"]]), log = TRUE),
    log_init = function(x) dnorm(x, m1, sqrt(P1), log = TRUE))
  # The exact draw of (q, r) given the path.
  conjugate <- function(theta, x, y) c(
    q = 1 / rgamma(1, prior$q[[1]] + (length(x) - 1) / 2, prior$q[[2]] + sum(diff(x)^2) / 2),
    r = 1 / rgamma(1, prior$r[[1]] + length(y) / 2, prior$r[[2]] + sum((y - x)^2) / 2))
  log_ig <- function(v, ab) ab[[1]] * log(ab[[2]]) - lgamma(ab[[1]]) - (ab[[1]] + 1) * log(v) - ab[[2]] / v
  list(y = y, m1 = m1, P1 = P1, prior = prior, model = model, conjugate = conjugate, log_ig = log_ig,
       keep = function(theta, x, y) theta)
})

timeless <- function(fit) {
  fit$seconds <- NULL
  fit$state <- lapply(fit$state, function(s) { s$seconds <- NULL; s })
  fit
}

test_that("the posterior of the Nile's q and r is the exact one by quadrature of the Kalman likelihood, for two methods", {
  skip_if(light, "a long chain")
  # The posterior is smooth and falls off fast inside the box: 30 points a
  # side give its means and sds to 6 digits, as 200 do.
  grid <- expand.grid(lq = seq(log(100), log(2e4), length.out = 30), lr = seq(log(5e3), log(4e4), length.out = 30))
  q <- exp(grid$lq)
  r <- exp(grid$lr)
  loglik <- mapply(function(q, r) kalman_filter(pg$y, 1, 1, q, r, pg$m1, pg$P1)$loglik, q, r)
  lp <- loglik + pg$log_ig(q, pg$prior$q) + pg$log_ig(r, pg$prior$r) + grid$lq + grid$lr
  w <- exp(lp - max(lp))
  w <- w / sum(w)
  exact <- c(q = sum(w * q), r = sum(w * r))
  exact_sd <- sqrt(c(q = sum(w * q^2), r = sum(w * r^2)) - exact^2)
  for (case in list(list(method = "multinomial", iterations = 1200, seed = 3),
                    list(method = "systematic", iterations = 800, seed = 13))) {
    set.seed(case$seed)
    fit <- pgibbs(pg$y, pg$model, pg$conjugate, c(q = 1500, r = 15000), n = 10, iterations = case$iterations,
                  warmup = 100, method = case$method)
    expect_identical(fit$settings$method, case$method)
    s <- summary(fit)$table
    expect_true(all(abs(s$mean - exact) < 4 * s$mcse_mean),
                label = paste(case$method, ":", paste(format(s$mean), collapse = " "), "vs",
                              paste(format(exact), collapse = " ")))
    expect_equal(s$sd, unname(exact_sd), tolerance = 0.2, info = case$method)
    expect_equal(coef(fit), exact, tolerance = 0.05, info = case$method)
  }
})

test_that("at fixed theta the paths are draws of the smoothing distribution: the RTS smoother's means and sds", {
  skip_if(light, "a long chain")
  y <- pg$y[1:30]
  theta <- c(q = 1469, r = 15099)
  set.seed(4)
  fit <- pgibbs(y, pg$model, pg$keep, theta, n = 20, iterations = 500, warmup = 20)
  x <- paths(fit)
  expect_identical(dim(x), c(30L, 480L))
  k <- kalman_filter(y, 1, 1, theta[["q"]], theta[["r"]], pg$m1, pg$P1)
  smooth <- list(mean = k$smoothed_mean, sd = sqrt(k$smoothed_var))
  ess <- apply(x, 1, posterior::ess_mean)
  expect_true(all(ess > 50))
  z <- (rowMeans(x) - smooth$mean) / (smooth$sd / sqrt(ess))
  expect_lt(max(abs(z)), 4.5)
  expect_equal(apply(x, 1, sd), smooth$sd, tolerance = 0.2)
  expect_true(all(as.matrix(fit) == rep(theta, each = 480)))
})

test_that("ancestor sampling moves the first state at n = 5, where the reference alone barely does", {
  skip_if(light, "a long chain")
  first <- function(as) {
    set.seed(5)
    fit <- pgibbs(pg$y, pg$model, pg$keep, c(q = 1469, r = 15099), n = 5, iterations = 300, warmup = 0,
                  ancestor_sampling = as)
    x1 <- paths(fit)[1, ]
    c(ess = posterior::ess_basic(x1), moved = mean(diff(x1) != 0))
  }
  with <- first(TRUE)
  without <- first(FALSE)
  expect_gt(with[["ess"]], 30)
  expect_gt(with[["moved"]], 0.3)
  # Without, the reference's first state is all but never replaced: its ESS
  # is undefined (NA) when it never moves.
  expect_lt(without[["moved"]], 0.02)
  expect_true(is.na(without[["ess"]]) || without[["ess"]] < with[["ess"]] / 5)
})

test_that("a d-dimensional state gives T x d paths to update and a T x d x k array", {
  seen <- new.env()
  model <- function(theta) state_space_model(
    init = function(n) cbind(a = rnorm(n), b = rnorm(n)),
    transition = function(x, t) x * theta[["phi"]] + rnorm(length(x)),
    log_density = function(y_t, x, t) dnorm(y_t, x[, "a"] + x[, "b"], 1, log = TRUE),
    log_transition = function(x_next, x, t)
      dnorm(x_next[, "a"], theta[["phi"]] * x[, "a"], log = TRUE) + dnorm(x_next[, "b"], theta[["phi"]] * x[, "b"], log = TRUE))
  update <- function(theta, x, y) {
    seen$x <- x
    theta
  }
  set.seed(6)
  fit <- pgibbs(rnorm(8), model, update, c(phi = 0.5), n = 4, iterations = 6, warmup = 2)
  expect_identical(dim(seen$x), c(8L, 2L))
  expect_identical(colnames(seen$x), c("a", "b"))
  p <- paths(fit)
  expect_identical(dim(p), c(8L, 2L, 4L))
  expect_identical(p[, , 4], seen$x)
})

test_that("a family of cpp_model() gives the chains of its R twin", {
  skip_if_not_installed("Rcpp")
  nile_cpp <- cpp_model(system.file("examples", "nile_model.cpp", package = "tavrin"))
  twin <- function(theta) state_space_model(
    init = function(n) rnorm(n, 1120, 100),
    transition = function(x, t) x + rnorm(length(x), 0, exp(theta[["log_q"]] / 2)),
    log_density = function(y_t, x, t) dnorm(y_t, x, exp(theta[["log_r"]] / 2), log = TRUE),
    log_transition = function(x_next, x, t) dnorm(x_next, x, exp(theta[["log_q"]] / 2), log = TRUE))
  update <- function(theta, x, y) c(
    log_q = -log(rgamma(1, 2 + (length(x) - 1) / 2, 1000 + sum(diff(x)^2) / 2)),
    log_r = -log(rgamma(1, 2 + length(y) / 2, 1000 + sum((y - x)^2) / 2)))
  run <- function(model) {
    set.seed(10)
    pgibbs(pg$y[1:15], model, update, c(log_q = 7, log_r = 9.5), n = 5, iterations = 12, warmup = 2)
  }
  cpp <- run(nile_cpp)
  r <- run(twin)
  expect_equal(cpp$chains, r$chains, tolerance = 1e-12)
  expect_equal(paths(cpp), paths(r), tolerance = 1e-12)
})

test_that("chains are the same on every plan, continued, and stopped and started again from a checkpoint", {
  y <- pg$y[1:20]
  run <- function(iterations, ...)
    pgibbs(y, pg$model, pg$conjugate, c(q = 1500, r = 15000), n = 5, iterations = iterations, warmup = 5, chains = 2, ...)
  set.seed(7)
  whole <- run(30)
  after <- runif(1)
  expect_false(identical(whole$chains[[1]], whole$chains[[2]]))
  expect_identical(dim(paths(whole)), c(20L, 50L))

  set.seed(7)
  first <- run(12)
  expect_identical(runif(1), after)
  more <- pgibbs(first, iterations = 18)
  expect_identical(more$chains, whole$chains)
  expect_identical(paths(more), paths(whole))

  dir <- tempfile()
  dir.create(dir)
  on.exit(unlink(dir, recursive = TRUE), add = TRUE)
  file <- file.path(dir, "run.rds")
  budget <- new.env()
  budget$calls <- 2 * 10 + 4
  stopping <- function(theta, x, y) {
    budget$calls <- budget$calls - 1
    if (budget$calls < 0) stop("out of time")
    pg$conjugate(theta, x, y)
  }
  again <- function() pgibbs(y, pg$model, stopping, c(q = 1500, r = 15000), n = 5, iterations = 30, warmup = 5,
                             chains = 2, checkpoint = file, checkpoint_every = 10)
  set.seed(7)
  expect_error(again(), "update\\(\\) failed in iteration 15: out of time \\(chain 1\\)", class = "tavrin_run_error")
  expect_identical(readRDS(file)$iterations, 10L)
  budget$calls <- Inf
  set.seed(99)
  resumed <- again()
  expect_identical(resumed$chains, whole$chains)
  expect_identical(paths(resumed), paths(whole))

  # The method is a setting of the run: a continuation keeps it, and a
  # checkpoint of another method is refused.
  set.seed(7)
  sys <- run(8, method = "sys")
  expect_identical(sys$settings$method, "systematic")
  expect_output(print(sys), "2 chains of 8 iterations \\(warmup 5\\), 5 particles, systematic resampling")
  set.seed(7)
  expect_identical(pgibbs(run(5, method = "systematic"), iterations = 3)$chains, sys$chains)
  set.seed(7)
  expect_false(identical(run(8)$chains, sys$chains))
  unlink(file)
  set.seed(7)
  run(8, method = "systematic", checkpoint = file, checkpoint_every = 4)
  expect_error(run(8, checkpoint = file),
               "is from another run (other method: \"systematic\" in the file, \"multinomial\" in this call)", fixed = TRUE)

  skip_if(light, "starts R workers")
  old <- future::plan()
  on.exit(future::plan(old), add = TRUE)
  future::plan(future::multisession, workers = 2)
  set.seed(7)
  parallel <- run(30)
  expect_identical(timeless(parallel), timeless(whole))
})

test_that("mh_update() leaves the exact conditional posterior of q and r given a path invariant, bounds and fixed parameters too", {
  skip_if(light, "a long chain")
  # Weak priors and 10 times, so that the Jacobian of the walk on log q and
  # log r moves the conditional means by a fifth.
  set.seed(8)
  y <- pg$y[1:10]
  x <- y + rnorm(10, 0, 50)
  weak <- c(2, 1000)
  log_prior <- function(theta) pg$log_ig(theta[["q"]], weak) + pg$log_ig(theta[["r"]], weak)
  update <- mh_update(pg$model, log_prior, rw_sd = c(q = 0.6, r = 0.6), lower = c(q = 0, r = 0), steps = 2)
  theta <- c(q = 1000, r = 10000)
  draws <- matrix(NA_real_, 3000, 2)
  for (i in 1:3000) draws[i, ] <- theta <- update(theta, x, y)
  draws <- draws[-(1:200), ]
  shape <- weak[[1]] + c(9, 10) / 2
  scale <- weak[[2]] + c(sum(diff(x)^2), sum((y - x)^2)) / 2
  exact <- scale / (shape - 1)
  mcse <- apply(draws, 2, posterior::mcse_mean)
  expect_true(all(abs(colMeans(draws) - exact) < 4 * mcse), label = paste(format(colMeans(draws)), "vs", format(exact)))
  fixed <- mh_update(pg$model, log_prior, rw_sd = c(q = 0.4, r = 0), lower = c(q = 0, r = 0))
  kept <- vapply(1:20, function(i) fixed(c(q = 1000, r = 12345), x, y)[["r"]], numeric(1))
  expect_true(all(kept == 12345))

  # The first state's density counts: mu, the mean of x[1] alone, N(0, 10^2)
  # a priori, is N(x[1] 100 / 101, 100 / 101) given the path.
  walk <- function(theta) state_space_model(
    init = function(n) rnorm(n, theta[["mu"]]), transition = function(x, t) x + rnorm(length(x)),
    log_density = function(y_t, x, t) dnorm(y_t, x, log = TRUE),
    log_transition = function(x_next, x, t) dnorm(x_next, x, log = TRUE),
    log_init = function(x) dnorm(x, theta[["mu"]], log = TRUE))
  update <- mh_update(walk, function(theta) dnorm(theta[["mu"]], 0, 10, log = TRUE), rw_sd = c(mu = 1.5))
  theta <- c(mu = 0)
  mu <- vapply(1:2000, function(i) theta <<- update(theta, c(3, 2, 4), c(3, 2, 4)), numeric(1))
  expect_lt(abs(mean(mu) - 300 / 101), 4 * posterior::mcse_mean(mu))
  expect_equal(sd(mu), 10 / sqrt(101), tolerance = 0.1)
})

test_that("the methods give the draws after warmup in posterior's and coda's forms", {
  set.seed(9)
  fit <- pgibbs(pg$y[1:10], pg$model, pg$conjugate, c(q = 1500, r = 15000), n = 4, iterations = 8, warmup = 3, chains = 2)
  expect_identical(dim(as.matrix(fit)), c(10L, 2L))
  expect_identical(as.matrix(fit), rbind(fit$chains[[1]][4:8, ], fit$chains[[2]][4:8, ]))
  expect_identical(dim(posterior::as_draws_array(fit)), c(5L, 2L, 2L))
  expect_identical(posterior::variables(posterior::as_draws(fit)), c("q", "r"))
  expect_identical(nrow(posterior::as_draws_df(fit)), 10L)
  expect_identical(as.data.frame(fit)$iteration, rep(4:8, 2))
  expect_identical(posterior::summarise_draws(fit)$variable, c("q", "r"))
  expect_output(print(fit), "Particle Gibbs with ancestor sampling: 2 chains of 8 iterations \\(warmup 3\\), 4 particles")
  expect_output(print(summary(fit)), "draws after it: 10")
  expect_s3_class(coda::as.mcmc.list(fit), "mcmc.list")
  pdf(NULL)
  on.exit(grDevices::dev.off())
  expect_identical(plot(fit), fit)
  early <- pgibbs(pg$y[1:10], pg$model, pg$conjugate, c(q = 1500, r = 15000), n = 4, iterations = 2, warmup = 2)
  expect_error(paths(early), "no draws after warmup .* continue it with pgibbs\\(fit, iterations = \\)")
  expect_error(update(fit), "pgibbs\\(fit, iterations = \\)")
})

test_that("bad arguments and failures stop with errors naming the function, the argument, the iteration and the chain", {
  y <- pg$y[1:10]
  start <- c(q = 1500, r = 15000)
  no_lt <- function(theta) {
    m <- pg$model(theta)
    m$log_transition <- NULL
    m
  }
  guided <- function(theta) c(unclass(no_lt(theta)), list(proposal = function(x, y_t, t) list(x = x, log_weight = 0)))
  bad_at <- function(at, value) function(theta, x, y) {
    counter$i <- counter$i + 1
    if (counter$i == at) value else theta
  }
  counter <- new.env()
  cases <- list(
    list(quote(pgibbs(y, no_lt, pg$keep, start, n = 4, iterations = 2)),
         "pgibbs\\(\\): ancestor sampling needs the model's 'log_transition'.*ancestor_sampling = FALSE"),
    list(quote(pgibbs(y, guided, pg$keep, start, n = 4, iterations = 2, ancestor_sampling = FALSE)),
         "pgibbs\\(\\): model\\(start\\) has a proposal"),
    list(quote(pgibbs(y, pg$model, "keep", start, n = 4, iterations = 2)), "pgibbs\\(\\): 'update' must be a function"),
    list(quote(pgibbs(y, pg$model, function(theta) theta, start, n = 4, iterations = 2)),
         "pgibbs\\(\\): 'update' must take 3 arguments"),
    list(quote(pgibbs(y, pg$model, pg$keep, start, n = 1, iterations = 2)), "'n' must be"),
    list(quote(pgibbs(y, pg$model, pg$keep, start, n = 4, iterations = 2, threads = 2)),
         "pgibbs\\(\\): 'threads' .*written in R"),
    list(quote(pgibbs(y, pg$model, pg$keep, start, n = 4, iterations = 2, resample = "x")), "resample"),
    list(quote(pgibbs(y, pg$model, pg$keep, start, n = 4, iterations = 2, method = "residual")),
         "pgibbs\\(\\): 'method' \"residual\" is ambiguous"),
    list(quote(pgibbs(y, pg$model, pg$keep, start, n = 4, iterations = 2, method = "x")),
         "pgibbs\\(\\): 'method' must be one of \"stratified\", \"multinomial\""),
    list(quote(pgibbs(y, pg$model, bad_at(3, c(q = 1, s = 2)), start, n = 4, iterations = 5, chains = 2)),
         "pgibbs\\(\\): 'update' gave one named q, s at iteration 3, theta = \\(q = 1500, r = 15000\\); expected .*named q, r.*\\(chain 1\\)"),
    list(quote(pgibbs(y, pg$model, bad_at(7, c(q = NaN, r = 2)), start, n = 4, iterations = 5, chains = 2)),
         "pgibbs\\(\\): 'update' gave q = NaN at iteration 2, .*expected finite numbers \\(chain 2\\)"),
    list(quote(pgibbs(y, pg$model, bad_at(2, list(q = 1, r = 2)), start, n = 4, iterations = 5)),
         "pgibbs\\(\\): 'update' gave a list"),
    list(quote(pgibbs(y, function(theta) { m <- pg$model(theta); m$log_density <- function(y_t, x, t) if (t == 4) stop("bad") else rep(0, length(x)); m },
                      pg$keep, start, n = 4, iterations = 5)),
         "pgibbs\\(\\): log_density\\(\\) failed at t = 4 in the first filter at 'start' .*: bad \\(chain 1\\)"),
    list(quote(pgibbs(y, function(theta) { m <- pg$model(theta); m$log_density <- function(y_t, x, t) rep(-Inf, length(x)); m },
                      pg$keep, start, n = 4, iterations = 5)),
         "pgibbs\\(\\): the first filter collapsed at t = 1"),
    list(quote(pgibbs(y, function(theta) {
                        m <- pg$model(theta)
                        m$log_density <- function(y_t, x, t) rep(if (t == 3 && theta[["q"]] > 2000) -Inf else 0, length(x))
                        m
                      }, function(theta, x, y) 2 * theta, start, n = 4, iterations = 5)),
         "pgibbs\\(\\): the conditional filter collapsed at t = 3 at iteration 2, theta = \\(q = 3000, r = 30000\\)"),
    list(quote(mh_update(pg$model, function(theta) 0, rw_sd = c(q = -1))), "mh_update\\(\\): 'rw_sd' has -1 for 'q'"),
    list(quote(mh_update(pg$model, function(theta) 0, rw_sd = c(q = 1))(c(r = 1), 1:3, 1:3)),
         "mh_update\\(\\): .*name 'q', which theta lacks"),
    list(quote(mh_update(no_lt, function(theta) 0, rw_sd = c(q = 1))(start, 1:3, 1:3)),
         "mh_update\\(\\): the model has no 'log_transition'"))
  for (case in cases) {
    counter$i <- 0
    expect_error(eval(case[[1]]), case[[2]], class = "tavrin_error", label = deparse(case[[1]])[[1]])
  }
})
