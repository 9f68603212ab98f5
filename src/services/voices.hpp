// The speech service's voices by language: which languages it speaks, which voice each
// language is spoken in by default, and the language of a voice.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>

struct voice_row {
    const char *language; // the service's code: "en", "es", ...
    const char *voice;    // the speak endpoint's model name
    bool is_default;      // the one the language is spoken in unless --voice says otherwise
};

// Every voice, grouped by language, English first.
std::span<const voice_row> voices_table();

// The language of transcription that detects the language spoken, where the model offers it.
inline constexpr char voices_multilingual[] = "multi";

// The default voice of `language` ("es", or a regional code such as "es-419" or "en-GB"),
// or nothing when the table has no voice for it.
std::optional<std::string> voices_default_for(std::string_view language);

// The languages of the table, in its order, as "en, es, de, ...".
std::string voices_languages();

// The language of a voice of the table, or the code its name ends in ("aura-2-x-es": "es");
// nothing when the name says none.
std::optional<std::string> voices_language_of(std::string_view voice);

// Whether `code` can be a language code: letters, digits and '-', 2 to 16 of them,
// beginning with a letter.
bool voices_is_language_code(std::string_view code);
