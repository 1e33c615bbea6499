# tavrin_ess called from the package's C code (src/ess_c.c).
ess_c <- function(w) .Call(tavrinpf_ess_c, as.numeric(w))
