// HTTP exchange helpers: reply and upload records, libcurl callbacks, shared transfer options.
#include "utils.hpp"

#include "messages.hpp"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <climits>
#include <csignal>
#include <cstdarg>
#include <cstring>
#include <ctime>
#include <random>
#include <thread>

using nlohmann::json;

bool curl_response_init(curl_response_data &response, std::uint64_t cap)
{
    response.data.reset(static_cast<char *>(std::malloc(1)));
    response.size = 0;
    response.capacity = response.data ? 1 : 0;
    response.cap = cap;
    response.over_cap = false;
    response.status = 0;
    response.streamed = 0;
    response.stream_refused = false;
    if (!response.data)
        return false;
    response.data.get()[0] = '\0';
    return true;
}

namespace {

// Appends bytes keeping the record's invariants; false, with the record unchanged, when the
// storage cannot grow.
bool append(curl_response_data &response, const char *bytes, std::size_t count)
{
    const std::uint64_t needed = response.size + count + 1;
    if (needed > response.capacity) {
        // Doubling keeps a long reply linear; growing by each chunk is quadratic.
        const std::uint64_t grown = std::max<std::uint64_t>(needed, response.capacity * 2);
        auto *bigger = static_cast<char *>(std::realloc(response.data.get(), grown));
        if (bigger == nullptr)
            return false;
        static_cast<void>(response.data.release());
        response.data.reset(bigger);
        response.capacity = grown;
    }
    if (count > 0)
        std::memcpy(response.data.get() + response.size, bytes, count);
    response.size += count;
    response.data.get()[response.size] = '\0';
    return true;
}

} // namespace

std::size_t curl_write_callback_response(char *contents, std::size_t size, std::size_t nmemb,
                                         void *userp) noexcept
{
    auto *response = static_cast<curl_response_data *>(userp);
    const std::size_t total_size = size * nmemb;
    if (response->stream != nullptr && response->status >= 200 && response->status < 300) {
        if (response->streamed + total_size > response->cap) {
            response->over_cap = true;
            return 0;
        }
        // Keep the head of the body for the report; the rest only passes through.
        constexpr std::uint64_t kept = 100;
        if (response->size < kept) {
            std::size_t head = static_cast<std::size_t>(
                std::min<std::uint64_t>(kept - response->size, total_size));
            if (!append(*response, contents, head))
                return 0;
        }
        if (!response->stream->consume(response->stream->context, contents, total_size)) {
            response->stream_refused = true;
            return 0;
        }
        response->streamed += total_size;
        utils_account(msg::read_extra, static_cast<int>(total_size));
        return total_size;
    }
    if (response->size + total_size > response->cap) {
        response->over_cap = true;
        return 0;
    }
    if (!append(*response, contents, total_size))
        return 0;
    utils_account(msg::read_extra, static_cast<int>(total_size));
    return total_size;
}

std::size_t curl_read_callback_file(char *ptr, std::size_t size, std::size_t nmemb,
                                    void *userdata) noexcept
{
    auto *upload = static_cast<curl_file_data *>(userdata);
    return std::fread(ptr, 1, size * nmemb, upload->file);
}

std::size_t curl_header_callback_response(char *buffer, std::size_t size, std::size_t nitems,
                                          void *userdata) noexcept
{
    auto *response = static_cast<curl_response_data *>(userdata);
    const std::size_t length = size * nitems;
    std::string_view line(buffer, length);
    // Every status line counts: an interim "100 Continue" is followed by the real one.
    if (line.rfind("HTTP/", 0) == 0) {
        auto space = line.find(' ');
        if (space != std::string_view::npos && space + 4 <= line.size()) {
            long status = 0;
            std::from_chars(line.data() + space + 1, line.data() + space + 4, status);
            response->status = status;
        }
    }
    return length;
}

