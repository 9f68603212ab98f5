// The running account on standard output, and the verbose reports on standard error.
#include "console/account.hpp"

#include "console/streams.hpp"
#include "runtime/failure.hpp"
#include "text/utf8.hpp"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

void account_note(const char *format, ...)
{
    console_data &console = console_state();
    if (console.quiet)
        return;
    va_list args;
    va_start(args, format);
    std::vfprintf(stdout, format, args);
    va_end(args);
}

// The format is one of the fixed texts, each with its one %s.
void account_note_text(const char *format, std::string_view text)
{
    if (console_state().quiet)
        return; // spares the copy of a long reply
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
    account_note(format, terminal_text(text).c_str());
#pragma GCC diagnostic pop
}

namespace {

std::string *held = nullptr; // where standard error's lines go while held
// The account's last text on standard error ended without its line break (one of the texts
// that have always ended so): a report that follows starts a line of its own.
bool error_line_open = false;

void note_error_end(const char *text) noexcept
{
    const std::size_t length = std::strlen(text);
    if (length > 0)
        error_line_open = text[length - 1] != '\n';
}

// Keeps a line aside; lines about work not yet shown are not worth failing for.
void keep(const char *text) noexcept
{
    try {
        held->append(text);
    } catch (const std::bad_alloc &) {
    }
}

} // namespace

account_hold::account_hold(std::string &kept) noexcept : outer_(held)
{
    held = &kept;
}

account_hold::~account_hold()
{
    held = outer_;
}

void account_show_kept(std::string &kept)
{
    std::fflush(stdout);
    std::fputs(kept.c_str(), stderr);
    kept.clear();
}

void account_verbose(const char *format, ...)
{
    if (!console_state().verbose)
        return;
    va_list args;
    va_start(args, format);
    if (held != nullptr) {
        char *text = nullptr;
        if (::vasprintf(&text, format, args) >= 0) {
            keep(text);
            std::free(text);
        }
    } else {
        if (error_line_open)
            std::fputc('\n', stderr);
        error_line_open = false;
        std::vfprintf(stderr, format, args);
    }
    va_end(args);
}

void account_failure(const failure &what)
{
    for (const failure_line &line : what.lines) {
        if (line.stream == failure_stream::output) {
            std::fputs(line.text.c_str(), stdout);
        } else if (line.stream == failure_stream::detail) {
            account_verbose("%s", line.text.c_str());
        } else if (held != nullptr) {
            keep(line.text.c_str());
        } else {
            std::fflush(stdout);
            std::fputs(line.text.c_str(), stderr);
            note_error_end(line.text.c_str());
        }
    }
}
