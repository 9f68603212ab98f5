// Files written beside their target and renamed over it once complete, removed if never
// renamed, even by a signal that ends the process.
#include "runtime/pending_file.hpp"

#include "runtime/signals.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

// The names of the pending files, where a signal handler can read them: fixed buffers, each
// marked in use only while its file may exist.
constexpr int pending_slots = 4;
char pending_names[pending_slots][PATH_MAX];
volatile std::sig_atomic_t pending_in_use[pending_slots];

// Async-signal-safe: unlink(2) only.
void remove_pending_files() noexcept
{
    for (int slot = 0; slot < pending_slots; ++slot) {
        if (pending_in_use[slot] != 0)
            ::unlink(pending_names[slot]);
    }
}

} // namespace

pending_file_data::~pending_file_data()
{
    if (slot < 0)
        return;
    ::unlink(pending_names[slot]);
    pending_in_use[slot] = 0;
}

bool pending_file_open(pending_file_data &pending, const std::string &target)
{
    if (target.empty()) {
        errno = ENOENT;
        return false;
    }
    // Before any file exists; once, even when files are opened on two threads.
    static const bool hooked = (signals_on_exit(remove_pending_files), true);
    static_cast<void>(hooked);
    int slot = 0;
    while (slot < pending_slots && pending_in_use[slot] != 0)
        ++slot;
    const std::string name = target + ".XXXXXX";
    if (slot == pending_slots || name.size() >= PATH_MAX) {
        errno = slot == pending_slots ? EMFILE : ENAMETOOLONG;
        return false;
    }
    // Marked before the file exists, so no moment is left in which a signal would miss it.
    char *buffer = pending_names[slot];
    std::memcpy(buffer, name.c_str(), name.size() + 1);
    std::atomic_signal_fence(std::memory_order_seq_cst);
    pending_in_use[slot] = 1;
    int fd = ::mkostemp(buffer, O_CLOEXEC); // mode 0600: it may hold a voice
    if (fd < 0) {
        pending_in_use[slot] = 0;
        return false;
    }
    pending.slot = slot;
    pending.file.reset(::fdopen(fd, "w+b"));
    if (!pending.file) {
        int saved = errno;
        ::close(fd);
        errno = saved;
        return false;
    }
    return true;
}

bool pending_file_commit(pending_file_data &pending, const std::string &target)
{
    if (std::rename(pending_names[pending.slot], target.c_str()) != 0)
        return false;
    pending_in_use[pending.slot] = 0;
    pending.slot = -1;
    return true;
}

bool pending_file_commit_new(pending_file_data &pending, const std::string &target)
{
    const char *name = pending_names[pending.slot];
    if (::renameat2(AT_FDCWD, name, AT_FDCWD, target.c_str(), RENAME_NOREPLACE) == 0) {
        pending_in_use[pending.slot] = 0;
        pending.slot = -1;
        return true;
    }
    if (errno != EINVAL)
        return false;
    // A file system that cannot rename without replacing: a second name for the file, made
    // only where none is, and the temporary's name removed by the destructor.
    return ::link(name, target.c_str()) == 0;
}
