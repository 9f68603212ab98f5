// The shape of a finished utterance: a closing mark, and no last word that leads on.
#include "text/turn_shape.hpp"

#include <algorithm>
#include <cctype>
#include <iterator>
#include <string>

namespace {

// Words a speaker does not stop on: what follows them is still to come, whatever mark the
// service put after them.
constexpr std::string_view leading_words[] = {
    // conjunctions
    "and", "or", "but", "nor", "so", "because", "if", "than", "while", "although", "whether",
    "unless",
    // articles and determiners
    "a", "an", "the", "my", "your", "our", "their",
    // prepositions
    "of", "in", "on", "at", "to", "for", "with", "from", "by", "about", "into", "onto", "over",
    "under", "between", "through", "during", "without", "after", "before", "as",
    // fillers
    "um", "uh", "er", "erm", "ah", "hmm", "mm", "uhm", "umm"};

bool is_space(char c)
{
    return std::isspace(static_cast<unsigned char>(c)) != 0;
}

// Closing quotes and brackets stand after the mark they close over.
bool is_closer(char c)
{
    return c == '"' || c == '\'' || c == ')' || c == ']';
}

} // namespace

bool turn_shape_complete(std::string_view transcript)
{
    std::size_t end = transcript.size();
    while (end > 0 && (is_space(transcript[end - 1]) || is_closer(transcript[end - 1])))
        --end;
    if (end == 0)
        return false;
    const char mark = transcript[end - 1];
    if (mark != '?' && mark != '.' && mark != '!')
        return false;
    // "..." and "…" trail off.
    if (end >= 2 && transcript[end - 2] == '.' && mark == '.')
        return false;
    std::size_t word_end = end;
    while (word_end > 0 && std::ispunct(static_cast<unsigned char>(transcript[word_end - 1])))
        --word_end;
    std::size_t word_start = word_end;
    while (word_start > 0 && !is_space(transcript[word_start - 1]))
        --word_start;
    if (word_start == word_end)
        return false; // only marks
    std::string word(transcript.substr(word_start, word_end - word_start));
    std::transform(word.begin(), word.end(), word.begin(), [](char c) {
        return static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    });
    return std::find(std::begin(leading_words), std::end(leading_words), word) ==
           std::end(leading_words);
}
