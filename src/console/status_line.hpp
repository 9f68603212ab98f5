// The live status line on a terminal's standard error: what the turn is doing right now.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

enum class status_phase {
    idle,
    waiting,
    listening,
    transcribing,
    thinking,
    fetching_speech,
    speaking,
};

inline constexpr std::size_t status_meter_bars = 8;

// What one drawing of the line shows.
struct status_view_data {
    status_phase phase = status_phase::idle;
    double elapsed_s = 0;      // in this phase
    double window_s = 0;       // listening: a fixed window's length, 0 when it has none
    bool push_to_talk = false; // listening and waiting: a key ends it
    std::array<std::uint8_t, status_meter_bars> levels{}; // 0..7, oldest first
    std::size_t level_count = 0;                          // of them, the newest
    std::string interim;                                  // words heard so far
    int width = 80;                                       // terminal columns
};

// The line as drawn, fitted to width - 1 columns (so the cursor never wraps), without any
// control sequence; empty when idle.
std::string status_format(const status_view_data &view);

// The meter bar (0..7) for a block of samples, by its loudness.
std::uint8_t status_level_of(const std::int16_t *samples, std::size_t frames);

// Starts drawing the line from a thread of its own when `enabled` and standard error is a
// terminal that can erase a line (TERM set, and not "dumb"); does nothing otherwise. Every later
// function is then cheap and safe to call.
void status_start(bool enabled);

// Clears the line and stops the thread; safe to call when never started.
void status_stop();

// Whether the line is being drawn.
bool status_shown();

// The phases, each clearing what the one before showed. `window_s` is 0 when the recording
// has no fixed length.
void status_waiting();
void status_listening(double window_s, bool push_to_talk);
void status_transcribing();
void status_thinking();
void status_fetching_speech();
void status_speaking();
void status_idle();

// Feeds the level meter while listening, with each block of recorded samples.
void status_level(const std::int16_t *samples, std::size_t frames);

// Shows the words heard so far while listening, replacing what was shown; the next phase
// forgets them. Like status_level, safe to call from any thread.
void status_interim(std::string_view text);

// Called by the console's writers around every write to standard output or error: the first
// takes the console lock and clears the line off the terminal, the second notes where the
// cursor is left and releases the lock.
void status_console_begin_write(int fd);
void status_console_end_write(int fd, const char *bytes, std::size_t size);

// Stops the status line when it goes out of scope.
struct status_scope_data {
    status_scope_data() = default;
    status_scope_data(const status_scope_data &) = delete;
    status_scope_data &operator=(const status_scope_data &) = delete;
    ~status_scope_data() { status_stop(); }
};
