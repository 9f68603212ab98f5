// The answer asked for whole, then synthesized whole and played: the answerer and the
// speaker of a turn that does not stream.
#pragma once

#include "app/settings.hpp"
#include "app/turn_io.hpp"
#include "net/http_reply.hpp"
#include "net/session.hpp"
#include "services/anthropic_messages.hpp"

#include <optional>
#include <string_view>

// Asks the language model, within the conversation when given.
class whole_answerer final : public answerer {
  public:
    whole_answerer(const settings_data &settings, curl_session_data &session,
                   const ai_conversation_data *conversation, const cancel_scope &cancel)
        : settings_(settings), session_(session), conversation_(conversation), cancel_(cancel)
    {
    }
    bool answer(std::string_view question, turn_record &record) override;

  private:
    const settings_data &settings_;
    curl_session_data &session_;
    const ai_conversation_data *conversation_;
    const cancel_scope &cancel_;
};

// The answer's audio from the speak endpoint, or nothing after saying why.
std::optional<curl_response_data> whole_answer_synthesize(std::string_view answer,
                                                          const settings_data &settings,
                                                          curl_session_data &session,
                                                          const cancel_scope &cancel,
                                                          turn_record &record);

// Synthesizes the answer and plays it on the playback device.
class played_speaker final : public speaker {
  public:
    played_speaker(const settings_data &settings, curl_session_data &session,
                   const cancel_scope &cancel, turn_display &display)
        : settings_(settings), session_(session), cancel_(cancel), display_(display)
    {
    }
    bool speak(std::string_view answer, turn_record &record) override;

  private:
    const settings_data &settings_;
    curl_session_data &session_;
    const cancel_scope &cancel_;
    turn_display &display_;
};
