// HTTP exchange helpers: reply and upload records, libcurl callbacks, shared transfer options.
#include "utils.hpp"

#include "console/messages.hpp"
#include "console/status_line.hpp"

#include <openssl/ssl.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <climits>
#include <csignal>
#include <cstdarg>
#include <cstdio>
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
    response.out_of_memory = false;
    response.audio_only = false;
    response.not_audio = false;
    response.content_type[0] = '\0';
    response.content_encoding[0] = '\0';
    if (!response.data)
        return false;
    response.data.get()[0] = '\0';
    return true;
}

namespace {

// Appends bytes keeping the record's invariants; false, with the record unchanged but marked
// out of memory, when the storage cannot grow.
bool append(curl_response_data &response, const char *bytes, std::size_t count)
{
    const std::uint64_t needed = response.size + count + 1;
    if (needed > response.capacity) {
        // Doubling keeps a long reply linear; growing by each chunk is quadratic.
        const std::uint64_t grown = std::max<std::uint64_t>(needed, response.capacity * 2);
        auto *bigger = static_cast<char *>(std::realloc(response.data.get(), grown));
        if (bigger == nullptr) {
            response.out_of_memory = true;
            return false;
        }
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

char ascii_lower(char c)
{
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

bool equals_ignoring_case(std::string_view a, std::string_view b)
{
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return ascii_lower(x) == ascii_lower(y);
           });
}

// The media type alone, lower case: "application/json" of "Application/JSON; charset=utf-8".
std::string media_type(const char *content_type)
{
    std::string_view type(content_type);
    type = type.substr(0, type.find(';'));
    while (!type.empty() && type.back() == ' ')
        type.remove_suffix(1);
    std::string lower(type);
    for (char &c : lower)
        c = ascii_lower(c);
    return lower;
}

bool ends_with(std::string_view text, std::string_view tail)
{
    return text.size() >= tail.size() && text.substr(text.size() - tail.size()) == tail;
}

} // namespace

bool curl_reply_is_encoded(const curl_response_data &response)
{
    return response.content_encoding[0] != '\0' &&
           !equals_ignoring_case(response.content_encoding, "identity");
}

bool curl_reply_may_be_audio(const curl_response_data &response)
{
    if (curl_reply_is_encoded(response))
        return false;
    const std::string type = media_type(response.content_type);
    return type != "application/json" && !ends_with(type, "+json") && type != "application/xml" &&
           !ends_with(type, "+xml") && type.rfind("text/", 0) != 0;
}

std::size_t curl_write_callback_response(char *contents, std::size_t size, std::size_t nmemb,
                                         void *userp) noexcept
{
    auto *response = static_cast<curl_response_data *>(userp);
    const std::size_t total_size = size * nmemb;
    const bool success = response->status >= 200 && response->status < 300;
    if (success && response->audio_only && !curl_reply_may_be_audio(*response)) {
        // Only the head is kept, for the service's own message.
        constexpr std::uint64_t kept = 4096;
        if (response->size < kept)
            append(*response, contents,
                   static_cast<std::size_t>(
                       std::min<std::uint64_t>(kept - response->size, total_size)));
        response->not_audio = true;
        return 0;
    }
    if (response->stream != nullptr && success) {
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
    // Never past the declared length: what follows the samples is not the question.
    const auto wanted = static_cast<std::size_t>(
        std::min<std::uint64_t>(size * nmemb, upload->size - upload->sent));
    const std::size_t got = std::fread(ptr, 1, wanted, upload->file);
    upload->sent += got;
    return got;
}

namespace {

// The value of a header line "Name: value\r\n" when the name matches, trimmed.
std::optional<std::string_view> header_line_value(std::string_view line, std::string_view name)
{
    if (line.size() <= name.size() || line[name.size()] != ':' ||
        !equals_ignoring_case(line.substr(0, name.size()), name))
        return std::nullopt;
    std::string_view value = line.substr(name.size() + 1);
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t'))
        value.remove_prefix(1);
    while (!value.empty() && (value.back() == '\r' || value.back() == '\n' || value.back() == ' ' ||
                              value.back() == '\t'))
        value.remove_suffix(1);
    return value;
}

// Copies a header value into a fixed field, cut to fit, as printable ASCII.
template <std::size_t N> void keep_value(char (&field)[N], std::string_view value)
{
    const std::size_t length = std::min(value.size(), N - 1);
    for (std::size_t i = 0; i < length; ++i) {
        const auto c = static_cast<unsigned char>(value[i]);
        field[i] = (c < 0x20 || c >= 0x7f) ? '?' : value[i];
    }
    field[length] = '\0';
}

} // namespace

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
        response->content_type[0] = '\0';
        response->content_encoding[0] = '\0';
    } else if (auto type = header_line_value(line, "content-type")) {
        keep_value(response->content_type, *type);
    } else if (auto encoding = header_line_value(line, "content-encoding")) {
        // Of several, one that is not "identity" decides.
        if (response->content_encoding[0] == '\0' || !equals_ignoring_case(*encoding, "identity"))
            keep_value(response->content_encoding, *encoding);
    }
    return length;
}

