// Cutting a growing answer into pieces to speak.
#include "text/sentences.hpp"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

namespace {

using pieces_t = std::vector<std::string>;

// One final call on a fresh splitter: the result that every way of growing the text must
// reproduce.
pieces_t whole(const std::string &text)
{
    sentences_data splitter;
    return sentences_take(splitter, text, true);
}

// Feeds the text growing to each of `cuts`, then whole and final.
pieces_t grown(const std::string &text, const std::vector<std::size_t> &cuts)
{
    // Each call gets the whole text so far, not just the addition, and the one splitter remembers
    // what it has already given. A cut beyond the end is clamped by substr and gives the full
    // text, still not final.
    sentences_data splitter;
    pieces_t pieces;
    for (std::size_t cut : cuts) {
        for (std::string &p :
             sentences_take(splitter, std::string_view(text).substr(0, cut), false))
            pieces.push_back(std::move(p));
    }
    for (std::string &p : sentences_take(splitter, text, true))
        pieces.push_back(std::move(p));
    return pieces;
}

// UTF-8 continuation bytes have the form 10xxxxxx and are skipped, so "caf\xC3\xA9" is five bytes
// but four characters. The speak limit is compared in these units, not in bytes.
std::size_t characters(const std::string &text)
{
    std::size_t count = 0;
    for (char c : text)
        count += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
    return count;
}

// The pieces hold for the text given whole and for every way of growing it. They carry no white
// space at their ends.
struct split_case {
    const char *name;
    std::string text;
    pieces_t pieces;
};

// The next word can decide: "9 a.m." ends a sentence before "Come" but not before "and", while
// "e.g." does not end one even before "Monday". Only the first piece may end at a clause, and only
// when long enough: the comma after 30 characters is passed over, the one after 67 is taken. Some
// literals are split, as before "Ay!" and "brigens", because a hex escape would swallow the A or b
// as another digit.
const split_case cases[] = {
    {"one sentence", "Paris is the capital of France.", {"Paris is the capital of France."}},
    {"no terminal at the end", "  Paris, mostly ", {"Paris, mostly"}},
    {"nothing to say", " \n ", {}},
    {"numbers",
     "It is 8,849.5 metres tall. Pi is about 3.14 exactly. It costs $5. Yes.",
     {"It is 8,849.5 metres tall.", "Pi is about 3.14 exactly.", "It costs $5.", "Yes."}},
    {"abbreviations",
     "Ask Dr. Smith or Mrs. Jones, e.g. Monday. Use fruit, i.e. apples. It opens at 9 a.m. and "
     "shuts at 5 p.m. today. Bring pens, paper, etc. and a ruler. The U.S. economy grew. "
     "J. R. R. Tolkien wrote it.",
     {"Ask Dr. Smith or Mrs. Jones, e.g. Monday.", "Use fruit, i.e. apples.",
      "It opens at 9 a.m. and shuts at 5 p.m. today.", "Bring pens, paper, etc. and a ruler.",
      "The U.S. economy grew.", "J. R. R. Tolkien wrote it."}},
    {"an abbreviation that ends a sentence",
     "It opens at 9 a.m. Come early.",
     {"It opens at 9 a.m.", "Come early."}},
    {"URLs",
     "See https://en.wikipedia.org/wiki/Paris?x=1.2 for more. Or www.example.org. Done!",
     {"See https://en.wikipedia.org/wiki/Paris?x=1.2 for more.", "Or www.example.org.", "Done!"}},
    {"quotes and brackets",
     "He said \"Stop.\" Then he left. (It works!) She said \xE2\x80\x9CGo.\xE2\x80\x9D "
     "\"What?\" she asked. **Bold.** Fine",
     {"He said \"Stop.\"", "Then he left.", "(It works!)", "She said \xE2\x80\x9CGo.\xE2\x80\x9D",
      "\"What?\" she asked.", "**Bold.**", "Fine"}},
    {"ellipses and runs",
     "Well... I think so. Wait\xE2\x80\xA6 really?! Yes\xE2\x80\xA6 Maybe.",
     {"Well...", "I think so.", "Wait\xE2\x80\xA6 really?!", "Yes\xE2\x80\xA6", "Maybe."}},
    {"line breaks and list numbers",
     "Steps:\n1. Open it.\n\n2. Close it.\r\nDone",
     {"Steps:", "1. Open it.", "2. Close it.", "Done"}},
    {"CJK punctuation",
     "\xE4\xB8\x9C\xE4\xBA\xAC\xE3\x80\x82\xE7\x9C\x9F\xE7\x9A\x84\xEF\xBC\x9F"
     "\xE5\xA5\xBD\xEF\xBC\x81\xE3\x80\x8C\xE5\xA5\xBD\xE3\x80\x82\xE3\x80\x8D\xE8\xB5\xB0",
     {"\xE4\xB8\x9C\xE4\xBA\xAC\xE3\x80\x82", "\xE7\x9C\x9F\xE7\x9A\x84\xEF\xBC\x9F",
      "\xE5\xA5\xBD\xEF\xBC\x81", "\xE3\x80\x8C\xE5\xA5\xBD\xE3\x80\x82\xE3\x80\x8D",
      "\xE8\xB5\xB0"}},
    {"Spanish opening marks begin a sentence and never end one",
     "\xC2\xBFQu\xC3\xA9 hora es? Son las tres. \xC2\xA1Qu\xC3\xA9 tarde! Dijo: "
     "\xC2\xAB\xC2\xBFvienes?\xC2\xBB y se fue. \xC2\xA1"
     "Ay!\xC2\xBFY t\xC3\xBA?",
     {"\xC2\xBFQu\xC3\xA9 hora es?", "Son las tres.", "\xC2\xA1Qu\xC3\xA9 tarde!",
      "Dijo: \xC2\xAB\xC2\xBFvienes?\xC2\xBB y se fue.",
      "\xC2\xA1"
      "Ay!",
      "\xC2\xBFY t\xC3\xBA?"}},
    {"Japanese full stops and full-width marks need no space",
     "\xE3\x81\xAF\xE3\x81\x84\xE3\x80\x82\xE6\x9C\xAC\xE5\xBD\x93\xEF\xBC\x9F"
     "\xE3\x81\x88\xE3\x81\x88\xEF\xBC\x81 \xC3\x9C"
     "brigens gut.",
     {"\xE3\x81\xAF\xE3\x81\x84\xE3\x80\x82", "\xE6\x9C\xAC\xE5\xBD\x93\xEF\xBC\x9F",
      "\xE3\x81\x88\xE3\x81\x88\xEF\xBC\x81",
      "\xC3\x9C"
      "brigens gut."}},
    {"the first piece ends at a clause once long enough, later ones do not",
     "The tallest mountain on Earth, measured from sea level to its peak, is Everest, at "
     "8,849 metres. It lies in the Himalayas, on the border of Nepal and China, and people "
     "climb it every single year.",
     {"The tallest mountain on Earth, measured from sea level to its peak,",
      "is Everest, at 8,849 metres.",
      "It lies in the Himalayas, on the border of Nepal and China, and people climb it every "
      "single year."}},
    {"short first clauses stay",
     "Yes, it is. No; never: not once, ever.",
     {"Yes, it is.", "No; never: not once, ever."}},
    {"a dash or a colon ends a long first clause",
     "The answer that most people give, after thinking about it a while\xE2\x80\x94Paris: the "
     "capital.",
     {"The answer that most people give, after thinking about it a while\xE2\x80\x94",
      "Paris: the capital."}},
    {"a sentence after a short first one is not cut at clauses",
     "Yes. The tallest mountain on Earth, measured from sea level to its peak, is Everest.",
     {"Yes.", "The tallest mountain on Earth, measured from sea level to its peak, is Everest."}},
};

TEST(Sentences, CutsWhereASpeakerWouldPause)
{
    for (const split_case &c : cases)
        EXPECT_EQ(whole(c.text), c.pieces) << c.name;
}

TEST(Sentences, EveryChunkingGivesTheSamePieces)
{
    // A fixed seed, and the standard fixes the sequence of mt19937, so a failing round comes back
    // on the next run.
    std::mt19937 random(12);
    for (const split_case &c : cases) {
        SCOPED_TRACE(c.name);
        // Each byte position is tried, also inside a multi-byte character, an abbreviation or a
        // run of dots. ASSERT stops at the first bad cut instead of reporting hundreds.
        for (std::size_t cut = 0; cut <= c.text.size(); ++cut)
            ASSERT_EQ(grown(c.text, {cut}), c.pieces) << "cut at " << cut;
        std::vector<std::size_t> every_byte;
        // The last cut is the full size, so the complete text is first given as unfinished and
        // then again as final.
        for (std::size_t cut = 1; cut <= c.text.size(); ++cut)
            every_byte.push_back(cut);
        EXPECT_EQ(grown(c.text, every_byte), c.pieces);
        for (int round = 0; round < 20; ++round) {
            std::vector<std::size_t> cuts;
            // Steps of 1 to 7 bytes, starting from an empty text.
            for (std::size_t at = 0; at < c.text.size(); at += 1 + random() % 7)
                cuts.push_back(at);
            EXPECT_EQ(grown(c.text, cuts), c.pieces);
        }
    }
}

TEST(Sentences, APieceIsGivenAsSoonAsItIsComplete)
{
    sentences_data splitter;
    const std::string text = "Paris is the capital of France. It is";
    // A full stop at the end is not enough, nor is the space after it: as with "a.m.", what comes
    // next may show that the sentence goes on. The piece is given only once "It" has arrived.
    EXPECT_EQ(sentences_take(splitter, "Paris is the capital of France.", false), pieces_t{});
    EXPECT_EQ(sentences_take(splitter, "Paris is the capital of France. ", false), pieces_t{});
    EXPECT_EQ(sentences_take(splitter, text, false), pieces_t{"Paris is the capital of France."});
    // The same text again gives nothing, since a piece is handed out once.
    EXPECT_EQ(sentences_take(splitter, text, false), pieces_t{});
    // The final call releases the rest at once, without the space that stood before it.
    EXPECT_EQ(sentences_take(splitter, text + " big.", true), pieces_t{"It is big."});
}

TEST(Sentences, EachCallScansOnlyWhatIsNew)
{
    // A long sentence still being written, a byte at a time: each call goes on from where the
    // last one stopped, a character or a run of punctuation short of the end at most, instead
    // of reading the piece again from its start.
    std::string text = "Intro. ";
    // "Intro. " uses up the first piece, the only one that may end at a clause; otherwise the
    // commas would cut this sentence. Each round adds 25 bytes, so the text ends at 7 + 76 * 25 =
    // 1907.
    while (text.size() < 1900)
        text += "word, and 3.5 \xE2\x80\x94 \"more\" ";
    sentences_data splitter;
    pieces_t pieces;
    for (std::size_t cut = 1; cut <= text.size(); ++cut) {
        for (std::string &p :
             sentences_take(splitter, std::string_view(text).substr(0, cut), false))
            pieces.push_back(std::move(p));
        // "Intro. " is 7 bytes long; the bound is checked from the first byte of the long sentence
        // on.
        if (cut > 7) {
            // scanned counts from the start of the text, like cut. Were it ever past cut, the
            // unsigned difference would wrap and fail here too. The dash alone takes three bytes,
            // so it can arrive unfinished.
            ASSERT_LE(cut - splitter.scanned, 3U) << "cut at " << cut;
        }
    }
    for (std::string &p : sentences_take(splitter, text, true))
        pieces.push_back(std::move(p));
    EXPECT_EQ(pieces, whole(text));
}

TEST(Sentences, LongPiecesEndAtAWordWithinTheSpeakLimit)
{
    std::string sentence;
    // Each round adds 10 characters in 11 bytes, so 300 rounds and "end." make 3004 characters in
    // 3304 bytes.
    while (characters(sentence) < 3000)
        sentence += "caf\xC3\xA9 word ";
    sentence += "end.";
    const pieces_t pieces = whole(sentence);
    ASSERT_EQ(pieces.size(), 2U);
    EXPECT_LE(characters(pieces[0]), sentences_piece_limit);
    // A word ends every five characters here, so a cut at the last word that fits lies less than
    // ten below the limit.
    EXPECT_GT(characters(pieces[0]), sentences_piece_limit - 10);
    // The space at the cut belongs to neither piece, so putting it back must restore the sentence.
    EXPECT_EQ(pieces[0] + " " + pieces[1], sentence);
    // The cut at 2501 falls between the two bytes of an \xC3\xA9, one byte after the cut at 2500.
    // The one at 4000 is beyond the 3304 bytes and gives the whole text as unfinished.
    EXPECT_EQ(grown(sentence, {1000, 2500, 2501, 4000}), pieces);

    // A word longer than the limit is cut between characters, never inside one.
    std::string word;
    for (int i = 0; i < 3000; ++i)
        word += "\xC3\xA9";
    const pieces_t halves = whole(word);
    ASSERT_EQ(halves.size(), 2U);
    // With no space to fall back on, the first piece fills the limit exactly, and the halves join
    // with nothing dropped between them.
    EXPECT_EQ(characters(halves[0]), sentences_piece_limit);
    EXPECT_EQ(halves[0] + halves[1], word);
    std::vector<std::size_t> every_byte;
    for (std::size_t cut = 1; cut < word.size(); cut += 3) // inside characters and between
        every_byte.push_back(cut);
    EXPECT_EQ(grown(word, every_byte), halves);
}

} // namespace
