// Sentence splitting for speech: decisions look only as far ahead as the text has come, and
// wait when it has not come far enough, so the pieces do not depend on how it was split.
#include "text/sentences.hpp"

#include "text/utf8.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdint>

namespace {

enum class verdict { cut, no, wait };

struct judgement {
    verdict outcome = verdict::no;
    std::size_t end = 0; // cut: where the piece ends; no: where scanning goes on
};

// Length of the UTF-8 character at `i` (1 for a byte that starts none), or 0 when the text
// ends inside it.
std::size_t char_length(std::string_view text, std::size_t i)
{
    const utf8_sequence_data sequence = utf8_sequence_at(text, i);
    if (sequence.length != 0)
        return sequence.length;
    return sequence.cut ? 0 : 1; // not a character: the lead byte stands alone
}

bool starts(std::string_view text, std::size_t i, std::string_view what)
{
    return text.substr(i, what.size()) == what;
}

// Length of the first matching entry at `i`, or 0.
template <std::size_t N>
std::size_t match(std::string_view text, std::size_t i, const std::array<std::string_view, N> &set)
{
    for (std::string_view what : set) {
        if (starts(text, i, what))
            return what.size();
    }
    return 0;
}

constexpr std::array<std::string_view, 4> spaced_terminals = {".", "!", "?", "\u2026"};
constexpr std::array<std::string_view, 3> unspaced_terminals = {"\u3002", "\uFF01", "\uFF1F"};
constexpr std::array<std::string_view, 12> closers = {
    "\"", "'", ")", "]", "}", "\u201D", "\u2019", "\u00BB", "\u300D", "\u300F", "\uFF09", "*"};
// Marks that open a sentence (Spanish questions and exclamations): one right after a sentence's
// end begins the next, space or not.
constexpr std::array<std::string_view, 2> openers = {"\u00BF", "\u00A1"};
constexpr std::array<std::string_view, 3> spaced_clauses = {",", ";", ":"};
constexpr std::array<std::string_view, 5> unspaced_clauses = {"\u2014", "\uFF0C", "\uFF1B",
                                                              "\uFF1A", "\u3001"};
// Words that a name or example always follows, so their period never ends a sentence.
constexpr std::array<std::string_view, 14> titles = {
    "mr", "mrs", "ms", "dr", "prof", "st", "sr", "jr", "vs", "e.g", "i.e", "cf", "fig", "approx"};

bool is_space(char c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

bool is_break(char c)
{
    return c == '\n' || c == '\r';
}

bool is_letter(char c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

char lower(char c)
{
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

// Whether the single period at `dot` closes an abbreviation or a list number rather than a
// sentence that begins at `start`.
bool period_is_not_an_end(std::string_view text, std::size_t start, std::size_t dot)
{
    std::size_t from = dot;
    while (from > start && (is_letter(text[from - 1]) || text[from - 1] == '.'))
        --from;
    std::string word;
    for (std::size_t k = from; k < dot; ++k)
        word.push_back(lower(text[k]));
    if (word.size() == 1 && is_letter(word[0]))
        return true; // an initial
    if (std::find(titles.begin(), titles.end(), word) != titles.end())
        return true;
    // "1." opening a piece numbers a list item.
    std::size_t digits = dot;
    while (digits > start && text[digits - 1] >= '0' && text[digits - 1] <= '9')
        --digits;
    return word.empty() && digits == start && digits < dot;
}

// A sentence end whose punctuation starts at `i`.
judgement judge_end(std::string_view text, std::size_t start, std::size_t i, bool final)
{
    std::size_t j = i, length = 0;
    bool unspaced = false;
    while (j < text.size()) {
        if ((length = match(text, j, spaced_terminals)) != 0) {
            unspaced = false;
        } else if ((length = match(text, j, unspaced_terminals)) != 0) {
            unspaced = true;
        } else {
            break;
        }
        j += length;
    }
    const bool lone_period = text[i] == '.' && j == i + 1;
    while ((length = match(text, j, closers)) != 0)
        j += length;
    if (j < text.size() && char_length(text, j) == 0 && !final)
        return {verdict::wait, j}; // a closing quote, perhaps, still arriving
    if (j == text.size())
        return {final ? verdict::cut : verdict::wait, j};
    if (unspaced || match(text, j, openers))
        return {verdict::cut, j};
    if (!is_space(text[j]))
        return {verdict::no, j};
    std::size_t k = j;
    while (k < text.size() && is_space(text[k]) && !is_break(text[k]))
        ++k;
    if (k == text.size())
        return {final ? verdict::cut : verdict::wait, j};
    if (is_break(text[k]))
        return {verdict::cut, j};
    if (text[k] >= 'a' && text[k] <= 'z')
        return {verdict::no, j}; // the sentence goes on: "etc. and", "5 p.m. today", "Wait... no"
    if (lone_period && period_is_not_an_end(text, start, i))
        return {verdict::no, j};
    return {verdict::cut, j};
}

// A clause boundary whose mark starts at `i`, for the first piece.
judgement judge_clause(std::string_view text, std::size_t i, bool final)
{
    if (std::size_t length = match(text, i, unspaced_clauses))
        return {verdict::cut, i + length};
    if (i + 1 == text.size())
        return {final ? verdict::cut : verdict::wait, i + 1};
    return {is_space(text[i + 1]) ? verdict::cut : verdict::no, i + 1};
}

std::string_view trimmed(std::string_view piece)
{
    while (!piece.empty() && is_space(piece.back()))
        piece.remove_suffix(1);
    return piece;
}

} // namespace

std::vector<std::string> sentences_take(sentences_data &splitter, std::string_view text, bool final)
{
    std::vector<std::string> pieces;
    const auto hand_out = [&](std::size_t start, std::size_t end, std::size_t next) {
        std::string_view piece = trimmed(text.substr(start, end - start));
        if (!piece.empty()) {
            pieces.emplace_back(piece);
            splitter.first = false;
        }
        splitter.taken = next;
        splitter.scanned = 0;
        splitter.characters = 0;
    };
    for (;;) {
        std::size_t start = std::min(splitter.taken, text.size());
        while (start < text.size() && is_space(text[start]))
            ++start;
        splitter.taken = start;
        std::size_t i = start, characters = 0;
        if (splitter.scanned > start) {
            i = std::min(splitter.scanned, text.size());
            characters = splitter.characters;
        }
        judgement found;
        while (i < text.size()) {
            if (characters == sentences_piece_limit) {
                // Over the limit: end at the last word boundary, if the piece has one.
                std::size_t boundary = i;
                while (boundary > start && !is_space(text[boundary]))
                    --boundary;
                found = {verdict::cut, boundary > start ? boundary : i};
                break;
            }
            const std::size_t length = char_length(text, i);
            if (length == 0 && !final) {
                found = {verdict::wait, i};
                break;
            }
            if (is_break(text[i])) {
                found = {verdict::cut, i};
                break;
            }
            if (match(text, i, spaced_terminals) || match(text, i, unspaced_terminals)) {
                found = judge_end(text, start, i, final);
            } else if (splitter.first && characters + 1 >= sentences_first_clause &&
                       (match(text, i, spaced_clauses) || match(text, i, unspaced_clauses))) {
                found = judge_clause(text, i, final);
            } else {
                found = {verdict::no, i};
            }
            if (found.outcome != verdict::no)
                break;
            // One character on: the rest of a run of punctuation is judged again, the same way.
            i += std::max<std::size_t>(length, 1);
            ++characters;
        }
        if (found.outcome == verdict::cut) {
            hand_out(start, found.end, found.end);
            continue;
        }
        if (found.outcome == verdict::wait || !final) {
            splitter.scanned = i; // judged again from here when more has come
            splitter.characters = characters;
            return pieces;
        }
        hand_out(start, text.size(), text.size());
        return pieces;
    }
}

std::string sentences_words_up_to(std::string_view text, double share)
{
    std::vector<std::size_t> word_ends;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const bool space = std::isspace(static_cast<unsigned char>(text[i])) != 0;
        const bool next_space =
            i + 1 == text.size() || std::isspace(static_cast<unsigned char>(text[i + 1])) != 0;
        if (!space && next_space)
            word_ends.push_back(i + 1);
    }
    const auto keep = static_cast<std::size_t>(share * static_cast<double>(word_ends.size()));
    return keep == 0 ? std::string()
                     : std::string(text.substr(0, word_ends[std::min(keep, word_ends.size()) - 1]));
}
