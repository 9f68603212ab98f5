// The real parts of a turn (the console display, the question, the answerer and the speaker),
// put together as the settings ask.
#pragma once

#include "app/eager.hpp"
#include "app/output_target.hpp"
#include "app/question.hpp"
#include "app/settings.hpp"
#include "app/streamed_answerer.hpp"
#include "app/turn_console.hpp"
#include "app/turn_io.hpp"
#include "app/whole_answer.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

// What a turn works with; the pointers are optional.
struct turn_wiring_data {
    const settings_data &settings;
    curl_session_data &session;
    const cancel_scope &cancel;                         // the turn's
    const ai_conversation_data *conversation = nullptr; // what the question continues
    wav_input_data *input = nullptr;                    // the question file (-i)
    const output_target_data *output = nullptr;         // -o, else the answer is played
    int audio_fd = -1;                                  // the kept standard output, for -o -
    audio_recorder_data *recorder = nullptr;            // kept open between questions
    dg_live_data *live = nullptr;                       // the question is transcribed live
    bool eager = false;                                 // asks during pauses (needs `live`)
    const std::vector<std::int16_t> *heard_before = nullptr;
    const std::vector<std::string> *closing_phrases = nullptr;
    void (*before_upload)() = nullptr; // runs between recording and upload
};

class turn_parts {
  public:
    explicit turn_parts(const turn_wiring_data &wiring);
    turn_parts(const turn_parts &) = delete;
    turn_parts &operator=(const turn_parts &) = delete;

    // Runs the turn with these parts; see turn_run.
    turn_result run(turn_record &record);
    turn_display &display() { return display_; }

  private:
    turn_wiring_data wiring_;
    console_turn_display display_;
    eager_data eager_;
    question_reader question_;
    whole_answerer whole_;
    streamed_answerer streamed_;
    played_speaker played_;
    std::optional<file_speaker> file_;
    turn_plan plan_;
};
