// The turn driven through fakes of its parts: the order of its stages, how it ends, and the
// running account it prints, byte for byte, with no device and no service.
#include "app/question.hpp"
#include "app/report.hpp"
#include "app/turn.hpp"
#include "console/messages.hpp"
#include "net/http_reply.hpp"
#include "runtime/signals.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace {

using events = std::vector<std::string>;

// Standard output and error sent to temporary files while it lives; what they received once
// taken.
class captured_output {
  public:
    // Each begin call stores the original descriptor through its reference argument while the file
    // members are being initialised. Standard output is redirected first, then standard error.
    captured_output()
        : out_(begin(STDOUT_FILENO, saved_out_)), err_(begin(STDERR_FILENO, saved_err_))
    {
    }
    // A copy would restore and close the same saved descriptors a second time.
    captured_output(const captured_output &) = delete;
    captured_output &operator=(const captured_output &) = delete;
    // Puts the real streams back even when the test leaves before taking the output.
    ~captured_output() { take(); }

    // Ends the capture (once) and returns what standard output and error received.
    std::pair<std::string, std::string> take()
    {
        // A saved descriptor of 0 or more means the capture is still running. end sets it to -1,
        // so a later call, such as the destructor's, skips the closed files and returns the texts
        // kept from the first.
        if (saved_out_ >= 0) {
            // Flushed while the descriptors still point to the files; text left in the buffers
            // would otherwise come out on the real streams after the switch.
            std::fflush(stdout);
            std::fflush(stderr);
            end(STDOUT_FILENO, saved_out_);
            end(STDERR_FILENO, saved_err_);
            stdout_text_ = read_all(out_);
            stderr_text_ = read_all(err_);
        }
        return {stdout_text_, stderr_text_};
    }

  private:
    static std::FILE *begin(int fd, int &saved)
    {
        // Output printed earlier but still buffered must leave first, or it would be counted as
        // part of the capture.
        std::fflush(fd == STDOUT_FILENO ? stdout : stderr);
        std::FILE *file = std::tmpfile();
        // Keeps the original open under another number, since dup2 closes what fd referred to
        // before.
        saved = ::dup(fd);
        ::dup2(::fileno(file), fd);
        return file;
    }
    static void end(int fd, int &saved)
    {
        ::dup2(saved, fd);
        ::close(saved);
        // Marks this stream as restored, which is what take tests.
        saved = -1;
    }
    // Reads the whole file and closes it, which also removes it, as it came from tmpfile. It can
    // therefore be called only once for each file.
    static std::string read_all(std::FILE *file)
    {
        std::string text;
        // The redirected descriptor shares its offset with this file, so after the writes it
        // stands at the end.
        std::rewind(file);
        char buffer[512];
        std::size_t got = 0;
        while ((got = std::fread(buffer, 1, sizeof buffer, file)) > 0)
            text.append(buffer, got);
        std::fclose(file);
        return text;
    }

    // These must be declared before the two files. Members are initialised in order of
    // declaration, so placed later, the -1 would overwrite the descriptor that begin had just
    // saved.
    int saved_out_ = -1;
    int saved_err_ = -1;
    std::FILE *out_;
    std::FILE *err_;
    std::string stdout_text_;
    std::string stderr_text_;
};

const char *phase_name(turn_phase phase)
{
    switch (phase) {
    case turn_phase::waiting:
        return "waiting";
    case turn_phase::listening:
        return "listening";
    case turn_phase::transcribing:
        return "transcribing";
    case turn_phase::thinking:
        return "thinking";
    case turn_phase::idle:
        return "idle";
    }
    return "?";
}

const char *cue_name(earcon_kind kind)
{
    switch (kind) {
    case earcon_kind::listening_starts:
        return "listening starts";
    case earcon_kind::listening_ends:
        return "listening ends";
    case earcon_kind::turn_failed:
        return "turn failed";
    }
    return "?";
}

