// Scopes of work that can be cancelled together: the run, a turn, an answer, one piece of it.
#pragma once

#include <atomic>

// Why a scope's work stops early.
enum class cancel_reason {
    none,
    signal,   // a signal came (Ctrl-C, SIGTERM, SIGHUP): the run's scope
    barge_in, // the user spoke over the answer
    dropped,  // an answer asked early turned out not to be needed
};

// A scope is cancelled when it was cancelled itself or any scope it lies in was; the run's
// scope also reads the signal the handlers recorded. Waits take the scope they belong to and
// return as soon as it is cancelled. A child must not outlive its parent.
class cancel_scope {
  public:
    // A scope of its own, cancelled only by cancel().
    cancel_scope() noexcept = default;
    // The run's scope: cancelled while `signal_source` returns a signal number.
    explicit cancel_scope(int (*signal_source)()) noexcept : signal_source_(signal_source) {}
    // A scope inside `parent`.
    explicit cancel_scope(const cancel_scope *parent) noexcept : parent_(parent) {}
    cancel_scope(const cancel_scope &) = delete;
    cancel_scope &operator=(const cancel_scope &) = delete;

    // Cancels this scope and those inside it; the first reason given stays.
    void cancel(cancel_reason why) noexcept;
    // Forgets this scope's own cancellation (a stopped answer was dealt with); the signal the
    // run's scope reads is forgotten by the signal module.
    void reset() noexcept { reason_.store(cancel_reason::none, std::memory_order_relaxed); }

    bool cancelled() const noexcept { return reason() != cancel_reason::none; }
    // This scope's own reason, else the nearest enclosing scope's, else none.
    cancel_reason reason() const noexcept;
    // The signal that cancelled the run, or 0.
    int signal_number() const noexcept;

  private:
    const cancel_scope *parent_ = nullptr;
    int (*signal_source_)() = nullptr;
    std::atomic<cancel_reason> reason_{cancel_reason::none};
};

// Whether the work of `scope` is to stop; work given no scope never is.
inline bool cancel_requested(const cancel_scope *scope) noexcept
{
    return scope != nullptr && scope->cancelled();
}

// Sleeps up to `seconds`, waking early when `scope` is cancelled; false when it was.
bool cancel_sleep(double seconds, const cancel_scope *scope);
