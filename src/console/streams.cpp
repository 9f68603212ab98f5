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

console_data &console_state()
{
    static console_data console;
    return console;
}

namespace {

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
    }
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
