// The turn-taking listen socket: audio out in 80 ms chunks, the turn's events back; the
// question is over when the service ends its turn.
#include "services/deepgram_flux.hpp"
#include "services/deepgram_flux_messages.hpp"
#include "services/listen_socket.hpp"

#include "audio/format.hpp"
#include "console/account.hpp"
#include "console/messages.hpp"
#include "net/exchange.hpp"
#include "net/http_reply.hpp"
#include "net/url.hpp"
#include "text/utf8.hpp"

#include <algorithm>
#include <cstdio>
#include <utility>

namespace {

using clock_type = std::chrono::steady_clock;

// The chunk the service asks for: shorter ones cost hand-overs, longer ones delay its word.
constexpr std::size_t chunk_samples = audio_rate / 1000 * 80;
// Once the speaker pauses the quiet goes sooner: the service's word on the turn's end is all
// the turn waits for then.
constexpr std::size_t pause_chunk_samples = audio_rate / 1000 * 20;
// With no turn begun when the recording ends, what the service may still say of its last
// chunk comes within this, counted from when the socket opened if it opened later.
constexpr auto no_turn_settle = std::chrono::milliseconds(500);
constexpr std::size_t transcript_cap = curl_json_reply_cap;
// Overheard sound goes sooner still: the service's word on an onset is worth most while fresh.
constexpr std::size_t overheard_chunk_samples = audio_rate / 1000 * 20;
constexpr std::size_t overheard_kept = 64; // a caller that stopped taking them loses the oldest

const char *event_name(dg_flux_event event)
{
    switch (event) {
    case dg_flux_event::start_of_turn:
        return "StartOfTurn";
    case dg_flux_event::update:
        return "Update";
    case dg_flux_event::eager_end_of_turn:
        return "EagerEndOfTurn";
    case dg_flux_event::turn_resumed:
        return "TurnResumed";
    case dg_flux_event::end_of_turn:
        return "EndOfTurn";
    }
    // Reached only by a value outside the enumeration, since each named event returns above.
    return "?";
}

// Turns seconds into frames of a hundredth of a second, rounded to the nearest: 1.234 gives 123
// and 1.236 gives 124. A negative time becomes frame 0, as converting a negative number to an
// unsigned type would not be defined.
std::uint64_t frame_of(double seconds)
{
    return static_cast<std::uint64_t>(std::max(0.0, seconds) * 100 + 0.5);
}

// A turn heard over the answer: where it began, and its words so far, for the caller to judge.
void take_overheard_turn(dg_live_data &live, const dg_flux_turn_info_data &info)
{
    // Only the start of a turn sets the onset; dg_flux_overhear hands it out and clears it.
    if (info.event == dg_flux_event::start_of_turn)
        live.speech_started_s = info.audio_window_start;
    // A transcript that is empty or all spaces has nothing to judge; the onset above is kept even
    // so.
    if (info.transcript.find_first_not_of(' ') == std::string::npos)
        return;
    if (live.overheard_words.size() >= overheard_kept)
        live.overheard_words.erase(live.overheard_words.begin());
    live.overheard_words.push_back({info.transcript, frame_of(info.audio_window_start),
                                    frame_of(info.audio_window_end),
                                    info.event == dg_flux_event::end_of_turn});
}

// Applies one event to the question's turn state. It dereferences live.flux, so callers reach it
// only after dg_flux_begin or dg_flux_overhear_begin has made one.
void take_turn_info(dg_live_data &live, const dg_flux_turn_info_data &info)
{
    // Sound heard over the answer leaves here, before the question's words, language and callbacks
    // can be touched.
    if (live.overhearing) {
        take_overheard_turn(live, info);
        return;
    }
    dg_flux_turn_data &turn = *live.flux;
    const bool has_words = info.transcript.find_first_not_of(' ') != std::string::npos;
    // Checked before anything is stored, against the finished turns and this one together, so many
    // short turns cannot pass the cap either.
    if (turn.finished.size() + info.transcript.size() >= transcript_cap) {
        listen_give_up(live,
                       "the transcript passed " + std::to_string(transcript_cap >> 20) + " MiB");
        ws_close(live.socket, {}, std::chrono::milliseconds(0));
        return;
    }
    // Set once per question; dg_flux_finish measures the time to the first word from it.
    if (has_words && !live.first_word_at)
        live.first_word_at = clock_type::now();
    if (has_words && !info.language.empty())
        live.language = info.language;
    // Updates without words are left out of the account, while the other events are shown even
    // when silent.
    if (has_words || info.event != dg_flux_event::update)
        account_verbose(msg::live_words, event_name(info.event),
                        terminal_text(info.transcript).c_str());
    const bool ends = info.event == dg_flux_event::end_of_turn;
    // While a turn runs the callback gets the whole question so far: with "turn on" finished and
    // "the light" heard, it gets "turn on the light". At the end of a turn it gets that turn's
    // words alone, with the flag true.
    if (has_words && live.on_words != nullptr)
        live.on_words(live.words_context,
                      turn.finished.empty() || ends ? info.transcript
                                                    : turn.finished + ' ' + info.transcript,
                      ends);
    switch (info.event) {
    case dg_flux_event::start_of_turn:
        // A new turn withdraws an earlier end, so dg_flux_finish waits again, and clearing
        // end_asked lets it force this turn's end too. The finished words stay, since one question
        // may span several turns.
        turn.started = true;
        turn.ended = false;
        turn.maybe_ended = false;
        turn.end_asked = false;
        turn.words = info.transcript;
        break;
    case dg_flux_event::update:
        turn.words = info.transcript;
        break;
    case dg_flux_event::eager_end_of_turn:
        turn.words = info.transcript;
        // An eager end is a guess: ended is not set, so dg_flux_finish goes on waiting, and the
        // words at that moment are kept apart in may_end_words.
        turn.maybe_ended = true;
        turn.may_end_news = true;
        turn.resumed_news = false;
        turn.may_end_words = info.transcript;
        break;
    case dg_flux_event::turn_resumed:
        turn.words = info.transcript;
        // A resumption is news only when an eager end was standing; otherwise there is nothing to
        // take back.
        if (turn.maybe_ended)
            turn.resumed_news = true;
        turn.maybe_ended = false;
        turn.may_end_news = false;
        break;
    case dg_flux_event::end_of_turn:
        // Words join the finished text here and nowhere else. A turn that ends without words adds
        // nothing, not even the separating space.
        if (has_words) {
            if (!turn.finished.empty())
                turn.finished += ' ';
            turn.finished += info.transcript;
        }
        turn.words.clear();
        turn.started = false;
        turn.maybe_ended = false;
        // This flag ends the wait in dg_flux_finish.
        turn.ended = true;
        break;
    }
}

void take_events(dg_live_data &live)
{
    for (auto &event : ws_take_events(live.socket)) {
        // listen_socket_event sees each event first, even after a failure, so the socket's own
        // state is kept up. Once live.failed is set the remaining texts are skipped, so nothing is
        // added to a transcript already given up.
        if (listen_socket_event(live, event) || event.kind != ws_event_kind::text || live.failed)
            continue;
        // A text that is neither turn information nor a fatal error is passed over.
        if (auto info = dg_flux_parse_turn_info(event.text))
            take_turn_info(live, *info);
        else if (auto error = dg_flux_parse_fatal_error(event.text))
            listen_give_up(live, "the service failed: " + terminal_text(*error));
    }
}

void send_pending(dg_live_data &live, bool all)
{
    // Overhearing takes precedence over a pause, so pausing left set by the question does not
    // decide the chunk.
    const std::size_t chunk = live.overhearing ? overheard_chunk_samples
                              : live.pausing   ? pause_chunk_samples
                                               : chunk_samples;
    listen_send_pending(live, all, chunk);
}

// The socket served one question: it goes now, unheard, so it costs nothing while the answer
// plays; the next question opens another.
void let_go(dg_live_data &live)
{
    ws_close(live.socket, {}, std::chrono::milliseconds(0));
    // Unsent samples belong to this socket's sound; left here, they would go out on the next one
    // ahead of its own audio.
    live.pending.clear();
}

// Two decimals, so 0.7 becomes "0.70"; snprintf cuts anything longer to fit the buffer.
std::string number_text(double value)
{
    char text[32];
    std::snprintf(text, sizeof text, "%.2f", value);
    return text;
}

} // namespace

