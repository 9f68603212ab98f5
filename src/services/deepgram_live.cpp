// Live transcription over the speech service's listen socket: audio out as it is recorded,
// interim and final results back, the transcript once the service has finalized.
#include "services/deepgram_live.hpp"
#include "net/session.hpp"
#include "text/json_scan.hpp"

#include "audio/format.hpp"
#include "console/account.hpp"
#include "console/messages.hpp"
#include "net/exchange.hpp"
#include "net/http_reply.hpp"
#include "net/url.hpp"
#include "services/deepgram_listen.hpp"
#include "services/deepgram_live_messages.hpp"
#include "services/listen_socket.hpp"
#include "text/utf8.hpp"
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstring>
#include <thread>
#include <utility>

namespace {

using clock_type = std::chrono::steady_clock;

constexpr unsigned frames_per_second = audio_rate;
// Audio goes in frames of 100 ms, the most the service takes in one: every frame costs a
// hand-over to the socket's thread, a send and a wake-up, and five times as many of them
// cost the turn more than anything else it does.
constexpr std::size_t frame_samples = frames_per_second / 10;
// Overheard sound goes sooner: the service's word on an onset is worth most while it is fresh.
constexpr std::size_t overheard_frame_samples = frames_per_second / 25;
// So does the quiet of a pause: the service's final comes once it has heard enough of it.
constexpr std::size_t pause_frame_samples = frames_per_second / 50;
constexpr std::size_t cleaned_frame_samples = frames_per_second / 100;
constexpr auto keep_alive_interval = std::chrono::seconds(4);
constexpr auto settle_after_finalize = std::chrono::milliseconds(500);
// How far before the detector's end of speech the service's may fall: the two judge the
// same silence with different ears.
constexpr double settled_slack_s = 0.1;
// A result of the question before ends where this one began, give or take the rounding of
// its start and duration; one of this question's covers at least a frame of its audio.
constexpr double stale_slack_s = 0.01;
constexpr auto close_deadline = std::chrono::milliseconds(1000);
// A question's transcript is held to what the upload's whole reply may be: a service that
// keeps sending final results would otherwise fill memory.
constexpr std::size_t transcript_cap = curl_json_reply_cap;

// Gives up on a socket whose service has sent more than it may: it is closed at once, so
// nothing more of it is read.
void drop(dg_live_data &live, std::string why)
{
    listen_give_up(live, std::move(why));
    ws_close(live.socket, {}, std::chrono::milliseconds(0));
}

// Overheard words are kept for the caller to judge; a result of the question before, late, or
// the reply to its Finalize is not about this sound.
void take_overheard(dg_live_data &live, const dg_live_result_message_data &result)
{
    constexpr std::size_t most_kept = 64; // a caller that stopped taking them loses the oldest
    const auto start = static_cast<double>(live.overhear_start_frame) / frames_per_second;
    if (result.from_finalize || result.start + result.duration <= start + stale_slack_s ||
        result.transcript.find_first_not_of(' ') == std::string::npos)
        return;
    const auto frame_at = [start](double s) {
        return static_cast<std::uint64_t>(std::max(0.0, s - start) * frames_per_second /
                                          cleaned_frame_samples);
    };
    if (live.overheard_words.size() >= most_kept)
        live.overheard_words.erase(live.overheard_words.begin());
    live.overheard_words.push_back({result.transcript, frame_at(result.start),
                                    frame_at(result.start + result.duration), result.is_final});
}

void take_result(dg_live_data &live, const dg_live_result_message_data &result)
{
    if (live.overhearing && !live.active) {
        take_overheard(live, result);
        return;
    }
    // What a question before this one said, late: not this question's.
    const double question_start =
        static_cast<double>(live.question_start_frame) / frames_per_second;
    if (!live.active || live.failed ||
        result.start + result.duration <= question_start + stale_slack_s)
        return;
    // Before this question's Finalize, a result it answers is the last question's.
    if (result.from_finalize && !live.finalize_asked)
        return;
    const bool has_words = result.transcript.find_first_not_of(' ') != std::string::npos;
    if (has_words && result.is_final &&
        live.finals.size() + result.transcript.size() >= transcript_cap) {
        drop(live, "the transcript passed " + std::to_string(transcript_cap >> 20) + " MiB");
        return;
    }
    if (has_words && !live.first_word_at)
        live.first_word_at = clock_type::now();
    if (has_words && !result.language.empty())
        live.language = result.language;
    if (has_words) {
        account_verbose(msg::live_words, result.is_final ? "final" : "interim",
                        terminal_text(result.transcript).c_str());
        if (live.on_words != nullptr)
            live.on_words(live.words_context, result.transcript, result.is_final);
    }
    if (!result.is_final) {
        live.interim = result.transcript;
        if (has_words)
            live.settled_until.reset(); // the speaker went on
        return;
    }
    live.interim.clear();
    if (result.speech_final)
        live.settled_until = result.start + result.duration;
    else if (has_words)
        live.settled_until.reset();
    if (result.speech_final && !live.finalize_sent_at)
        live.speech_final = true;
    live.any_final = true;
    if (has_words) {
        if (!live.finals.empty())
            live.finals += ' ';
        live.finals += result.transcript;
    }
    if (result.from_finalize)
        live.finalized = true;
}

// Whether the service called the end of speech at `speech_end_s` (seconds of the stream) or
// after it, with no words heard since.
bool settled_past(const dg_live_data &live, double speech_end_s)
{
    return live.settled_until && *live.settled_until + settled_slack_s >= speech_end_s;
}

// Takes what the socket delivered since the last look.
void take_events(dg_live_data &live)
{
    for (auto &event : ws_take_events(live.socket)) {
        switch (event.kind) {
        case ws_event_kind::open:
        case ws_event_kind::closed:
        case ws_event_kind::failed:
            listen_socket_event(live, event);
            break;
        case ws_event_kind::sent:
            // Not the Finalize that ended an overheard answer, seen late.
            if (live.active && live.finalize_asked &&
                event.text.find("Finalize") != std::string::npos)
                live.finalize_sent_at = event.at;
            break;
        case ws_event_kind::text:
            if (auto result = dg_live_parse(event.text)) {
                take_result(live, *result);
            } else if (live.overhearing) {
                const auto at = dg_live_parse_speech_started(event.text);
                const double start =
                    static_cast<double>(live.overhear_start_frame) / frames_per_second;
                if (at && *at >= start) // not the question's, before it
                    live.speech_started_s = *at;
            }
            break;
        }
    }
}

void send_pending(dg_live_data &live, bool all, std::size_t frame = frame_samples)
{
    listen_send_pending(live, all, frame);
}

} // namespace