// Writes what the turn shows into the same log as the other fakes, so one list gives the order
// across all the parts.
struct fake_display final : turn_display {
    explicit fake_display(events &log) : log_(log) {}
    void phase(turn_phase phase) override
    {
        log_.push_back(std::string("phase ") + phase_name(phase));
    }
    void stage(const char *stage) override { log_.push_back(std::string("stage ") + stage); }
    void cue(earcon_kind kind) override { log_.push_back(std::string("cue ") + cue_name(kind)); }
    events &log_;
};

// What the question's recording hears.
enum class heard { question, silence, typed };

// Records as a microphone and the speech service would: listening between its phases and
// cues, then the transcript as the real turn shows it.
struct fake_question final : question_source {
    fake_question(events &log, fake_display &display, heard what)
        : log_(log), display_(display), what_(what)
    {
    }
    std::optional<std::string> question(turn_record &record) override
    {
        log_.push_back("question");
        // A typed question opens no microphone: no cue, no listening phase, and record.listened
        // stays unset, which the test checks at the end of the case.
        if (what_ == heard::typed)
            return "what is the capital of france";
        display_.cue(earcon_kind::listening_starts);
        display_.phase(turn_phase::listening);
        display_.phase(turn_phase::thinking);
        display_.cue(earcon_kind::listening_ends);
        record.listened = true;
        // Silence is told by the record, not only by the missing question: record.silent is what
        // makes the outcome no_speech instead of failed. No later stage begins, so the result
        // still names "recording".
        if (what_ == heard::silence) {
            std::fputs(msg::no_speech, stderr);
            record.silent = true;
            return std::nullopt;
        }
        // The real functions are called here. The first puts "stage transcription" in the log
        // through the display; the second accepts the question, and the transcript line expected
        // on standard output comes from it, as no fake prints it.
        turn_stage_begins(record, display_, "transcription");
        return question_accept("what is the capital of france", record, nullptr);
    }
    // Logged so that the cases can show it is called once in every turn, also after silence, a
    // refusal or Ctrl-C.
    bool finish(turn_record &) override
    {
        log_.push_back("finish");
        return true;
    }
    events &log_;
    fake_display &display_;
    heard what_;
};

// How the answer goes.
enum class answered { whole, spoken_while_written, refused, ctrl_c };

struct fake_answerer final : answerer {
    fake_answerer(events &log, fake_display &display, answered how)
        : log_(log), display_(display), how_(how)
    {
    }
    // The question is logged as received, which shows that the accepted transcript reaches the
    // answerer unchanged.
    bool answer(std::string_view question, turn_record &record) override
    {
        log_.push_back("answer " + std::string(question));
        switch (how_) {
        case answered::whole:
            // Only the record is filled; printing the answer and starting the speech stage are
            // left to the turn.
            record.answer = "Paris.";
            return true;
        case answered::spoken_while_written:
            // Here the answerer speaks and prints by itself, so it starts the speech stage from
            // inside the answer. The case expects no "speak" entry and the answer line just once.
            turn_stage_begins(record, display_, "speech"); // its first sound
            record.answer = "Paris.";
            std::printf(msg::answer_line, "Paris.");
            return true;
        case answered::refused:
            std::fputs("voiceqa: language model service: HTTP 400: Bad question.\n", stderr);
            return false;
        case answered::ctrl_c:
            // The handler installed by signals_install has run by the time raise returns. Without
            // that handler the default action would end the test program.
            std::raise(SIGINT); // as the user would, while the answer is awaited
            return false;
        }
        return false;
    }
    events &log_;
    fake_display &display_;
    answered how_;
};

struct fake_speaker final : speaker {
    fake_speaker(events &log, bool plays) : log_(log), plays_(plays) {}
    bool speak(std::string_view answer, turn_record &record) override
    {
        log_.push_back("speak " + std::string(answer));
        if (!plays_) {
            // The message is printed without a line end, so the expected error text has none
            // either.
            report_unterminated(record, msg::playback_failed);
            return false;
        }
        // Marks the moment of the first sound, as a speaker that really plays would.
        record.first_sample_at = turn_clock::now();
        return true;
    }
    events &log_;
    bool plays_;
};

