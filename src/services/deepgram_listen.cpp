// The speech service's listen endpoint: uploads a recording and reads its transcript.
#include "services/deepgram_listen.hpp"
#include "console/account.hpp"
#include "net/exchange.hpp"
#include "net/http_reply.hpp"
#include "net/session.hpp"
#include "net/url.hpp"
#include "runtime/failure.hpp"
#include "text/json_scan.hpp"

#include "console/messages.hpp"
#include "services/deepgram_key.hpp"

#include <algorithm>

// Uploads a recording in one request and picks the transcript out of the JSON reply. dg_transcribe
// gets the headers first, so a missing key ends the call before the file is touched; it then sizes
// the samples, posts them and passes the body to dg_find_transcript once the status is accepted. A
// step that fails returns nothing and the later ones do not run.
std::string dg_listen_query(const dg_listen_options &listen, std::string_view encoding,
                            unsigned sample_rate, unsigned channels, std::string_view options)
{
    std::string query = "encoding=";
    query += encoding;
    query += "&sample_rate=" + std::to_string(sample_rate) +
             "&channels=" + std::to_string(channels) + "&model=" + url_escape(listen.model);
    if (!listen.language.empty())
        query += "&language=" + url_escape(listen.language);
    query += options;
    return query;
}

std::optional<std::string> dg_transcribe(std::FILE *audio_file, const dg_listen_options &options,
                                         curl_session_data &session, const cancel_scope *cancel,
                                         failure &why, const dg_audio_source_data &source)
{
    auto headers = dg_key_headers(session, "Content-Type: application/octet-stream", why);
    if (!headers)
        return std::nullopt;

    // Measure what is left after any file header, unless the size is already known.
    std::uint64_t file_size = source.data_size.value_or(0);
    // A file of 1044 bytes with an offset of 44 has 1000 left: a declared size of 1200 is cut to
    // 1000, and one of 800 stands. A failed seek, or a file that ends before the offset, leaves 0.
    // With a declared size and no offset the file is not measured.
    if (!source.data_size || source.data_offset > 0) {
        std::uint64_t remaining = 0;
        if (std::fseek(audio_file, 0, SEEK_END) == 0) {
            off_t end = ftello(audio_file);
            if (end > 0 && static_cast<std::uint64_t>(end) > source.data_offset)
                remaining = static_cast<std::uint64_t>(end) - source.data_offset;
        }
        file_size = source.data_size ? std::min(*source.data_size, remaining) : remaining;
    }
    curl_file_data data{audio_file, file_size, static_cast<std::int64_t>(source.data_offset)};

    curl_exchange_data exchange;
    exchange.service = msg::speech_service;
    exchange.endpoint = "listen";
    exchange.url = options.base_url + "/v1/listen?" +
                   dg_listen_query(options, "linear16", source.sample_rate, source.channels);
    exchange.headers = headers->get();
    // The exchange holds plain pointers to the header list and to `data`, so both must outlive
    // curl_post.
    exchange.upload = &data;
    exchange.reply_cap = curl_json_reply_cap;
    exchange.cancel = cancel;

    curl_response_data response;
    auto status = curl_post(exchange, response, session, why);
    if (!status)
        return std::nullopt;
    account_note("%s", msg::done_curl);
    if (!curl_check_status(*status, msg::speech_service, response, true, why))
        return std::nullopt;
    return dg_find_transcript(response.data.get(), why);
}

namespace {

void take_transcript(void *context, const std::string &pointer, std::string &value)
{
    auto &transcript = *static_cast<std::optional<std::string> *>(context);
    // Only the first channel's first alternative counts, and a second match does not replace the
    // first. An empty string counts as found, since the optional is then set.
    if (!transcript && pointer == ".results.channels[0].alternatives[0].transcript")
        transcript = std::move(value);
}

} // namespace

std::optional<std::string> dg_find_transcript(const char *json_response, failure &why)
{
    account_note_text(msg::parsing_response, json_response);
    try {
        std::optional<std::string> transcript;
        // take_transcript fills the local through the context pointer while the scan runs. If the
        // scan fails, a transcript already found is dropped; if it succeeds without a match, the
        // optional is returned empty.
        if (!json_scan(json_response, {take_transcript, nullptr, &transcript}))
            return std::nullopt;
        return transcript;
    } catch (const std::bad_alloc &) {
        failure_say(why, failure_stream::error, msg::reply_out_of_memory, msg::speech_service);
        return std::nullopt;
    }
}
