// What the exchanges of one turn share: connections, DNS answers, TLS sessions and the
// certificates to trust, and how each exchange went.
#pragma once

#include "net/curl_handles.hpp"

#include <optional>
#include <string>
#include <utility>
#include <vector>

// How every exchange of a run connects, waits and trusts: what the user set.
struct transfer_options {
    long connect_timeout_s = 10;
    long stall_timeout_s = 60;          // no byte moved either way for this long: timed out
    std::optional<std::string> ca_file; // certificates to trust instead of the usual store
};

// How one exchange went, for the timings report.
struct curl_timing_data {
    const char *endpoint = "";
    double connect_s = 0;
    double first_byte_s = 0;
    double total_s = 0;
    long new_connections = 0;
    int attempts = 0;
    std::optional<std::string> request_id; // as the service's reply headers gave it
};

// What the exchanges of one turn share: connections, DNS answers and TLS sessions, so the
// second exchange with a host skips the handshakes; and how each exchange went.
struct curl_session_data {
    transfer_options transfer;
    curl_share_ptr share;
    std::vector<curl_timing_data> timings;
    std::vector<std::pair<std::string, std::string>> keys; // variable, key: read once
    // The certificates to trust, read once for the run's exchanges; null where libcurl reads
    // them itself (another TLS library, or a store that cannot be read, which it then reports).
    x509_store_ptr ca_store;
    bool ca_store_tried = false;
    // A transfer that fails for good says on its own line which service, host and retries;
    // otherwise curl's words stand alone and the rest is a verbose detail.
    bool failures_say_where = false;
};

// Takes the run's transfer options and sets up the sharing; returns false when libcurl cannot
// share (the options are taken all the same).
bool curl_session_init(curl_session_data &session, const transfer_options &options);
