# The one loop of the package's particle methods: particle_filter() and
# update(), an iteration of mif() and the conditional filter of particle
# Gibbs are this loop with the options below, and nothing else changes it.
# Each time t is four steps over the n particles x:
#   move       x from t - 1 to t: init(n) at t = 1, then transition(x, t),
#              or a proposal with y_t in view;
#   reweight   the normalised log-weights carried from t - 1 (none when they
#              are equal: at t = 1 and after resampling) plus the density of
#              y_t given each particle (and a proposal's log-weight);
#   summarise  the increment of the log-likelihood, the ESS, the weighted
#              mean and sd, what record() gives, and the history;
#              with `predictive`, before reweighting, the moved particles'
#              mean and sd under the weights carried from t - 1, and those
#              of one observe(x, t) a particle;
#   resample   when the ESS is below threshold * n, drawing the parents by
#              `method`, or at every time.
# The options, fields of `settings` (absent: off):
#   walk       IF2: list(z, sd, first, later, bounds).  Each particle carries
#              parameters z (a named list of n values per parameter, on the
#              unbounded scale); before the move, z[[j]] takes a step of
#              sd[[j]] * N(0, 1) from dqrng's generator, for j in `first` at
#              t = 1 and in `later` after, in increasing order; `model` is
#              then the family, called once a time at the particles'
#              parameters on their own scale (its proposal unused), and z is
#              resampled with the particles.
#   always     resample at every time, equal weights too.
#   lean       only the increments: no ESS, means or sds.
#   go_on      at a collapse (every weight 0) the increment is -Inf and the
#              particles go on unresampled, where a filter stops.
#   reference  conditional SMC: list(x, ancestors, log_transition).  Slot 1
#              holds the path x (reference_path()) at every time: after the
#              move x[1] is x*_t.  At resampling slot 1's parent comes
#              first: itself (the reference keeps its own ancestry) or, with
#              `ancestors`, one draw from W_t(i) f(x*_{t+1} | x_t(i))
#              through log_transition (ancestor sampling); then the other
#              n - 1 parents by `method` given slot 1's (other_parents()).
#              Neither eves nor the se are kept: the reference makes the
#              likelihood estimate no filter's.
#   trace      with history: in its place, pf$path, the one path that
#              paths(pf, 1) would draw from it, from the same draw (NULL
#              after a collapse), as particle Gibbs takes it.
# The steps are blocks of the loop rather than calls: a call of each cost a
# tenth of a step at 100 particles (bench/versions.R).  The loop runs with
# the context ctx naming the user's function, the time and the run; with
# `nested`, the caller already re-signals errors with ctx (mif's chains).
#
# What goes on to the next time: x, the weights `carried` (NULL when they
# are equal) and the parents resampling drew (NULL when it did not).
# renormalize_R divides e = exp(lw - top) by its double sum s, at least 1
# (e[top_k] is 1): W[top_k] is 1 / s, and sum(W), added in long double, is
# sum(e) / s to rounding, so lz = top - log(W[top_k]) + log(sum(W)) holds
# log sum_k exp(lw_k) to rounding whatever the error of s.  The ESS, 1 /
# sum_k W_k^2, and a scalar state's weighted sums go by crossprod() from
# crossprod_from particles on, below that by ess_R and sum() of products.
smc <- function(data, model, settings, ctx, run = NULL, start = NULL, tick = NULL, nested = FALSE) {
  nT <- data$nT
  n <- settings$n
  caller <- ctx$caller
  code <- if (is.null(settings$code)) match(settings$method, resample_methods) else settings$code
  multinomial_code <- match("multinomial", resample_methods)
  threshold <- settings$threshold
  always <- isTRUE(settings$always)
  lean <- isTRUE(settings$lean)
  go_on <- isTRUE(settings$go_on)
  history <- isTRUE(settings$history)
  trace <- isTRUE(settings$trace)
  record <- settings$record
  predictive <- isTRUE(settings$predictive)
  walk <- settings$walk
  ref <- settings$reference
  if (is.null(walk)) {
    mod <- unclass(model)  # $ on a plain list does not look for a method
    guided <- !is.null(mod$proposal)
  } else {
    z <- walk$z
    sd <- walk$sd
    bounded <- is_bounded(walk$bounds)
    step <- dqrng::dqrnorm
    guided <- FALSE
  }
  few <- n < crossprod_from
  log_n <- log(n)
  t0 <- if (is.null(start)) 0L else start$t  # the times filtered before these observations
  x <- start$x
  carried <- if (!is.null(start$lw)) list(lw = start$lw, lz = 0)  # normalised
  parents <- start$parents
  # eve[k]: the particle at the first time that particle k descends from,
  # and the resamplings so far, from which loglik_se() estimates the
  # variance (NULL when the start kept none).
  eve <- start$eves
  resamplings <- if (is.null(start$resamplings)) 0L else start$resamplings
  se <- NA_real_
  cols <- if (is.null(start)) NA else if (is.matrix(x)) ncol(x)  # NA: unknown until init has run
  width <- start$width  # the number of values record() gives, NULL until it has given them
  steps <- ess <- rep(NA_real_, nT)
  resampled <- rep(NA, nT)
  x_mean <- x_sd <- if (!is.null(start)) state_rows(nT, x)
  recorded <- NULL
  if (predictive) {
    ahead <- vector("list", nT)
    first_y <- NULL  # what observe() gave first, whose shape it keeps
  }
  if (history) {
    past_x <- past_lw <- past_parents <- vector("list", nT)
    past_lz <- numeric(nT)
  }
  collapsed <- FALSE
  every <- max(1L, nT %/% 100L)  # the bar advances every 1 % of the times
  i <- 1L
  withCallingHandlers(for (i in seq_len(nT)) {
    t <- t0 + i
    ctx$t <- t
    y_t <- if (data$rows) data$y[i, ] else data$y[[i]]

    # Perturb (walk): step(n, 0, s) draws the very numbers of s * step(n), in
    # one pass less.
    if (!is.null(walk)) {
      for (j in if (t == 1L) walk$first else walk$later) z[[j]] <- z[[j]] + step(n, 0, sd[[j]])
      ctx$fn <- "model"
      mod <- model(if (bounded) to_bounded(z, walk$bounds) else z)
      if (!is.null(fault <- model_fault(mod))) stop(paste("it", fault), call. = FALSE)
      # Whether the family's parts take dt is asked once: the question costs
      # a few hundredths of a step.
      if (i == 1L) walk_dt <- any(vapply(unclass(mod)[dt_parts], takes_dt, logical(1)))
      if (walk_dt) mod <- with_dt(mod, data$time)
      ctx$fn <- NULL
    }

    # Move.  A plain vector of n finite doubles, what a transition gives
    # most often, passes with a few primitives where check_particles() would
    # pass it unchanged.
    log_weight <- NULL
    if (t == 1L) {
      x <- check_particles(in_user(ctx, "init", mod[["init"]](n)), n, NA, "init returned", t)
      cols <- if (is.matrix(x)) ncol(x)
      if (!lean) x_mean <- x_sd <- state_rows(nT, x)
      if (!is.null(ref)) ref$x <- reference_path(ref$x, nT, cols, colnames(x))
      eve <- seq_len(n)
    } else if (guided) {
      moved <- check_proposal(in_user(ctx, "proposal", mod$proposal(x, y_t, t)), n, cols, t)
      x <- moved$x
      log_weight <- moved$log_weight
    } else {
      ctx$fn <- "transition"
      x <- mod[["transition"]](x, t)
      ctx$fn <- NULL
      if (!(is.double(x) && length(x) == n && is.null(attributes(x)) && is.null(cols) && is.finite(sum(x))))
        x <- check_particles(x, n, cols, "transition returned", t)
    }
    if (!is.null(ref)) if (is.null(cols)) x[1L] <- ref$x[[i]] else x[1L, ] <- ref$x[i, ]
    if (predictive) {
      before <- if (!is.null(carried)) exp(carried$lw - carried$lz)
      seen <- NULL
      if (is.function(mod$observe)) {
        seen <- check_observations(in_user(ctx, "observe", mod$observe(x, t)), n, first_y, t)
        if (is.null(first_y)) first_y <- seen
      }
      ahead[[i]] <- list(x = weighted_moments(x, before, "state"),
                         y = if (!is.null(seen)) weighted_moments(seen, before, "observation"))
    }

    # Reweight.  The log-density passes as the particles do, n doubles below
    # +Inf.  When every weight is 0 the filter has collapsed: it keeps the
    # particles, with their log-weights of -Inf, and stops, or with go_on
    # goes on from them unresampled.
    ctx$fn <- "log_density"
    g <- mod[["log_density"]](y_t, x, t)
    ctx$fn <- NULL
    if (!(is.double(g) && length(g) == n && is.null(attributes(g)) && !is.na(hi <- max(g)) && hi < Inf))
      g <- check_log_density(g, n, "log_density returned", t)
    if (!is.null(log_weight)) g <- log_weight + g
    lw <- if (is.null(carried)) g else carried$lw - carried$lz + g
    top_k <- which.max(lw)
    top <- lw[[top_k]]
    if (top == -Inf) {
      steps[i] <- -Inf
      if (go_on) {
        carried <- parents <- NULL
        next
      }
      warn_collapse(t, run)
      collapsed <- TRUE
      carried <- list(lw = lw, lz = 0)
      if (history) {
        past_x[[i]] <- x
        past_lw[[i]] <- lw
        past_parents[i] <- list(parents)
      }
      break
    }
    W <- normalised_weights(lw, TRUE, n)
    lz <- top - log(W[[top_k]]) + log(sum(W))

    # Summarise: the increment log sum_k W_k exp(g_k), W carried from t - 1
    # (lz itself, less log n where they were equal); the ESS; the weighted
    # mean and sd.
    steps[i] <- if (is.null(carried)) lz - log_n else lz
    if (!lean) {
      equal <- top == min(lw)
      ess[i] <- ess_t <- if (equal) n else if (few) ess_of(W, n) else 1 / crossprod(W)[[1L]]
      if (is.null(cols) && few) {
        m <- sum(W * x)
        x_mean[i] <- m
        x_sd[i] <- sqrt(sum(W * (x - m)^2))
      } else if (is.null(cols)) {
        m <- crossprod(W, x)[[1L]]
        x_mean[i] <- m
        x_sd[i] <- sqrt(crossprod(W, (x - m)^2)[[1L]])  # ^2 squares the new x - m in place
      } else {
        m <- drop(crossprod(W, x))  # W runs down each column
        x_mean[i, ] <- m
        x_sd[i, ] <- sqrt(drop(crossprod(W, (x - rep(m, each = n))^2)))
      }
    }

    # Keep what record() gives and the history.
    if (!is.null(record)) {
      v <- check_record(in_user(ctx, "record", record(x, W, t)), width, t)
      if (is.null(recorded)) {
        width <- length(v)
        recorded <- matrix(NA_real_, nT, width, dimnames = list(NULL, names(v)))
      }
      recorded[i, ] <- v
    }
    if (history) {
      past_x[[i]] <- x
      past_lw[[i]] <- lw
      past_lz[i] <- lz
      past_parents[i] <- list(parents)
    }

    # Resample when the ESS is below threshold * n; at threshold 1, whenever
    # the weights are not all equal, whatever rounding made of their ESS.
    if (i == nT && is.null(walk) && is.null(ref)) se <- loglik_se(W, eve, resamplings, n, code == multinomial_code)
    resampled[i] <- always || (!equal && (ess_t < threshold * n || threshold == 1))
    if (resampled[i]) {
      if (is.null(ref)) parents <- draw_ids(W, n, code, caller, t)
      else {
        a <- reference_parent(ref, lw, x, i, nT, cols, ctx)
        # Multinomial draws ignore a: other_parents() without its call.
        parents <- c(a, if (code == multinomial_code) draw_ids(W, n - 1L, code, caller, t)
                        else other_parents(W, a, n, code, caller, t))
      }
      x <- if (is.null(cols)) x[parents] else x[parents, , drop = FALSE]
      if (!is.null(walk)) for (j in seq_along(z)) z[[j]] <- z[[j]][parents]
      if (is.null(walk) && is.null(ref)) eve <- eve[parents]  # IF2 estimates no se
      resamplings <- resamplings + 1L
      carried <- NULL
    } else {
      parents <- NULL
      carried <- list(lw = lw, lz = lz)
    }
    if (!is.null(tick) && (i %% every == 0L || i == nT)) tick(amount = if (i %% every == 0L) every else i %% every)
  }, error = function(e) if (!nested) stop(context_error(e, ctx, if (history) history_note(e, n, i - 1L, cols) else "")))

  if (!is.null(walk)) return(list(z = z, loglik = sum(steps)))
  pf <- list(loglik = sum(steps, na.rm = TRUE), loglik_se = if (collapsed) NA_real_ else se, eves = if (is.null(ref)) eve,
             loglik_steps = steps, ess = ess, resampled = resampled,
             mean = x_mean, sd = x_sd, n = n, method = settings$method, threshold = threshold,
             guided = guided, particles = x,
             log_weights = if (is.null(carried)) rep(-log_n, n) else carried$lw - carried$lz,
             y = data$y_given, time = data$time)
  if (predictive) pf$predictive <- predictive_frame(ahead, t0, data$time, steps)
  if (!is.null(record))
    pf$recorded <- if (!is.null(recorded) && ncol(recorded) == 1L && is.null(colnames(recorded))) drop(recorded)
                   else recorded
  if (trace) {
    if (!collapsed) pf$path <- traced_path(past_x, past_lw[[nT]] - past_lz[[nT]], past_parents, cols, caller)
  } else if (history) {
    pf$history <- kept_history(past_x, past_lw, past_lz, past_parents, i, n, t0, if (!collapsed) parents, cols, run)
  }
  # A run's generator state at its end: update() goes on from it.
  if (!is.null(run)) pf$stream <- globalenv()$.Random.seed
  structure(pf, class = "tavrin_filter")
}