struct turn_case {
    const char *name;
    heard question;
    answered answer;
    bool plays;
    events log;
    turn_outcome outcome;
    const char *stage; // null: every stage completed
    const char *out;
    const char *err;
};

// The log of any spoken question up to its transcription; joined adds what follows in each case.
const events heard_question = {"question",       "cue listening starts", "phase listening",
                               "phase thinking", "cue listening ends",   "stage transcription"};

events joined(events first, const events &then)
{
    first.insert(first.end(), then.begin(), then.end());
    return first;
}

TEST(Turn, RunsItsStagesInOrderAndPrintsTheRunningAccount)
{
    signals_install(); // Ctrl-C marks the turn interrupted, as in the program
    // Every log ends with "finish" and "phase idle". The failure cue follows for silence and for
    // failures, but not when the user pressed Ctrl-C. A failed stage is named by the last one
    // begun: "answer" for a refusal, "speech" when the playback fails.
    const turn_case cases[] = {
        {"default", heard::question, answered::whole, true,
         joined(heard_question, {"stage answer", "answer what is the capital of france",
                                 "stage speech", "speak Paris.", "finish", "phase idle"}),
         turn_outcome::answered, nullptr,
         "Transcript: what is the capital of france\nAI answer: Paris.\n", ""},
        {"typed",
         heard::typed,
         answered::whole,
         true,
         {"question", "stage answer", "answer what is the capital of france", "stage speech",
          "speak Paris.", "finish", "phase idle"},
         turn_outcome::answered,
         nullptr,
         "AI answer: Paris.\n",
         ""},
        {"-s, nothing said",
         heard::silence,
         answered::whole,
         true,
         {"question", "cue listening starts", "phase listening", "phase thinking",
          "cue listening ends", "finish", "phase idle", "cue turn failed"},
         turn_outcome::no_speech,
         "recording",
         "",
         "no speech heard\n"},
        {"--stream", heard::question, answered::spoken_while_written, true,
         joined(heard_question, {"stage answer", "answer what is the capital of france",
                                 "stage speech", "finish", "phase idle"}),
         turn_outcome::answered, nullptr,
         "Transcript: what is the capital of france\nAI answer: Paris.\n", ""},
        {"the answer refused", heard::question, answered::refused, true,
         joined(heard_question, {"stage answer", "answer what is the capital of france", "finish",
                                 "phase idle", "cue turn failed"}),
         turn_outcome::failed, "answer", "Transcript: what is the capital of france\n",
         "voiceqa: language model service: HTTP 400: Bad question.\n"},
        {"the playback failed", heard::question, answered::whole, false,
         joined(heard_question,
                {"stage answer", "answer what is the capital of france", "stage speech",
                 "speak Paris.", "finish", "phase idle", "cue turn failed"}),
         turn_outcome::failed, "speech",
         "Transcript: what is the capital of france\nAI answer: Paris.\n", "failure in playback"},
        {"Ctrl-C after listening", heard::question, answered::ctrl_c, true,
         joined(heard_question,
                {"stage answer", "answer what is the capital of france", "finish", "phase idle"}),
         turn_outcome::interrupted, "answer", "Transcript: what is the capital of france\n", ""},
    };
    for (const turn_case &c : cases) {
        SCOPED_TRACE(c.name);
        // A new log, record and set of fakes for each case, so nothing from one turn shows in the
        // next.
        events log;
        fake_display display(log);
        fake_question question(log, display, c.question);
        fake_answerer answer(log, display, c.answer);
        fake_speaker speech(log, c.plays);
        turn_io io{question, answer, speech, display};
        turn_plan plan;
        // Tells the turn that the answer is spoken while it is written, so that it does not speak
        // it again.
        plan.answer_speaks = c.answer == answered::spoken_while_written;
        turn_record record;
        captured_output output;
        // The outer scope watches for the signal and the turn's scope is its child, so Ctrl-C
        // reaches the turn through its parent.
        const cancel_scope run(signals_interrupted);
        const cancel_scope turn(&run);
        const turn_result result = turn_run(plan, io, record, turn);
        turn_end_shown(display, result, false);
        // Taken before the checks, so that gtest's own failure messages go to the real output and
        // not into the capture.
        const auto [out, err] = output.take();
        EXPECT_EQ(log, c.log);
        EXPECT_EQ(result.outcome, c.outcome);
        // EXPECT_STREQ accepts two null pointers as equal, which is how a turn that completed
        // every stage passes.
        EXPECT_STREQ(result.stage, c.stage);
        EXPECT_EQ(out, c.out);
        EXPECT_EQ(err, c.err);
        EXPECT_EQ(result.signal, c.answer == answered::ctrl_c ? SIGINT : 0);
        EXPECT_EQ(record.listened, c.question != heard::typed);
        // The interrupt mark outlives the turn. Left set by the Ctrl-C case, it would interrupt
        // whatever turn runs next in this process.
        signals_clear_interrupt();
    }
}

