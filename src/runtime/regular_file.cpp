// Whole-file reads that neither hang on a FIFO nor run away on /dev/zero.
#include "runtime/regular_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace {

struct fd_closer {
    int fd;
    explicit fd_closer(int descriptor) : fd(descriptor) {}
    fd_closer(const fd_closer &) = delete;
    fd_closer &operator=(const fd_closer &) = delete;
    ~fd_closer() { ::close(fd); }
};

} // namespace

regular_file_data regular_file_read(const std::string &path, std::size_t cap)
{
    regular_file_data result;
    // O_NONBLOCK: opening a FIFO for reading would otherwise wait for a writer.
    const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) {
        result.error = errno;
        result.status =
            errno == ENOENT ? regular_file_status::missing : regular_file_status::failed;
        return result;
    }
    const fd_closer closer(fd);
    struct stat info {};
    if (::fstat(fd, &info) != 0) {
        result.error = errno;
        return result;
    }
    if (!S_ISREG(info.st_mode)) {
        result.status = regular_file_status::not_regular;
        result.error = S_ISDIR(info.st_mode) ? EISDIR : 0;
        return result;
    }
    result.mode = static_cast<unsigned>(info.st_mode & 07777);
    // The size may change under us: read one byte past the cap to know.
    std::string data;
    char buffer[16384];
    for (;;) {
        const ssize_t got = ::read(fd, buffer, sizeof buffer);
        if (got < 0) {
            if (errno == EINTR)
                continue;
            result.error = errno;
            return result;
        }
        if (got == 0)
            break;
        if (data.size() + static_cast<std::size_t>(got) > cap) {
            result.status = regular_file_status::too_large;
            return result;
        }
        data.append(buffer, static_cast<std::size_t>(got));
    }
    result.status = regular_file_status::read;
    result.data = std::move(data);
    return result;
}
