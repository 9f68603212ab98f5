// UTF-8 sequences: how long each is, repairing invalid text, and text made safe for a terminal.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

// What starts at a byte of a text: a valid sequence of `length` bytes, or none (0).
struct utf8_sequence_data {
    std::size_t length = 0;
    bool cut = false; // none because the text ends inside a sequence valid so far
};

// Measures the sequence starting at `text[i]` (`i` inside the text); length 0 when the bytes
// there are not one.
utf8_sequence_data utf8_sequence_at(std::string_view text, std::size_t i);

// Length of the valid UTF-8 sequence starting at `text[i]`, or 0 when it is not one.
inline std::size_t utf8_sequence_length(std::string_view text, std::size_t i)
{
    return utf8_sequence_at(text, i).length;
}

// Whether the whole text is valid UTF-8.
bool utf8_is_valid(std::string_view text);

// Returns the text with every invalid UTF-8 sequence replaced by U+FFFD.
std::string utf8_sanitize(std::string_view text);

// Returns the text as it may be shown on a terminal: valid UTF-8, line feeds and tabs stay;
// other C0 controls, DEL, C1 controls and bytes that are not UTF-8 become "\x1b" escapes,
// one for each byte.
std::string terminal_text(std::string_view text);