bool utils_is_loopback_host(std::string_view name)
{
    std::string host(name);
    for (char &c : host)
        c = ascii_lower(c);
    if (host == "localhost" || host == "localhost.")
        return true;
    if (host.size() > 2 && host.front() == '[' && host.back() == ']') {
        in6_addr address{};
        std::string inner = host.substr(1, host.size() - 2);
        if (::inet_pton(AF_INET6, inner.c_str(), &address) != 1)
            return false;
        return IN6_IS_ADDR_LOOPBACK(&address) ||
               (IN6_IS_ADDR_V4MAPPED(&address) && address.s6_addr[12] == 127);
    }
    in_addr address{};
    return ::inet_pton(AF_INET, host.c_str(), &address) == 1 &&
           (ntohl(address.s_addr) >> 24) == 127;
}

namespace {

constexpr int max_retries = 2;
constexpr double longest_server_delay_s = 60;

// Whether a proxy may carry the exchange: only to a remote host over https://, where the
// proxy can only tunnel and the request stays inside TLS.
bool may_use_proxy(const std::string &url)
{
    curl_url_ptr parsed(curl_url());
    if (!parsed || curl_url_set(parsed.get(), CURLUPART_URL, url.c_str(), 0) != CURLUE_OK)
        return false;
    auto part = [&](CURLUPart which) {
        char *text = nullptr;
        if (curl_url_get(parsed.get(), which, &text, 0) != CURLUE_OK)
            return std::string();
        curl_text_ptr owned(text);
        return std::string(owned.get());
    };
    return part(CURLUPART_SCHEME) == "https" && !utils_is_loopback_host(part(CURLUPART_HOST));
}

// The host a URL names, or an empty text.
std::string url_host(const std::string &url)
{
    curl_url_ptr parsed(curl_url());
    char *text = nullptr;
    if (!parsed || curl_url_set(parsed.get(), CURLUPART_URL, url.c_str(), 0) != CURLUE_OK ||
        curl_url_get(parsed.get(), CURLUPART_HOST, &text, 0) != CURLUE_OK)
        return {};
    curl_text_ptr owned(text);
    return owned.get();
}

// Prints the line that says what went wrong with TLS, when it did: the reason is libcurl's.
void report_tls_problem(CURLcode code, const char *service, const std::string &url,
                        const char *error_text)
{
    const char *what = nullptr;
    switch (code) {
    case CURLE_PEER_FAILED_VERIFICATION:
        what = "certificate not trusted";
        break;
    case CURLE_SSL_CACERT_BADFILE:
        what = "certificates to trust cannot be read";
        break;
    case CURLE_SSL_CONNECT_ERROR:
        what = "handshake failed";
        break;
    default:
        return;
    }
    std::string_view reason(error_text);
    for (std::string_view prefix : {"SSL certificate problem: ", "SSL: "}) {
        if (reason.rfind(prefix, 0) == 0)
            reason.remove_prefix(prefix.size());
    }
    if (reason.empty())
        reason = curl_easy_strerror(code);
    std::fprintf(stderr, msg::tls_failed, service, what, utils_terminal_text(url_host(url)).c_str(),
                 utils_terminal_text(reason).c_str());
}

// Sets the transport options every exchange shares.
void set_common_options(CURL *curl, const settings_data &settings, bool proxy_allowed)
{
    const utils_ca_data ca = utils_ca_store(settings);
    if (!ca.file.empty())
        curl_easy_setopt(curl, CURLOPT_CAINFO, ca.file.c_str());
    // Without the bundle a handshake reads only the certificates it needs, by hash, instead of
    // parsing all of them for every new connection's first handshake; the same ones are trusted.
    if (ca.system_directory)
        curl_easy_setopt(curl, CURLOPT_CAINFO, static_cast<char *>(nullptr));
    if (!ca.directory.empty())
        curl_easy_setopt(curl, CURLOPT_CAPATH, ca.directory.c_str());
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT, settings.connect_timeout_s);
    // A proxy never sees a request, only a tunnel, and custom headers (the keys) go only to
    // the service. The user's no_proxy list is replaced only where no proxy may be used, since
    // the option takes its place.
    if (!proxy_allowed)
        curl_easy_setopt(curl, CURLOPT_NOPROXY, "*");
    curl_easy_setopt(curl, CURLOPT_HTTPPROXYTUNNEL, 1L);
    curl_easy_setopt(curl, CURLOPT_HEADEROPT, static_cast<long>(CURLHEADER_SEPARATE));
    curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(curl, CURLOPT_USERAGENT, "voiceqa/" VOICEQA_VERSION);
}