bool dg_flux_model(std::string_view model)
{
    // Searching backwards from position 0 can match only at the start, which makes this a prefix
    // test.
    return model.rfind("flux-", 0) == 0;
}

std::string dg_flux_url(const dg_listen_options &listen, const dg_flux_options_data &options)
{
    const std::string &base = listen.base_url;
    // The socket's scheme follows the base's: https becomes wss and http becomes ws, dropping 8 or
    // 7 characters. Any other base is used unchanged.
    std::string url = base.rfind("https://", 0) == 0  ? "wss://" + base.substr(8)
                      : base.rfind("http://", 0) == 0 ? "ws://" + base.substr(7)
                                                      : base;
    url += "/v2/listen?model=" + url_escape(listen.model) +
           "&encoding=linear16&sample_rate=" + std::to_string(audio_rate) +
           "&eot_timeout_ms=" + std::to_string(options.eot_timeout_ms);
    if (options.eager_eot_threshold)
        url += "&eager_eot_threshold=" + number_text(*options.eager_eot_threshold);
    // Only the multilingual model takes a language, and as a hint.
    if (listen.model == "flux-general-multi" && !listen.language.empty() &&
        listen.language != "multi")
        url += "&language_hint=" + url_escape(listen.language);
    return url;
}

bool dg_flux_begin(dg_live_data &live, const dg_listen_options &listen,
                   const dg_flux_options_data &options, curl_session_data &session)
{
    // Cleared before anything can fail, so after an early return dg_flux_audio and dg_flux_take do
    // nothing.
    live.active = false;
    if (live.refused)
        return false; // said when it was refused
    live.stall_timeout_s = session.transfer.stall_timeout_s;
    // The old socket goes before live.socket is opened again, and its pending samples go with it.
    // The failure is cleared after that, but live.refused is not, so a refusal keeps later
    // questions from trying.
    let_go(live); // whatever the last question left
    live.failed = false;
    live.failure.clear();
    auto socket = listen_socket_options(dg_flux_url(listen, options), session);
    if (!socket)
        return false; // the upload says what is wrong with the key
    std::string problem;
    live.requested_at = clock_type::now();
    if (!ws_open(live.socket, *socket, problem)) {
        account_verbose(msg::live_fallback, problem.c_str());
        return false;
    }
    // A fresh state per question, so words and flags from the last one cannot leak in. The socket
    // options are kept in it for dg_flux_overhear_begin, which opens a second socket without being
    // given them.
    live.flux = std::make_shared<dg_flux_turn_data>();
    live.flux->opened_with = std::move(*socket);
    live.overhearing = false; // this socket's turns are the question's
    // The opening may still be under way when ws_open returns; while this is set dg_flux_finish
    // keeps moving its settling time on.
    live.connecting = true;
    live.frames_sent = 0;
    live.pausing = false;
    live.active = true;
    live.question_start_frame = 0;
    live.language.clear();
    live.first_word_at.reset();
    live.recording_started_at = clock_type::now();
    return true;
}

