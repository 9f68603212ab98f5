// Live status line: one line on a terminal's standard error, redrawn by a thread of its own and
// cleared under the console lock before anything else is written to the terminal.
#include "console/status_line.hpp"

#include "console/messages.hpp"
#include "runtime/signals.hpp"
#include "text/utf8.hpp"

#include <pthread.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>

namespace {

using clock_type = std::chrono::steady_clock;

constexpr auto redraw_interval = std::chrono::milliseconds(50); // 20 a second at most
constexpr std::size_t frames_per_level = 2400;                  // 50 ms of audio per bar
constexpr const char *bars[] = {"\u2581", "\u2582", "\u2583", "\u2584",
                                "\u2585", "\u2586", "\u2587", "\u2588"};
constexpr char clear_sequence[] = "\r\033[K";

// Columns a UTF-8 text takes, one for each code point: every text shown here is narrow.
std::size_t columns(std::string_view text)
{
    return static_cast<std::size_t>(std::count_if(text.begin(), text.end(), [](char c) {
        return (static_cast<unsigned char>(c) & 0xC0) != 0x80;
    }));
}

// The first `count` code points of a text.
std::string_view head(std::string_view text, std::size_t count)
{
    std::size_t i = 0;
    for (; i < text.size(); ++i) {
        if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80 && count-- == 0)
            break;
    }
    return text.substr(0, i);
}

// The last `count` code points of a text.
std::string_view tail(std::string_view text, std::size_t count)
{
    std::size_t i = text.size();
    while (i > 0 && count > 0) {
        --i;
        if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80)
            --count;
    }
    return text.substr(i);
}

std::string formatted(const char *format, double value)
{
    char text[64];
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
    std::snprintf(text, sizeof text, format, value);
#pragma GCC diagnostic pop
    return text;
}

// What the line shows, shared between the turn and the drawing thread.
struct status_state_data {
    std::atomic<bool> active{false};

    std::mutex console;  // held across every write to standard output or error
    bool drawn = false;  // the line is on the terminal
    bool broken = false; // a write to the terminal failed: nothing more is drawn
    bool at_line_start = true;
    bool stdout_is_terminal = false;
    std::string last_drawn;
    int width = 80;

    std::mutex data; // guards what follows
    status_view_data view;
    clock_type::time_point phase_started = clock_type::now();
    double block_sum_squares = 0;
    std::size_t block_frames = 0;
    bool stopping = false;
    std::condition_variable stop_requested;
    std::thread thread;
    struct sigaction previous_winch {};
};

status_state_data &state()
{
    static status_state_data status;
    return status;
}

volatile std::sig_atomic_t resized = 1;
volatile std::sig_atomic_t drawn_on_terminal = 0;

extern "C" void on_resize(int)
{
    resized = 1;
}

// Async-signal-safe: leaves the terminal without a half-drawn line when a signal ends the run.
void clear_from_signal() noexcept
{
    if (drawn_on_terminal != 0) {
        ssize_t ignored = ::write(STDERR_FILENO, clear_sequence, sizeof clear_sequence - 1);
        static_cast<void>(ignored);
    }
}

