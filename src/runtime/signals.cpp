// Signals: the interrupt a turn can see, a second signal that ends the process, what is
// undone before it ends, and a sleep that an interrupt cuts short.
#include "runtime/signals.hpp"

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <ctime>

namespace {

volatile std::sig_atomic_t interrupted_by = 0;

// When the last Ctrl-C came, in nanoseconds of the monotonic clock; 0 before the first.
volatile std::sig_atomic_t last_interrupt_s = 0;
volatile std::sig_atomic_t last_interrupt_ns = 0;

// Whether a Ctrl-C came within the second before now (clock_gettime is async-signal-safe).
bool interrupted_just_before(const timespec &now)
{
    if (last_interrupt_s == 0 && last_interrupt_ns == 0)
        return false;
    const long long elapsed_ns =
        (static_cast<long long>(now.tv_sec) - last_interrupt_s) * 1000000000LL +
        (now.tv_nsec - last_interrupt_ns);
    return elapsed_ns < 1000000000LL;
}

// What must be undone before a signal ends the process (the terminal's modes, pending files).
constexpr int signal_exit_slots = 4;
void (*volatile signal_exit_hooks[signal_exit_slots])() noexcept = {};

// Async-signal-safe as long as the hooks are.
void run_exit_hooks() noexcept
{
    for (auto *hook : signal_exit_hooks) {
        if (hook != nullptr)
            hook();
    }
}

extern "C" void on_interrupt(int signal_number)
{
    timespec now{};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    // The user insists: a second signal before the first was dealt with, or a second Ctrl-C
    // within a second even when the first has been (it stopped an answer).
    if (interrupted_by != 0 || (signal_number == SIGINT && interrupted_just_before(now))) {
        run_exit_hooks();
        ::_exit(128 + signal_number);
    }
    if (signal_number == SIGINT) {
        last_interrupt_s = static_cast<std::sig_atomic_t>(now.tv_sec);
        last_interrupt_ns = static_cast<std::sig_atomic_t>(now.tv_nsec);
    }
    interrupted_by = signal_number;
}

// Signals whose default ends the process: clean up, then end it as the default would.
extern "C" void on_fatal_signal(int signal_number)
{
    run_exit_hooks();
    ::raise(signal_number); // the handler was reset on entry and the signal is not blocked
}

bool disposition_is_default(int signal_number)
{
    struct sigaction current {};
    return sigaction(signal_number, nullptr, &current) == 0 &&
           (current.sa_flags & SA_SIGINFO) == 0 && current.sa_handler == SIG_DFL;
}

} // namespace

void signals_on_exit(void (*hook)() noexcept)
{
    for (auto &slot : signal_exit_hooks) {
        if (slot == hook)
            return;
        if (slot == nullptr) {
            slot = hook;
            return;
        }
    }
}

void signals_install()
{
    struct sigaction action {};
    action.sa_handler = on_interrupt;
    sigemptyset(&action.sa_mask);
    // No SA_RESTART: a blocking call should return early and see the flag.
    action.sa_flags = 0;
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);
    // A hang-up ends the turn as SIGTERM does, unless started under nohup.
    if (disposition_is_default(SIGHUP))
        sigaction(SIGHUP, &action, nullptr);

    // Only where nothing else (a sanitizer, say) has taken the signal already.
    struct sigaction fatal {};
    fatal.sa_handler = on_fatal_signal;
    sigemptyset(&fatal.sa_mask);
    fatal.sa_flags = static_cast<int>(SA_RESETHAND | SA_NODEFER);
    for (int signal_number :
         {SIGQUIT, SIGALRM, SIGUSR1, SIGUSR2, SIGVTALRM, SIGPROF, SIGXCPU, SIGIO, SIGPWR, SIGSTKFLT,
          SIGSYS, SIGTRAP, SIGABRT, SIGSEGV, SIGBUS, SIGFPE, SIGILL}) {
        if (disposition_is_default(signal_number))
            sigaction(signal_number, &fatal, nullptr);
    }
    if (disposition_is_default(SIGXFSZ))
        std::signal(SIGXFSZ, SIG_IGN);
}

int signals_interrupted()
{
    return interrupted_by;
}

void signals_clear_interrupt()
{
    interrupted_by = 0;
}
