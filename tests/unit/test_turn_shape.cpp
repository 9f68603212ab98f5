// Whether a transcript reads as a finished utterance.
#include "text/turn_shape.hpp"

#include <gtest/gtest.h>

#include <string_view>

namespace {

struct shape_case {
    std::string_view transcript;
    bool complete;
};

TEST(TurnShape, FinishedSentencesAndThoseThatLeadOn)
{
    const shape_case cases[] = {
        {"What is the tallest mountain in the world?", true},
        {"Tell me a joke.", true},
        {"Wow!", true},
        {"What is it like?", true},
        {"What is that?  ", true},
        {"He said \"stop.\"", true},
        {"Is it true (really?)", true},
        // No closing mark: the service has not called it a sentence.
        {"What is the tallest", false},
        {"What is the tallest mountain in the world", false},
        // A closing mark after a word that leads on.
        {"What is the tallest mountain and.", false},
        {"Tell me about the.", false},
        {"What is the capital of?", false},
        {"How far is it to.", false},
        {"What is the weather in Paris um.", false},
        {"Uh.", false},
        {"AND.", false},
        // Trailing off.
        {"What is the tallest...", false},
        {"What is the tallest\xE2\x80\xA6", false},
        // Nothing said.
        {"", false},
        {"   ", false},
        {"?", false},
        {"...?", false},
    };
    for (const shape_case &c : cases)
        EXPECT_EQ(turn_shape_complete(c.transcript), c.complete) << c.transcript;
}

} // namespace
