// Speech service client: uploads a recording for its transcript, and turns text into speech.
#include "services/deepgram_client.hpp"

#include "audio/riff.hpp"
#include "console/messages.hpp"

#include <cstring>

using nlohmann::json;

namespace {

constexpr std::size_t speak_text_limit = 2000; // characters the speak endpoint accepts

// The Authorization header followed by the content type; nothing when the key is unusable.
std::optional<curl_slist_ptr> service_headers(curl_session_data &session, const char *content_type)
{
    auto key = utils_session_key(session, "DEEPGRAM_API_KEY", msg::deepgram_key_unset, stderr);
    if (!key)
        return std::nullopt;
    std::string auth_header = "Authorization: Token " + *key;
    curl_slist_ptr headers(curl_slist_append(nullptr, auth_header.c_str()));
    // curl_slist_append copies the string, so auth_header may go out of scope. Appending to a list
    // that has an entry returns the same head, so the owner in headers stays right; null means
    // memory ran out.
    if (!headers || curl_slist_append(headers.get(), content_type) == nullptr)
        return std::nullopt;
    return headers;
}

} // namespace

std::optional<std::string> dg_transcribe(std::FILE *audio_file, const settings_data &settings,
                                         curl_session_data &session,
                                         const dg_audio_source_data &source)
{
    auto headers = service_headers(session, "Content-Type: application/octet-stream");
    if (!headers)
        return std::nullopt;

    // Measure what is left after any file header, unless the size is already known.
    std::uint64_t file_size = source.data_size.value_or(0);
    // A known size with no offset is taken as given, with no seek. Otherwise the file is measured
    // and the smaller figure wins: with an offset of 44, a stated size of 1000 and a file of 800
    // bytes, 756 remain and 756 are sent.
    if (!source.data_size || source.data_offset > 0) {
        std::uint64_t remaining = 0;
        if (std::fseek(audio_file, 0, SEEK_END) == 0) {
            off_t end = ftello(audio_file);
            // Comparing first keeps the unsigned subtraction from wrapping; an offset at or past
            // the end leaves zero bytes, as does a failed seek.
            if (end > 0 && static_cast<std::uint64_t>(end) > source.data_offset)
                remaining = static_cast<std::uint64_t>(end) - source.data_offset;
        }
        file_size = source.data_size ? std::min(*source.data_size, remaining) : remaining;
    }
    // Measuring leaves the file positioned at its end, so the start of the samples is handed over
    // explicitly.
    curl_file_data data{audio_file, file_size, static_cast<std::int64_t>(source.data_offset)};

    curl_exchange_data exchange;
    exchange.service = msg::speech_service;
    exchange.endpoint = "listen";
    // The bytes sent are bare samples without a header, so the query has to tell the service their
    // encoding, rate and channels.
    exchange.url = settings.deepgram_base_url + "/v1/listen?encoding=linear16&sample_rate=" +
                   std::to_string(source.sample_rate) +
                   "&channels=" + std::to_string(source.channels) +
                   "&model=" + utils_url_escape(settings.stt_model);
    // The exchange borrows the header list and the upload data; both are locals here and must
    // outlive curl_post.
    exchange.headers = headers->get();
    exchange.upload = &data;
    exchange.reply_cap = curl_json_reply_cap;

    curl_response_data response;
    auto status = curl_post(exchange, response, settings, session);
    if (!status)
        return std::nullopt;
    utils_account("%s", msg::done_curl);
    if (!curl_check_status(*status, msg::speech_service, response, true))
        return std::nullopt;
    return dg_find_transcript(response.data.get());
}

namespace {

// Called by utils_json_scan with the values it meets; context is the optional that
// dg_find_transcript owns. The first match is kept and moved out of value, so a repeated path
// later in the reply changes nothing.
void take_transcript(void *context, const std::string &pointer, std::string &value)
{
    auto &transcript = *static_cast<std::optional<std::string> *>(context);
    if (!transcript && pointer == ".results.channels[0].alternatives[0].transcript")
        transcript = std::move(value);
}

} // namespace

std::optional<std::string> dg_find_transcript(const char *json_response)
{
    utils_account_text(msg::parsing_response, json_response);
    try {
        std::optional<std::string> transcript;
        // When the scan returns false, a transcript already taken is dropped too. A reply that
        // scans well but lacks the path gives nothing, while an empty transcript is still returned
        // as a value.
        if (!utils_json_scan(json_response, {take_transcript, nullptr, &transcript}))
            return std::nullopt;
        return transcript;
    } catch (const std::bad_alloc &) {
        std::fprintf(stderr, msg::reply_out_of_memory, msg::speech_service);
        return std::nullopt;
    }
}

std::string dg_speak_body(std::string_view text)
{
    std::string escaped_text = utils_utf8_sanitize(text);
    // Each of these characters becomes one space, so the length and the character count below stay
    // the same.
    for (char &c : escaped_text) {
        if (c == '"' || c == '\n' || c == '\r' || c == '\t')
            c = ' ';
    }
    // Cut at a character boundary: count lead bytes, never continuation bytes.
    std::size_t characters = 0;
    // The old count is compared before it grows, so the 2001st lead byte stops the loop and the
    // text is cut just before it, keeping 2000 characters. For the bytes C3 A9 of one letter, C3
    // masks to C0 and counts, A9 masks to 80 and does not.
    for (std::size_t i = 0; i < escaped_text.size(); ++i) {
        if ((static_cast<unsigned char>(escaped_text[i]) & 0xC0) != 0x80 &&
            characters++ == speak_text_limit) {
            escaped_text.resize(i);
            break;
        }
    }
    nlohmann::ordered_json body;
    body["text"] = escaped_text;
    // By default dump throws on invalid UTF-8; the replace handler writes the replacement
    // character instead. The -1 gives compact output and false leaves non-ASCII text unescaped.
    return body.dump(-1, ' ', false, json::error_handler_t::replace);
}