// Samples queue in live.pending, so count need not match a chunk. Events are taken on each call as
// well, which brings words in while the recording runs. Running out of memory becomes a failure of
// the socket, as an exception leaving a noexcept function would end the program.
void dg_flux_audio(dg_live_data &live, const std::int16_t *samples, std::size_t count) noexcept
{
    if (!live.active || live.failed || !live.flux)
        return;
    try {
        live.pending.insert(live.pending.end(), samples, samples + count);
        send_pending(live, false);
        take_events(live);
    } catch (const std::bad_alloc &) {
        listen_give_up(live, "out of memory");
    }
}

// The same as dg_flux_audio without new samples, for taking events when there is no sound to hand
// over.
void dg_flux_take(dg_live_data &live) noexcept
{
    if (!live.active || live.failed || !live.flux)
        return;
    try {
        take_events(live);
    } catch (const std::bad_alloc &) {
        listen_give_up(live, "out of memory");
    }
}

// Waits for the service to end the turn, then reports one outcome and closes the socket on each
// way out. A failure leaves the outcome at its default with the reason filled in; the transcript
// is set only on success.
dg_live_result_data dg_flux_finish(dg_live_data &live, dg_live_timing_data &timing,
                                   const cancel_scope *cancel)
{
    dg_live_result_data result;
    live.active = live.active && !live.failed && live.flux;
    const auto asked_at = clock_type::now();
    const auto stall_limit = asked_at + std::chrono::seconds(live.stall_timeout_s);
    auto settled_at = asked_at + no_turn_settle;
    if (live.active) {
        // The turn may have ended while recording; taking the events first shows this and spares
        // sending the rest of the sound.
        take_events(live);
        if (!live.flux->ended)
            send_pending(live, true);
    }
    while (live.active && !live.failed && !live.flux->ended) {
        dg_flux_turn_data &turn = *live.flux;
        // The recording ended before the service ended the turn: it ends on what it heard.
        if (turn.started && !turn.end_asked) {
            // Sent after the remaining sound, so the forced end covers it. end_asked keeps the
            // loop from repeating it for the same turn.
            ws_send_text(live.socket, R"({"type":"ForceEndTurn"})");
            turn.end_asked = true;
        }
        const auto now = clock_type::now();
        // A socket still opening has had no chance to answer: if it opens 300 ms after the
        // question ended, the settling time runs to about 800 ms.
        if (live.connecting)
            settled_at = now + no_turn_settle;
        const bool heard_any = turn.started || !turn.finished.empty();
        if (!heard_any && now >= settled_at)
            break; // nothing was said, as the service heard it
        if (now >= stall_limit) {
            listen_give_up(live,
                           "no end of turn within " + std::to_string(live.stall_timeout_s) + " s");
            break;
        }
        // The wait ends at the nearest deadline that applies. With nothing heard, a settling time
        // 500 ms away and a stall limit of 10 s, it lasts 500 ms at most; once a turn has begun
        // only the stall limit counts.
        const auto next = heard_any ? stall_limit : std::min(settled_at, stall_limit);
        // False here means the wait was cancelled, so whatever was heard is dropped with the
        // socket.
        if (!listen_wait(live, next - now, cancel)) {
            live.active = false;
            let_go(live);
            result.outcome = dg_live_outcome::interrupted;
            return result;
        }
        take_events(live);
    }
    // Remembered before the flag is cleared, because the outcome below still depends on it.
    const bool was_active = live.active;
    live.active = false;
    // Tested before the general failure, so that a refused key gets its own outcome and message.
    if (listen_key_refused(live, result.why)) {
        result.outcome = dg_live_outcome::key_refused;
        let_go(live);
        return result;
    }
    if (!was_active || live.failed) {
        result.reason = live.failed ? live.failure : "the socket was not open";
        let_go(live);
        return result;
    }
    timing.connect_s = live.connect_s;
    timing.final_s = listen_seconds_between(asked_at, clock_type::now());
    if (live.first_word_at)
        timing.first_word_s =
            listen_seconds_between(live.recording_started_at, *live.first_word_at);
    // Silence counts as success: when the loop stopped because no turn began, the transcript is an
    // empty string.
    result.outcome = dg_live_outcome::transcript;
    result.transcript = live.flux->finished;
    result.language = live.language;
    let_go(live);
    return result;
}