std::string dg_live_url(const dg_listen_options &listen)
{
    const std::string &base = listen.base_url;
    std::string url = base.rfind("https://", 0) == 0  ? "wss://" + base.substr(8)
                      : base.rfind("http://", 0) == 0 ? "ws://" + base.substr(7)
                                                      : base;
    return url + "/v1/listen?" +
           dg_listen_query(listen, "linear16", audio_rate, audio_channels,
                           "&interim_results=true&endpointing=300&vad_events=true");
}

bool dg_live_begin(dg_live_data &live, const dg_listen_options &listen, curl_session_data &session)
{
    live.active = false;
    if (live.refused)
        return false; // said when it was refused
    live.stall_timeout_s = session.transfer.stall_timeout_s;
    if (live.failed) {
        ws_close(live.socket, {}, std::chrono::milliseconds(0));
        live.failed = false;
        live.failure.clear();
    }
    if (!live.socket.session) {
        auto options = listen_socket_options(dg_live_url(listen), session);
        if (!options)
            return false; // the upload says what is wrong with the key
        options->idle_interval = keep_alive_interval;
        options->idle_text = R"({"type":"KeepAlive"})";
        std::string problem;
        live.requested_at = clock_type::now();
        if (!ws_open(live.socket, *options, problem)) {
            account_verbose(msg::live_fallback, problem.c_str());
            return false;
        }
        live.connecting = true;
        live.frames_sent = 0;
    }
    live.active = true;
    live.question_start_frame = live.frames_sent + live.pending.size();
    live.finals.clear();
    live.interim.clear();
    live.language.clear();
    live.any_final = false;
    live.speech_final = false;
    live.finalized = false;
    live.finalize_asked = false;
    live.settled_until.reset();
    live.finalize_sent_at.reset();
    live.first_word_at.reset();
    live.pausing = false;
    live.recording_started_at = clock_type::now();
    return true;
}

void dg_live_audio(dg_live_data &live, const std::int16_t *samples, std::size_t count) noexcept
{
    if (!live.active || live.failed)
        return;
    try {
        live.pending.insert(live.pending.end(), samples, samples + count);
        send_pending(live, false, live.pausing ? pause_frame_samples : frame_samples);
        take_events(live);
    } catch (const std::bad_alloc &) {
        listen_give_up(live, "out of memory");
    }
}

void dg_live_take(dg_live_data &live) noexcept
{
    if (!live.active || live.failed)
        return;
    try {
        take_events(live);
    } catch (const std::bad_alloc &) {
        listen_give_up(live, "out of memory");
    }
}

