// Whether a transcript reads as a finished utterance, from its words alone, without I/O.
#pragma once

#include <string_view>

// True when the transcript ends a sentence: its last mark is '?', '.' or '!' (not an
// ellipsis), and its last word does not lead on to more (a conjunction, an article, a
// preposition, a filler such as "um"). False for a blank transcript.
bool turn_shape_complete(std::string_view transcript);