// Whether libcurl's TLS is the OpenSSL this program links, so a store can be handed to it.
bool curl_uses_our_openssl()
{
    const curl_version_info_data *info = curl_version_info(CURLVERSION_NOW);
    const std::string expected = "OpenSSL/" + std::to_string(OPENSSL_VERSION_MAJOR) + ".";
    return info != nullptr && info->ssl_version != nullptr &&
           std::string_view(info->ssl_version).rfind(expected, 0) == 0;
}

// The run's certificate store, read on the first exchange from what libcurl would read
// (the chosen file and directory, else its built-in ones), with libcurl's own verification
// flags. Every new connection's handshake would otherwise read the whole bundle again.
X509_STORE *run_ca_store(curl_session_data &session, const settings_data &settings, CURL *curl)
{
    if (session.ca_store_tried)
        return session.ca_store.get();
    session.ca_store_tried = true;
    if (!curl_uses_our_openssl())
        return nullptr;
    const utils_ca_data ca = utils_ca_store(settings);
    std::string file = ca.file;
    std::string directory = ca.directory;
    char *builtin = nullptr;
    if (file.empty() && !ca.system_directory &&
        curl_easy_getinfo(curl, CURLINFO_CAINFO, &builtin) == CURLE_OK && builtin != nullptr)
        file = builtin;
    builtin = nullptr;
    if (directory.empty() && ca.origin == nullptr &&
        curl_easy_getinfo(curl, CURLINFO_CAPATH, &builtin) == CURLE_OK && builtin != nullptr)
        directory = builtin;
    if (file.empty() && directory.empty())
        return nullptr;
    x509_store_ptr store(X509_STORE_new());
    if (!store || (!file.empty() && X509_STORE_load_file(store.get(), file.c_str()) != 1) ||
        (!directory.empty() && X509_STORE_load_path(store.get(), directory.c_str()) != 1))
        return nullptr; // libcurl reads them and says what is wrong
    // As libcurl sets its own store: a certificate in it is trusted without its issuer.
    X509_STORE_set_flags(store.get(), X509_V_FLAG_PARTIAL_CHAIN);
    session.ca_store = std::move(store);
    return session.ca_store.get();
}

