// Push-to-talk keys: single key presses read from the controlling terminal, and SIGUSR1.
#include "console/terminal_keys.hpp"

#include "console/messages.hpp"
#include "runtime/signals.hpp"

#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>

namespace {

// Read by the signal hooks, so plain and fixed: the terminal and its modes as found.
int terminal_fd = -1;
termios saved_modes{};
volatile std::sig_atomic_t modes_changed = 0;
volatile std::sig_atomic_t toggles = 0; // SIGUSR1s received
std::sig_atomic_t toggles_seen = 0;
bool hint_pending = false; // the keys are named when first waited for

// Async-signal-safe: tcsetattr(3) only.
void restore_modes() noexcept
{
    if (modes_changed != 0 && terminal_fd >= 0) {
        ::tcsetattr(terminal_fd, TCSANOW, &saved_modes);
        modes_changed = 0;
    }
}

extern "C" void restore_at_exit()
{
    restore_modes();
}

extern "C" void on_toggle(int)
{
    toggles = toggles + 1;
}

// Reads what has been typed; true when Enter or Space is among it.
bool read_keys()
{
    if (terminal_fd < 0)
        return false;
    bool pressed = false;
    char keys[64];
    for (;;) {
        const ssize_t count = ::read(terminal_fd, keys, sizeof keys);
        if (count <= 0)
            return pressed; // nothing more now (the descriptor does not block), or gone
        for (ssize_t i = 0; i < count; ++i)
            pressed = pressed || keys[i] == '\r' || keys[i] == '\n' || keys[i] == ' ';
    }
}

} // namespace

void keys_open(bool hint)
{
    struct sigaction action {};
    action.sa_handler = on_toggle;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    sigaction(SIGUSR1, &action, nullptr);
    toggles_seen = toggles;
    if (terminal_fd >= 0)
        return;
    const int fd = ::open("/dev/tty", O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    termios modes{};
    // A job in the background would be stopped for touching the terminal: it has none.
    if (fd < 0 || ::tcgetpgrp(fd) != ::getpgrp() || ::tcgetattr(fd, &modes) != 0) {
        if (fd >= 0)
            ::close(fd);
        std::fputs(msg::push_to_talk_without_terminal, stderr);
        return;
    }
    terminal_fd = fd;
    saved_modes = modes;
    static bool registered = false;
    if (!registered) {
        registered = true;
        signals_on_exit(restore_modes);
        std::atexit(restore_at_exit);
    }
    // Keys one at a time and unechoed; signals stay, so Ctrl-C still interrupts, but Ctrl-Z
    // would leave a stopped program holding the terminal in this mode.
    modes.c_lflag &= static_cast<tcflag_t>(~(ICANON | ECHO));
    modes.c_cc[VMIN] = 1;
    modes.c_cc[VTIME] = 0;
    modes.c_cc[VSUSP] = _POSIX_VDISABLE;
    modes_changed = 1;
    if (::tcsetattr(fd, TCSANOW, &modes) != 0)
        modes_changed = 0;
    hint_pending = hint;
}

void keys_close()
{
    restore_modes();
    if (terminal_fd >= 0) {
        ::close(terminal_fd);
        terminal_fd = -1;
    }
}

bool keys_pressed()
{
    bool pressed = read_keys();
    if (toggles != toggles_seen) {
        toggles_seen = toggles;
        pressed = true;
    }
    return pressed;
}

void keys_forget()
{
    read_keys(); // a SIGUSR1 stays: a hotkey pressed while the answer played
}

bool keys_wait(const cancel_scope &cancel)
{
    if (hint_pending) {
        hint_pending = false;
        std::fputs(msg::push_to_talk_keys, stderr);
    }
    while (!cancel.cancelled()) {
        if (keys_pressed())
            return true;
        if (terminal_fd >= 0) {
            pollfd ready{terminal_fd, POLLIN, 0};
            if (::poll(&ready, 1, 50) > 0 && (ready.revents & (POLLHUP | POLLERR)) != 0)
                keys_close(); // the terminal is gone: SIGUSR1 alone from now on
        } else {
            cancel_sleep(0.05, &cancel);
        }
    }
    return false;
}
