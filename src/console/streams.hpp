// The standard streams: closed descriptors at start, and a standard output that keeps why a
// write failed.
#pragma once

#include "runtime/cancel.hpp"

// How much the console is told: set once by main before the turn.
struct console_data {
    bool quiet = false;         // only the transcript and answer lines, and errors
    bool verbose = false;       // diagnostics on standard error as well
    bool conversation = false;  // many turns: every message ends its line
    bool stdout_closed = false; // descriptor 1 was closed at start: standard output is lost
    bool stdin_closed = false;  // descriptor 0 was closed at start: it now reads /dev/null
    // Once cancelled (a signal ends the run), a write cut short by a signal is not tried again.
    const cancel_scope *run = nullptr;
};

// The process's one console record.
console_data &console_state();

// Opens /dev/null on each closed standard descriptor, so that no file the program opens takes
// its place, and sends standard output through a stream that keeps the reason of the first
// write that failed (every write fails when descriptor 1 was closed). Called first in main.
void console_open();

// Buffers standard output as suits what descriptor 1 now is; called after pointing it
// elsewhere, before anything more is printed.
void console_follow_stdout();

// Sends standard error through a stream that clears the live status line before each write;
// called before the status line starts.
void console_watch_stderr();

// Flushes standard output; when some of it could not be written, says why on standard error
// and returns false.
bool console_close();