bool dg_flux_overhear_begin(dg_live_data &live)
{
    live.overhearing = false;
    live.speech_started_s.reset();
    live.overheard_words.clear();
    // Overhearing waits until the question is over and reuses the options its socket was opened
    // with; an empty URL means there are none to reuse.
    if (live.active || live.refused || !live.flux || live.flux->opened_with.url.empty())
        return false;
    let_go(live); // what the question's socket may still say is not about this sound
    try {
        // The new state takes over the options but none of the question's words. It is built in
        // full before it replaces live.flux, so running out of memory leaves the old one in place.
        auto turn = std::make_shared<dg_flux_turn_data>();
        turn->opened_with = live.flux->opened_with;
        live.flux = std::move(turn);
    } catch (const std::bad_alloc &) {
        return false;
    }
    live.failed = false;
    live.failure.clear();
    std::string problem;
    live.requested_at = clock_type::now();
    if (!ws_open(live.socket, live.flux->opened_with, problem))
        return false; // the program's own ear listens on alone
    live.connecting = true;
    live.frames_sent = 0;
    live.overhear_start_frame = 0;
    // Set only once ws_open has succeeded. live.active stays false meanwhile, so dg_flux_audio and
    // dg_flux_finish do not take this socket for a question's.
    live.overhearing = true;
    return true;
}

std::optional<std::uint64_t> dg_flux_overhear(dg_live_data &live, const std::int16_t *samples,
                                              std::size_t count) noexcept
{
    if (!live.overhearing || live.failed)
        return std::nullopt;
    try {
        live.pending.insert(live.pending.end(), samples, samples + count);
        send_pending(live, false);
        take_events(live);
    } catch (const std::bad_alloc &) {
        listen_give_up(live, "out of memory");
        return std::nullopt;
    }
    if (!live.speech_started_s)
        return std::nullopt;
    // Taking the onset clears it, so each is returned once: 1.5 s gives frame 150 now and nothing
    // on the next call. If two turns began within one batch of events, the later one is returned.
    return frame_of(*std::exchange(live.speech_started_s, std::nullopt));
}

void dg_flux_overhear_end(dg_live_data &live)
{
    // Without this test a late call would close the socket of a question begun since, because
    // dg_flux_begin clears the flag and reuses live.socket.
    if (!live.overhearing)
        return;
    live.overhearing = false;
    live.speech_started_s.reset();
    // Words the caller has not taken by now are dropped.
    live.overheard_words.clear();
    live.connecting = false;
    let_go(live);
}
