# The family of the Nile model compiled in this package (src/nile_model.cpp):
# a function(theta) of c(log_q = , log_r = ) giving a model value whose
# filter, in tavrin's particle_filter(), runs its loop in this package's code.
nile_model <- function() {
  tavrin::cpp_model_family(list(run = nile_run, init = nile_init, transition = nile_transition,
                                log_density = nile_log_density, log_transition = nile_log_transition,
                                mif = nile_mif, conditional = nile_conditional, check = nile_check),
                           "tavrinpf::nile_model")
}
