// Why an operation failed, in the words the user will read, each line with the stream it
// belongs on. The library keeps these instead of printing them, as curl keeps a transfer's
// failure in the handle's error buffer: the caller decides what is shown, and may try another
// way before anything is.
#pragma once

#include <string>
#include <vector>

enum class failure_stream : unsigned char {
    error,  // standard error: the program's own diagnostics
    output, // standard output: the few failures the running account has always told there
    detail, // standard error in verbose mode only: more about the failure, never its reason
};

struct failure_line {
    failure_stream stream = failure_stream::error;
    std::string text; // as printed, with its line break when it has one
};

struct failure {
    std::vector<failure_line> lines;
};

inline bool failed(const failure &what)
{
    return !what.lines.empty();
}

// Adds a line formatted as printf does.
void failure_say(failure &what, failure_stream stream, const char *format, ...)
    __attribute__((format(printf, 3, 4)));

// Adds the lines of `more` after those already kept.
void failure_append(failure &what, failure more);

// The line that best says why: the last of the program's own ("voiceqa: ...") on standard
// error, else on standard output, else the last line on standard error, else on standard
// output; without its line break. Empty when nothing was kept.
std::string failure_reason(const failure &what);
