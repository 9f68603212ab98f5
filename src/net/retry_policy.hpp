// Whether a failed attempt at an exchange is tried again, and after how long: a decision
// taken from how the attempt ended, with no I/O of its own.
#pragma once

#include <curl/curl.h>

#include <ctime>
#include <optional>
#include <string>

// Attempts after the first one, at most.
inline constexpr int retry_policy_max_retries = 2;

// How an attempt ended, as the policy weighs it.
struct retry_query_data {
    CURLcode code = CURLE_OK; // of the transfer
    long status = 0;          // of the reply; 0 without one
    bool repeatable = true;   // false once what was received reached the user
    // The reply's retry-after, retry-after-ms and x-should-retry headers, as given.
    std::optional<std::string> retry_after;
    std::optional<std::string> retry_after_ms;
    std::optional<std::string> should_retry;
    int attempt = 0;            // counts from 0
    double jitter_fraction = 0; // in [0, 1): shortens the backoff by up to a quarter
    std::time_t now = 0;        // for a retry-after given as an HTTP date
};

enum class retry_verdict {
    done,   // a reply with its status, for the caller to judge
    retry,  // try again after `delay_s`
    failed, // the transfer failed for good
};

struct retry_decision_data {
    retry_verdict verdict = retry_verdict::failed;
    double delay_s = 0;
};

// Decides what becomes of an attempt: a 2xx reply is done; a failure of the connection or a
// status worth another try is retried, after the server's delay where it gives one of at most
// a minute, else after a backoff, unless the attempts are used up or the server says not to;
// any other reply is done, any other failure failed.
retry_decision_data retry_policy_decide(const retry_query_data &query);

// A fraction in [0, 1) that spreads the retries of many clients; another on each call.
double retry_policy_jitter();
