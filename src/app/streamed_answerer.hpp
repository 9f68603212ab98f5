// The answerer that speaks the answer sentence by sentence while it is being written, and
// listens over it when the user may speak over it.
#pragma once

#include "app/eager.hpp"
#include "app/settings.hpp"
#include "app/turn_io.hpp"
#include "audio/capture.hpp"
#include "audio/playback.hpp"
#include "net/http_reply.hpp"
#include "net/session.hpp"
#include "services/anthropic_messages.hpp"
#include "services/deepgram_live.hpp"

#include <string_view>

// What the answer spoken while written may use; the pointers are optional.
struct streamed_answerer_context_data {
    const settings_data &settings;
    curl_session_data &session;
    turn_display &display;
    const cancel_scope &cancel;                         // the turn's
    const ai_conversation_data *conversation = nullptr; // what the question continues
    audio_recorder_data *recorder = nullptr; // listened on while the answer plays (--barge-in)
    dg_live_data *live = nullptr;            // hears what is listened to as well
    eager_data *eager = nullptr;             // holds the answer asked during the last pause
};

class streamed_answerer final : public answerer {
  public:
    explicit streamed_answerer(const streamed_answerer_context_data &context) : context_(context) {}
    // Plays the answer asked during the last pause if it asked this question, else asks and
    // plays; false after saying why not, or when the user spoke over it (noted in the record,
    // with what was heard of the answer).
    bool answer(std::string_view question, turn_record &record) override;

  private:
    streamed_answerer_context_data context_;
};
