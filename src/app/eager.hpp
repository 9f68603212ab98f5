// Asking during a pause: the answer asked for early with the words heard so far, held while
// the speaker may go on, dropped when they do, released once the question has ended.
#pragma once

#include "app/live_answer.hpp"
#include "app/settings.hpp"
#include "app/turn_record.hpp"
#include "net/http_reply.hpp"
#include "net/session.hpp"
#include "services/anthropic_messages.hpp"
#include "services/deepgram_live.hpp"

#include <poll.h>

#include <string>
#include <string_view>
#include <vector>

// The answer asked early in the turn under way.
struct eager_data {
    eager_data(const settings_data &eager_settings, curl_session_data &eager_session,
               const ai_conversation_data *eager_conversation, const cancel_scope &turn)
        : settings(eager_settings), session(eager_session), cancel(turn),
          conversation(eager_conversation)
    {
    }
    const settings_data &settings;
    curl_session_data &session;
    const cancel_scope &cancel;               // the turn's: a held answer's scope lies inside it
    const ai_conversation_data *conversation; // what the question continues
    // Words that end the conversation rather than ask: never sent, so never asked early.
    const std::vector<std::string> *closing_phrases = nullptr;
    bool asked_in_pause = false; // the pause under way has its answer asked for
    std::string finals_asked;    // the settled words when it was asked
    streamed_answer_held_data early;
};

// Told after each piece of the recording how long the speaker has been silent (0 while
// speaking): asks with the words heard so far once a pause is worth answering, and again
// (dropping the answer before) whenever a final result changes the question during it,
// counting each in `record`; drops what was asked when the speaker goes on.
void eager_pause(eager_data &eager, dg_live_data &live, turn_record &record,
                 unsigned silent_ms) noexcept;

// The turn-taking model says the turn may have ended with `words` (spoken in `language`, when
// said): asks with them, dropping what was asked before, and counts it in `record`.
void eager_turn_may_end(eager_data &eager, const std::string &words, const std::string &language,
                        turn_record &record) noexcept;

// It says the speaker went on after all: what was asked is dropped.
void eager_turn_resumed(eager_data &eager) noexcept;

// Waits up to `timeout_ms` for one of `fds` (their revents say which), moving the held
// answer's transfers on meanwhile.
void eager_wait(eager_data &eager, pollfd *fds, unsigned count, int timeout_ms) noexcept;

// Drops the held answer, if any: nothing of it is played or printed.
void eager_drop(eager_data &eager);

// True, counting it as used in `record`, when the held answer is still usable and asked
// `question`; otherwise drops it and returns false.
bool eager_take(eager_data &eager, std::string_view question, turn_record &record);

// Plays the answer taken and finishes it as streamed_answer_speak would have; see
// streamed_answer_release.
bool eager_release(eager_data &eager, streamed_answer_data &out,
                   const streamed_answer_hooks_data &hooks, snd_pcm_t *listen_on);
