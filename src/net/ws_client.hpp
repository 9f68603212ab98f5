// The socket's small interface: a WebSocket client on its own I/O thread, frames out through
// a queue, what arrives back as events behind an eventfd. Built on Boost.Beast in ws_beast.cpp.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

struct x509_store_st; // OpenSSL's X509_STORE

// Where and how to connect.
struct ws_options_data {
    std::string url; // ws://HOST[:PORT]/PATH?QUERY (loopback only) or wss://...
    std::vector<std::pair<std::string, std::string>> headers; // added to the upgrade request
    std::string user_agent;
    long connect_timeout_s = 10;             // TCP, proxy tunnel, TLS and upgrade together
    std::optional<std::string> ca_file;      // trust these instead of the system's store
    std::optional<std::string> ca_directory; // and these (hashed, as c_rehash makes them)
    x509_store_st *ca_store = nullptr;       // or share this store, read already (borrowed)
    // Sent as a text frame whenever nothing was sent for the interval (0: never).
    std::chrono::milliseconds idle_interval{0};
    std::string idle_text;
    // What the peer may make this side hold: one message, and the messages the caller has not
    // taken yet. Past either bound the socket fails.
    std::size_t max_message_bytes = std::size_t{1} << 20;
    std::size_t max_unread_bytes = std::size_t{4} << 20;
};

enum class ws_event_kind {
    open,   // the upgrade succeeded
    text,   // a text message arrived
    sent,   // a text frame the caller queued went out (`text` holds it)
    closed, // the peer closed the socket with a close frame
    failed  // the socket could not be opened, or broke
};

struct ws_event_data {
    ws_event_kind kind = ws_event_kind::failed;
    std::string text;     // the message; for failed, what went wrong
    long http_status = 0; // failed: the status of a refused upgrade, else 0
    std::string body;     // failed: the body of a refused upgrade
    int close_code = 0;   // closed: the code of the close frame
    std::chrono::steady_clock::time_point at;
};

struct ws_session;

// One socket; the session is private to the implementation.
struct ws_client_data {
    ws_client_data() = default;
    ws_client_data(const ws_client_data &) = delete;
    ws_client_data &operator=(const ws_client_data &) = delete;
    ~ws_client_data(); // closes at once if still open

    std::shared_ptr<ws_session> session;
    int event_fd = -1; // readable while events wait; owned by the session
};

// Starts connecting on a new I/O thread; false with `problem` set when it cannot even start
// (a malformed URL, an unusable proxy setting, no thread).
bool ws_open(ws_client_data &client, const ws_options_data &options, std::string &problem);

// Queues a frame; frames go out in order, one at a time, once the socket is open.
void ws_send_binary(ws_client_data &client, std::string bytes);
void ws_send_text(ws_client_data &client, std::string text);

// The events that arrived since the last call, oldest first.
std::vector<ws_event_data> ws_take_events(ws_client_data &client);

// Sends `last_text` (unless empty) after what is queued, closes normally, and waits up to
// `deadline` for the close to complete before cutting the connection; with no deadline it
// cuts the connection at once, sending nothing more. The thread is gone when it returns.
// Safe on a client never opened.
void ws_close(ws_client_data &client, std::string last_text, std::chrono::milliseconds deadline);

// Whether a socket is open and not yet closing or broken.
bool ws_is_open(const ws_client_data &client);