namespace {

constexpr int max_retries = 2;
constexpr double longest_server_delay_s = 60;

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

std::optional<std::string> header_value(CURL *curl, const char *name)
{
    curl_header *header = nullptr;
    if (curl_easy_header(curl, name, 0, CURLH_HEADER, -1, &header) != CURLHE_OK)
        return std::nullopt;
    return std::string(header->value);
}

// The request id a service gave its reply, for quoting in bug reports.
std::string request_id(CURL *curl)
{
    for (const char *name : {"request-id", "dg-request-id", "x-request-id"}) {
        if (auto value = header_value(curl, name))
            return *value;
    }
    return "none";
}

// Failures of the connection rather than of the request, worth another try.
bool is_transient(CURLcode code)
{
    switch (code) {
    case CURLE_COULDNT_CONNECT:
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_SEND_ERROR:
    case CURLE_RECV_ERROR:
    case CURLE_GOT_NOTHING:
    case CURLE_PARTIAL_FILE:
        return true;
    default:
        return false;
    }
}

extern "C" int on_transfer_progress(void *, curl_off_t, curl_off_t, curl_off_t, curl_off_t) noexcept
{
    return utils_interrupted() != 0 ? 1 : 0; // non-zero aborts the transfer
}

double seconds_of(CURL *curl, CURLINFO info)
{
    curl_off_t microseconds = 0;
    curl_easy_getinfo(curl, info, &microseconds);
    return static_cast<double>(microseconds) / 1e6;
}

double jitter()
{
    static std::minstd_rand generator(static_cast<std::minstd_rand::result_type>(
        std::chrono::steady_clock::now().time_since_epoch().count()));
    return std::uniform_real_distribution<double>(0.0, 1.0)(generator);
}

// How long to wait before retrying a reply with this status and these headers, or nothing
// when it must not be retried. `retry` counts from 0; `jitter_fraction` is in [0, 1).
std::optional<double> retry_delay(long status, const std::optional<std::string> &retry_after,
                                  const std::optional<std::string> &retry_after_ms,
                                  const std::optional<std::string> &should_retry, int retry,
                                  double jitter_fraction)
{
    if (retry >= max_retries || should_retry == "false")
        return std::nullopt;
    // Requests these statuses refuse would be refused again.
    for (long never : {400L, 401L, 402L, 403L, 404L, 413L, 415L}) {
        if (status == never)
            return std::nullopt;
    }
    const bool transient =
        status == 0 || status == 408 || status == 409 || status == 429 || status >= 500;
    if (!transient && should_retry != "true")
        return std::nullopt;

    if (retry_after_ms) {
        double ms = -1;
        auto [end, ec] = std::from_chars(retry_after_ms->data(),
                                         retry_after_ms->data() + retry_after_ms->size(), ms);
        if (ec == std::errc{} && ms >= 0 && ms / 1000 <= longest_server_delay_s)
            return ms / 1000;
    }
    if (retry_after) {
        double seconds = -1;
        auto [end, ec] = std::from_chars(retry_after->data(),
                                         retry_after->data() + retry_after->size(), seconds);
        if (ec != std::errc{}) {
            time_t when = curl_getdate(retry_after->c_str(), nullptr); // an HTTP date
            if (when > 0)
                seconds = std::difftime(when, std::time(nullptr));
        }
        if (seconds >= 0 && seconds <= longest_server_delay_s)
            return seconds;
    }
    const double backoff = std::min(0.5 * static_cast<double>(1 << retry), 8.0);
    return backoff * (1 - 0.25 * jitter_fraction);
}

} // namespace

bool curl_session_init(curl_session_data &session)
{
    session.share.reset(curl_share_init());
    if (!session.share)
        return false;
    // One thread, so no lock callbacks are needed.
    for (curl_lock_data data :
         {CURL_LOCK_DATA_CONNECT, CURL_LOCK_DATA_DNS, CURL_LOCK_DATA_SSL_SESSION}) {
        if (curl_share_setopt(session.share.get(), CURLSHOPT_SHARE, data) != CURLSHE_OK)
            return false;
    }
    return true;
}

