// The standard streams: closed descriptors at start, a standard output that keeps why a write
// failed, and the last diagnostic line, which says why a turn failed.
#include "console/streams.hpp"

#include "console/messages.hpp"
#include "console/status_line.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <new>

console_data &console_state()
{
    static console_data console;
    return console;
}

namespace {

// The lines a stream has carried, for saying why a turn failed: the one being written, the
// last one completed, and the last of the program's own ("voiceqa: ..."), which says more
// than a stage's fixed text.
struct kept_lines_data {
    std::string line;
    std::string last;
    std::string last_own;
};
kept_lines_data stderr_lines;
kept_lines_data stdout_lines;
bool keeping_lines = false;            // once standard error is watched
bool stderr_line_is_diagnostic = true; // false while a verbose line is written
constexpr std::size_t longest_kept_line = 1000;

void keep_lines(kept_lines_data &kept, const char *bytes, std::size_t size, bool diagnostic)
{
    if (!keeping_lines)
        return;
    try {
        for (std::size_t i = 0; i < size; ++i) {
            if (bytes[i] != '\n') {
                if (kept.line.size() < longest_kept_line)
                    kept.line += bytes[i];
                continue;
            }
            if (diagnostic && !kept.line.empty()) {
                kept.last = kept.line;
                if (kept.line.rfind("voiceqa: ", 0) == 0)
                    kept.last_own = kept.line;
            }
            kept.line.clear();
        }
    } catch (const std::bad_alloc &) {
        kept.line.clear();
    }
}

// The reason of the first write to standard output that failed, or 0.
int stdout_first_error = 0;

ssize_t write_stdout(void *, const char *bytes, std::size_t size) noexcept
{
    if (console_state().stdout_closed) {
        stdout_first_error = EBADF;
        return 0;
    }
    status_console_begin_write(STDOUT_FILENO);
    std::size_t written = 0;
    while (written < size) {
        const ssize_t count = ::write(STDOUT_FILENO, bytes + written, size - written);
        if (count >= 0) {
            written += static_cast<std::size_t>(count);
        } else if (errno != EINTR || cancel_requested(console_state().run)) {
            if (stdout_first_error == 0)
                stdout_first_error = errno;
            break;
        }
    }
    status_console_end_write(STDOUT_FILENO, bytes, written);
    keep_lines(stdout_lines, bytes, written, true);
    return static_cast<ssize_t>(written);
}

ssize_t write_stderr(void *, const char *bytes, std::size_t size) noexcept
{
    status_console_begin_write(STDERR_FILENO);
    std::size_t written = 0;
    while (written < size) {
        const ssize_t count = ::write(STDERR_FILENO, bytes + written, size - written);
        if (count >= 0)
            written += static_cast<std::size_t>(count);
        else if (errno != EINTR || cancel_requested(console_state().run))
            break;
    }
    status_console_end_write(STDERR_FILENO, bytes, written);
    keep_lines(stderr_lines, bytes, size, stderr_line_is_diagnostic);
    // What could not be written is dropped, as stdio does for standard error.
    return static_cast<ssize_t>(size);
}

} // namespace

void console_open()
{
    for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
        if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF)
            continue;
        if (fd == STDOUT_FILENO)
            console_state().stdout_closed = true;
        if (fd == STDIN_FILENO)
            console_state().stdin_closed = true;
        const int opened = ::open("/dev/null", fd == STDIN_FILENO ? O_RDONLY : O_WRONLY);
        if (opened >= 0 && opened != fd) {
            ::dup2(opened, fd);
            ::close(opened);
        }
    }
    // The stream stdio gives standard output forgets why a write failed; this one keeps it.
    const cookie_io_functions_t functions{nullptr, write_stdout, nullptr, nullptr};
    if (std::FILE *kept = ::fopencookie(nullptr, "w", functions)) {
        stdout = kept;
        console_follow_stdout();
    }
}

void console_watch_stderr()
{
    const cookie_io_functions_t functions{nullptr, write_stderr, nullptr, nullptr};
    std::fflush(stderr);
    if (std::FILE *kept = ::fopencookie(nullptr, "w", functions)) {
        std::setvbuf(kept, nullptr, _IONBF, 0);
        stderr = kept;
        keeping_lines = true;
    }
}

void console_mark_report(bool report)
{
    stderr_line_is_diagnostic = !report;
}

void console_forget_diagnostic()
{
    stderr_lines = {};
    stdout_lines = {};
}

std::string console_last_diagnostic()
{
    // Some failures are told on standard output, as the running account has always had them.
    for (const kept_lines_data *kept : {&stderr_lines, &stdout_lines}) {
        if (!kept->last_own.empty())
            return kept->last_own;
    }
    for (const kept_lines_data *kept : {&stderr_lines, &stdout_lines}) {
        if (!kept->line.empty() || !kept->last.empty())
            return kept->line.empty() ? kept->last : kept->line;
    }
    return {};
}

void console_follow_stdout()
{
    // As stdio does for its own: by lines on a terminal, in blocks otherwise.
    std::setvbuf(stdout, nullptr, ::isatty(STDOUT_FILENO) ? _IOLBF : _IOFBF, BUFSIZ);
}

bool console_close()
{
    const bool flushed = std::fflush(stdout) == 0;
    if (flushed && !std::ferror(stdout))
        return true;
    const int error = stdout_first_error != 0 ? stdout_first_error : errno;
    if (error != EINTR) // an interrupted write was the user's doing, and is reported as such
        std::fprintf(stderr, msg::stdout_failed, std::strerror(error));
    return false;
}
