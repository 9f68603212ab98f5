// Cutting an answer, as it is being written, into pieces that can be spoken one by one.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

// The most characters in one piece: what the speak endpoint accepts.
inline constexpr std::size_t sentences_piece_limit = 2000;
// The first piece may end at a clause boundary once it holds this many characters.
inline constexpr std::size_t sentences_first_clause = 60;

// Splitter state, all plain fields; a default one starts an answer.
struct sentences_data {
    std::size_t taken = 0; // bytes of the text already handed out (or skipped as spaces)
    bool first = true;     // no piece handed out yet
    // Where the scan of the piece under way goes on (0: from `taken`), and the characters it
    // has passed: what came before was judged already and stays judged as the text grows.
    std::size_t scanned = 0;
    std::size_t characters = 0;
};

// Returns the pieces of `text` (the whole answer so far: each call passes the text of the
// last one with more appended) that are complete and were not returned before, each without
// its surrounding white space. A piece ends at the end of a sentence (. ! ? … followed by white
// space and a word that does not start in lower case, or by ¿ or ¡, which open the next one;
// 。！？ need no space; closing quotes and
// brackets stay with it), at a line break, or, for the first piece only, at a clause boundary
// (, ; : followed by white space, —, ，；：、) once it holds `sentences_first_clause`
// characters; never inside a number, a URL or a common abbreviation. A piece that would pass
// `sentences_piece_limit` characters ends at the last word boundary before it (or at the limit,
// between characters, in a word that long). When `final` is set, what remains is the last
// piece. The pieces are the same however the text was split across calls. May throw
// std::bad_alloc.
std::vector<std::string> sentences_take(sentences_data &splitter, std::string_view text,
                                        bool final);

// The words of a piece up to `share` (0 to 1) of its length in speech, counted in words and
// ending with the last of them, as much as the user heard of it when it was cut; empty when
// not one word was.
std::string sentences_words_up_to(std::string_view text, double share);