CURLcode use_run_ca_store(CURL *, void *ssl_ctx, void *store) noexcept
{
    SSL_CTX_set1_cert_store(static_cast<SSL_CTX *>(ssl_ctx), static_cast<X509_STORE *>(store));
    return CURLE_OK;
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

// There is no overall limit because a long answer legitimately takes long to download.
// libcurl's own low-speed check averages over a window, which lets a stall run seconds past
// its bound.
extern "C" int on_connected(void *clientp, char *, char *, int, int) noexcept
{
    auto &watch = *static_cast<curl_watch_data *>(clientp);
    watch.connected = true;
    watch.moved_at = std::chrono::steady_clock::now();
    return CURL_PREREQFUNC_OK;
}

// Non-zero aborts the transfer.
extern "C" int on_transfer_progress(void *clientp, curl_off_t, curl_off_t downloaded, curl_off_t,
                                    curl_off_t uploaded) noexcept
{
    if (utils_interrupted() != 0)
        return 1;
    auto &watch = *static_cast<curl_watch_data *>(clientp);
    if (!watch.connected)
        return 0;
    long header_bytes = 0;
    curl_easy_getinfo(watch.curl, CURLINFO_HEADER_SIZE, &header_bytes);
    const curl_off_t received = downloaded + header_bytes;
    const auto now = std::chrono::steady_clock::now();
    if (received != watch.received || uploaded != watch.sent) {
        watch.received = received;
        watch.sent = uploaded;
        watch.moved_at = now;
        return 0;
    }
    if (now - watch.moved_at < watch.stall_time)
        return 0;
    watch.stalled = true;
    return 1;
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

bool curl_transfer_begin(curl_transfer_data &transfer, const curl_exchange_data &exchange,
                         curl_response_data &response, int attempt, const settings_data &settings,
                         curl_session_data &session)
{
    transfer.exchange = &exchange;
    transfer.response = &response;
    transfer.attempt = attempt;
    transfer.refusal_status = 0;
    transfer.may_repeat = false;
    transfer.error_text[0] = '\0';
    transfer.curl.reset();
    if (!curl_response_init(response, exchange.reply_cap)) {
        std::fprintf(stderr, msg::reply_out_of_memory, exchange.service);
        return false;
    }
    response.stream = exchange.stream;
    response.audio_only = exchange.audio_reply;
    transfer.curl.reset(curl_easy_init());
    if (!transfer.curl) {
        std::fprintf(stderr, msg::curl_failed, curl_easy_strerror(CURLE_FAILED_INIT));
        return false;
    }
    CURL *curl = transfer.curl.get();
    curl_easy_setopt(curl, CURLOPT_URL, exchange.url.c_str());
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, exchange.headers);
    if (exchange.get) {
        curl_easy_setopt(curl, CURLOPT_HTTPGET, 1L);
    } else if (exchange.upload != nullptr) {
        curl_easy_setopt(curl, CURLOPT_POST, 1L);
        // Every attempt sends the whole upload again.
        fseeko(exchange.upload->file, exchange.upload->start, SEEK_SET);
        exchange.upload->sent = 0;
        curl_easy_setopt(curl, CURLOPT_READFUNCTION, curl_read_callback_file);
        curl_easy_setopt(curl, CURLOPT_READDATA, exchange.upload);
        curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE,
                         static_cast<curl_off_t>(exchange.upload->size));
    } else {
        curl_easy_setopt(curl, CURLOPT_POST, 1L);
        curl_easy_setopt(curl, CURLOPT_POSTFIELDS, exchange.body.data());
        curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE,
                         static_cast<curl_off_t>(exchange.body.size()));
    }
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, curl_write_callback_response);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &response);
    curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, curl_header_callback_response);
    curl_easy_setopt(curl, CURLOPT_HEADERDATA, &response);
    transfer.watch = curl_watch_data{};
    transfer.watch.curl = curl;
    transfer.watch.stall_time = std::chrono::seconds(settings.stall_timeout_s);
    curl_easy_setopt(curl, CURLOPT_PREREQFUNCTION, on_connected);
    curl_easy_setopt(curl, CURLOPT_PREREQDATA, &transfer.watch);
    curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, on_transfer_progress);
    curl_easy_setopt(curl, CURLOPT_XFERINFODATA, &transfer.watch);
    curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, transfer.error_text);
    if (session.share)
        curl_easy_setopt(curl, CURLOPT_SHARE, session.share.get());
    set_common_options(curl, settings, may_use_proxy(exchange.url));
    X509_STORE *store =
        exchange.url.rfind("https://", 0) == 0 ? run_ca_store(session, settings, curl) : nullptr;
    if (store != nullptr) {
        curl_easy_setopt(curl, CURLOPT_CAINFO, static_cast<char *>(nullptr));
        curl_easy_setopt(curl, CURLOPT_CAPATH, static_cast<char *>(nullptr));
        curl_easy_setopt(curl, CURLOPT_SSL_CTX_FUNCTION, use_run_ca_store);
        curl_easy_setopt(curl, CURLOPT_SSL_CTX_DATA, store);
    }
    return true;
}

