// HTTP exchange helpers: reply and upload records, libcurl callbacks, shared transfer options.
#include "utils.hpp"

#include "messages.hpp"

#include <algorithm>
#include <cstdarg>
#include <cstring>

using nlohmann::json;

bool curl_response_init(curl_response_data &response, std::uint64_t cap)
{
    response.data.reset(static_cast<char *>(std::malloc(1)));
    response.size = 0;
    response.capacity = response.data ? 1 : 0;
    response.cap = cap;
    response.over_cap = false;
    if (!response.data)
        return false;
    response.data.get()[0] = '\0';
    return true;
}

std::size_t curl_write_callback_response(char *contents, std::size_t size, std::size_t nmemb,
                                         void *userp) noexcept
{
    auto *response = static_cast<curl_response_data *>(userp);
    const std::size_t total_size = size * nmemb;
    if (response->size + total_size > response->cap) {
        response->over_cap = true;
        return 0;
    }
    const std::uint64_t needed = response->size + total_size + 1;
    if (needed > response->capacity) {
        // Doubling keeps a long reply linear; growing by each chunk is quadratic.
        const std::uint64_t grown = std::max<std::uint64_t>(needed, response->capacity * 2);
        auto *bigger = static_cast<char *>(std::realloc(response->data.get(), grown));
        if (bigger == nullptr)
            return 0;
        static_cast<void>(response->data.release());
        response->data.reset(bigger);
        response->capacity = grown;
    }
    if (total_size > 0)
        std::memcpy(response->data.get() + response->size, contents, total_size);
    response->size += total_size;
    response->data.get()[response->size] = '\0';
    utils_account(msg::read_extra, static_cast<int>(total_size));
    return total_size;
}

std::size_t curl_read_callback_file(char *ptr, std::size_t size, std::size_t nmemb,
                                    void *userdata) noexcept
{
    auto *upload = static_cast<curl_file_data *>(userdata);
    return std::fread(ptr, 1, size * nmemb, upload->file);
}

namespace {

// Sets the transport options every exchange shares.
void set_common_options(CURL *curl, const settings_data &settings)
{
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT, settings.connect_timeout_s);
    // A transfer that moves nothing for the stall time is dead; there is no overall limit
    // because a long answer legitimately takes long to download.
    curl_easy_setopt(curl, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(curl, CURLOPT_LOW_SPEED_TIME, settings.stall_timeout_s);
    curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(curl, CURLOPT_USERAGENT, "voiceqa/" VOICEQA_VERSION);
}

// The request id a service gave its reply, for quoting in bug reports.
std::string request_id(CURL *curl)
{
    for (const char *name : {"request-id", "dg-request-id", "x-request-id"}) {
        curl_header *header = nullptr;
        if (curl_easy_header(curl, name, 0, CURLH_HEADER, -1, &header) == CURLHE_OK)
            return header->value;
    }
    return "none";
}

} // namespace

std::optional<long> curl_post(const curl_exchange_data &exchange, curl_response_data &response,
                              const settings_data &settings)
{
    if (!curl_response_init(response, exchange.reply_cap)) {
        std::fprintf(stderr, msg::curl_failed, curl_easy_strerror(CURLE_OUT_OF_MEMORY));
        return std::nullopt;
    }
    curl_easy_ptr curl(curl_easy_init());
    if (!curl) {
        std::fprintf(stderr, msg::curl_failed, curl_easy_strerror(CURLE_FAILED_INIT));
        return std::nullopt;
    }
    char error_text[CURL_ERROR_SIZE] = "";
    curl_easy_setopt(curl.get(), CURLOPT_URL, exchange.url.c_str());
    curl_easy_setopt(curl.get(), CURLOPT_HTTPHEADER, exchange.headers);
    curl_easy_setopt(curl.get(), CURLOPT_POST, 1L);
    if (exchange.upload != nullptr) {
        curl_easy_setopt(curl.get(), CURLOPT_READFUNCTION, curl_read_callback_file);
        curl_easy_setopt(curl.get(), CURLOPT_READDATA, exchange.upload);
        curl_easy_setopt(curl.get(), CURLOPT_POSTFIELDSIZE_LARGE,
                         static_cast<curl_off_t>(exchange.upload->size));
    } else {
        curl_easy_setopt(curl.get(), CURLOPT_POSTFIELDS, exchange.body.data());
        curl_easy_setopt(curl.get(), CURLOPT_POSTFIELDSIZE_LARGE,
                         static_cast<curl_off_t>(exchange.body.size()));
    }
    curl_easy_setopt(curl.get(), CURLOPT_WRITEFUNCTION, curl_write_callback_response);
    curl_easy_setopt(curl.get(), CURLOPT_WRITEDATA, &response);
    curl_easy_setopt(curl.get(), CURLOPT_ERRORBUFFER, error_text);
    set_common_options(curl.get(), settings);

    std::fflush(stdout);
    CURLcode code = curl_easy_perform(curl.get());
    if (code != CURLE_OK) {
        if (response.over_cap)
            std::fprintf(stderr, msg::reply_over_cap, exchange.service,
                         static_cast<unsigned long long>(response.cap));
        std::fprintf(stderr, msg::curl_failed, curl_easy_strerror(code));
        if (error_text[0] != '\0')
            utils_verbose(msg::curl_detail, exchange.service, error_text);
        return std::nullopt;
    }
    long status = 0;
    curl_easy_getinfo(curl.get(), CURLINFO_RESPONSE_CODE, &status);
    double seconds = 0;
    curl_easy_getinfo(curl.get(), CURLINFO_TOTAL_TIME, &seconds);
    if (utils_console().verbose)
        utils_verbose(msg::exchange_done, exchange.service, status, request_id(curl.get()).c_str(),
                      seconds);
    return status;
}