bool write_all(const char *bytes, std::size_t size)
{
    while (size > 0) {
        const ssize_t count = ::write(STDERR_FILENO, bytes, size);
        if (count < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        bytes += count;
        size -= static_cast<std::size_t>(count);
    }
    return true;
}

// With the console lock held.
void clear_locked(status_state_data &status)
{
    if (!status.drawn)
        return;
    write_all(clear_sequence, sizeof clear_sequence - 1);
    status.drawn = false;
    drawn_on_terminal = 0;
}

void draw(status_state_data &status, const std::string &line)
{
    std::lock_guard<std::mutex> console(status.console);
    if (!status.at_line_start || status.broken)
        return; // a line is being written: the status waits for its end
    if (line.empty()) {
        clear_locked(status);
        return;
    }
    if (status.drawn && line == status.last_drawn)
        return;
    const std::string out = "\r" + line + "\033[K";
    if (!write_all(out.data(), out.size())) {
        status.broken = true; // the terminal is gone
        return;
    }
    status.drawn = true;
    drawn_on_terminal = 1;
    status.last_drawn = line;
}

int terminal_width()
{
    winsize size{};
    if (::ioctl(STDERR_FILENO, TIOCGWINSZ, &size) == 0 && size.ws_col > 0)
        return size.ws_col;
    return 80;
}

void draw_until_stopped(status_state_data &status)
{
    pthread_setname_np(pthread_self(), "voiceqa status");
    // Window changes come to this thread, so the turn's blocking calls never see them; every
    // other signal goes to the turn, whose waits it must cut short.
    sigset_t all_but_winch;
    sigfillset(&all_but_winch);
    sigdelset(&all_but_winch, SIGWINCH);
    pthread_sigmask(SIG_SETMASK, &all_but_winch, nullptr);

    std::unique_lock<std::mutex> lock(status.data);
    while (!status.stopping) {
        status.stop_requested.wait_for(lock, redraw_interval);
        if (status.stopping)
            break;
        status_view_data view = status.view;
        view.elapsed_s =
            std::chrono::duration<double>(clock_type::now() - status.phase_started).count();
        lock.unlock();
        if (resized != 0) {
            resized = 0;
            status.width = terminal_width();
        }
        view.width = status.width;
        draw(status, status_format(view));
        lock.lock();
    }
}

void set_phase(status_phase phase, double window_s = 0, bool push_to_talk = false)
{
    status_state_data &status = state();
    if (!status.active)
        return;
    {
        std::lock_guard<std::mutex> lock(status.data);
        if (status.view.phase == phase && phase != status_phase::listening)
            return; // still waiting for the same thing: its time goes on
        status.view = status_view_data{};
        status.view.phase = phase;
        status.view.window_s = window_s;
        status.view.push_to_talk = push_to_talk;
        status.phase_started = clock_type::now();
        status.block_sum_squares = 0;
        status.block_frames = 0;
    }
    std::lock_guard<std::mutex> console(status.console);
    clear_locked(status); // the next drawing shows the new phase
}

} // namespace

std::uint8_t status_level_of(const std::int16_t *samples, std::size_t frames)
{
    if (frames == 0)
        return 0;
    double sum = 0;
    for (std::size_t i = 0; i < frames; ++i)
        sum += static_cast<double>(samples[i]) * samples[i];
    const double rms = std::sqrt(sum / static_cast<double>(frames)) / 32768.0;
    // -60 dBFS and below is the lowest bar; each bar above is 7.5 dB louder.
    const double decibels = rms > 0 ? 20 * std::log10(rms) : -120;
    const double bar = std::floor((decibels + 60) / 7.5);
    return static_cast<std::uint8_t>(std::clamp(bar, 0.0, 7.0));
}

std::string status_format(const status_view_data &view)
{
    std::string line;
    switch (view.phase) {
    case status_phase::idle:
        return line;
    case status_phase::waiting:
        line = msg::status_waiting;
        break;
    case status_phase::listening:
        line = formatted(msg::status_listening, view.elapsed_s);
        if (view.level_count > 0) {
            line += ' ';
            for (std::size_t i = status_meter_bars - std::min(view.level_count, status_meter_bars);
                 i < status_meter_bars; ++i)
                line += bars[std::min<std::uint8_t>(view.levels[i], 7)];
        }
        if (view.window_s > 0)
            line += "  " +
                    formatted(msg::status_time_left, std::max(0.0, view.window_s - view.elapsed_s));
        if (view.push_to_talk)
            line += std::string("  ") + msg::status_key_ends;
        break;
    case status_phase::transcribing:
        line = formatted(msg::status_transcribing, view.elapsed_s);
        break;
    case status_phase::thinking:
        line = formatted(msg::status_thinking, view.elapsed_s);
        break;
    case status_phase::fetching_speech:
        line = formatted(msg::status_fetching_speech, view.elapsed_s);
        break;
    case status_phase::speaking:
        line = msg::status_speaking;
        break;
    }
    const std::size_t room = view.width > 1 ? static_cast<std::size_t>(view.width - 1) : 1;
    if (!view.interim.empty() && columns(line) + 3 < room) {
        // The newest words matter most: an interim too long loses its beginning.
        const std::size_t left = room - columns(line) - 2;
        line += "  ";
        if (columns(view.interim) <= left)
            line += view.interim;
        else
            line += "\u2026" + std::string(tail(view.interim, left - 1));
    }
    if (columns(line) > room)
        line = std::string(head(line, room - 1)) + "\u2026";
    return line;
}

