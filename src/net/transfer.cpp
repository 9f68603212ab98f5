// One attempt at an HTTP exchange: set up with the options every exchange shares, watched for
// a stall, and judged once it ended.
#include "net/transfer.hpp"

#include "console/account.hpp"
#include "console/messages.hpp"
#include "net/retry_policy.hpp"
#include "net/tls_trust.hpp"
#include "net/url.hpp"
#include "text/utf8.hpp"

#include <cstdio>
#include <ctime>
#include <optional>
#include <string>
#include <string_view>

namespace {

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
    return part(CURLUPART_SCHEME) == "https" && !url_is_loopback_host(part(CURLUPART_HOST));
}

// Prints the line that says what went wrong with TLS, when it did: the reason is libcurl's.
void report_tls_problem(failure &why, CURLcode code, const char *service, const std::string &url,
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
    failure_say(why, failure_stream::error, msg::tls_failed, service, what,
                terminal_text(url_host(url)).c_str(), terminal_text(reason).c_str());
}

// Sets the transport options every exchange shares.
void set_common_options(CURL *curl, const transfer_options &options, bool proxy_allowed)
{
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT, options.connect_timeout_s);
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

std::optional<std::string> header_value(CURL *curl, const char *name)
{
    curl_header *header = nullptr;
    if (curl_easy_header(curl, name, 0, CURLH_HEADER, -1, &header) != CURLHE_OK)
        return std::nullopt;
    return std::string(header->value);
}

// The request id a service gave its reply, for quoting in bug reports; nothing without a
// reply that names one.
std::optional<std::string> request_id(CURL *curl)
{
    for (const char *name : {"request-id", "dg-request-id", "x-request-id"}) {
        if (auto value = header_value(curl, name))
            return value;
    }
    return std::nullopt;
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
    auto &watch = *static_cast<curl_watch_data *>(clientp);
    if (cancel_requested(watch.cancel))
        return 1;
    if (!watch.connected)
        return 0;
    long header_bytes = 0;
    curl_easy_getinfo(watch.curl, CURLINFO_HEADER_SIZE, &header_bytes);
    const curl_off_t received = (watch.progress_by_reader ? 0 : downloaded) + header_bytes;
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

// Records how the attempt went in the session's timings, and returns the record.
curl_timing_data record_timing(const curl_transfer_data &transfer, curl_session_data &session)
{
    CURL *curl = transfer.curl.get();
    curl_timing_data timing;
    timing.endpoint = transfer.exchange->endpoint;
    timing.connect_s = seconds_of(curl, CURLINFO_CONNECT_TIME_T);
    timing.first_byte_s = seconds_of(curl, CURLINFO_STARTTRANSFER_TIME_T);
    timing.total_s = seconds_of(curl, CURLINFO_TOTAL_TIME_T);
    curl_easy_getinfo(curl, CURLINFO_NUM_CONNECTS, &timing.new_connections);
    timing.attempts = transfer.attempt + 1;
    timing.request_id = request_id(curl);
    session.timings.push_back(timing);
    return timing;
}

// What the retry policy weighs of an attempt that ended with `code` and `status`.
retry_query_data retry_query(const curl_transfer_data &transfer, CURLcode code, long status)
{
    CURL *curl = transfer.curl.get();
    retry_query_data query;
    query.code = code;
    query.status = status;
    // Once audio has reached the speaker, a second attempt would repeat it.
    query.repeatable = transfer.response->streamed == 0 || transfer.may_repeat;
    query.retry_after = header_value(curl, "retry-after");
    query.retry_after_ms = header_value(curl, "retry-after-ms");
    query.should_retry = header_value(curl, "x-should-retry");
    query.attempt = transfer.attempt;
    query.jitter_fraction = retry_policy_jitter();
    query.now = std::time(nullptr);
    return query;
}

// Says in verbose mode that the attempt is tried again, and why.
void report_retry(const curl_transfer_data &transfer, CURLcode code, long status, double delay_s)
{
    const char *service = transfer.exchange->service;
    if (code == CURLE_OK)
        account_verbose(msg::retrying_status, service, status, delay_s, transfer.attempt + 1,
                        retry_policy_max_retries);
    else
        account_verbose(msg::retrying_failure, service, curl_easy_strerror(code), delay_s,
                        transfer.attempt + 1, retry_policy_max_retries);
}

// Which service and host the failed transfer was with, and the retries it spent on them.
std::string where_it_failed(const curl_transfer_data &transfer)
{
    char retries[32];
    if (transfer.attempt == 0)
        std::snprintf(retries, sizeof retries, "%s", msg::not_retried);
    else if (transfer.attempt == 1)
        std::snprintf(retries, sizeof retries, "%s", msg::after_one_retry);
    else
        std::snprintf(retries, sizeof retries, msg::after_retries, transfer.attempt);
    const std::string host = terminal_text(url_host(transfer.exchange->url));
    const char *service = transfer.exchange->service;
    char text[768]; // a longer host name is cut: the line still says which service
    if (host.empty())
        std::snprintf(text, sizeof text, msg::where_service, service, retries);
    else
        std::snprintf(text, sizeof text, msg::where_service_host, service, host.c_str(), retries);
    return text;
}

// Says why a transfer failed for good.
void transfer_report_failure(curl_transfer_data &transfer, CURLcode code, bool say_where)
{
    failure &why = transfer.why;
    const curl_exchange_data &exchange = *transfer.exchange;
    const curl_response_data &response = *transfer.response;
    if (response.out_of_memory) {
        failure_say(why, failure_stream::error, msg::reply_out_of_memory, exchange.service);
        return;
    }
    if (response.over_cap)
        failure_say(why, failure_stream::error, msg::reply_over_cap, exchange.service,
                    static_cast<unsigned long long>(response.cap));
    const std::string where = where_it_failed(transfer);
    if (say_where) {
        failure_say(why, failure_stream::error, msg::curl_failed_where, curl_easy_strerror(code),
                    where.c_str());
    } else {
        failure_say(why, failure_stream::error, msg::curl_failed, curl_easy_strerror(code));
        failure_say(why, failure_stream::detail, msg::curl_where, where.c_str());
    }
    report_tls_problem(why, code, exchange.service, exchange.url, transfer.error_text);
    if (transfer.error_text[0] != '\0')
        failure_say(why, failure_stream::detail, msg::curl_detail, exchange.service,
                    terminal_text(transfer.error_text).c_str());
}

} // namespace

