// The answer's own words in a transcript: the heard words are matched, in order, against a
// stretch of the answer's (their longest common run, a misheard letter or two allowed per
// word), and what is left over is the user's. A number is one word however it is written: the
// answer's "8,611" is what the service hears as "eight thousand six hundred eleven".
#include "text/echo_words.hpp"

#include "text/ascii.hpp"

#include <algorithm>
#include <array>

namespace {

bool is_space(char c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

// Joined words are heard apart: "well-known" as "well known".
bool is_joiner(char c)
{
    return c == '-' || c == '/';
}

// How many bytes of punctuation outside ASCII begin at `at` (quotes, dashes, the ellipsis,
// the Latin-1 signs); 0 when none.
std::size_t wide_punctuation(std::string_view text, std::size_t at)
{
    const auto byte = [&text](std::size_t i) {
        return i < text.size() ? static_cast<unsigned char>(text[i]) : 0u;
    };
    if (byte(at) == 0xE2 && byte(at + 1) == 0x80 && (byte(at + 2) & 0xC0) == 0x80)
        return 3; // U+2000 to U+203F
    if (byte(at) == 0xC2 && byte(at + 1) >= 0xA0 && byte(at + 1) <= 0xBF)
        return 2; // U+00A0 to U+00BF
    return 0;
}

// A dash written as one (U+2012 to U+2015) also joins.
bool is_wide_dash(std::string_view text, std::size_t at)
{
    return wide_punctuation(text, at) == 3 && static_cast<unsigned char>(text[at + 2]) >= 0x92 &&
           static_cast<unsigned char>(text[at + 2]) <= 0x95;
}

// The words of a text: letters and digits, lower-cased (other scripts' letters as they are);
// a word of punctuation alone is empty.
std::vector<std::string> words_of(std::string_view text)
{
    std::vector<std::string> words;
    bool in_word = false;
    for (std::size_t i = 0; i < text.size();) {
        const char c = text[i];
        if (is_space(c) || is_joiner(c) || is_wide_dash(text, i)) {
            in_word = false;
            i += is_wide_dash(text, i) ? std::size_t{3} : std::size_t{1};
            continue;
        }
        if (!in_word)
            words.emplace_back();
        in_word = true;
        if (const std::size_t skip = wide_punctuation(text, i); skip > 0) {
            i += skip;
            continue;
        }
        const bool kept = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') ||
                          (c >= 'A' && c <= 'Z') || static_cast<unsigned char>(c) >= 0x80;
        if (kept)
            words.back() += ascii_lower(c);
        ++i;
    }
    return words;
}

constexpr std::array<std::string_view, 33> number_words = {
    "zero",     "one",      "two",     "three",     "four",     "five",     "six",
    "seven",    "eight",    "nine",    "ten",       "eleven",   "twelve",   "thirteen",
    "fourteen", "fifteen",  "sixteen", "seventeen", "eighteen", "nineteen", "twenty",
    "thirty",   "forty",    "fifty",   "sixty",     "seventy",  "eighty",   "ninety",
    "hundred",  "thousand", "million", "billion",   "point"};

bool is_number(const std::string &word)
{
    if (!word.empty() &&
        std::all_of(word.begin(), word.end(), [](char c) { return c >= '0' && c <= '9'; }))
        return true;
    return std::find(number_words.begin(), number_words.end(), word) != number_words.end();
}

// The words with each number one word, however many it was said in ("six hundred and
// eleven"), and without the empty ones.
std::vector<std::string> numbers_as_one(const std::vector<std::string> &words)
{
    std::vector<std::string> out;
    bool in_number = false;
    for (std::size_t i = 0; i < words.size(); ++i) {
        const std::string &word = words[i];
        if (word.empty())
            continue;
        if (is_number(word)) {
            if (!in_number)
                out.emplace_back("#");
            in_number = true;
            continue;
        }
        if (word == "and" && in_number && i + 1 < words.size() && is_number(words[i + 1]))
            continue;
        out.push_back(word);
        in_number = false;
    }
    return out;
}

// Edits (a letter changed, added, dropped or two swapped) that turn one word into the other.
std::size_t edits_between(const std::string &a, const std::string &b)
{
    const std::size_t n = a.size();
    const std::size_t m = b.size();
    std::vector<std::vector<std::size_t>> d(n + 1, std::vector<std::size_t>(m + 1));
    for (std::size_t i = 0; i <= n; ++i)
        d[i][0] = i;
    for (std::size_t j = 0; j <= m; ++j)
        d[0][j] = j;
    for (std::size_t i = 1; i <= n; ++i)
        for (std::size_t j = 1; j <= m; ++j) {
            const std::size_t cost = a[i - 1] == b[j - 1] ? 0 : 1;
            d[i][j] = std::min({d[i - 1][j] + 1, d[i][j - 1] + 1, d[i - 1][j - 1] + cost});
            if (i > 1 && j > 1 && a[i - 1] == b[j - 2] && a[i - 2] == b[j - 1])
                d[i][j] = std::min(d[i][j], d[i - 2][j - 2] + 1);
        }
    return d[n][m];
}

// The same word, as a transcription may spell it: short words exactly, longer ones a letter
// off ("metres", "meters"), long ones two.
bool same_word(const std::string &heard, const std::string &answer)
{
    if (heard == answer)
        return true;
    const std::size_t shorter = std::min(heard.size(), answer.size());
    const std::size_t allowed = shorter >= 8 ? 2 : shorter >= 4 ? 1 : 0;
    return allowed > 0 && edits_between(heard, answer) <= allowed;
}

// Words the answer may be misheard by: none in one or two heard, then one in four.
std::size_t misheard_allowed(std::size_t heard)
{
    return (heard + 2) / 4;
}

} // namespace

std::vector<std::string> echo_words_of(std::string_view text)
{
    return words_of(text);
}

std::size_t echo_words_count(std::string_view text)
{
    return words_of(text).size();
}

echo_words_verdict_data echo_words_judge(std::string_view heard, std::string_view answer,
                                         std::size_t first_word, std::size_t end_word)
{
    const std::vector<std::string> said = numbers_as_one(words_of(heard));
    const std::vector<std::string> all = words_of(answer);
    end_word = std::min(end_word, all.size());
    first_word = std::min(first_word, end_word);
    const std::vector<std::string> near =
        numbers_as_one({all.begin() + static_cast<std::ptrdiff_t>(first_word),
                        all.begin() + static_cast<std::ptrdiff_t>(end_word)});
    const std::size_t n = said.size();
    const std::size_t m = near.size();
    // The longest run of heard words found in order in the answer's stretch.
    std::vector<std::size_t> row(m + 1, 0);
    std::vector<std::size_t> previous(m + 1, 0);
    for (std::size_t i = 1; i <= n; ++i) {
        std::swap(row, previous);
        row[0] = 0;
        for (std::size_t j = 1; j <= m; ++j)
            row[j] = same_word(said[i - 1], near[j - 1]) ? previous[j - 1] + 1
                                                         : std::max(previous[j], row[j - 1]);
    }
    echo_words_verdict_data verdict;
    // The earliest match of each leading word is as good as any for the words after it.
    for (std::size_t j = 0; verdict.echo_before < n && j < m; ++j)
        if (same_word(said[verdict.echo_before], near[j]))
            ++verdict.echo_before;
    verdict.heard = n;
    verdict.matched = row[m];
    verdict.echo = verdict.heard - verdict.matched <= misheard_allowed(n);
    return verdict;
}
