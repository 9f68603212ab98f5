// The words the speech service makes of the sound it overhears while the answer plays: the
// answer's own echo, or the user's.
#pragma once

#include "app/live_answer_loop.hpp"
#include "audio/audio_engine.hpp"

#include <cstdint>
#include <vector>

// Keeps what was just taken of the overheard sound (`live.cleaned`), and where the speaker was
// as it came. May throw std::bad_alloc.
void overheard_keep(live_answer_data &live);

// Judges the words the service transcribed of it since the last call: the answer's own near
// where it played are let be; others are the user's, for whom the audio thread stops the answer
// as for a barge-in. May throw std::bad_alloc.
void overheard_judge(live_answer_data &live);

// The question of a user the service heard over the answer: the cleaned sound from just before
// their words on, then what the microphone heard after it.
std::vector<std::int16_t> overheard_question(const live_answer_data &live,
                                             audio_engine_result_data &heard);
