// The conversation's history: request bodies that carry it, history files, closing phrases.
#include "services/anthropic_messages.hpp"
#include "services/history.hpp"
#include "text/phrases.hpp"

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <vector>

namespace {

using nlohmann::json;
namespace fs = std::filesystem;

// Adds six messages, so exchange n (from 0) sits at indexes 2n and 2n + 1. Other tests count on
// that layout: message 3 is "K2." and message 5 is "8611 metres.".
history_data three_exchanges()
{
    history_data history;
    history_add(history, "what is the tallest mountain", "Mount Everest.");
    history_add(history, "and the second", "K2.");
    history_add(history, "how high is it", "8611 metres.");
    return history;
}

// The turn limit counts exchanges, not messages, and keeps the newest. With three exchanges held,
// the body carries 2 × min(turns, 3) + 1 messages: a limit of 20 or 3 gives 7, a limit of 2 gives
// 5 and starts at the second question, and 0 sends the question by itself.
TEST(ConversationBody, CarriesTheInstructionThenTheLatestExchangesThenTheQuestion)
{
    const history_data history = three_exchanges();
    struct {
        std::size_t turns;
        std::size_t messages; // sent, the question included
        const char *first;
    } cases[] = {
        {20, 7, "what is the tallest mountain"},
        {3, 7, "what is the tallest mountain"},
        {2, 5, "and the second"},
        {0, 1, "is it climbed often"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.turns);
        ai_conversation_data conversation{&history, "Be brief.", c.turns};
        std::string body = ai_conversation_body("is it climbed often", "m", conversation);
        // rfind with position 0 is a prefix test: it gives 0 only if the body opens with this
        // text. The raw text is compared because the parsed object sorts its keys and would hide a
        // change in their order.
        EXPECT_EQ(
            body.rfind(R"({"model":"m","max_tokens":256,"system":"Be brief.","messages":[)", 0),
            0u);
        json parsed = json::parse(body);
        // Stops on a wrong count, since indexing a non-const json array past its end would add
        // nulls instead of failing.
        ASSERT_EQ(parsed["messages"].size(), c.messages);
        EXPECT_EQ(parsed["messages"][0]["content"], c.first);
        for (std::size_t i = 0; i < c.messages; ++i) {
            EXPECT_EQ(parsed["messages"][i]["role"], i % 2 == 0 ? "user" : "assistant");
            EXPECT_EQ(parsed["messages"][i].size(), 2u);
        }
        // The question goes alone: the instruction travels as the system prompt.
        EXPECT_EQ(parsed["messages"][c.messages - 1]["content"], "is it climbed often");
    }
}

// The one-turn form puts its instruction in front of the question in the user's message and has no
// "system" field; the conversation form sends the question unchanged. A null history is accepted
// even with a limit of 20 and adds no messages.
TEST(ConversationBody, LeavesTheOneTurnBodyAsItWas)
{
    EXPECT_EQ(
        ai_request_body("hi", "m"),
        R"({"model":"m","max_tokens":256,"messages":[{"role":"user","content":"Make it one sentence answer: hi"}]})");
    ai_conversation_data empty{nullptr, "S", 20};
    EXPECT_EQ(
        ai_conversation_body("hi", "m", empty),
        R"({"model":"m","max_tokens":256,"system":"S","messages":[{"role":"user","content":"hi"}]})");
}

// Gives each test a directory of its own and a path in it where no file exists yet. Tests count
// the directory's entries to find leftover temporaries, so anything a test adds there changes the
// count it must expect.
class HistoryFile : public testing::Test {
  protected:
    void SetUp() override
    {
        dir = fs::temp_directory_path() /
              ("voiceqa-history-" + std::to_string(::getpid()) + "-" +
               testing::UnitTest::GetInstance()->current_test_info()->name());
        // Clears what an earlier process with the same id may have left, which would upset the
        // entry counts.
        fs::remove_all(dir);
        fs::create_directories(dir);
        path = (dir / "talk.json").string();
    }
    void TearDown() override { fs::remove_all(dir); }

    // The stream is a temporary, destroyed at the end of the statement, so the bytes are flushed
    // and the file closed before the caller goes on.
    void put(const std::string &text) const { std::ofstream(path, std::ios::binary) << text; }
    std::string contents() const
    {
        std::ifstream in(path, std::ios::binary);
        return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    }

