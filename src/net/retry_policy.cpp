// Whether a failed attempt at an exchange is tried again, and after how long: a decision
// taken from how the attempt ended, with no I/O of its own.
#include "net/retry_policy.hpp"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <random>
#include <system_error>

namespace {

constexpr double longest_server_delay_s = 60;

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

// The delay a server asked for, when it is one to honour.
std::optional<double> server_delay(const retry_query_data &query)
{
    if (const auto &text = query.retry_after_ms) {
        double ms = -1;
        auto [end, ec] = std::from_chars(text->data(), text->data() + text->size(), ms);
        if (ec == std::errc{} && ms >= 0 && ms / 1000 <= longest_server_delay_s)
            return ms / 1000;
    }
    if (const auto &text = query.retry_after) {
        double seconds = -1;
        auto [end, ec] = std::from_chars(text->data(), text->data() + text->size(), seconds);
        if (ec != std::errc{}) {
            time_t when = curl_getdate(text->c_str(), nullptr); // an HTTP date
            if (when > 0)
                seconds = std::difftime(when, query.now);
        }
        if (seconds >= 0 && seconds <= longest_server_delay_s)
            return seconds;
    }
    return std::nullopt;
}

// How long to wait before retrying a reply with this status and these headers, or nothing
// when it must not be retried.
std::optional<double> retry_delay(const retry_query_data &query)
{
    if (query.attempt >= retry_policy_max_retries || query.should_retry == "false")
        return std::nullopt;
    // Requests these statuses refuse would be refused again.
    for (long never : {400L, 401L, 402L, 403L, 404L, 413L, 415L}) {
        if (query.status == never)
            return std::nullopt;
    }
    const long status = query.status;
    const bool transient =
        status == 0 || status == 408 || status == 409 || status == 429 || status >= 500;
    if (!transient && query.should_retry != "true")
        return std::nullopt;
    if (auto delay = server_delay(query))
        return delay;
    const double backoff = std::min(0.5 * static_cast<double>(1 << query.attempt), 8.0);
    return backoff * (1 - 0.25 * query.jitter_fraction);
}

} // namespace

retry_decision_data retry_policy_decide(const retry_query_data &query)
{
    const bool failed = query.code != CURLE_OK || query.status < 200 || query.status >= 300;
    if (!failed)
        return {retry_verdict::done, 0};
    if (query.repeatable && (query.code == CURLE_OK || is_transient(query.code))) {
        if (auto delay = retry_delay(query))
            return {retry_verdict::retry, *delay};
    }
    return {query.code == CURLE_OK ? retry_verdict::done : retry_verdict::failed, 0};
}

double retry_policy_jitter()
{
    static std::minstd_rand generator(static_cast<std::minstd_rand::result_type>(
        std::chrono::steady_clock::now().time_since_epoch().count()));
    return std::uniform_real_distribution<double>(0.0, 1.0)(generator);
}
