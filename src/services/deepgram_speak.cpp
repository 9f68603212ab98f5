// The speech service's speak endpoint: turns text into speech and checks what came back.
#include "services/deepgram_speak.hpp"
#include "net/exchange.hpp"
#include "net/http_reply.hpp"
#include "net/session.hpp"

#include "audio/riff.hpp"
#include "console/account.hpp"
#include "console/messages.hpp"
#include "net/curl_handles.hpp"
#include "net/url.hpp"
#include "services/credentials.hpp"
#include "services/deepgram_key.hpp"
#include "text/error_text.hpp"
#include "text/json_scan.hpp"
#include "text/utf8.hpp"
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstring>

using nlohmann::json;

namespace {

// Counted in characters, not bytes: 2000 two-byte letters take 4000 bytes and are still kept
// whole.
constexpr std::size_t speak_text_limit = 2000; // characters the speak endpoint accepts

} // namespace

std::string dg_speak_body(std::string_view text)
{
    // Sanitizing comes before the cut because the count below tells characters apart by their lead
    // bytes, which works only on well-formed UTF-8.
    std::string escaped_text = utf8_sanitize(text);
    for (char &c : escaped_text) {
        // One byte replaces one byte, so the length stays the same. Backslashes and other control
        // characters are left for the JSON dump to escape.
        if (c == '"' || c == '\n' || c == '\r' || c == '\t')
            c = ' ';
    }
    // Cut at a character boundary: count lead bytes, never continuation bytes.
    std::size_t characters = 0;
    for (std::size_t i = 0; i < escaped_text.size(); ++i) {
        // The count is compared before it is raised, and continuation bytes never reach it. The
        // 2001st lead byte is thus the first to match, and `i` is where the kept text ends; a text
        // of exactly 2000 characters is left alone.
        if ((static_cast<unsigned char>(escaped_text[i]) & 0xC0) != 0x80 &&
            characters++ == speak_text_limit) {
            escaped_text.resize(i);
            break;
        }
    }
    nlohmann::ordered_json body;
    body["text"] = escaped_text;
    // The replace handler matters: by default, dump throws on invalid UTF-8.
    return body.dump(-1, ' ', false, json::error_handler_t::replace);
}

void dg_strip_wav_header(curl_response_data &audio)
{
    const std::optional<riff_span_data> samples = riff_samples_in(audio.data.get(), audio.size);
    if (!samples)
        return;
    // The two ranges can overlap, which memcpy does not allow: 1000 bytes of samples at offset 44
    // move to offset 0. Bytes after the samples are dropped with the header.
    std::memmove(audio.data.get(), audio.data.get() + samples->offset, samples->size);
    audio.size = samples->size;
    audio.data.get()[audio.size] = '\0';
}

namespace {

// Says why a success reply of the speak endpoint holds nothing to play; false when it does.
bool report_no_audio(failure &why, const curl_response_data &reply, std::uint64_t audio_bytes)
{
    // Checked first, since the type and text examined below say nothing useful about a body that
    // is still encoded.
    if (curl_reply_is_encoded(reply)) {
        failure_say(why, failure_stream::error, msg::reply_encoded, msg::speech_service,
                    reply.content_encoding);
        return true;
    }
    if (!curl_reply_may_be_audio(reply)) {
        std::string type(reply.content_type);
        // Parameters are left out of the message: "text/html; charset=utf-8" is shown as
        // "text/html".
        type = type.substr(0, type.find(';'));
        while (!type.empty() && type.back() == ' ')
            type.pop_back();
        if (auto text = reply_error_text(std::string_view(reply.data.get(), reply.size)))
            failure_say(why, failure_stream::error, msg::reply_not_audio_with_text,
                        msg::speech_service, type.c_str(), text->c_str());
        else
            failure_say(why, failure_stream::error, msg::reply_not_audio, msg::speech_service,
                        type.c_str());
        return true;
    }
    // The caller's count is used because a streamed reply's record holds only its first bytes.
    if (audio_bytes == 0) {
        failure_say(why, failure_stream::error, msg::reply_without_audio, msg::speech_service);
        return true;
    }
    return false;
}

} // namespace

bool dg_speak_prepare(dg_speak_request_data &request, std::string_view text,
                      const dg_speak_options &options, curl_session_data &session,
                      const curl_stream_data *stream, failure &why)
{
    auto headers = dg_key_headers(session, "Content-Type: application/json", why);
    if (!headers)
        return false;
    request.headers = std::move(*headers);
    request.body = dg_speak_body(text);
    curl_exchange_data &exchange = request.exchange;
    exchange.service = msg::speech_service;
    exchange.endpoint = "speak";
    exchange.stream = stream;
    // The voice name is escaped so that a character such as & in it cannot begin another
    // parameter.
    exchange.url = options.base_url +
                   "/v1/speak?encoding=linear16&sample_rate=" + std::to_string(audio_rate) +
                   "&container=none&model=" + url_escape(options.model);
    // A borrowed pointer: `request` owns the headers and must outlive the transfer.
    exchange.headers = request.headers.get();
    exchange.body = request.body;
    exchange.reply_cap = curl_audio_reply_cap;
    exchange.audio_reply = true;
    return true;
}

bool dg_speak_conclude(long status, const curl_response_data &response, std::uint64_t received,
                       failure &why)
{
    if (!curl_check_status(status, msg::speech_service, response, false, why))
        return false;
    if (report_no_audio(why, response, received))
        return false;
    account_note(msg::received_audio, static_cast<int>(received));
    // Stops at the first zero byte, so audio that opens with silence may show nothing here.
    account_note_text(msg::first_chars, {response.data.get(), ::strnlen(response.data.get(), 100)});
    return true;
}

std::optional<curl_response_data>
dg_text_to_speech(std::string_view text, const dg_speak_options &options,
                  curl_session_data &session, const cancel_scope *cancel, failure &why,
                  const curl_stream_data *stream, bool *unavailable)
{
    dg_speak_request_data request;
    if (!dg_speak_prepare(request, text, options, session, stream, why))
        return std::nullopt;
    request.exchange.cancel = cancel;
    curl_response_data response;
    auto status = curl_post(request.exchange, response, session, why);
    // Set before the early returns, so the caller learns it on failure too: a 503 gives true, a
    // 401 false.
    if (unavailable != nullptr)
        *unavailable = !status ? dg_speak_unavailable(response) : *status >= 500;
    if (!status)
        return std::nullopt;
    // Streamed audio has already been passed on, and an error body must stay as it came for its
    // message. Stripping precedes the count below, so header bytes are not taken for audio.
    if (stream == nullptr && *status >= 200 && *status < 300)
        dg_strip_wav_header(response);
    const std::uint64_t received = stream != nullptr ? response.streamed : response.size;
    if (!dg_speak_conclude(*status, response, received, why))
        return std::nullopt;
    return response;
}

bool dg_speak_unavailable(const curl_response_data &response)
{
    // Meaningful only after a failed transfer: a 200 cut short gives true, but so would a complete
    // one.
    return !response.out_of_memory && !response.over_cap &&
           !(response.status >= 400 && response.status < 500);
}