    fs::path dir;
    std::string path;
};

TEST_F(HistoryFile, RoundTripsPrivatelyAndLeavesNoTemporary)
{
    const history_data history = three_exchanges();
    testing::internal::CaptureStderr();
    const history_save_data saved = history_save(path, history.messages, "Be brief.");
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    ASSERT_FALSE(failed(saved.why)) << failure_reason(saved.why);
    EXPECT_FALSE(saved.trimmed);
    struct stat info {};
    ASSERT_EQ(::stat(path.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    EXPECT_EQ(std::distance(fs::directory_iterator(dir), fs::directory_iterator()), 1);

    json document = json::parse(contents());
    EXPECT_EQ(document["system"], "Be brief.");
    EXPECT_EQ(document["messages"][3], (json{{"role", "assistant"}, {"content", "K2."}}));

    history_load_data loaded = history_load(path);
    EXPECT_EQ(loaded.problem, "");
    EXPECT_EQ(loaded.history.system, "Be brief.");
    ASSERT_EQ(loaded.history.messages.size(), 6u);
    EXPECT_EQ(loaded.history.messages[5].content, "8611 metres.");
}

// An empty problem means the load succeeded, so a first run can start from a path that does not
// exist yet. An empty file is different: the next test expects it to be refused as invalid JSON.
TEST_F(HistoryFile, AMissingFileIsAnEmptyHistory)
{
    history_load_data loaded = history_load(path);
    EXPECT_EQ(loaded.problem, "");
    EXPECT_TRUE(loaded.history.messages.empty());
    EXPECT_FALSE(loaded.history.system);
}

TEST_F(HistoryFile, RefusesWhatIsNotAConversation)
{
    // Each row breaks a rule of the format: an object with a "messages" list, an optional "system"
    // string and no other field, whose messages alternate from the user and end with an answer.
    // Problems number the messages from 1, so a bad second entry is "message 2".
    const struct {
        const char *text;
        const char *problem;
    } cases[] = {
        {"", "is not valid JSON"},
        {"{\"messages\": [", "is not valid JSON"},
        {"[]", "is not a JSON object"},
        {R"({"system": "s"})", "has no \"messages\" list"},
        {R"({"messages": {}})", "has a \"messages\" that is not a list"},
        {R"({"system": 1, "messages": []})", "has a \"system\" that is not a string"},
        {R"({"messages": [], "model": "x"})", "has an unknown field \"model\""},
        {R"({"messages": [{"role": "assistant", "content": "hi"}]})",
         "message 1 should be from the user (turns must alternate, starting with the user)"},
        {R"({"messages": [{"role": "user", "content": "a"}, {"role": "user", "content": "b"}]})",
         "message 2 should be from the assistant (turns must alternate, starting with the user)"},
        {R"({"messages": [{"role": "user", "content": "a"}]})",
         "ends with a question that has no answer"},
        {R"({"messages": [{"role": "user", "content": [{"type": "text", "text": "a"}]}]})",
         "message 1 has a role or content that is not a string"},
        {R"({"messages": [{"role": "user"}]})",
         "message 1 is not {\"role\": ..., \"content\": ...}"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text);
        put(c.text);
        history_load_data loaded = history_load(path);
        EXPECT_EQ(loaded.problem, c.problem);
        EXPECT_TRUE(loaded.history.messages.empty());
        EXPECT_EQ(contents(), c.text); // never touched
    }
}

// Each save passes only the newly added exchange, so the function has to join it to what the file
// holds at that moment. Were one run to write over another's turn, the total of 8 × 10 exchanges
// would come out short.
TEST_F(HistoryFile, KeepsEveryRunsExchangesWhenRunsWriteAtOnce)
{
    // Runs that each read the file before the others wrote, then add their turns one by one.
    constexpr int runs = 8;
    constexpr int turns = 10;
    for (const bool made_before : {false, true}) {
        SCOPED_TRACE(made_before ? "a file to continue" : "no file yet");
        fs::remove(path);
        if (made_before)
            put(R"({"system": "s", "messages": [{"role": "user", "content": "q first"},)"
                R"( {"role": "assistant", "content": "a first"}]})");
        std::vector<pid_t> children;
        for (int run = 0; run < runs; ++run) {
            const pid_t child = ::fork();
            ASSERT_GE(child, 0);
            // The child leaves through _exit, so it never returns into the test framework and runs
            // no TearDown, which would delete the directory the other runs are writing to. Its
            // exit status is how it reports a failed save to the parent.
            if (child == 0) {
                bool all_kept = true;
                for (int turn = 0; turn < turns; ++turn) {
                    history_data added;
                    const std::string name = std::to_string(run) + "." + std::to_string(turn);
                    history_add(added, "q " + name, "a " + name);
                    // The save stands to the left of && so that it runs on each turn, even after
                    // an earlier one has failed.
                    all_kept = !failed(history_save(path, added.messages, "s").why) && all_kept;
                }
                ::_exit(all_kept ? 0 : 1);
            }
            children.push_back(child);
        }
        for (const pid_t child : children) {
            int status = 0;
            ASSERT_EQ(::waitpid(child, &status, 0), child);
            EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
        }
        const history_load_data loaded = history_load(path);
        ASSERT_EQ(loaded.problem, "");
        const auto &messages = loaded.history.messages;
        const std::size_t before = made_before ? 2 : 0;
        ASSERT_EQ(messages.size(), before + 2 * runs * turns);
        if (made_before) {
            EXPECT_EQ(messages[0].content, "q first");
        }
        // Each run's turns, in the order it took them, with their answers after them.
        std::vector<int> next_turn(std::size_t{runs}, 0);
        for (std::size_t i = before; i < messages.size(); i += 2) {
            const std::string &question = messages[i].content;
            // In "q 3.7" index 2 is the run's digit, giving 3. A single digit is read, so runs
            // must not go above 10.
            const auto run = static_cast<std::size_t>(question[2] - '0');
            ASSERT_EQ(question, "q " + std::to_string(run) + "." + std::to_string(next_turn[run]));
            EXPECT_EQ(messages[i + 1].content, "a" + question.substr(1));
            ++next_turn[run];
        }
        EXPECT_EQ(std::distance(fs::directory_iterator(dir), fs::directory_iterator()), 1);
    }
}

// Fills the file to ten bytes below the limit, so that one more exchange cannot fit and the save
// must make room. The result must still load, since a file over the limit is refused when read.
TEST_F(HistoryFile, StaysReadableByDroppingTheOldestExchanges)
{
    // Sixteen exchanges of about a mebibyte, a few bytes short of the most that is read.
    history_data full;
    // Each question has 2^19 filler bytes and each answer 2^19 - 200, which leaves 16 × 200 = 3200
    // bytes under sixteen mebibytes for the "old n" labels and the JSON around the messages.
    for (int n = 0; n < 16; ++n)
        history_add(full, "old " + std::to_string(n) + std::string(1u << 19, 'q'),
                    std::string((1u << 19) - 200, 'a'));
    std::string text = history_to_json(full, "Be brief.");
    ASSERT_LT(text.size(), history_longest_file);
    // Pads the last answer up to the exact size wanted. The letter 'a' needs no escape in JSON, so
    // each one added makes the text one byte longer.
    full.messages.back().content += std::string(history_longest_file - text.size() - 10, 'a');
    text = history_to_json(full, "Be brief.");
    ASSERT_EQ(text.size(), history_longest_file - 10);
    put(text);

    history_data added;
    history_add(added, "new question", "New answer.");
    const history_save_data saved = history_save(path, added.messages, "Be brief.");
    ASSERT_FALSE(failed(saved.why)) << failure_reason(saved.why);
    EXPECT_TRUE(saved.trimmed);
    EXPECT_LE(fs::file_size(path), history_longest_file);
    const history_load_data loaded = history_load(path);
    ASSERT_EQ(loaded.problem, "");
    EXPECT_EQ(loaded.history.system, "Be brief.");
    // Only the oldest exchange made way for the new one.
    const auto &messages = loaded.history.messages;
    ASSERT_EQ(messages.size(), 32u);
    // The q after the number matters: "old 1" alone would also match "old 10" to "old 15".
    EXPECT_EQ(messages[0].content.rfind("old 1q", 0), 0u);
    EXPECT_EQ(messages[30].content, "new question");
    EXPECT_EQ(messages[31].content, "New answer.");
}

TEST_F(HistoryFile, ReadsOnlyARegularFileAndNeverWaitsOnOne)
{
    // A FIFO with no writer would hold open(2) for ever.
    ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
    fs::create_directories(dir / "folder");
    { // one byte past what the program reads
        std::ofstream large(dir / "large.json", std::ios::binary);
        // The opening is 28 bytes and the closing 2, so 28 + (16 MiB - 29) + 2 comes to 16 MiB +
        // 1. The JSON is well formed, which leaves the size as the reason for refusal.
        large << R"({"messages": [], "system": ")" << std::string((16u << 20) - 29, 's') << "\"}";
    }
    ASSERT_EQ(fs::file_size(dir / "large.json"), (16u << 20) + 1);
    const struct {
        const char *name;
        const char *problem;
    } cases[] = {
        {"fifo", "is not a regular file"},
        {"folder", "cannot be read: Is a directory"},
        {"large.json", "cannot be read: File too large"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const history_load_data loaded = history_load((dir / c.name).string());
        EXPECT_EQ(loaded.problem, c.problem);
        EXPECT_TRUE(loaded.history.messages.empty());
    }
}

TEST_F(HistoryFile, ThroughALinkReplacesTheFileItLeadsTo)
{
    fs::create_directories(dir / "kept");
    const fs::path real = dir / "kept" / "real.json";
    std::ofstream(real) << R"({"system": "s", "messages": []})";
    // The link's target is relative, so it is resolved from the link's own directory and not from
    // the working directory of the process.
    fs::create_symlink(fs::path("kept") / "real.json", path);
    ASSERT_FALSE(failed(history_can_write(path)));
    ASSERT_FALSE(failed(history_save(path, three_exchanges().messages, "s").why));
    // Renaming a new file onto the link's own name would have replaced the link with a regular
    // file; it must survive with its target unchanged.
    EXPECT_TRUE(fs::is_symlink(path));
    EXPECT_EQ(fs::read_symlink(path), fs::path("kept") / "real.json");
    EXPECT_EQ(history_load(real.string()).history.messages.size(), 6u);
    // The temporary was made beside the file it replaced, and is gone.
    EXPECT_EQ(std::distance(fs::directory_iterator(dir), fs::directory_iterator()), 2);
    EXPECT_EQ(std::distance(fs::directory_iterator(dir / "kept"), fs::directory_iterator()), 1);
}

TEST_F(HistoryFile, AFailedWriteLeavesNothingBehind)
{
    // Paths no one can write, root included: a directory, and a file posing as one.
    fs::create_directories(dir / "taken" / "inside");
    // A regular file at path makes path + "/talk.json" impossible, as a file cannot serve as a
    // directory. Its two bytes must still be there at the end.
    put("{}");
    const struct {
        std::string target;
        const char *reason;
    } cases[] = {
        {(dir / "taken").string(), "Is a directory"},
        {path + "/talk.json", "Not a directory"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.target);
        const std::string said =
            "voiceqa: cannot write history file '" + c.target + "': " + c.reason + "\n";
        // Told as values: nothing is printed below the program itself.
        testing::internal::CaptureStderr();
        const failure checked = history_can_write(c.target);
        const failure saved = history_save(c.target, three_exchanges().messages, "s").why;
        EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
        ASSERT_EQ(checked.lines.size(), 1u);
        EXPECT_EQ(checked.lines[0].stream, failure_stream::error);
        EXPECT_EQ(checked.lines[0].text, said);
        ASSERT_EQ(saved.lines.size(), 1u);
        EXPECT_EQ(saved.lines[0].stream, failure_stream::error);
        // Only the start is compared for the save, so its reason may be worded differently; the
        // check's text above is matched whole.
        EXPECT_EQ(
            saved.lines[0].text.rfind("voiceqa: cannot write history file '" + c.target + "': ", 0),
            0u)
            << saved.lines[0].text;
    }
    EXPECT_EQ(contents(), "{}");
    // Only what the test made: no temporary was left.
    EXPECT_EQ(std::distance(fs::directory_iterator(dir), fs::directory_iterator()), 2);
    EXPECT_TRUE(fs::exists(dir / "taken" / "inside"));
}

TEST(ClosingPhrase, MatchesThePhraseOnItsOwnWhateverTheCaseAndPunctuation)
{
    const std::vector<std::string> phrases = {"goodbye", "bye", "stop", "that's all",
                                              "thank you, goodbye"};
    // The whole utterance has to equal a phrase once case, punctuation and outer spaces are set
    // aside: "That's all." and "thats all" both match "that's all", whereas "stop the music"
    // merely starts with a phrase and "by" is only part of one.
    const struct {
        const char *said;
        bool closes;
    } cases[] = {
        {"Goodbye.", true},
        {"bye!", true},
        {"  STOP  ", true},
        {"That's all.", true},
        {"thats all", true},
        {"Thank you, goodbye!", true},
        {"thank you goodbye", true},
        {"goodbye for now", false},
        {"stop the music", false},
        {"", false},
        {"...", false},
        {"by", false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.said);
        EXPECT_EQ(history_is_closing_phrase(c.said, phrases), c.closes);
    }
    EXPECT_TRUE(history_is_closing_phrase("Over and out.", {"over and out"}));
    EXPECT_FALSE(history_is_closing_phrase("Goodbye.", {"over and out"}));
}

TEST(SameQuestion, DiffersOnlyInCaseSpacingAndFinalPunctuation)
{
    // Stricter than the closing phrases: punctuation inside the sentence counts, so "it's late"
    // and "its late" differ. Runs of spaces and tabs count as one space, the ends are trimmed, and
    // marks at the very end are dropped, so "how far is it..." equals "how far is it".
    const struct {
        const char *asked;
        const char *final;
        bool same;
    } cases[] = {
        {"what is the capital of france", "What is the capital of France?", true},
        {"what is  the\tcapital ", " what is the capital", true},
        {"how far is it", "how far is it...", true},
        {"", "", true},
        {"what is the capital", "what is the capital of france", false},
        {"it's late", "its late", false},
        {"what, is it", "what is it", false},
        {"what is it", "what is", false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.asked) + " | " + c.final);
        EXPECT_EQ(history_same_question(c.asked, c.final), c.same);
    }
}

} // namespace
