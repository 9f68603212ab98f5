// Showing service text on a terminal: what a terminal would act on becomes a visible escape.
#include "text/utf8.hpp"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace {

using namespace std::string_view_literals;

// Tab, line feed, printable characters and well-formed UTF-8 pass unchanged. Other control
// characters, and bytes that do not form valid UTF-8, become \x and two lower-case hex digits for
// each byte.
TEST(TerminalText, EscapesWhatATerminalWouldActOn)
{
    struct text_case {
        const char *name;
        std::string_view text;
        std::string_view shown;
    };
    // Only the offending bytes change, so "[2J" stays readable after an escaped ESC. The NUL case
    // needs the sv suffix, as a view made from a plain literal would end at the zero.
    const text_case cases[] = {
        {"plain", "Paris is the capital of France.", "Paris is the capital of France."},
        {"empty", "", ""},
        {"line feed and tab stay", "a\tb\nc", "a\tb\nc"},
        {"accents and emoji stay", "caf\xC3\xA9 \xE2\x98\x83 \xF0\x9F\x98\x80",
         "caf\xC3\xA9 \xE2\x98\x83 \xF0\x9F\x98\x80"},
        {"last before and first after C1 stay", "\xC2\xA0\x7E", "\xC2\xA0~"},
        {"clear screen", "\x1B[2J", "\\x1b[2J"},
        {"window title", "\x1B]0;owned\x07", "\\x1b]0;owned\\x07"},
        {"carriage return and backspace", "ok\r\bno", "ok\\x0d\\x08no"},
        {"NUL inside", "a\0b"sv, "a\\x00b"},
        {"DEL", "\x7F", "\\x7f"},
        {"C1 controls, each byte", "\xC2\x80\xC2\x9B[31m\xC2\x9F",
         "\\xc2\\x80\\xc2\\x9b[31m\\xc2\\x9f"},
        {"stray continuation byte", "\x9B", "\\x9b"},
        {"cut sequence at the end", "ok\xE2\x98", "ok\\xe2\\x98"},
        {"overlong slash", "\xC0\xAF", "\\xc0\\xaf"},
        {"surrogate", "\xED\xA0\x80", "\\xed\\xa0\\x80"},
        {"byte that never starts UTF-8", "\xFFz", "\\xffz"},
        {"backslash stays", "\\x1b", "\\x1b"},
    };
    for (const auto &c : cases) {
        // Names the case in a failure, which would otherwise show only the two strings.
        SCOPED_TRACE(c.name);
        EXPECT_EQ(terminal_text(c.text), c.shown);
    }
}

} // namespace
