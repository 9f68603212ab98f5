// Whether words the speech service transcribed while the answer played are the answer's own,
// picked up by the microphone as echo, or someone else's: the user's. Pure text, no I/O.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

// A text's words as transcripts and answers are compared: split at white space, hyphens,
// slashes and dashes, each lower-cased, with its punctuation gone (a word of punctuation alone
// is empty).
std::vector<std::string> echo_words_of(std::string_view text);

// Words counted as the judging counts them: a number is one, however many it was said in.
struct echo_words_verdict_data {
    std::size_t heard = 0;   // words heard
    std::size_t matched = 0; // of them, found in order among the answer's (a letter or two off)
    bool echo = true;        // all but a misheard word or two are the answer's: not the user
    // The heard words that begin as the answer's, in order and none missed: others' words
    // come after them.
    std::size_t echo_before = 0;
};

// Judges `heard` against the answer's words `first_word` up to `end_word` (counted as
// echo_words_of counts them): the stretch of the answer that was playing, give or take a few
// seconds for the echo's delay and the transcription's lag.
echo_words_verdict_data echo_words_judge(std::string_view heard, std::string_view answer,
                                         std::size_t first_word, std::size_t end_word);

// How many words the text holds, as echo_words_of counts them.
std::size_t echo_words_count(std::string_view text);