std::optional<long> curl_post(const curl_exchange_data &exchange, curl_response_data &response,
                              const settings_data &settings, curl_session_data &session)
{
    for (int attempt = 0;; ++attempt) {
        if (!curl_response_init(response, exchange.reply_cap)) {
            std::fprintf(stderr, msg::curl_failed, curl_easy_strerror(CURLE_OUT_OF_MEMORY));
            return std::nullopt;
        }
        response.stream = exchange.stream;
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
            // Every attempt sends the whole upload again.
            fseeko(exchange.upload->file, exchange.upload->start, SEEK_SET);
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
        curl_easy_setopt(curl.get(), CURLOPT_HEADERFUNCTION, curl_header_callback_response);
        curl_easy_setopt(curl.get(), CURLOPT_HEADERDATA, &response);
        curl_easy_setopt(curl.get(), CURLOPT_XFERINFOFUNCTION, on_transfer_progress);
        curl_easy_setopt(curl.get(), CURLOPT_NOPROGRESS, 0L);
        curl_easy_setopt(curl.get(), CURLOPT_ERRORBUFFER, error_text);
        if (session.share)
            curl_easy_setopt(curl.get(), CURLOPT_SHARE, session.share.get());
        set_common_options(curl.get(), settings);

        std::fflush(stdout);
        CURLcode code = curl_easy_perform(curl.get());

        curl_timing_data timing;
        timing.endpoint = exchange.endpoint;
        timing.connect_s = seconds_of(curl.get(), CURLINFO_CONNECT_TIME_T);
        timing.first_byte_s = seconds_of(curl.get(), CURLINFO_STARTTRANSFER_TIME_T);
        timing.total_s = seconds_of(curl.get(), CURLINFO_TOTAL_TIME_T);
        curl_easy_getinfo(curl.get(), CURLINFO_NUM_CONNECTS, &timing.new_connections);
        timing.attempts = attempt + 1;
        session.timings.push_back(timing);

        // The driver reports an interrupt, and the stream its own failure.
        if (utils_interrupted() || response.stream_refused)
            return std::nullopt;
        long status = 0;
        if (code == CURLE_OK)
            curl_easy_getinfo(curl.get(), CURLINFO_RESPONSE_CODE, &status);
        const bool failed = code != CURLE_OK || status < 200 || status >= 300;
        // Once audio has reached the speaker, a second attempt would repeat it.
        if (failed && response.streamed == 0 && (code == CURLE_OK || is_transient(code))) {
            auto delay = retry_delay(status, header_value(curl.get(), "retry-after"),
                                     header_value(curl.get(), "retry-after-ms"),
                                     header_value(curl.get(), "x-should-retry"), attempt, jitter());
            if (delay) {
                if (code == CURLE_OK)
                    utils_verbose(msg::retrying_status, exchange.service, status, *delay,
                                  attempt + 1, max_retries);
                else
                    utils_verbose(msg::retrying_failure, exchange.service, curl_easy_strerror(code),
                                  *delay, attempt + 1, max_retries);
                if (!utils_sleep(*delay))
                    return std::nullopt;
                continue;
            }
        }
        if (code != CURLE_OK) {
            if (response.over_cap)
                std::fprintf(stderr, msg::reply_over_cap, exchange.service,
                             static_cast<unsigned long long>(response.cap));
            std::fprintf(stderr, msg::curl_failed, curl_easy_strerror(code));
            if (error_text[0] != '\0')
                utils_verbose(msg::curl_detail, exchange.service, error_text);
            return std::nullopt;
        }
        utils_verbose(msg::exchange_done, exchange.service, status, request_id(curl.get()).c_str(),
                      timing.total_s, timing.new_connections);
        return status;
    }
}

namespace {

// Prints the one-line report of a non-2xx reply, with the service's own message when the
// body carries one.
void report_http_error(const char *service, long status, std::string_view body)
{
    if (auto text = utils_error_message(body))
        std::fprintf(stderr, msg::http_error_with_text, service, status, text->c_str());
    else
        std::fprintf(stderr, msg::http_error, service, status);
}

} // namespace

bool curl_check_status(long status, const char *service, const curl_response_data &response,
                       bool show_reply)
{
    if (status >= 200 && status < 300)
        return true;
    if (show_reply)
        utils_account(msg::parsing_response, response.data.get());
    report_http_error(service, status, std::string_view(response.data.get(), response.size));
    return false;
}

namespace {

// Keeps an error text to one printable line of sensible length, or nothing when no text is
// left.
std::optional<std::string> one_line(std::string_view text)
{
    constexpr std::size_t longest = 200;
    auto start = text.find_first_not_of(" \t\r\n");
    if (start == std::string_view::npos)
        return std::nullopt;
    std::string line;
    for (char c : text.substr(start)) {
        if (c == '\n' || c == '\r' || line.size() >= longest)
            break;
        line += (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) ? ' ' : c;
    }
    while (!line.empty() && line.back() == ' ')
        line.pop_back();
    if (line.empty())
        return std::nullopt;
    return utils_utf8_sanitize(line);
}

// Where each service puts its message, most telling first: Deepgram's {"err_msg": ...} and
// {"message": ...}, Anthropic's {"error": {"message": ...}}.
constexpr const char *error_pointers[] = {".err_msg", ".message", ".error.err_msg",
                                          ".error.message"};
constexpr std::size_t error_places = sizeof error_pointers / sizeof error_pointers[0];

struct error_fields {
    std::optional<std::string> found[error_places];
};

void take_error_field(void *context, const std::string &pointer, std::string &value)
{
    auto &fields = *static_cast<error_fields *>(context);
    for (std::size_t i = 0; i < error_places; ++i) {
        if (pointer == error_pointers[i] && !fields.found[i]) {
            fields.found[i] = std::move(value);
            return;
        }
    }
}

std::optional<std::string> error_message(std::string_view body)
{
    error_fields fields;
    if (utils_json_scan(body, {take_error_field, nullptr, &fields})) {
        for (const auto &text : fields.found) {
            if (text) {
                if (auto line = one_line(*text))
                    return line;
            }
        }
        return std::nullopt;
    }
    auto start = body.find_first_not_of(" \t\r\n");
    if (start == std::string_view::npos || body[start] == '<')
        return std::nullopt; // an HTML page says nothing useful on one line
    return one_line(body.substr(start));
}

} // namespace