void curl_watch_progress(curl_watch_data &watch)
{
    watch.moved_at = std::chrono::steady_clock::now();
}

bool curl_transfer_begin(curl_transfer_data &transfer, const curl_exchange_data &exchange,
                         curl_response_data &response, int attempt, curl_session_data &session)
{
    transfer.exchange = &exchange;
    transfer.response = &response;
    transfer.attempt = attempt;
    transfer.refusal_status = 0;
    transfer.may_repeat = false;
    transfer.error_text[0] = '\0';
    transfer.why = {};
    transfer.curl.reset();
    if (!curl_response_init(response, exchange.reply_cap)) {
        failure_say(transfer.why, failure_stream::error, msg::reply_out_of_memory,
                    exchange.service);
        return false;
    }
    response.stream = exchange.stream;
    response.audio_only = exchange.audio_reply;
    transfer.curl.reset(curl_easy_init());
    if (!transfer.curl) {
        failure_say(transfer.why, failure_stream::error, msg::curl_failed,
                    curl_easy_strerror(CURLE_FAILED_INIT));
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
    transfer.watch.cancel = exchange.cancel;
    transfer.watch.stall_time = std::chrono::seconds(session.transfer.stall_timeout_s);
    curl_easy_setopt(curl, CURLOPT_PREREQFUNCTION, on_connected);
    curl_easy_setopt(curl, CURLOPT_PREREQDATA, &transfer.watch);
    curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, on_transfer_progress);
    curl_easy_setopt(curl, CURLOPT_XFERINFODATA, &transfer.watch);
    curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, transfer.error_text);
    if (session.share)
        curl_easy_setopt(curl, CURLOPT_SHARE, session.share.get());
    tls_trust_set_options(curl, exchange.url, session);
    set_common_options(curl, session.transfer, may_use_proxy(exchange.url));
    return true;
}

curl_result_data curl_transfer_end(curl_transfer_data &transfer, CURLcode code,
                                   curl_session_data &session)
{
    const curl_response_data &response = *transfer.response;
    if (code == CURLE_ABORTED_BY_CALLBACK && transfer.watch.stalled) {
        code = CURLE_OPERATION_TIMEDOUT; // not retried, as libcurl's own timeouts are not
        std::snprintf(transfer.error_text, CURL_ERROR_SIZE, msg::stalled,
                      session.transfer.stall_timeout_s);
    }
    // The caller says what the reply was instead of audio.
    if (code == CURLE_WRITE_ERROR && response.not_audio)
        code = CURLE_OK;
    const curl_timing_data timing = record_timing(transfer, session);

    curl_result_data result;
    if (cancel_requested(transfer.exchange->cancel))
        return result; // the driver reports why it stopped
    long status = 0;
    bool refused_as_failure = false;
    if (response.stream_refused) {
        if (transfer.refusal_status == 0 || !transfer.may_repeat)
            return result; // the stream reports its own failure
        status = transfer.refusal_status;
        refused_as_failure = true;
        code = CURLE_OK;
    } else if (code == CURLE_OK) {
        curl_easy_getinfo(transfer.curl.get(), CURLINFO_RESPONSE_CODE, &status);
    }
    const retry_decision_data decision = retry_policy_decide(retry_query(transfer, code, status));
    if (decision.verdict == retry_verdict::retry) {
        report_retry(transfer, code, status, decision.delay_s);
        return {curl_outcome::retry, status, decision.delay_s};
    }
    if (refused_as_failure)
        return result; // out of retries: the stream reports what the service said
    if (decision.verdict == retry_verdict::failed) {
        transfer_report_failure(transfer, code, session.failures_say_where);
        return result;
    }
    account_verbose(msg::exchange_done, transfer.exchange->service, status,
                    terminal_text(timing.request_id.value_or("none")).c_str(), timing.total_s,
                    timing.new_connections);
    return {curl_outcome::done, status, 0};
}
