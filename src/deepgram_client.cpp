// Speech service client: uploads a recording for its transcript, and turns text into speech.
#include "deepgram_client.hpp"

#include "messages.hpp"

#include <cstring>

using nlohmann::json;

namespace {

constexpr std::size_t speak_text_limit = 2000; // characters the speak endpoint accepts

// Builds the Authorization header list; nothing when the key is missing or unusable.
std::optional<curl_slist_ptr> auth_headers(const char *content_type)
{
    auto key = utils_read_key("DEEPGRAM_API_KEY", msg::deepgram_key_unset, stderr);
    if (!key)
        return std::nullopt;
    std::string auth_header = "Authorization: Token " + *key;
    // libcurl copies each string it appends, so auth_header may go while the list lives on. The
    // list itself is not copied by CURLOPT_HTTPHEADER, so callers must hold the returned value
    // until their transfer ends.
    curl_slist_ptr headers(curl_slist_append(nullptr, auth_header.c_str()));
    if (!headers)
        return std::nullopt;
    // On success this returns the head that headers already owns, so the result serves as a null
    // test and must not be freed. On failure the old list is untouched and headers frees it.
    curl_slist *tail = curl_slist_append(headers.get(), content_type);
    if (tail == nullptr)
        return std::nullopt;
    return headers;
}

bool is_success(long status) { return status >= 200 && status < 300; }

} // namespace

// Posts the recording and hands the JSON reply to dg_find_transcript. Yields nothing when the
// buffer, key, transfer or HTTP status fails, or when the reply holds no transcript. The caller
// still owns audio_file afterwards, but its position has moved.
std::optional<std::string> dg_transcribe(std::FILE *audio_file, const settings_data &settings,
                                         dg_audio_format_data format)
{
    curl_response_data response;
    if (!curl_response_init(response, curl_json_reply_cap))
        return std::nullopt;

    std::int64_t file_size = 0;
    // The position at the end is the size in bytes; the rewind puts the upload back at byte 0. If
    // the seek fails, the size stays 0.
    if (std::fseek(audio_file, 0, SEEK_END) == 0) {
        file_size = ftello(audio_file);
        std::rewind(audio_file);
    }
    // ftello gives -1 on failure, which the unsigned cast below would turn into an enormous
    // length.
    if (file_size < 0)
        file_size = 0;
    curl_file_data data{audio_file, static_cast<std::uint64_t>(file_size)};

    curl_easy_ptr curl(curl_easy_init());
    if (curl) {
        auto headers = auth_headers("Content-Type: application/octet-stream");
        if (!headers)
            return std::nullopt;
        std::string url = settings.deepgram_base_url +
                          "/v1/listen?encoding=linear16&sample_rate=" +
                          std::to_string(format.sample_rate) +
                          "&channels=" + std::to_string(format.channels) +
                          "&model=" + utils_url_escape(curl.get(), settings.stt_model);
        curl_easy_setopt(curl.get(), CURLOPT_URL, url.c_str());
        curl_easy_setopt(curl.get(), CURLOPT_HTTPHEADER, headers->get());
        curl_easy_setopt(curl.get(), CURLOPT_POST, 1L);
        // With no CURLOPT_POSTFIELDS set, libcurl pulls the body through this callback, and the
        // size set below tells it how much to expect.
        curl_easy_setopt(curl.get(), CURLOPT_READFUNCTION, curl_read_callback_file);
        curl_easy_setopt(curl.get(), CURLOPT_READDATA, &data);
        curl_easy_setopt(curl.get(), CURLOPT_POSTFIELDSIZE_LARGE,
                         static_cast<curl_off_t>(data.size));
        curl_easy_setopt(curl.get(), CURLOPT_WRITEFUNCTION, curl_write_callback_response);
        curl_easy_setopt(curl.get(), CURLOPT_WRITEDATA, &response);
        curl_set_common_options(curl.get(), settings);

        std::fflush(stdout);
        CURLcode code = curl_easy_perform(curl.get());
        if (code != CURLE_OK) {
            curl_report_failure(code, response, msg::speech_service);
            return std::nullopt;
        }
        std::fputs(msg::done_curl, stdout);
        // CURLE_OK means the exchange went through, not that the service agreed: a 401 or 500 can
        // arrive that way, hence the separate status check.
        long status = curl_http_status(curl.get());
        if (!is_success(status)) {
            std::printf(msg::parsing_response, response.data.get());
            curl_report_http_error(msg::speech_service, status,
                                   std::string_view(response.data.get(), response.size));
            return std::nullopt;
        }
    }
    return dg_find_transcript(response.data.get());
}

std::optional<std::string> dg_find_transcript(const char *json_response)
{
    std::printf(msg::parsing_response, json_response);
    json reply = utils_parse_json(json_response);
    // Read from the inside out: results, channels, element 0, alternatives, element 0, transcript.
    // Nothing is tested between the steps; the check after the chain covers a path that ended
    // early.
    const json *transcript = utils_json_member(
        utils_json_element(
            utils_json_member(
                utils_json_element(
                    utils_json_member(utils_json_member(&reply, "results"), "channels"), 0),
                "alternatives"),
            0),
        "transcript");
    if (transcript == nullptr || !transcript->is_string())
        return std::nullopt;
    // The pointer leads into reply, which dies on return, so the text is copied out. An empty
    // transcript string still counts as found.
    return transcript->get<std::string>();
}