// Checks which fact wins when several hold. Speaking over the answer comes before a signal, and a
// signal comes before a completed answer, so SIGINT after the answer still gives interrupted. The
// stage is given exactly when the turn did not complete.
TEST(Turn, EndsAsTheRecordSays)
{
    struct row {
        const char *name;
        bool completed;
        bool silent, closing, barged_in;
        int signal;
        turn_outcome outcome;
        bool stage_given;
    } rows[] = {
        {"answered", true, false, false, false, 0, turn_outcome::answered, false},
        {"failed", false, false, false, false, 0, turn_outcome::failed, true},
        {"nothing heard", false, true, false, false, 0, turn_outcome::no_speech, true},
        {"a closing phrase", false, false, true, false, 0, turn_outcome::closing_phrase, true},
        {"spoken over", false, false, false, true, 0, turn_outcome::barged_in, true},
        {"spoken over, then a signal", false, false, false, true, SIGTERM, turn_outcome::barged_in,
         true},
        {"a signal", false, false, false, false, SIGTERM, turn_outcome::interrupted, true},
        {"a signal after the answer", true, false, false, false, SIGINT, turn_outcome::interrupted,
         false},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        turn_record record;
        // The same stage in every row, so a null stage in the result can come only from the turn
        // having completed.
        record.stage = "answer";
        record.silent = r.silent;
        record.closing = r.closing;
        record.barged_in = r.barged_in;
        const turn_result result = turn_result_of(r.completed, record, r.signal);
        EXPECT_EQ(result.outcome, r.outcome);
        EXPECT_STREQ(result.stage, r.stage_given ? "answer" : nullptr);
        // The signal is kept even when it does not decide the outcome, as in the row spoken over
        // and then signalled.
        EXPECT_EQ(result.signal, r.signal);
    }
}

// Being spoken over and being stopped by a signal share the status "interrupted"; only the reason
// tells them apart. Answered and failed turns give a null reason.
TEST(Turn, ReportsItsStatusForJson)
{
    struct row {
        turn_outcome outcome;
        const char *status;
        const char *reason;
    } rows[] = {
        {turn_outcome::answered, "answered", nullptr},
        {turn_outcome::no_speech, "no_speech", "no speech heard"},
        {turn_outcome::closing_phrase, "closing_phrase", "closing phrase"},
        {turn_outcome::barged_in, "interrupted", "stopped by the user speaking over it"},
        {turn_outcome::interrupted, "interrupted", "interrupted"},
        {turn_outcome::failed, "failed", nullptr}, // what the turn said is the reason
    };
    for (const row &r : rows) {
        // Only the outcome is set, so the status and reason must follow from it alone.
        turn_result result;
        result.outcome = r.outcome;
        const report_status_data status = report_status(result);
        EXPECT_STREQ(status.status, r.status);
        EXPECT_STREQ(status.reason, r.reason);
    }
}

} // namespace
