// One attempt at an HTTP exchange: set up with the options every exchange shares, watched for
// a stall, and judged once it ended.
#pragma once

#include "net/curl_handles.hpp"
#include "net/exchange.hpp"
#include "net/http_reply.hpp"
#include "net/session.hpp"
#include "runtime/failure.hpp"

#include <curl/curl.h>

#include <chrono>

// Watches one transfer for a stall: no byte moved either way for the stall time.
struct curl_watch_data {
    CURL *curl = nullptr;
    std::chrono::steady_clock::duration stall_time{};
    // The reply's body moves the clock only where its reader says so (curl_watch_progress):
    // a stream can keep sending bytes that carry nothing.
    bool progress_by_reader = false;
    bool connected = false; // until then the connect timeout governs
    std::chrono::steady_clock::time_point moved_at;
    curl_off_t received = 0; // header and body bytes
    curl_off_t sent = 0;
    bool stalled = false;
    const cancel_scope *cancel = nullptr; // the exchange's
};

// One attempt at an exchange, set up and under way; libcurl holds pointers into it, so it
// stays where it is until the attempt has ended.
struct curl_transfer_data {
    const curl_exchange_data *exchange = nullptr;
    curl_response_data *response = nullptr;
    curl_easy_ptr curl;
    curl_watch_data watch;
    char error_text[CURL_ERROR_SIZE] = "";
    failure why;     // what made the exchange fail for good, for the caller to show
    int attempt = 0; // counts from 0
    // When the stream refused the body because the reply turned out to be a failure (an error
    // event after the status line), the status it counts as for the retry policy.
    long refusal_status = 0;
    // Set before the end when what was streamed may be received again (nothing of it reached
    // the user), so a failure after the first bytes is retried too.
    bool may_repeat = false;
};

enum class curl_outcome {
    done,   // a reply with `status`, for the caller to check
    retry,  // try again after `delay_s`
    failed, // `why` says why, or interrupted, or refused by the stream
};

struct curl_result_data {
    curl_outcome outcome = curl_outcome::failed;
    long status = 0;
    double delay_s = 0;
};

// The reader of the reply's body found progress in it: the stall clock starts again.
void curl_watch_progress(curl_watch_data &watch);

// Sets up attempt `attempt` of the exchange into `response` (initialised here); false, with
// `why` set, when it cannot be.
bool curl_transfer_begin(curl_transfer_data &transfer, const curl_exchange_data &exchange,
                         curl_response_data &response, int attempt, curl_session_data &session);

// Decides, once the attempt ended with `code`, what became of the exchange: records its
// timing, says in verbose mode what is retried, and keeps in `why` a failure that is final.
curl_result_data curl_transfer_end(curl_transfer_data &transfer, CURLcode code,
                                   curl_session_data &session);
