// The local voice: speech synthesised on this machine with libespeak-ng, in memory, resampled
// to the playback rate with libsoxr, for when the speech service cannot speak or is not wanted.
#pragma once

#include "runtime/failure.hpp"

#include <string>
#include <string_view>

// The language the local voice speaks `language` in: its code when libespeak-ng has a voice
// for it (or for its primary subtag), else "en". Empty when the library cannot start.
std::string local_voice_language(std::string_view language);

// Synthesises the text in `language` (a code such as "es", "en-GB" or "ja"; English when the
// library has no voice for it) and returns its audio as S16_LE mono at the playback rate; false,
// with `why` saying so, when the library cannot start or the synthesis fails.
bool local_voice_speak(std::string_view text, std::string_view language, std::string &audio,
                       failure &why);
