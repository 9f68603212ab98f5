// The streamed answer's loop as its two users see it: the answer played at once
// (live_answer.cpp) and the answer held while the question may still go on (held_answer.cpp).
#pragma once

#include "app/live_answer.hpp"
#include "app/settings.hpp"
#include "audio/audio_engine.hpp"
#include "audio/playback_feed.hpp"
#include "net/curl_handles.hpp"
#include "net/session.hpp"
#include "runtime/cancel.hpp"
#include "services/answer_stream.hpp"
#include "services/anthropic_messages.hpp"
#include "services/deepgram_live.hpp"
#include "services/deepgram_speak.hpp"
#include "services/speech_queue.hpp"
#include "text/sentences.hpp"

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

// What the speech service overhears, for its words to be judged: the answer's own echo, or the
// user's, who then begins the next question in the sound they were heard in.
struct overheard_data {
    std::vector<std::int16_t> sound; // the last seconds of it, cleaned
    std::uint64_t sound_from = 0;    // where `sound` begins in it, in samples
    std::uint64_t taken = 0;         // samples taken so far
    // Where the speaker was as the sound came, now and then: (cleaned frame, frames played).
    std::vector<std::pair<std::uint64_t, std::uint64_t>> played_at;
    std::optional<std::uint64_t> speech_onset; // the service's latest, in cleaned frames
    std::optional<std::uint64_t> user_from;    // the user's words begin there: the answer stops
    bool lost = false; // memory ran out: its words go unjudged, its sound is not kept
};

// Everything the answer's loop owns: the three parts it drives, and what joins them.
struct live_answer_data {
    curl_multi_ptr multi; // the stream's and the queue's transfers, which leave it first
    streamed_answer_data *out = nullptr;
    ai_options answer_options; // the stream and the queue point at these
    dg_speak_options speak_options;
    answer_stream_data stream;
    sentences_data splitter;
    speech_queue_data queue;
    playback_feed_data feed; // its piece `i` is the queue's piece `i`
    bool failed = false;     // the answer stops after what was given to the device
    streamed_answer_hooks_data hooks;

    // Listening while it plays: the audio thread drives both devices.
    audio_engine_data engine;
    bool listening = false;
    bool drained = false;                 // the thread played out all it was given
    dg_live_data *overheard_by = nullptr; // the speech service hears what the thread cleans
    std::vector<std::int16_t> cleaned;    // taken from the thread, on its way to the service
    overheard_data overheard;
    bool device_ok = true;
    bool barged_in = false;

    // Asked before the question was known to have ended: nothing plays or prints until
    // released, and only the first piece is spoken ahead.
    bool held = false;
    bool answer_line_due = false;

    // The answer's own scope, inside the turn's: a barge-in or dropping a held answer
    // cancels it, and every transfer of the answer stops with it.
    std::optional<cancel_scope> cancel;

    // The local voice: it speaks every piece, or those the speech service could not.
    bool local_voice = false;
    std::string local_language;
    bool told_local = false; // the user was told once that it stood in
};

// Sets the loop up and starts the answer stream; false after saying why not.
bool live_answer_start(live_answer_data &live, std::string_view question,
                       const settings_data &settings, curl_session_data &session,
                       const ai_conversation_data *conversation, const cancel_scope &turn,
                       streamed_answer_data &out);

// Takes the transfers that ended off the multi handle and deals with each.
void live_answer_take_finished(live_answer_data &live);

// Starts what is due: the answer stream again after a retry delay, and the speak requests of
// the pieces close enough to the one playing.
void live_answer_start_due(live_answer_data &live, std::chrono::steady_clock::time_point now);

// Removes every transfer from the multi handle, so each handle can be cleaned up.
void live_answer_stop_all(live_answer_data &live);

// What playing needs beyond the answer: whom to tell when it speaks, and the microphone to
// listen on while it does.
void live_answer_prepare_playing(live_answer_data &live, const streamed_answer_hooks_data &hooks,
                                 snd_pcm_t *listen_on);

// What the user heard of the answer by `played` frames: the pieces played in full, then the
// words of the one cut, by the share of its audio that played.
std::string live_answer_heard(const live_answer_data &live, std::uint64_t played);

// Runs the answer to its end, playing it; true once the whole answer has played.
bool live_answer_play(std::unique_ptr<live_answer_data> live);