void status_start(bool enabled)
{
    status_state_data &status = state();
    // A terminal that cannot erase a line (TERM=dumb, as editors' shells say) gets none.
    const char *terminal = std::getenv("TERM");
    if (!enabled || status.active || !::isatty(STDERR_FILENO) || terminal == nullptr ||
        std::strcmp(terminal, "dumb") == 0)
        return;
    status.stdout_is_terminal = ::isatty(STDOUT_FILENO) != 0;
    status.stopping = false;
    status.at_line_start = true;
    status.broken = false;
    resized = 1;
    struct sigaction action {};
    action.sa_handler = on_resize;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    sigaction(SIGWINCH, &action, &status.previous_winch);
    // Blocked here and in every thread started from here; the drawing thread takes it.
    sigset_t winch;
    sigemptyset(&winch);
    sigaddset(&winch, SIGWINCH);
    pthread_sigmask(SIG_BLOCK, &winch, nullptr);
    signals_on_exit(clear_from_signal);
    status.active = true;
    try {
        status.thread = std::thread(draw_until_stopped, std::ref(status));
    } catch (const std::system_error &) {
        status.active = false; // no thread, no line: the run goes on without it
    }
}

void status_stop()
{
    status_state_data &status = state();
    if (!status.thread.joinable())
        return;
    {
        std::lock_guard<std::mutex> lock(status.data);
        status.stopping = true;
    }
    status.stop_requested.notify_all();
    status.thread.join();
    {
        std::lock_guard<std::mutex> console(status.console);
        clear_locked(status);
    }
    status.active = false;
    sigaction(SIGWINCH, &status.previous_winch, nullptr);
}

bool status_shown()
{
    return state().active;
}

void status_waiting()
{
    set_phase(status_phase::waiting);
}

void status_listening(double window_s, bool push_to_talk)
{
    set_phase(status_phase::listening, window_s, push_to_talk);
}

void status_transcribing()
{
    set_phase(status_phase::transcribing);
}

void status_thinking()
{
    set_phase(status_phase::thinking);
}

void status_fetching_speech()
{
    set_phase(status_phase::fetching_speech);
}

void status_speaking()
{
    set_phase(status_phase::speaking);
}

void status_idle()
{
    set_phase(status_phase::idle);
}

void status_level(const std::int16_t *samples, std::size_t frames)
{
    status_state_data &status = state();
    if (!status.active)
        return;
    std::lock_guard<std::mutex> lock(status.data);
    for (std::size_t i = 0; i < frames; ++i) {
        status.block_sum_squares += static_cast<double>(samples[i]) * samples[i];
        if (++status.block_frames < frames_per_level)
            continue;
        const double mean = status.block_sum_squares / frames_per_level;
        const auto rms = static_cast<std::int16_t>(std::min(std::sqrt(mean), 32767.0));
        status_view_data &view = status.view;
        std::rotate(view.levels.begin(), view.levels.begin() + 1, view.levels.end());
        view.levels.back() = status_level_of(&rms, 1);
        view.level_count = std::min(view.level_count + 1, status_meter_bars);
        status.block_sum_squares = 0;
        status.block_frames = 0;
    }
}

void status_interim(std::string_view text)
{
    status_state_data &status = state();
    if (!status.active)
        return;
    std::string shown(text);
    std::replace_if(
        shown.begin(), shown.end(), [](char c) { return c == '\n' || c == '\t'; }, ' ');
    shown = terminal_text(shown);
    std::lock_guard<std::mutex> lock(status.data);
    status.view.interim = std::move(shown);
}

void status_console_begin_write(int fd)
{
    status_state_data &status = state();
    if (!status.active)
        return;
    status.console.lock();
    if (fd == STDERR_FILENO || status.stdout_is_terminal)
        clear_locked(status);
}

void status_console_end_write(int fd, const char *bytes, std::size_t size)
{
    status_state_data &status = state();
    if (!status.active)
        return;
    if (size > 0 && (fd == STDERR_FILENO || status.stdout_is_terminal))
        status.at_line_start = bytes[size - 1] == '\n';
    status.console.unlock();
}
