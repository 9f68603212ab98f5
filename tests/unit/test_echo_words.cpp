// Telling the answer's own words, overheard as echo, from the user's.
#include "text/echo_words.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// Words 0-7 "The second highest mountain on Earth is K2,", 8-12 "which rises to eight
// thousand", 13-20 "six hundred and eleven metres on the border", 21-28 the rest.
const std::string answer =
    "The second highest mountain on Earth is K2, which rises to eight thousand six hundred "
    "and eleven metres on the border between Pakistan and China in the Karakoram range.";

// Words 0-9: "K2 is 8,611 m high, the world's second-highest mountain."
const std::string digits = "K2 is 8,611 m high, the world's second-highest mountain.";

// One judgement: the words heard, the stretch of the answer taken to be playing, and the verdict
// expected.
struct case_data {
    const char *name;
    const char *heard;
    // The stretch is half-open, from first_word up to but not including end_word. Indices count
    // words as echo_words_of splits them, so a hyphenated word takes two: in digits, "second" is 7
    // and "highest" is 8.
    std::size_t first_word;
    std::size_t end_word;
    bool echo;
    // How many words at the front of what was heard match before the first that does not. It is
    // checked even when the whole is echo: "which rises tu eight thousand six" is echo, yet gives
    // 2 because "tu" stops the run. A number spoken in several words counts once, so "8 6 1 1 m"
    // has "8611" and "m", 2.
    std::size_t echo_before;
    const std::string *text; // the answer
};

const case_data cases[] = {
    {"the answer's words, as the service writes them", "the second highest mountain", 0, 8, true, 4,
     &answer},
    {"case and punctuation do not count", "Mountain, on EARTH is k2.", 0, 10, true, 5, &answer},
    {"a misheard word is tolerated", "which rises tu eight thousand six", 6, 16, true, 2, &answer},
    {"so are spellings a letter or two off", "eleven meters on the boarder", 12, 22, true, 5,
     &answer},
    {"two misheard words in eight", "the border betwen pakistan and japan in a", 16, 29, true, 5,
     &answer},
    {"words the answer says elsewhere are not its echo here", "Pakistan and China", 0, 10, false, 0,
     &answer},
    {"the user's words", "no I meant the other one", 0, 29, false, 0, &answer},
    {"the user's words after the echo's", "mountain on earth no I meant K2 surely", 0, 10, false, 3,
     &answer},
    {"a single word of the user's", "stop", 0, 29, false, 0, &answer},
    {"a single word of the answer's", "Earth", 2, 9, true, 1, &answer},
    {"words out of order are not the echo", "range karakoram the in china and", 21, 29, false, 1,
     &answer},
    {"a number said is the number said", "rises to 8611 metres", 8, 20, true, 4, &answer},
    {"numbers where the answer has none are the user's", "twenty two", 0, 4, false, 0, &answer},
    {"nothing heard is nobody", "  ", 0, 29, true, 0, &answer},
    {"punctuation alone is nothing heard", "... ?", 0, 29, true, 0, &answer},
    {"a stretch past the answer's end is what there is", "Karakoram range", 26, 99, true, 2,
     &answer},
    {"with nothing of the answer playing, any words are the user's", "the second", 29, 40, false, 0,
     &answer},
    {"a number in digits is heard in words", "is eight thousand six hundred eleven", 0, 4, true, 2,
     &digits},
    {"a hyphen joins words heard apart", "the world's second highest", 4, 10, true, 4, &digits},
    {"the words of a number said in digits are one word", "8 6 1 1 m", 0, 4, true, 2, &digits},
};

// Each row is judged on its own, and a failed expectation does not end the loop, so one run shows
// every row that broke; the name in the message tells which.
TEST(EchoWords, JudgesTheHeardWordsAgainstTheStretchPlaying)
{
    for (const case_data &c : cases) {
        const echo_words_verdict_data verdict =
            echo_words_judge(c.heard, *c.text, c.first_word, c.end_word);
        EXPECT_EQ(verdict.echo, c.echo)
            << c.name << ": " << verdict.matched << " of " << verdict.heard << " matched";
        EXPECT_EQ(verdict.echo_before, c.echo_before) << c.name;
    }
}

// The count must equal the size of the split, since word positions come from one and are looked up
// in the other.
TEST(EchoWords, CountsWordsAsTheyAreSplit)
{
    EXPECT_EQ(echo_words_count(answer), echo_words_of(answer).size());
    EXPECT_EQ(echo_words_count(answer), 29u);
    // Hyphens separate like spaces, so "--" leaves no word, while "..." is stripped to an empty
    // word that still holds its place. The escapes are curly quotes in UTF-8, stripped like other
    // punctuation.
    EXPECT_EQ(echo_words_of("  K2, rises -- \xE2\x80\x9Cwell-known\xE2\x80\x9D ... "),
              (std::vector<std::string>{"k2", "rises", "well", "known", ""}));
}

} // namespace