std::string dg_speak_body(std::string_view text)
{
    std::string escaped_text = utils_utf8_sanitize(text);
    // One ASCII byte is swapped for one space, so the length holds and multi-byte characters stay
    // whole.
    for (char &c : escaped_text) {
        if (c == '"' || c == '\n' || c == '\r' || c == '\t')
            c = ' ';
    }
    // Cut at a character boundary: count lead bytes, never continuation bytes.
    std::size_t characters = 0;
    // The post-increment compares the number of characters before this one, so the cut falls on
    // the lead byte of character 2001. With 2500 ASCII letters i is 2000 there; with 2500 two-byte
    // letters it is 4000. A text of exactly 2000 characters is kept whole.
    for (std::size_t i = 0; i < escaped_text.size(); ++i) {
        if ((static_cast<unsigned char>(escaped_text[i]) & 0xC0) != 0x80 &&
            characters++ == speak_text_limit) {
            escaped_text.resize(i);
            break;
        }
    }
    nlohmann::ordered_json body;
    body["text"] = escaped_text;
    // By default dump throws on invalid UTF-8; this handler writes U+FFFD in its place.
    return body.dump(-1, ' ', false, json::error_handler_t::replace);
}

// Shifts the samples to the front of the same buffer and shrinks its size. Audio that is not WAV,
// or has no data chunk, is left as it came.
void dg_strip_wav_header(curl_response_data &audio)
{
    const char *bytes = audio.data.get();
    if (audio.size < 12 || std::memcmp(bytes, "RIFF", 4) != 0 ||
        std::memcmp(bytes + 8, "WAVE", 4) != 0)
        return;
    // Walk the chunks to the samples; a streamed header carries placeholder sizes, so the
    // data chunk's own length is not trusted.
    std::uint64_t offset = 12;
    while (offset + 8 <= audio.size) {
        const auto *chunk = reinterpret_cast<const unsigned char *>(bytes + offset);
        // The length is little-endian. The top byte is widened before its shift, because 128 or
        // more shifted by 24 does not fit a 32-bit int.
        std::uint64_t length = chunk[4] | (chunk[5] << 8) | (chunk[6] << 16) |
                               (static_cast<std::uint64_t>(chunk[7]) << 24);
        if (std::memcmp(chunk, "data", 4) == 0) {
            offset += 8;
            // Source and destination may overlap, which memcpy does not allow. The terminator
            // written below lands inside the old contents, since the size has shrunk by at least
            // 20 bytes.
            std::memmove(audio.data.get(), bytes + offset, audio.size - offset);
            audio.size -= offset;
            audio.data.get()[audio.size] = '\0';
            return;
        }
        // RIFF pads odd chunks by one byte. A 16-byte format chunk at 12 leads to 12 + 8 + 16 =
        // 36; a data chunk there puts the samples at 44. A length running past the buffer ends the
        // loop.
        offset += 8 + length + (length & 1);
    }
}

std::optional<curl_response_data> dg_text_to_speech(std::string_view text,
                                                    const settings_data &settings)
{
    std::string json_payload = dg_speak_body(text);
    curl_response_data response;
    if (!curl_response_init(response, curl_audio_reply_cap))
        return std::nullopt;

    curl_easy_ptr curl(curl_easy_init());
    if (curl) {
        auto headers = auth_headers("Content-Type: application/json");
        if (!headers)
            return std::nullopt;
        std::string url = settings.deepgram_base_url +
                          "/v1/speak?encoding=linear16&sample_rate=48000&container=none&model=" +
                          utils_url_escape(curl.get(), settings.tts_model);
        curl_easy_setopt(curl.get(), CURLOPT_URL, url.c_str());
        curl_easy_setopt(curl.get(), CURLOPT_HTTPHEADER, headers->get());
        curl_easy_setopt(curl.get(), CURLOPT_POST, 1L);
        // libcurl keeps this pointer without copying the text, so json_payload must outlive the
        // transfer.
        curl_easy_setopt(curl.get(), CURLOPT_POSTFIELDS, json_payload.c_str());
        curl_easy_setopt(curl.get(), CURLOPT_POSTFIELDSIZE_LARGE,
                         static_cast<curl_off_t>(json_payload.size()));
        curl_easy_setopt(curl.get(), CURLOPT_WRITEFUNCTION, curl_write_callback_response);
        curl_easy_setopt(curl.get(), CURLOPT_WRITEDATA, &response);
        curl_set_common_options(curl.get(), settings);

        std::fflush(stdout);
        CURLcode code = curl_easy_perform(curl.get());
        if (code != CURLE_OK) {
            curl_report_failure(code, response, msg::speech_service);
            return std::nullopt;
        }
        long status = curl_http_status(curl.get());
        if (!is_success(status)) {
            curl_report_http_error(msg::speech_service, status,
                                   std::string_view(response.data.get(), response.size));
            return std::nullopt;
        }
        // The URL asks for bare samples with container=none; a WAV header that comes all the same
        // would otherwise be passed on as sound.
        dg_strip_wav_header(response);
    }
    std::printf(msg::received_audio, static_cast<int>(response.size));
    std::printf(msg::first_chars, response.data.get());
    return response;
}