std::optional<std::string> utils_error_message(std::string_view body)
{
    try {
        return error_message(body);
    } catch (const std::bad_alloc &) {
        return std::nullopt; // the status alone still tells what happened
    }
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

static bool utf8_is_valid(std::string_view text)
{
    for (std::size_t i = 0; i < text.size();) {
        std::size_t length = utf8_sequence_length(text, i);
        if (length == 0)
            return false;
        i += length;
    }
    return true;
}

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

namespace {

// Follows where a SAX parse is, as a JSON pointer, and hands strings to the visitor.
class json_scanner : public nlohmann::json_sax<json> {
  public:
    explicit json_scanner(const utils_json_visitor_data &visitor) : visitor_(visitor) {}

    bool null() override { return value_done(); }
    bool boolean(bool) override { return value_done(); }
    bool number_integer(number_integer_t) override { return value_done(); }
    bool number_unsigned(number_unsigned_t) override { return value_done(); }
    bool number_float(number_float_t, const string_t &) override { return value_done(); }
    bool binary(binary_t &) override { return value_done(); }
    bool string(string_t &value) override
    {
        if (depth_ <= tracked_depth && visitor_.on_string != nullptr)
            visitor_.on_string(visitor_.context, pointer_to_value(), value);
        return value_done();
    }
    bool start_object(std::size_t) override { return open(false); }
    bool start_array(std::size_t) override { return open(true); }
    bool key(string_t &name) override
    {
        if (depth_ <= tracked_depth)
            frames_.back().key = name;
        return true;
    }
    bool end_object() override
    {
        if (depth_ <= tracked_depth && visitor_.on_object_end != nullptr) {
            frames_.pop_back();
            std::string pointer = pointer_to_value();
            frames_.push_back({});
            visitor_.on_object_end(visitor_.context, pointer);
        }
        return close();
    }
    bool end_array() override { return close(); }
    bool parse_error(std::size_t, const std::string &, const nlohmann::detail::exception &) override
    {
        return false;
    }

  private:
    static constexpr std::size_t tracked_depth = 8;

    struct frame {
        bool array = false;
        std::size_t index = 0;
        std::string key;
    };

    // The path of the value about to be read, through the open containers.
    std::string pointer_to_value() const
    {
        std::string path;
        for (const frame &f : frames_) {
            if (f.array) {
                path += '[' + std::to_string(f.index) + ']';
                continue;
            }
            path += '.';
            for (char c : f.key) {
                if (c == '.' || c == '[' || c == '\\')
                    path += '\\'; // so no key can pass for a path
                path += c;
            }
        }
        return path;
    }

    bool open(bool array)
    {
        ++depth_;
        if (depth_ <= tracked_depth)
            frames_.push_back({array, 0, {}});
        return true;
    }

    bool close()
    {
        if (depth_ <= tracked_depth)
            frames_.pop_back();
        --depth_;
        return value_done();
    }

    bool value_done()
    {
        if (depth_ <= tracked_depth && !frames_.empty() && frames_.back().array)
            ++frames_.back().index;
        return true;
    }

    const utils_json_visitor_data &visitor_;
    std::vector<frame> frames_;
    std::size_t depth_ = 0;
};

bool scan_once(std::string_view body, const utils_json_visitor_data &visitor)
{
    json_scanner scanner(visitor);
    return json::sax_parse(body, &scanner);
}

} // namespace

bool utils_json_scan(std::string_view body, const utils_json_visitor_data &visitor)
{
    // A failed first pass may already have reported strings, so the visitor is told only
    // through a second, clean pass when the text needed repair.
    if (utf8_is_valid(body))
        return scan_once(body, visitor);
    return scan_once(utils_utf8_sanitize(body), visitor);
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

namespace {

volatile std::sig_atomic_t interrupted_by = 0;

// The names of the pending files, where a signal handler can read them: fixed buffers, each
// marked in use only while its file may exist.
constexpr int pending_slots = 4;
char pending_names[pending_slots][PATH_MAX];
volatile std::sig_atomic_t pending_in_use[pending_slots];

// Async-signal-safe: unlink(2) only.
void remove_pending_files() noexcept
{
    for (int slot = 0; slot < pending_slots; ++slot) {
        if (pending_in_use[slot] != 0)
            ::unlink(pending_names[slot]);
    }
}

extern "C" void on_interrupt(int signal_number)
{
    if (interrupted_by != 0) {
        remove_pending_files();
        ::_exit(128 + signal_number); // the user insists
    }
    interrupted_by = signal_number;
}

// Signals whose default ends the process: clean up, then end it as the default would.
extern "C" void on_fatal_signal(int signal_number)
{
    remove_pending_files();
    ::raise(signal_number); // the handler was reset on entry and the signal is not blocked
}

bool disposition_is_default(int signal_number)
{
    struct sigaction current {};
    return sigaction(signal_number, nullptr, &current) == 0 &&
           (current.sa_flags & SA_SIGINFO) == 0 && current.sa_handler == SIG_DFL;
}

} // namespace

void utils_install_interrupt_handlers()
{
    struct sigaction action {};
    action.sa_handler = on_interrupt;
    sigemptyset(&action.sa_mask);
    // No SA_RESTART: a blocking call should return early and see the flag.
    action.sa_flags = 0;
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);
    // A hang-up ends the turn as SIGTERM does, unless started under nohup.
    if (disposition_is_default(SIGHUP))
        sigaction(SIGHUP, &action, nullptr);

    // Only where nothing else (a sanitizer, say) has taken the signal already.
    struct sigaction fatal {};
    fatal.sa_handler = on_fatal_signal;
    sigemptyset(&fatal.sa_mask);
    fatal.sa_flags = static_cast<int>(SA_RESETHAND | SA_NODEFER);
    for (int signal_number :
         {SIGQUIT, SIGALRM, SIGUSR1, SIGUSR2, SIGVTALRM, SIGPROF, SIGXCPU, SIGIO, SIGPWR, SIGSTKFLT,
          SIGSYS, SIGTRAP, SIGABRT, SIGSEGV, SIGBUS, SIGFPE, SIGILL}) {
        if (disposition_is_default(signal_number))
            sigaction(signal_number, &fatal, nullptr);
    }
    if (disposition_is_default(SIGXFSZ))
        std::signal(SIGXFSZ, SIG_IGN);
}

utils_pending_file_data::~utils_pending_file_data()
{
    if (slot < 0)
        return;
    ::unlink(pending_names[slot]);
    pending_in_use[slot] = 0;
}

bool utils_pending_open(utils_pending_file_data &pending, const std::string &target)
{
    if (target.empty()) {
        errno = ENOENT;
        return false;
    }
    int slot = 0;
    while (slot < pending_slots && pending_in_use[slot] != 0)
        ++slot;
    const std::string name = target + ".XXXXXX";
    if (slot == pending_slots || name.size() >= PATH_MAX) {
        errno = slot == pending_slots ? EMFILE : ENAMETOOLONG;
        return false;
    }
    // Marked before the file exists, so no moment is left in which a signal would miss it.
    char *buffer = pending_names[slot];
    std::memcpy(buffer, name.c_str(), name.size() + 1);
    std::atomic_signal_fence(std::memory_order_seq_cst);
    pending_in_use[slot] = 1;
    int fd = ::mkostemp(buffer, O_CLOEXEC); // mode 0600: it may hold a voice
    if (fd < 0) {
        pending_in_use[slot] = 0;
        return false;
    }
    pending.slot = slot;
    pending.file.reset(::fdopen(fd, "w+b"));
    if (!pending.file) {
        int saved = errno;
        ::close(fd);
        errno = saved;
        return false;
    }
    return true;
}

bool utils_pending_commit(utils_pending_file_data &pending, const std::string &target)
{
    if (std::rename(pending_names[pending.slot], target.c_str()) != 0)
        return false;
    pending_in_use[pending.slot] = 0;
    pending.slot = -1;
    return true;
}

int utils_interrupted()
{
    return interrupted_by;
}

bool utils_sleep(double seconds)
{
    using namespace std::chrono;
    const auto until =
        steady_clock::now() + duration_cast<steady_clock::duration>(duration<double>(seconds));
    while (!utils_interrupted()) {
        const steady_clock::duration left = until - steady_clock::now();
        if (left <= steady_clock::duration::zero())
            return true;
        std::this_thread::sleep_for(std::min<steady_clock::duration>(
            left, duration_cast<steady_clock::duration>(milliseconds(50))));
    }
    return false;
}
