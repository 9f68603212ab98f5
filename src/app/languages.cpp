// The language of a run and its voice.
#include "app/languages.hpp"

#include "console/messages.hpp"
#include "services/voices.hpp"
#include "text/utf8.hpp"

#include <cstdio>

namespace {

bool is_multilingual(const std::optional<std::string> &language)
{
    return language && *language == voices_multilingual;
}

} // namespace

void languages_choose_voice(settings_data &settings, bool voice_given)
{
    // Kept in the settings because languages_check and languages_spoken_in both consult it later.
    settings.voice_given = voice_given;
    if (settings.tts_model == languages_local_voice)
        settings.local_voice = true;
    // Reached by the flag or by the name, so both fields agree from here on and a language's
    // default voice can't replace the local one.
    if (settings.local_voice) {
        settings.tts_model = languages_local_voice;
        return;
    }
    if (settings.language && !voice_given) {
        // With no default voice tts_model stays as it was, and languages_check then refuses the
        // language.
        if (auto voice = voices_default_for(*settings.language))
            settings.tts_model = *voice;
    }
}

bool languages_check(const settings_data &settings)
{
    if (!settings.language)
        return true;
    const std::string &language = *settings.language;
    // Comes before the exemptions below, so a named voice doesn't excuse a malformed code.
    if (!voices_is_language_code(language)) {
        std::fprintf(stderr, msg::bad_language, terminal_text(language).c_str());
        return false;
    }
    if (is_multilingual(settings.language) || settings.voice_given || settings.local_voice ||
        voices_default_for(language))
        return true;
    std::fprintf(stderr, msg::language_without_voice, language.c_str(), voices_languages().c_str());
    return false;
}

settings_data languages_spoken_in(const settings_data &settings,
                                  const std::optional<std::string> &heard)
{
    settings_data spoken = settings;
    if (!heard || heard->empty() || !voices_is_language_code(*heard))
        return spoken;
    // Set even when the voice stays the same, since languages_local_language reads it to choose
    // what the local voice speaks.
    spoken.language = *heard;
    if (!settings.voice_given && !settings.local_voice) {
        if (auto voice = voices_default_for(*heard))
            spoken.tts_model = *voice;
    }
    return spoken;
}

std::string languages_local_language(const settings_data &settings)
{
    if (settings.language && !is_multilingual(settings.language))
        return *settings.language;
    // Multilingual names no single language, so the voice's own decides, and "en" when the lookup
    // gives none.
    return voices_language_of(settings.tts_model).value_or("en");
}

void languages_list_voices()
{
    for (const voice_row &row : voices_table())
        std::printf(row.is_default ? msg::voice_default_line : msg::voice_row_line, row.language,
                    row.voice);
    std::printf(msg::voice_local_line, "any", languages_local_voice);
}