curl_result_data curl_transfer_end(curl_transfer_data &transfer, CURLcode code,
                                   const settings_data &settings, curl_session_data &session)
{
    const curl_exchange_data &exchange = *transfer.exchange;
    curl_response_data &response = *transfer.response;
    CURL *curl = transfer.curl.get();
    char *error_text = transfer.error_text;
    const int attempt = transfer.attempt;
    if (code == CURLE_ABORTED_BY_CALLBACK && transfer.watch.stalled) {
        code = CURLE_OPERATION_TIMEDOUT; // not retried, as libcurl's own timeouts are not
        std::snprintf(error_text, CURL_ERROR_SIZE, msg::stalled, settings.stall_timeout_s);
    }
    // The caller says what the reply was instead of audio.
    if (code == CURLE_WRITE_ERROR && response.not_audio)
        code = CURLE_OK;

    curl_timing_data timing;
    timing.endpoint = exchange.endpoint;
    timing.connect_s = seconds_of(curl, CURLINFO_CONNECT_TIME_T);
    timing.first_byte_s = seconds_of(curl, CURLINFO_STARTTRANSFER_TIME_T);
    timing.total_s = seconds_of(curl, CURLINFO_TOTAL_TIME_T);
    curl_easy_getinfo(curl, CURLINFO_NUM_CONNECTS, &timing.new_connections);
    timing.attempts = attempt + 1;
    timing.request_id = request_id(curl);
    session.timings.push_back(timing);

    curl_result_data result;
    if (utils_interrupted())
        return result; // the driver reports an interrupt
    long status = 0;
    bool refused_as_failure = false;
    if (response.stream_refused) {
        if (transfer.refusal_status == 0 || !transfer.may_repeat)
            return result; // the stream reports its own failure
        status = transfer.refusal_status;
        refused_as_failure = true;
        code = CURLE_OK;
    } else if (code == CURLE_OK) {
        curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
    }
    const bool failed = code != CURLE_OK || status < 200 || status >= 300;
    // Once audio has reached the speaker, a second attempt would repeat it.
    if (failed && (response.streamed == 0 || transfer.may_repeat) &&
        (code == CURLE_OK || is_transient(code))) {
        auto delay = retry_delay(status, header_value(curl, "retry-after"),
                                 header_value(curl, "retry-after-ms"),
                                 header_value(curl, "x-should-retry"), attempt, jitter());
        if (delay) {
            if (code == CURLE_OK)
                utils_verbose(msg::retrying_status, exchange.service, status, *delay, attempt + 1,
                              max_retries);
            else
                utils_verbose(msg::retrying_failure, exchange.service, curl_easy_strerror(code),
                              *delay, attempt + 1, max_retries);
            return {curl_outcome::retry, status, *delay};
        }
    }
    if (refused_as_failure)
        return result; // out of retries: the stream reports what the service said
    if (code != CURLE_OK) {
        if (response.out_of_memory) {
            std::fprintf(stderr, msg::reply_out_of_memory, exchange.service);
            return result;
        }
        if (response.over_cap)
            std::fprintf(stderr, msg::reply_over_cap, exchange.service,
                         static_cast<unsigned long long>(response.cap));
        std::fprintf(stderr, msg::curl_failed, curl_easy_strerror(code));
        report_tls_problem(code, exchange.service, exchange.url, error_text);
        if (error_text[0] != '\0')
            utils_verbose(msg::curl_detail, exchange.service,
                          utils_terminal_text(error_text).c_str());
        return result;
    }
    utils_verbose(msg::exchange_done, exchange.service, status,
                  utils_terminal_text(request_id(curl)).c_str(), timing.total_s,
                  timing.new_connections);
    return {curl_outcome::done, status, 0};
}

std::optional<long> curl_post(const curl_exchange_data &exchange, curl_response_data &response,
                              const settings_data &settings, curl_session_data &session)
{
    curl_transfer_data transfer;
    for (int attempt = 0;; ++attempt) {
        if (!curl_transfer_begin(transfer, exchange, response, attempt, settings, session))
            return std::nullopt;
        std::fflush(stdout);
        const CURLcode code = curl_easy_perform(transfer.curl.get());
        const curl_result_data result = curl_transfer_end(transfer, code, settings, session);
        if (result.outcome == curl_outcome::retry) {
            if (!utils_sleep(result.delay_s))
                return std::nullopt;
            continue;
        }
        if (result.outcome == curl_outcome::failed)
            return std::nullopt;
        return result.status;
    }
}

