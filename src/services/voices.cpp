// The speech service's voices by language, in one table.
#include "services/voices.hpp"

#include "text/ascii.hpp"

#include <algorithm>

namespace {

// Plain range checks instead of std::isalpha, whose answer depends on the locale and which is
// undefined for a negative char, such as a UTF-8 byte where char is signed.
bool ascii_is_alpha(char c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

bool ascii_is_digit(char c)
{
    return c >= '0' && c <= '9';
}

// The speak endpoint's voice names, from the service's documentation of its voices; the
// English default is the one the program has always spoken in.
const voice_row rows[] = {
    {"en", "aura-2-thalia-en", true},    {"en", "aura-2-andromeda-en", false},
    {"en", "aura-2-apollo-en", false},   {"es", "aura-2-celeste-es", true},
    {"es", "aura-2-estrella-es", false}, {"es", "aura-2-nestor-es", false},
    {"de", "aura-2-elara-de", true},     {"de", "aura-2-aurelia-de", false},
    {"fr", "aura-2-agathe-fr", true},    {"nl", "aura-2-beatrix-nl", true},
    {"nl", "aura-2-cornelia-nl", false}, {"nl", "aura-2-daphne-nl", false},
    {"it", "aura-2-cinzia-it", true},    {"it", "aura-2-cesare-it", false},
    {"it", "aura-2-demetra-it", false},  {"ja", "aura-2-ama-ja", true},
    {"ja", "aura-2-ebisu-ja", false},
};

// The primary subtag, in lower case: "es" of "es-419", "en" of "EN-gb".
std::string primary_of(std::string_view language)
{
    // With no '-', find gives npos and substr takes the whole text, so "es" passes through and an
    // empty language stays empty.
    std::string primary(language.substr(0, language.find('-')));
    for (char &c : primary)
        c = ascii_lower(c);
    return primary;
}

} // namespace

std::span<const voice_row> voices_table()
{
    // The rows are a static constant array, so the span and the strings it points to stay valid
    // for the whole run.
    return rows;
}

std::optional<std::string> voices_default_for(std::string_view language)
{
    const std::string primary = primary_of(language);
    // A language is found here, and listed by voices_languages, only through its row marked
    // is_default; a new language needs exactly one, or it is missing from both or listed twice.
    for (const voice_row &row : rows) {
        if (row.is_default && primary == row.language)
            return std::string(row.voice);
    }
    return std::nullopt;
}

std::string voices_languages()
{
    std::string list;
    for (const voice_row &row : rows) {
        if (!row.is_default)
            continue;
        if (!list.empty())
            list += ", ";
        list += row.language;
    }
    return list;
}

std::optional<std::string> voices_language_of(std::string_view voice)
{
    // The table comes first and must match exactly, case included; only other names are judged by
    // their ending.
    for (const voice_row &row : rows) {
        if (voice == row.voice)
            return std::string(row.language);
    }
    const auto dash = voice.rfind('-');
    // A name with no dash, or with nothing after its last one, names no language.
    if (dash == std::string_view::npos || dash + 1 >= voice.size())
        return std::nullopt;
    const std::string_view tail = voice.substr(dash + 1);
    // Two letters exactly: "aura-2-x-es" gives "es", while "aura-2-thalia" ends in six letters and
    // gives nothing.
    if (tail.size() != 2 || !std::all_of(tail.begin(), tail.end(), ascii_is_alpha))
        return std::nullopt;
    return primary_of(tail);
}

bool voices_is_language_code(std::string_view code)
{
    // The size test must come first, since front() on an empty view is undefined.
    if (code.size() < 2 || code.size() > 16 || !ascii_is_alpha(code.front()))
        return false;
    return std::all_of(code.begin(), code.end(),
                       [](char c) { return ascii_is_alpha(c) || ascii_is_digit(c) || c == '-'; });
}
