// How transcripts compare: closing phrases and the same question asked again, without I/O.
#pragma once

#include <string>
#include <string_view>
#include <vector>

// Whether the transcript is, on its own, one of the closing phrases: compared lower-cased,
// without punctuation, with white space folded.
bool history_is_closing_phrase(std::string_view transcript,
                               const std::vector<std::string> &phrases);

// Whether two transcripts ask the same: equal but for letter case, white space and the
// punctuation at their end.
bool history_same_question(std::string_view first, std::string_view second);