dg_live_result_data dg_live_finish(dg_live_data &live, dg_live_timing_data &timing,
                                   std::uint64_t speech_end_frame, const cancel_scope *cancel)
{
    dg_live_result_data result;
    live.active = live.active && !live.failed;
    if (live.active) {
        send_pending(live, true);
        live.finalize_asked = true;
        ws_send_text(live.socket, R"({"type":"Finalize"})");
    }
    // The service called the end of speech after the last words the detector heard: what
    // Finalize brings back is silence, not worth waiting for.
    const double speech_end_s =
        static_cast<double>(live.question_start_frame + speech_end_frame) / frames_per_second;
    auto settled = [&live, speech_end_s] { return settled_past(live, speech_end_s); };
    const auto finalized_at = clock_type::now();
    const auto stall_limit = finalized_at + std::chrono::seconds(live.stall_timeout_s);
    take_events(live);
    while (live.active && !live.failed && !live.finalized && !settled()) {
        // The service's 500 ms count from when Finalize left, behind the audio queued before it.
        const auto now = clock_type::now();
        const auto settled_at =
            live.finalize_sent_at ? *live.finalize_sent_at + settle_after_finalize : stall_limit;
        if (live.any_final && now >= settled_at)
            break;
        if (now >= stall_limit) {
            listen_give_up(live, "no final transcript within " +
                                     std::to_string(live.stall_timeout_s) + " s");
            break;
        }
        const auto next = live.any_final ? std::min(settled_at, stall_limit) : stall_limit;
        if (!listen_wait(live, next - now, cancel)) {
            live.active = false;
            result.outcome = dg_live_outcome::interrupted;
            return result;
        }
        take_events(live);
    }
    if (live.active && !live.failed && !live.finalized && settled())
        account_verbose("%s", msg::live_settled);
    const bool was_active = live.active;
    live.active = false;
    if (listen_key_refused(live, result.why)) {
        result.outcome = dg_live_outcome::key_refused;
        return result;
    }
    if (!was_active || live.failed) {
        result.reason = live.failed ? live.failure : "the socket was not open";
        return result;
    }
    timing.connect_s = live.connect_s;
    timing.final_s = listen_seconds_between(finalized_at, clock_type::now());
    if (live.first_word_at)
        timing.first_word_s =
            listen_seconds_between(live.recording_started_at, *live.first_word_at);
    result.outcome = dg_live_outcome::transcript;
    result.transcript = live.finals;
    result.language = live.language;
    return result;
}

bool dg_live_overhear_begin(dg_live_data &live)
{
    live.overhearing = false;
    live.speech_started_s.reset();
    live.overheard_words.clear();
    if (live.active || live.failed || !live.socket.session)
        return false;
    take_events(live); // what came before is not about this sound
    live.overhearing = !live.failed;
    live.overhear_start_frame = live.frames_sent + live.pending.size();
    return live.overhearing;
}

std::optional<std::uint64_t> dg_live_overhear(dg_live_data &live, const std::int16_t *samples,
                                              std::size_t count) noexcept
{
    if (!live.overhearing || live.failed)
        return std::nullopt;
    try {
        live.pending.insert(live.pending.end(), samples, samples + count);
        send_pending(live, false, overheard_frame_samples);
        take_events(live);
    } catch (const std::bad_alloc &) {
        listen_give_up(live, "out of memory");
        return std::nullopt;
    }
    if (!live.speech_started_s)
        return std::nullopt;
    // The first whole frame of the speech, as the detector counts frames.
    const double into =
        *live.speech_started_s * frames_per_second - static_cast<double>(live.overhear_start_frame);
    live.speech_started_s.reset();
    return static_cast<std::uint64_t>(std::ceil(std::max(0.0, into) / cleaned_frame_samples));
}

std::vector<dg_live_overheard_words_data> dg_live_overheard_take(dg_live_data &live)
{
    return std::exchange(live.overheard_words, {});
}

void dg_live_overhear_end(dg_live_data &live)
{
    if (!live.overhearing)
        return;
    live.overhearing = false;
    live.speech_started_s.reset();
    live.overheard_words.clear();
    if (live.failed || live.frames_sent + live.pending.size() == live.overhear_start_frame)
        return; // nothing was heard, nothing is to be settled
    try {
        send_pending(live, true, overheard_frame_samples);
        ws_send_text(live.socket, R"({"type":"Finalize"})");
    } catch (const std::bad_alloc &) {
        listen_give_up(live, "out of memory");
    }
}

std::string dg_live_transcript_so_far(const dg_live_data &live)
{
    if (live.interim.find_first_not_of(' ') == std::string::npos)
        return live.finals;
    return live.finals.empty() ? live.interim : live.finals + ' ' + live.interim;
}

bool dg_live_settled(const dg_live_data &live, unsigned silent_ms)
{
    if (!live.active || live.failed)
        return false;
    const double sent_s =
        static_cast<double>(live.frames_sent + live.pending.size()) / frames_per_second;
    return settled_past(live, sent_s - silent_ms / 1000.0);
}

void dg_live_end(dg_live_data &live)
{
    live.active = false;
    if (!live.socket.session)
        return;
    ws_close(live.socket, live.failed ? std::string() : R"({"type":"CloseStream"})",
             close_deadline);
}

dg_live_data::~dg_live_data()
{
    dg_live_end(*this);
}