# The history bound from the lists the loop kept.  Binding holds its
# log-weights and parents twice: where the memory for that runs out, the
# filter is given without its history, with a warning, rather than losing
# the rest of its work.
kept_history <- function(past_x, past_lw, past_lz, past_parents, i, n, t0, final, cols, run) {
  nT <- length(past_x)
  tryCatch(filter_history(past_x, past_lw, past_lz, past_parents, i, n, t0, final), error = function(e) {
    if (!out_of_memory_error(e)) stop(e)
    warn("tavrin_history_dropped", paste0(
      "particle_filter(): memory ran out binding the history of %s%s (%s): ",
      "binding it takes about %s%s; the filter is given without its history"),
      counted(nT, "time"), if (is.null(run)) "" else sprintf(" in run %d", run),
      conditionMessage(e), bytes_text(history_peak(n, nT, cols)), keep_less)
    NULL
  })
}

# The reference path of a conditional filter, shaped for the particles
# (cols: NULL for a scalar state, else their columns): a vector of nT states,
# or an nT x cols matrix named as the particles' columns, so that a row is a
# state as log_transition takes it.  It may be given as paths(filter, 1)
# gives one path: a T x 1 matrix, or a T x d x 1 array.
reference_path <- function(path, nT, cols, names) {
  d <- if (is.null(cols)) 1L else cols
  if (!is.numeric(path) || length(path) != nT * d || anyNA(path))
    fail("conditional_filter(): 'reference' must be a path of %s of the state%s, as paths(filter, 1) gives one, not %s",
         counted(nT, "time"), if (is.null(cols)) "" else sprintf(" of %d components", cols), describe(path))
  if (is.null(cols)) as.vector(path) else matrix(as.vector(path), nT, cols, dimnames = list(NULL, names))
}