namespace {

// Prints the one-line report of a non-2xx reply, with the service's own message when the
// body carries one.
void report_http_error(const char *service, long status, std::string_view body)
{
    if (auto text = utils_error_message(body))
        std::fprintf(stderr, msg::http_error_with_text, service, status,
                     utils_terminal_text(*text).c_str());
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
        utils_account_text(msg::parsing_response, response.data.get());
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

namespace {

std::vector<std::pair<std::string, std::string>> &file_keys()
{
    static std::vector<std::pair<std::string, std::string>> keys;
    return keys;
}

// The key for a variable: the environment's unless unset or empty, else the file's.
const char *key_value(const char *variable)
{
    const char *value = std::getenv(variable);
    if (value != nullptr && *value != '\0')
        return value;
    for (const auto &[name, key] : file_keys()) {
        if (name == variable)
            return key.c_str();
    }
    return value;
}

} // namespace

std::optional<std::string> utils_key(const char *variable)
{
    const char *value = key_value(variable);
    if (value == nullptr || *value == '\0')
        return std::nullopt;
    return std::string(value);
}

namespace {

constexpr char system_ca_directory[] = "/etc/ssl/certs";

// Whether an entry is named as OpenSSL's hashed lookup names them: 8 hex digits, '.', a number.
bool is_hash_name(const char *name)
{
    std::size_t i = 0;
    for (; i < 8; ++i) {
        if (std::isxdigit(static_cast<unsigned char>(name[i])) == 0)
            return false;
    }
    if (name[i++] != '.' || name[i] == '\0')
        return false;
    for (; name[i] != '\0'; ++i) {
        if (std::isdigit(static_cast<unsigned char>(name[i])) == 0)
            return false;
    }
    return true;
}

// Whether the system keeps its trusted certificates hashed as well as in one bundle (as
// update-ca-certificates and c_rehash make them); looked at once per run.
bool system_store_is_hashed()
{
    static const bool hashed = [] {
        dir_ptr directory(::opendir(system_ca_directory));
        if (!directory)
            return false;
        while (const dirent *entry = ::readdir(directory.get())) {
            if (is_hash_name(entry->d_name))
                return true;
        }
        return false;
    }();
    return hashed;
}

} // namespace

utils_ca_data utils_ca_store(const settings_data &settings)
{
    utils_ca_data ca;
    auto variable = [](const char *name) {
        const char *value = std::getenv(name);
        return value != nullptr && *value != '\0' ? value : nullptr;
    };
    if (settings.ca_file) {
        ca.file = *settings.ca_file;
        ca.origin = "--cacert";
    } else if (const char *bundle = variable("CURL_CA_BUNDLE")) {
        ca.file = bundle;
        ca.origin = "CURL_CA_BUNDLE";
    } else {
        if (const char *directory = variable("SSL_CERT_DIR")) {
            ca.directory = directory;
            ca.origin = "SSL_CERT_DIR";
        }
        if (const char *file = variable("SSL_CERT_FILE")) {
            ca.file = file;
            ca.origin = "SSL_CERT_FILE";
        }
    }
    if (ca.origin == nullptr && system_store_is_hashed()) {
        ca.directory = system_ca_directory;
        ca.system_directory = true;
    }
    return ca;
}

void utils_set_file_key(const char *variable, std::string key)
{
    for (auto &[name, kept] : file_keys()) {
        if (name == variable) {
            kept = std::move(key);
            return;
        }
    }
    file_keys().emplace_back(variable, std::move(key));
}

const char *utils_key_origin(const char *variable)
{
    const char *value = std::getenv(variable);
    if (value != nullptr && *value != '\0')
        return "environment";
    const char *key = key_value(variable);
    return key != nullptr && *key != '\0' ? "config file" : nullptr;
}

bool utils_key_is_clean(const char *variable)
{
    const char *value = key_value(variable);
    if (value == nullptr)
        return true;
    const std::string_view key(value);
    const bool has_control = std::any_of(key.begin(), key.end(), [](char c) {
        return static_cast<unsigned char>(c) < 0x20 || c == 0x7f;
    });
    if (has_control)
        std::fprintf(stderr, msg::key_has_control, variable);
    return !has_control;
}

std::optional<std::string> utils_session_key(curl_session_data &session, const char *variable,
                                             const char *unset_message, std::FILE *unset_stream)
{
    for (const auto &[name, key] : session.keys) {
        if (name == variable)
            return key;
    }
    auto key = utils_read_key(variable, unset_message, unset_stream);
    if (key)
        session.keys.emplace_back(variable, *key);
    return key;
}

std::optional<std::string> utils_read_key(const char *variable, const char *unset_message,
                                          std::FILE *unset_stream)
{
    const char *value = key_value(variable);
    if (value == nullptr || *value == '\0') {
        std::fputs(unset_message, unset_stream);
        return std::nullopt;
    }
    if (!utils_key_is_clean(variable))
        return std::nullopt;
    return std::string(value);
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

std::string utils_terminal_text(std::string_view text)
{
    static constexpr char hex_digits[] = "0123456789abcdef";
    std::string shown;
    shown.reserve(text.size());
    const auto escape = [&](std::string_view bytes) {
        for (char c : bytes) {
            const auto byte = static_cast<unsigned char>(c);
            shown += "\\x";
            shown += hex_digits[byte >> 4];
            shown += hex_digits[byte & 0xF];
        }
    };
    for (std::size_t i = 0; i < text.size();) {
        const auto lead = static_cast<unsigned char>(text[i]);
        const std::size_t length = utf8_sequence_length(text, i);
        if (length == 0) {
            escape(text.substr(i, 1)); // not UTF-8
            ++i;
            continue;
        }
        const std::string_view sequence = text.substr(i, length);
        const bool is_c0_or_del =
            length == 1 && ((lead < 0x20 && lead != '\n' && lead != '\t') || lead == 0x7F);
        const bool is_c1 =
            length == 2 && lead == 0xC2 && static_cast<unsigned char>(text[i + 1]) < 0xA0;
        if (is_c0_or_del || is_c1)
            escape(sequence);
        else
            shown += sequence;
        i += length;
    }
    return shown;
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

namespace {

// The lines a stream has carried, for saying why a turn failed: the one being written, the
// last one completed, and the last of the program's own ("voiceqa: ..."), which says more
// than a stage's fixed text.
struct kept_lines_data {
    std::string line;
    std::string last;
    std::string last_own;
};
kept_lines_data stderr_lines;
kept_lines_data stdout_lines;
bool keeping_lines = false;            // once standard error is watched
bool stderr_line_is_diagnostic = true; // false while a verbose line is written
constexpr std::size_t longest_kept_line = 1000;

void keep_lines(kept_lines_data &kept, const char *bytes, std::size_t size, bool diagnostic)
{
    if (!keeping_lines)
        return;
    try {
        for (std::size_t i = 0; i < size; ++i) {
            if (bytes[i] != '\n') {
                if (kept.line.size() < longest_kept_line)
                    kept.line += bytes[i];
                continue;
            }
            if (diagnostic && !kept.line.empty()) {
                kept.last = kept.line;
                if (kept.line.rfind("voiceqa: ", 0) == 0)
                    kept.last_own = kept.line;
            }
            kept.line.clear();
        }
    } catch (const std::bad_alloc &) {
        kept.line.clear();
    }
}

// The reason of the first write to standard output that failed, or 0.
int stdout_first_error = 0;

ssize_t write_stdout(void *, const char *bytes, std::size_t size) noexcept
{
    if (utils_console().stdout_closed) {
        stdout_first_error = EBADF;
        return 0;
    }
    status_console_begin_write(STDOUT_FILENO);
    std::size_t written = 0;
    while (written < size) {
        const ssize_t count = ::write(STDOUT_FILENO, bytes + written, size - written);
        if (count >= 0) {
            written += static_cast<std::size_t>(count);
        } else if (errno != EINTR || utils_interrupted()) {
            if (stdout_first_error == 0)
                stdout_first_error = errno;
            break;
        }
    }
    status_console_end_write(STDOUT_FILENO, bytes, written);
    keep_lines(stdout_lines, bytes, written, true);
    return static_cast<ssize_t>(written);
}

ssize_t write_stderr(void *, const char *bytes, std::size_t size) noexcept
{
    status_console_begin_write(STDERR_FILENO);
    std::size_t written = 0;
    while (written < size) {
        const ssize_t count = ::write(STDERR_FILENO, bytes + written, size - written);
        if (count >= 0)
            written += static_cast<std::size_t>(count);
        else if (errno != EINTR || utils_interrupted())
            break;
    }
    status_console_end_write(STDERR_FILENO, bytes, written);
    keep_lines(stderr_lines, bytes, size, stderr_line_is_diagnostic);
    // What could not be written is dropped, as stdio does for standard error.
    return static_cast<ssize_t>(size);
}

} // namespace

void utils_console_open()
{
    for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
        if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF)
            continue;
        if (fd == STDOUT_FILENO)
            utils_console().stdout_closed = true;
        if (fd == STDIN_FILENO)
            utils_console().stdin_closed = true;
        const int opened = ::open("/dev/null", fd == STDIN_FILENO ? O_RDONLY : O_WRONLY);
        if (opened >= 0 && opened != fd) {
            ::dup2(opened, fd);
            ::close(opened);
        }
    }
    // The stream stdio gives standard output forgets why a write failed; this one keeps it.
    const cookie_io_functions_t functions{nullptr, write_stdout, nullptr, nullptr};
    if (std::FILE *kept = ::fopencookie(nullptr, "w", functions)) {
        stdout = kept;
        utils_console_follow_stdout();
    }
}

void utils_console_watch_stderr()
{
    const cookie_io_functions_t functions{nullptr, write_stderr, nullptr, nullptr};
    std::fflush(stderr);
    if (std::FILE *kept = ::fopencookie(nullptr, "w", functions)) {
        std::setvbuf(kept, nullptr, _IONBF, 0);
        stderr = kept;
        keeping_lines = true;
    }
}

void utils_console_forget_diagnostic()
{
    stderr_lines = {};
    stdout_lines = {};
}

std::string utils_console_last_diagnostic()
{
    // Some failures are told on standard output, as the running account has always had them.
    for (const kept_lines_data *kept : {&stderr_lines, &stdout_lines}) {
        if (!kept->last_own.empty())
            return kept->last_own;
    }
    for (const kept_lines_data *kept : {&stderr_lines, &stdout_lines}) {
        if (!kept->line.empty() || !kept->last.empty())
            return kept->line.empty() ? kept->last : kept->line;
    }
    return {};
}

void utils_console_follow_stdout()
{
    // As stdio does for its own: by lines on a terminal, in blocks otherwise.
    std::setvbuf(stdout, nullptr, ::isatty(STDOUT_FILENO) ? _IOLBF : _IOFBF, BUFSIZ);
}

bool utils_console_close()
{
    const bool flushed = std::fflush(stdout) == 0;
    if (flushed && !std::ferror(stdout))
        return true;
    const int error = stdout_first_error != 0 ? stdout_first_error : errno;
    if (error != EINTR) // an interrupted write was the user's doing, and is reported as such
        std::fprintf(stderr, msg::stdout_failed, std::strerror(error));
    return false;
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

// The format is one of the fixed texts, each with its one %s.
void utils_account_text(const char *format, std::string_view text)
{
    if (utils_console().quiet)
        return; // spares the copy of a long reply
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
    utils_account(format, utils_terminal_text(text).c_str());
#pragma GCC diagnostic pop
}

void utils_verbose(const char *format, ...)
{
    if (!utils_console().verbose)
        return;
    va_list args;
    va_start(args, format);
    stderr_line_is_diagnostic = false; // a report, not the reason a turn failed
    std::vfprintf(stderr, format, args);
    stderr_line_is_diagnostic = true;
    va_end(args);
}

namespace {

volatile std::sig_atomic_t interrupted_by = 0;

// When the last Ctrl-C came, in nanoseconds of the monotonic clock; 0 before the first.
volatile std::sig_atomic_t last_interrupt_s = 0;
volatile std::sig_atomic_t last_interrupt_ns = 0;

// Whether a Ctrl-C came within the second before now (clock_gettime is async-signal-safe).
bool interrupted_just_before(const timespec &now)
{
    if (last_interrupt_s == 0 && last_interrupt_ns == 0)
        return false;
    const long long elapsed_ns =
        (static_cast<long long>(now.tv_sec) - last_interrupt_s) * 1000000000LL +
        (now.tv_nsec - last_interrupt_ns);
    return elapsed_ns < 1000000000LL;
}

// The names of the pending files, where a signal handler can read them: fixed buffers, each
// marked in use only while its file may exist.
constexpr int pending_slots = 4;
char pending_names[pending_slots][PATH_MAX];
volatile std::sig_atomic_t pending_in_use[pending_slots];

// What else must be undone before a signal ends the process (the terminal's modes, say).
constexpr int signal_exit_slots = 4;
void (*volatile signal_exit_hooks[signal_exit_slots])() noexcept = {};

// Async-signal-safe: unlink(2) and the hooks only.
void remove_pending_files() noexcept
{
    for (auto *hook : signal_exit_hooks) {
        if (hook != nullptr)
            hook();
    }
    for (int slot = 0; slot < pending_slots; ++slot) {
        if (pending_in_use[slot] != 0)
            ::unlink(pending_names[slot]);
    }
}

extern "C" void on_interrupt(int signal_number)
{
    timespec now{};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    // The user insists: a second signal before the first was dealt with, or a second Ctrl-C
    // within a second even when the first has been (it stopped an answer).
    if (interrupted_by != 0 || (signal_number == SIGINT && interrupted_just_before(now))) {
        remove_pending_files();
        ::_exit(128 + signal_number);
    }
    if (signal_number == SIGINT) {
        last_interrupt_s = static_cast<std::sig_atomic_t>(now.tv_sec);
        last_interrupt_ns = static_cast<std::sig_atomic_t>(now.tv_nsec);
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

void utils_on_signal_exit(void (*hook)() noexcept)
{
    for (auto &slot : signal_exit_hooks) {
        if (slot == hook)
            return;
        if (slot == nullptr) {
            slot = hook;
            return;
        }
    }
}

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

void utils_clear_interrupt()
{
    interrupted_by = 0;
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
