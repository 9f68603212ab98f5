// How transcripts compare: closing phrases said on their own, and questions that differ only
// in letter case, white space and their closing punctuation.
#include "text/phrases.hpp"

#include <cctype>

namespace {

std::string lowercase_words(std::string_view text)
{
    std::string words;
    for (char c : text) {
        auto byte = static_cast<unsigned char>(c);
        if (std::isalnum(byte) || byte >= 0x80) {
            words += static_cast<char>(std::tolower(byte));
        } else if (std::isspace(byte) || c == '-') {
            if (!words.empty() && words.back() != ' ')
                words += ' ';
        }
        // Other punctuation goes: "that's" and "thats" are the same words.
    }
    while (!words.empty() && words.back() == ' ')
        words.pop_back();
    return words;
}

std::string folded_question(std::string_view text)
{
    std::string folded;
    for (char c : text) {
        auto byte = static_cast<unsigned char>(c);
        if (std::isspace(byte)) {
            if (!folded.empty() && folded.back() != ' ')
                folded += ' ';
        } else {
            folded += static_cast<char>(std::tolower(byte));
        }
    }
    while (!folded.empty() &&
           (folded.back() == ' ' || std::ispunct(static_cast<unsigned char>(folded.back()))))
        folded.pop_back();
    return folded;
}

} // namespace

bool history_is_closing_phrase(std::string_view transcript, const std::vector<std::string> &phrases)
{
    const std::string said = lowercase_words(transcript);
    if (said.empty())
        return false;
    for (const auto &phrase : phrases) {
        if (lowercase_words(phrase) == said)
            return true;
    }
    return false;
}

bool history_same_question(std::string_view first, std::string_view second)
{
    return folded_question(first) == folded_question(second);
}
