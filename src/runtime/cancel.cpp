// Cancellation scopes and the waits that end early when theirs is cancelled.
#include "runtime/cancel.hpp"

#include <algorithm>
#include <chrono>
#include <thread>

void cancel_scope::cancel(cancel_reason why) noexcept
{
    // The exchange succeeds only while no reason is stored, so a later cancel cannot replace the
    // first. It needs a local variable because a failed exchange writes the value it found there.
    cancel_reason none = cancel_reason::none;
    reason_.compare_exchange_strong(none, why, std::memory_order_relaxed);
}

// Walks outwards and stops at the first reason, so a scope's own barge_in is reported even when a
// signal has come for the run as well.
cancel_reason cancel_scope::reason() const noexcept
{
    for (const cancel_scope *scope = this; scope != nullptr; scope = scope->parent_) {
        const cancel_reason own = scope->reason_.load(std::memory_order_relaxed);
        if (own != cancel_reason::none)
            return own;
        if (scope->signal_source_ != nullptr && scope->signal_source_() != 0)
            return cancel_reason::signal;
    }
    return cancel_reason::none;
}

int cancel_scope::signal_number() const noexcept
{
    const cancel_scope *root = this;
    while (root->parent_ != nullptr)
        root = root->parent_;
    return root->signal_source_ != nullptr ? root->signal_source_() : 0;
}

bool cancel_sleep(double seconds, const cancel_scope *scope)
{
    using namespace std::chrono;
    const auto until =
        steady_clock::now() + duration_cast<steady_clock::duration>(duration<double>(seconds));
    // The scope is asked before the clock, so one already cancelled gives false even for zero
    // seconds. A sleep of 0.12 s takes naps of about 50, 50 and 20 ms.
    while (!cancel_requested(scope)) {
        const steady_clock::duration left = until - steady_clock::now();
        if (left <= steady_clock::duration::zero())
            return true;
        // A signal does not cut sleep_for short, so the scope is looked at every 50 ms.
        std::this_thread::sleep_for(std::min<steady_clock::duration>(
            left, duration_cast<steady_clock::duration>(milliseconds(50))));
    }
    return false;
}
