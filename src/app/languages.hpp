// Which language a run hears and speaks, and in which voice: the choice the settings make and
// its check, the voice of a language heard in multilingual mode, and the --list-voices table.
#pragma once

#include "app/settings.hpp"

#include <optional>
#include <string>

// The voice name that stands for the local voice.
inline constexpr char languages_local_voice[] = "local";

// Settles the voice once the settings are merged: `voice_given` when a source named it; the
// local voice when it is named "local" or --local-voice asks; else, for a --language with a
// voice of its own, that voice.
void languages_choose_voice(settings_data &settings, bool voice_given);

// Checks the language: a code, with a voice in the table unless a voice is named. False after
// printing what is wrong (without the usage hint).
bool languages_check(const settings_data &settings);

// The settings an answer is spoken with once its question's language is known (as the
// transcription detected it in multilingual mode): that language's voice unless a voice was
// named or the table has none, and the local voice speaking that language.
settings_data languages_spoken_in(const settings_data &settings,
                                  const std::optional<std::string> &heard);

// The language the local voice speaks: the heard language set by languages_spoken_in, else
// --language, else the voice's own.
std::string languages_local_language(const settings_data &settings);

// Prints the voice table on standard output: language, voice, and the default mark.
void languages_list_voices();
