// UTF-8 sequences: how long each is, repairing invalid text, and text made safe for a terminal.
#include "text/utf8.hpp"

// The lead byte fixes the length and the range of the second byte; any further ones must lie in 80
// to BF. At the end of the text, E2 82 gives length 0 with `cut` set, while E2 41 gives length 0
// without it.
utf8_sequence_data utf8_sequence_at(std::string_view text, std::size_t i)
{
    const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(text[k]); };
    const unsigned char lead = byte(i);
    if (lead < 0x80)
        return {1, false};
    std::size_t length = 0;
    unsigned char low = 0x80; // the range of the second byte
    unsigned char high = 0xBF;
    // C0 and C1 could only begin overlong forms, so they fall through to the invalid case, as do
    // stray continuation bytes and F5 upwards.
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        if (lead == 0xE0)
            low = 0xA0; // overlong
        if (lead == 0xED)
            high = 0x9F; // surrogates
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        // Below F0 90 the form is overlong; above F4 8F it passes U+10FFFF, the last code point.
        if (lead == 0xF0)
            low = 0x90;
        if (lead == 0xF4)
            high = 0x8F;
    } else {
        return {};
    }
    for (std::size_t k = 1; k < length; ++k) {
        // Checked byte by byte, so a wrong byte before the end is reported as invalid and not as
        // cut.
        if (i + k >= text.size())
            return {0, true};
        const unsigned char from = k == 1 ? low : 0x80;
        const unsigned char to = k == 1 ? high : 0xBF;
        if (byte(i + k) < from || byte(i + k) > to)
            return {};
    }
    return {length, false};
}

bool utf8_is_valid(std::string_view text)
{
    for (std::size_t i = 0; i < text.size();) {
        std::size_t length = utf8_sequence_length(text, i);
        if (length == 0)
            return false;
        i += length;
    }
    return true;
}

// Skips one byte after each failure, so a valid character right behind a bad byte survives. A
// truncated E2 82 therefore becomes two U+FFFD, and the result can outgrow the reserved size.
std::string utf8_sanitize(std::string_view text)
{
    std::string clean;
    clean.reserve(text.size());
    for (std::size_t i = 0; i < text.size();) {
        std::size_t length = utf8_sequence_length(text, i);
        if (length == 0) {
            clean += "\xEF\xBF\xBD";
            ++i;
        } else {
            clean.append(text.substr(i, length));
            i += length;
        }
    }
    return clean;
}

std::string terminal_text(std::string_view text)
{
    static constexpr char hex_digits[] = "0123456789abcdef";
    std::string shown;
    shown.reserve(text.size());
    const auto escape = [&](std::string_view bytes) {
        for (char c : bytes) {
            const auto byte = static_cast<unsigned char>(c);
            shown += "\\x";
            shown += hex_digits[byte >> 4];
            shown += hex_digits[byte & 0xF];
        }
    };
    for (std::size_t i = 0; i < text.size();) {
        const auto lead = static_cast<unsigned char>(text[i]);
        const std::size_t length = utf8_sequence_length(text, i);
        if (length == 0) {
            escape(text.substr(i, 1)); // not UTF-8
            ++i;
            continue;
        }
        const std::string_view sequence = text.substr(i, length);
        const bool is_c0_or_del =
            length == 1 && ((lead < 0x20 && lead != '\n' && lead != '\t') || lead == 0x7F);
        // U+0080 to U+009F are encoded as C2 80 to C2 9F: valid UTF-8, yet control codes to a
        // terminal. C2 9B is shown as "\xc2\x9b", while C2 A0, a no-break space, passes.
        const bool is_c1 =
            length == 2 && lead == 0xC2 && static_cast<unsigned char>(text[i + 1]) < 0xA0;
        if (is_c0_or_del || is_c1)
            escape(sequence);
        else
            shown += sequence;
        i += length;
    }
    return shown;
}