# The parent of the reference's slot at time i + 1: slot 1 itself, or with
# ancestor sampling one draw from the weights lw at i times the density of
# moving from each particle x to the reference's state at i + 1.  After the
# last time there is no next state and the reference stays.
reference_parent <- function(ref, lw, x, i, nT, cols, ctx) {
  if (!ref$ancestors || i == nT) return(1L)
  t <- ctx$t + 1L
  ctx$t <- t  # an error names the time moved to, as in paths()
  x_next <- if (is.null(cols)) ref$x[[i + 1L]] else ref$x[i + 1L, , drop = FALSE]
  ctx$fn <- "log_transition"
  lt <- ref$log_transition(x_next, x, t)
  ctx$fn <- NULL
  ctx$t <- t - 1L
  if (!(is.double(lt) && length(lt) == length(lw) && is.null(attributes(lt))))
    lt <- check_log_density(lt, length(lw), "log_transition returned", t)
  w <- normalised_weights(lw + lt, TRUE)
  if (is.na(w[[1L]])) {
    check_log_density(lt, length(lw), "log_transition returned", t)
    fail(paste0("conditional_filter(): every ancestor of the reference has weight 0 at t = %d: log_transition ",
                "gives -Inf at t = %d from every particle of positive weight at t = %d"), t - 1L, t, t - 1L)
  }
  # One multinomial draw as draw_ids() draws it, without the ids it keeps
  # for the other n - 1: a third of this draw at ten particles.
  id <- .C(resample_R, length(w), w, 1L, -1L, match("multinomial", resample_methods), NAOK = TRUE)[[4L]]
  if (id < 0L) out_of_memory(ctx$caller, 1L, t - 1L)
  id + 1L
}

