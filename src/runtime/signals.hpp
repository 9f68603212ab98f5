// Signals: the interrupt the run's cancel scope reads, a second signal that ends the process,
// and what is undone before it ends.
#pragma once

// Catches SIGINT, SIGTERM and SIGHUP (unless started with hang-ups ignored): the first only
// marks the turn interrupted, a second ends the process at once. Every signal that ends the
// process first runs the exit hooks below; SIGXFSZ is ignored, so a write past the file size
// limit fails as a write.
void signals_install();

// Runs `hook` (async-signal-safe, idempotent) before a signal ends the process at once; up to
// four hooks, a fifth is not kept.
void signals_on_exit(void (*hook)() noexcept);

// The signal that interrupted the run, or 0: the source the run's cancel scope reads.
int signals_interrupted();

// Forgets an interrupt that has been dealt with (an answer stopped), so the run goes on.
void signals_clear_interrupt();
