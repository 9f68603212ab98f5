// Push-to-talk keys: Enter or Space on the controlling terminal, or SIGUSR1, toggle listening.
#pragma once

#include "runtime/cancel.hpp"

// Puts the controlling terminal (/dev/tty) in a mode that passes single keys without echo,
// keeping Ctrl-C, and catches SIGUSR1. The terminal's modes come back on keys_close, at exit
// and on any signal that ends the process. Without a terminal (or in the background) only
// SIGUSR1 toggles, as one line on standard error says; where the modes cannot be set, Enter
// still works.
// With `hint`, a terminal found is told, when first waited on, which keys to press.
void keys_open(bool hint);

// Restores the terminal's modes; safe to call more than once.
void keys_close();

// Whether Enter or Space was pressed, or SIGUSR1 came, since the last look; never blocks.
bool keys_pressed();

// Forgets the keys typed so far (a SIGUSR1 that came meanwhile still counts): called before
// the user is prompted, so no key typed before the prompt answers it.
void keys_forget();

// Waits for the next press (naming the keys the first time, when asked to); false when
// interrupted.
bool keys_wait(const cancel_scope &cancel);

// Closes the keys when it goes out of scope.
struct keys_scope_data {
    keys_scope_data() = default;
    keys_scope_data(const keys_scope_data &) = delete;
    keys_scope_data &operator=(const keys_scope_data &) = delete;
    ~keys_scope_data() { keys_close(); }
};
