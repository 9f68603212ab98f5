// The running account on standard output, and the verbose reports on standard error.
#include "console/account.hpp"

#include "console/streams.hpp"
#include "text/utf8.hpp"

#include <cstdarg>
#include <cstdio>

void utils_account(const char *format, ...)
{
    console_data &console = utils_console();
    if (console.quiet)
        return;
    va_list args;
    va_start(args, format);
    std::vfprintf(stdout, format, args);
    va_end(args);
}

// The format is one of the fixed texts, each with its one %s.
void utils_account_text(const char *format, std::string_view text)
{
    if (utils_console().quiet)
        return; // spares the copy of a long reply
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
    utils_account(format, utils_terminal_text(text).c_str());
#pragma GCC diagnostic pop
}

void utils_verbose(const char *format, ...)
{
    if (!utils_console().verbose)
        return;
    va_list args;
    va_start(args, format);
    utils_console_mark_report(true); // a report, not the reason a turn failed
    std::vfprintf(stderr, format, args);
    utils_console_mark_report(false);
    va_end(args);
}
