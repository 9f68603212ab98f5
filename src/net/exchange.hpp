// HTTP exchanges with a service: the request, the blocking exchange with its retries, and
// judging the status of its reply.
#pragma once

#include "net/curl_handles.hpp"
#include "net/http_reply.hpp"
#include "net/session.hpp"
#include "runtime/cancel.hpp"
#include "runtime/failure.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

// One POST to a service: where, with which headers, and its body (in memory or streamed).
struct curl_exchange_data {
    const char *service = "";  // named in failure reports
    const char *endpoint = ""; // named in timings
    std::string url;
    curl_slist *headers = nullptr; // borrowed
    std::string_view body;         // sent from memory unless `upload` is set
    curl_file_data *upload = nullptr;
    std::uint64_t reply_cap = curl_json_reply_cap;
    const curl_stream_data *stream = nullptr;
    bool audio_reply = false; // a success reply that cannot be audio is stopped at once
    bool get = false;         // a GET without a body instead of the POST
    // Cancelling it stops the transfer and its retries; an exchange without one runs on.
    const cancel_scope *cancel = nullptr;
};

// A request ready to send: its headers and body, and the exchange that sends them (which
// borrows both).
struct curl_request_data {
    curl_slist_ptr headers;
    std::string body;
    curl_exchange_data exchange;
};

// Performs the exchange (a POST, or a GET when asked) into `response` (initialised here),
// retrying transient failures, and returns the HTTP status, or nothing when the transfer failed
// (`why` then says why, unless it was interrupted). A loopback service is never reached through a
// proxy, and a remote one only through a tunnel. A transfer that moves no byte for the stall
// timeout fails as timed out. A reply stopped because it is not audio returns its status, for the
// caller to report.
std::optional<long> curl_post(const curl_exchange_data &exchange, curl_response_data &response,
                              curl_session_data &session, failure &why);

// True for a 2xx status; otherwise prints the reply in the running account (when `show_reply`),
// says in `why` what the service answered, and returns false.
bool curl_check_status(long status, const char *service, const curl_response_data &response,
                       bool show_reply, failure &why);