# The path that paths() draws from a filter's history by the genealogy,
# from the lists the loop kept: its last particle drawn by the final
# log-weights lw, normalised (less lz) as the history holds them, with the
# one uniform paths() takes, then each time's parent.  A vector of the
# states, or a matrix of a row per time for particles of `cols` columns.
traced_path <- function(past_x, lw, past_parents, cols, caller) {
  nT <- length(past_x)
  n <- length(lw)
  u <- stats::runif(1L)
  ids <- integer(nT)
  ids[[nT]] <- id <- map_point(normalised_weights(lw, TRUE), u, n, caller, nT)
  for (t in rev(seq_len(nT - 1L))) {
    parents <- past_parents[[t + 1L]]
    if (!is.null(parents)) id <- parents[[id]]
    ids[[t]] <- id
  }
  if (is.null(cols)) return(unlist(past_x, use.names = FALSE)[(seq_len(nT) - 1L) * n + ids])
  path <- matrix(NA_real_, nT, cols, dimnames = list(NULL, colnames(past_x[[1L]])))
  for (t in seq_len(nT)) path[t, ] <- past_x[[t]][ids[[t]], ]
  path
}

# The n - 1 parents other than slot 1's, a, drawn by the method of `code`
# conditional on one of its n draws being a.  Slot 1 takes one of the n draws
# at random, so {a} and the others have the method's own law whatever a's
# law (W for the draw itself), and the conditional filter's kernel stays
# exact for every method (Chopin and Singh 2015).  Systematic and stratified
# points are (U_m + m) / n; given that a random one of them, v / n, falls in
# a's interval [C_{a-1}, C_a), v is uniform on n times that interval: the
# stratum m1 = floor(v) with U_m1 = v - m1, which the systematic points
# share and the other strata draw anew.  A residual draw of a is one of its
# floor(n W_a) copies with chance floor(n W_a) / (n W_a), else one of the
# remainder's draws, whose others are drawn by the same rule.  Where a's
# weight is 0 (slot 1 kept without ancestor sampling) the event is null and
# any draw keeps the kernel: the point is a's interval's start, and a
# residual draw, when no remainder is left, gives up a copy of another.
other_parents <- function(W, a, n, code, caller, t) {
  if (n == 1L) return(integer(0))
  method <- resample_methods[[code]]
  switch(method,
    multinomial = draw_ids(W, n - 1L, code, caller, t),
    stratified = , systematic = {
      v <- n * (sum(W[seq_len(a - 1L)]) + W[[a]] * stats::runif(1L))
      m1 <- min(floor(v), n - 1)
      u <- if (method == "systematic") v - m1 else stats::runif(n - 1L)
      map_points(W, ((0:(n - 1L))[-(m1 + 1L)] + u) / n, caller, t)
    }, {
      scheme <- match(sub("residual-", "", method, fixed = TRUE), resample_methods)
      nw <- n * W
      copies <- floor(nw)
      rest <- as.integer(n - sum(copies))
      r <- nw - copies
      copy <- copies[[a]] > 0 && (rest == 0 || r[[a]] <= 0 || stats::runif(1L) * nw[[a]] < copies[[a]])
      if (copy || rest == 0) {
        k <- if (copies[[a]] > 0) a else which.max(copies)
        copies[[k]] <- copies[[k]] - 1
        drawn <- if (rest > 0) draw_ids(r / sum(r), rest, scheme, caller, t)
      } else drawn <- other_parents(r / sum(r), a, rest, scheme, caller, t)
      c(rep.int(seq_len(n), copies), drawn)
    })
}

