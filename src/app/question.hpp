// The turn's question: typed, transcribed from a given file, or recorded (live transcribed
// while it is heard, or uploaded once it ends).
#pragma once

#include "app/eager.hpp"
#include "app/settings.hpp"
#include "app/turn_io.hpp"
#include "app/turn_record.hpp"
#include "audio/capture.hpp"
#include "audio/playback.hpp"
#include "audio/wav.hpp"
#include "net/http_reply.hpp"
#include "net/session.hpp"
#include "services/deepgram_live.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

// What the question may use; the pointers are optional.
struct question_context_data {
    const settings_data &settings;
    curl_session_data &session;
    turn_display &display;
    const cancel_scope &cancel;              // the turn's
    wav_input_data *input = nullptr;         // the question file (-i), else it is recorded
    audio_recorder_data *recorder = nullptr; // kept open between questions
    dg_live_data *live = nullptr;            // transcribed live when set
    eager_data *eager = nullptr;             // asks during pauses when set (needs `live`)
    // The words that interrupted the last answer, which begin this question.
    const std::vector<std::int16_t> *heard_before = nullptr;
    const std::vector<std::string> *closing_phrases = nullptr; // in a conversation
    void (*before_upload)() = nullptr;                         // runs between recording and upload
};

// The question source of a real turn.
class question_reader final : public question_source {
  public:
    explicit question_reader(const question_context_data &context) : context_(context) {}
    std::optional<std::string> question(turn_record &record) override;
    bool finish(turn_record &record) override;

  private:
    question_context_data context_;
};

// Records the question as the settings ask (after the push-to-talk key, between the
// earcons), into `record`; false when there is nothing to transcribe: interrupted, failed
// (said why), or no speech heard (said so, and noted in the record). `live` tells whether its
// audio went to the live transcription as it came.
bool question_record(const question_context_data &context, turn_record &record, bool &live);

// Shows the transcript and keeps it in the record; in a conversation a blank one or a closing
// phrase is no question (noted in the record), and nothing is returned.
std::optional<std::string> question_accept(std::string transcript, turn_record &record,
                                           const std::vector<std::string> *closing_phrases);
