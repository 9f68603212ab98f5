// The answer's own words in a transcript: the heard words are matched, in order, against a
// stretch of the answer's (their longest common run, a misheard letter or two allowed per
// word), and what is left over is the user's.
#include "text/echo_words.hpp"

#include "text/ascii.hpp"

#include <algorithm>

namespace {

bool is_space(char c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

// Letters and digits, lower-cased; bytes of other scripts as they are.
std::string normalised(std::string_view word)
{
    std::string out;
    for (const char c : word) {
        const auto byte = static_cast<unsigned char>(c);
        if ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
            byte >= 0x80)
            out += ascii_lower(c);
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
    if (heard.empty() || answer.empty())
        return false;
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
    std::vector<std::string> words;
    std::size_t i = 0;
    while (i < text.size()) {
        while (i < text.size() && is_space(text[i]))
            ++i;
        const std::size_t start = i;
        while (i < text.size() && !is_space(text[i]))
            ++i;
        if (i > start)
            words.push_back(normalised(text.substr(start, i - start)));
    }
    return words;
}

std::size_t echo_words_count(std::string_view text)
{
    std::size_t count = 0;
    for (std::size_t i = 0; i < text.size(); ++i)
        if (!is_space(text[i]) && (i + 1 == text.size() || is_space(text[i + 1])))
            ++count;
    return count;
}

echo_words_verdict_data echo_words_judge(std::string_view heard, std::string_view answer,
                                         std::size_t first_word, std::size_t end_word)
{
    std::vector<std::string> said = echo_words_of(heard);
    std::erase_if(said, [](const std::string &word) { return word.empty(); });
    const std::vector<std::string> all = echo_words_of(answer);
    end_word = std::min(end_word, all.size());
    first_word = std::min(first_word, end_word);
    const std::size_t n = said.size();
    const std::size_t m = end_word - first_word;
    // The longest run of heard words found in order in the answer's stretch.
    std::vector<std::size_t> row(m + 1, 0);
    std::vector<std::size_t> previous(m + 1, 0);
    for (std::size_t i = 1; i <= n; ++i) {
        std::swap(row, previous);
        row[0] = 0;
        for (std::size_t j = 1; j <= m; ++j)
            row[j] = same_word(said[i - 1], all[first_word + j - 1])
                         ? previous[j - 1] + 1
                         : std::max(previous[j], row[j - 1]);
    }
    echo_words_verdict_data verdict;
    // The earliest match of each leading word is as good as any for the words after it.
    for (std::size_t j = first_word; verdict.echo_before < n && j < end_word; ++j)
        if (same_word(said[verdict.echo_before], all[j]))
            ++verdict.echo_before;
    verdict.heard = n;
    verdict.matched = n == 0 ? 0 : row[m];
    verdict.echo = verdict.heard - verdict.matched <= misheard_allowed(n);
    return verdict;
}
