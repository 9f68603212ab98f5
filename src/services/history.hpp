// The conversation so far: what the user asked and what was answered, kept across turns and,
// with a history file, across runs.
#pragma once

#include "runtime/failure.hpp"

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

// The largest history file that is read; what is written is kept within it.
inline constexpr std::size_t history_longest_file = std::size_t{16} << 20;

// The instruction a conversation starts from unless told otherwise.
inline constexpr char history_default_system[] = "Make it one sentence answer.";

struct history_message_data {
    std::string role; // "user" or "assistant"
    std::string content;
};

// Complete exchanges only: user, assistant, user, assistant, ...
struct history_data {
    std::optional<std::string> system; // as the file gave it, if it did
    std::vector<history_message_data> messages;
};

// A history read from a file, or why it cannot be used.
struct history_load_data {
    history_data history;
    std::string problem; // empty when the file was usable (or absent)
};

// Reads a history file in the Messages API's own shape ({"system": ..., "messages": [...]});
// a file that does not exist is an empty history. Sets `problem` to what is wrong with a file
// that is unreadable, not a regular file (a FIFO is never waited on), too large, not JSON, not
// of that shape, or not alternating user and assistant.
history_load_data history_load(const std::string &path);

// The history as the file holds it: the system instruction, then the messages.
std::string history_to_json(const history_data &history, const std::string &system);

// What came of writing the history file.
struct history_save_data {
    failure why;          // empty when it was written
    bool trimmed = false; // its oldest exchanges were dropped to keep it readable
};

// Adds `added` (complete exchanges) to the end of the history file. Under an exclusive lock
// on the file, what it holds now, with what other runs added since it was read, is read again
// and kept before them; the oldest exchanges are dropped when the whole would be larger than
// history_longest_file (the instruction is kept); the whole is written beside the file and
// renamed into place (mode 0600), so the file is always whole and no run's exchanges are lost.
// Through a symbolic link, the file it leads to is replaced, not the link.
history_save_data history_save(const std::string &path, std::span<const history_message_data> added,
                               const std::string &system);

// Checks, before anything else happens, that the history file can be written: its directory
// exists and is writable and the path is not a directory. Returns why not, or nothing.
failure history_can_write(const std::string &path);

// Adds one completed exchange.
void history_add(history_data &history, std::string_view question, std::string_view answer);