# One sweep of conditional SMC: the filter of the model over y with n
# particles, the path `reference` held in slot 1 (see smc()), resampling
# multinomially at every time, with its history, from which paths(pf, 1)
# draws the next reference, and its log-likelihood.  Ancestor sampling uses
# the model's log_transition.
conditional_filter <- function(y, model, n, reference, ancestor_sampling = TRUE) {
  caller <- "conditional_filter"
  model <- as_model(model, caller)
  data <- filter_data(y, caller)
  settings <- filter_settings(n, "multinomial", 1, TRUE, NULL, caller)
  if (settings$n < 2L) fail("conditional_filter(): 'n' must be at least 2: one slot holds the reference, not %d", settings$n)
  check_flag(ancestor_sampling, "ancestor_sampling", caller)
  log_transition <- unclass(model)$log_transition
  if (ancestor_sampling && !is.function(log_transition))
    fail(paste0("conditional_filter(): ancestor sampling needs the model's log_transition, function(x_next, x, t); ",
                "give it to state_space_model(log_transition = ), or set ancestor_sampling = FALSE"))
  if (!is.null(unclass(model)$proposal))
    fail("conditional_filter(): the model has a proposal; the conditional filter moves the particles by its transition")
  settings$always <- TRUE
  settings$reference <- list(x = reference, ancestors = ancestor_sampling, log_transition = log_transition)
  pf <- smc(data, model, settings, user_context(caller))
  pf$model <- model
  pf
}
