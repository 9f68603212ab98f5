// The running account on standard output, and the verbose reports on standard error.
#pragma once

#include <string_view>

struct failure;

// Prints a line of the running account unless quiet.
void account_note(const char *format, ...) __attribute__((format(printf, 1, 2)));

// Prints a line of the running account unless quiet, with `text` shown as
// terminal_text shows it for the format's one %s.
void account_note_text(const char *format, std::string_view text)
    __attribute__((format(printf, 1, 0)));

// Prints a diagnostic line on standard error in verbose mode.
void account_verbose(const char *format, ...) __attribute__((format(printf, 1, 2)));

// Shows what went wrong, each line on its own stream, standard output flushed before each line
// on standard error so the two read in the order they were said.
void account_failure(const failure &what);