void curl_report_http_error(const char *service, long status, std::string_view body)
{
    if (auto text = utils_error_message(body))
        std::fprintf(stderr, msg::http_error_with_text, service, status, text->c_str());
    else
        std::fprintf(stderr, msg::http_error, service, status);
}

namespace {

std::optional<std::string> string_member(const json *node, std::string_view key)
{
    const json *member = utils_json_member(node, key);
    if (member == nullptr || !member->is_string())
        return std::nullopt;
    return member->get<std::string>();
}

// Keeps an error text to one printable line of sensible length.
std::string one_line(std::string_view text)
{
    constexpr std::size_t longest = 200;
    std::string line;
    for (char c : text) {
        if (c == '\n' || c == '\r' || line.size() >= longest)
            break;
        line += (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) ? ' ' : c;
    }
    while (!line.empty() && line.back() == ' ')
        line.pop_back();
    return utils_utf8_sanitize(line);
}

} // namespace

std::optional<std::string> utils_error_message(std::string_view body)
{
    json parsed = utils_parse_json(body);
    if (!parsed.is_discarded()) {
        // Anthropic: {"error":{"message":...}}; Deepgram: {"err_msg":...} or {"message":...}.
        for (const json *text : {static_cast<const json *>(&parsed), utils_json_member(&parsed, "error")}) {
            for (std::string_view key : {"err_msg", "message"}) {
                if (auto found = string_member(text, key); found && !found->empty())
                    return one_line(*found);
            }
        }
        return std::nullopt;
    }
    auto start = body.find_first_not_of(" \t\r\n");
    if (start == std::string_view::npos || body[start] == '<')
        return std::nullopt; // an HTML page says nothing useful on one line
    auto line = one_line(body.substr(start));
    if (line.empty())
        return std::nullopt;
    return line;
}

std::optional<std::string> utils_read_key(const char *variable, const char *unset_message,
                                          std::FILE *unset_stream)
{
    const char *value = std::getenv(variable);
    if (value == nullptr) {
        std::fputs(unset_message, unset_stream);
        return std::nullopt;
    }
    std::string key(value);
    bool has_control = std::any_of(key.begin(), key.end(), [](char c) {
        return static_cast<unsigned char>(c) < 0x20 || c == 0x7f;
    });
    if (has_control) {
        std::fprintf(stderr, msg::key_has_control, variable);
        return std::nullopt;
    }
    return key;
}

namespace {

// Length of the valid UTF-8 sequence starting at `text[i]`, or 0 when it is not one.
std::size_t utf8_sequence_length(std::string_view text, std::size_t i)
{
    const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(text[k]); };
    const unsigned char lead = byte(i);
    if (lead < 0x80)
        return 1;
    std::size_t length = 0;
    unsigned char low = 0x80;
    unsigned char high = 0xBF;
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        if (lead == 0xE0)
            low = 0xA0; // overlong
        if (lead == 0xED)
            high = 0x9F; // surrogates
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        if (lead == 0xF0)
            low = 0x90;
        if (lead == 0xF4)
            high = 0x8F;
    } else {
        return 0;
    }
    if (i + length > text.size())
        return 0;
    if (byte(i + 1) < low || byte(i + 1) > high)
        return 0;
    for (std::size_t k = 2; k < length; ++k) {
        if (byte(i + k) < 0x80 || byte(i + k) > 0xBF)
            return 0;
    }
    return length;
}

} // namespace

std::string utils_utf8_sanitize(std::string_view text)
{
    std::string clean;
    clean.reserve(text.size());
    for (std::size_t i = 0; i < text.size();) {
        std::size_t length = utf8_sequence_length(text, i);
        if (length == 0) {
            clean += "\xEF\xBF\xBD";
            ++i;
        } else {
            clean.append(text.substr(i, length));
            i += length;
        }
    }
    return clean;
}

json utils_parse_json(std::string_view body)
{
    json parsed = json::parse(body, nullptr, false);
    if (parsed.is_discarded() && !body.empty()) {
        // A stray invalid byte should not cost the whole reply; retry with it replaced.
        std::string clean = utils_utf8_sanitize(body);
        if (clean != body)
            parsed = json::parse(clean, nullptr, false);
    }
    return parsed;
}

const json *utils_json_member(const json *node, std::string_view key)
{
    if (node == nullptr || !node->is_object())
        return nullptr;
    auto found = node->find(key);
    return found == node->end() ? nullptr : &*found;
}

const json *utils_json_element(const json *node, std::size_t index)
{
    if (node == nullptr || !node->is_array() || index >= node->size())
        return nullptr;
    return &(*node)[index];
}

std::string utils_url_escape(const std::string &value)
{
    curl_text_ptr escaped(curl_easy_escape(nullptr, value.c_str(), static_cast<int>(value.size())));
    return escaped ? std::string(escaped.get()) : std::string();
}

console_data &utils_console()
{
    static console_data console;
    return console;
}

void utils_account(const char *format, ...)
{
    console_data &console = utils_console();
    if (console.quiet)
        return;
    va_list args;
    va_start(args, format);
    std::vfprintf(stdout, format, args);
    va_end(args);
}

void utils_verbose(const char *format, ...)
{
    if (!utils_console().verbose)
        return;
    va_list args;
    va_start(args, format);
    std::vfprintf(stderr, format, args);
    va_end(args);
}