// Turns a WAV reply into its bare samples within the same buffer; a reply in which riff_samples_in
// finds no samples is left as it is.
void dg_strip_wav_header(curl_response_data &audio)
{
    const std::optional<riff_span_data> samples = riff_samples_in(audio.data.get(), audio.size);
    if (!samples)
        return;
    // Source and target can overlap, which memmove allows and memcpy does not. With an offset of
    // 44 and 1000 sample bytes, bytes 44 to 1043 move to 0 to 999 and the terminator goes to 1000.
    std::memmove(audio.data.get(), audio.data.get() + samples->offset, samples->size);
    audio.size = samples->size;
    // The terminator moves with the new end, so the strnlen in dg_speak_conclude does not run on
    // into bytes left from before the move.
    audio.data.get()[audio.size] = '\0';
}

namespace {

// Says why a success reply of the speak endpoint holds nothing to play; false when it does.
bool report_no_audio(const curl_response_data &reply, std::uint64_t audio_bytes)
{
    // Flushing first keeps what was already printed ahead of the message on stderr.
    std::fflush(stdout);
    // The encoding is tested before the type, since an encoded body can still be labelled as audio
    // and have a size above zero.
    if (curl_reply_is_encoded(reply)) {
        std::fprintf(stderr, msg::reply_encoded, msg::speech_service, reply.content_encoding);
        return true;
    }
    if (!curl_reply_may_be_audio(reply)) {
        std::string type(reply.content_type);
        // Only the bare type is shown: "text/html ; charset=utf-8" is cut to "text/html " and then
        // loses its space. Without a semicolon find gives npos and the whole type stays.
        type = type.substr(0, type.find(';'));
        while (!type.empty() && type.back() == ' ')
            type.pop_back();
        if (auto text = utils_error_message(std::string_view(reply.data.get(), reply.size)))
            std::fprintf(stderr, msg::reply_not_audio_with_text, msg::speech_service, type.c_str(),
                         text->c_str());
        else
            std::fprintf(stderr, msg::reply_not_audio, msg::speech_service, type.c_str());
        return true;
    }
    // The count comes from the caller because streamed audio is counted apart from reply.size.
    if (audio_bytes == 0) {
        std::fprintf(stderr, msg::reply_without_audio, msg::speech_service);
        return true;
    }
    return false;
}

} // namespace

bool dg_speak_prepare(dg_speak_request_data &request, std::string_view text,
                      const settings_data &settings, curl_session_data &session,
                      const curl_stream_data *stream)
{
    auto headers = service_headers(session, "Content-Type: application/json");
    if (!headers)
        return false;
    // The request owns the header list and exchange.headers is only a pointer to it, so the
    // request has to live until the transfer is over.
    request.headers = std::move(*headers);
    request.body = dg_speak_body(text);
    curl_exchange_data &exchange = request.exchange;
    exchange.service = msg::speech_service;
    exchange.endpoint = "speak";
    exchange.stream = stream;
    // container=none asks for samples without a file header, in the program's own rate.
    exchange.url = settings.deepgram_base_url +
                   "/v1/speak?encoding=linear16&sample_rate=" + std::to_string(audio_rate) +
                   "&container=none&model=" + utils_url_escape(settings.tts_model);
    exchange.headers = request.headers.get();
    exchange.body = request.body;
    exchange.reply_cap = curl_audio_reply_cap;
    exchange.audio_reply = true;
    return true;
}

bool dg_speak_conclude(long status, const curl_response_data &response, std::uint64_t received)
{
    // The status comes first: an error reply is text, and reporting it as missing audio would hide
    // the service's own reason.
    if (!curl_check_status(status, msg::speech_service, response, false))
        return false;
    if (report_no_audio(response, received))
        return false;
    utils_account(msg::received_audio, static_cast<int>(received));
    // Samples may hold zero bytes, so the excerpt ends at the first of them or after 100 bytes.
    utils_account_text(msg::first_chars,
                       {response.data.get(), ::strnlen(response.data.get(), 100)});
    return true;
}

std::optional<curl_response_data> dg_text_to_speech(std::string_view text,
                                                    const settings_data &settings,
                                                    curl_session_data &session,
                                                    const curl_stream_data *stream)
{
    dg_speak_request_data request;
    if (!dg_speak_prepare(request, text, settings, session, stream))
        return std::nullopt;
    curl_response_data response;
    auto status = curl_post(request.exchange, response, settings, session);
    if (!status)
        return std::nullopt;
    // Only a whole success reply is stripped. With a stream the audio is counted in
    // response.streamed instead, and an error body must stay intact for the status check to
    // report.
    if (stream == nullptr && *status >= 200 && *status < 300)
        dg_strip_wav_header(response);
    // Taken after the stripping, so header bytes do not count as audio: a WAV whose sample span is
    // empty gives 0 and is reported as holding nothing to play.
    const std::uint64_t received = stream != nullptr ? response.streamed : response.size;
    if (!dg_speak_conclude(*status, response, received))
        return std::nullopt;
    return response;
}
