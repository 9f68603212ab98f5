// What both live listen sockets do alike.
#include "services/listen_socket.hpp"

#include "console/messages.hpp"
#include "net/exchange.hpp"
#include "net/http_reply.hpp"
#include "net/tls_trust.hpp"
#include "services/deepgram_key.hpp"
#include "text/utf8.hpp"

#include <poll.h>

#include <algorithm>
#include <utility>

// Carries a live listen socket through its life by way of the shared dg_live_data: its events set
// connecting, failed and the refusal fields, and samples wait in pending until they are sent. Both
// a close and a failure end in listen_give_up. listen_key_refused reads only what
// listen_socket_event stored, so the events must be taken before it is asked.
double listen_seconds_between(std::chrono::steady_clock::time_point from,
                              std::chrono::steady_clock::time_point to)
{
    return std::chrono::duration<double>(to - from).count();
}

void listen_give_up(dg_live_data &live, std::string why)
{
    if (live.failed)
        return;
    live.failed = true;
    live.connecting = false;
    live.failure = std::move(why);
}

bool listen_socket_event(dg_live_data &live, const ws_event_data &event)
{
    switch (event.kind) {
    case ws_event_kind::open:
        live.connecting = false;
        // Uses the time the event carries, not the clock now, so a delay before this call does not
        // lengthen the figure.
        live.connect_s = listen_seconds_between(live.requested_at, event.at);
        return true;
    case ws_event_kind::closed: {
        // Appended piece by piece: GCC 12's -O3 misreads the chained operator+ (-Wrestrict).
        std::string why = "the service closed the socket with ";
        why += std::to_string(event.close_code);
        if (!event.text.empty()) {
            why += ' ';
            why += terminal_text(event.text);
        }
        listen_give_up(live, why);
        return true;
    }
    case ws_event_kind::failed:
        if (event.http_status != 0) { // refused: asking again would be refused again
            // Kept for listen_key_refused, which needs the status and body. With an http_status of
            // 0 nothing is marked refused and the event's own text is the reason.
            live.refused = true;
            live.refused_status = event.http_status;
            live.refused_body = event.body;
        }
        listen_give_up(live, event.http_status != 0 ? "the service refused the socket with HTTP " +
                                                          std::to_string(event.http_status)
                                                    : event.text);
        return true;
    case ws_event_kind::sent:
    case ws_event_kind::text:
        break;
    }
    return false;
}

void listen_send_pending(dg_live_data &live, bool all, std::size_t chunk)
{
    std::size_t at = 0;
    // With 2500 samples held and a chunk of 1000, two chunks go and 500 stay; with `all`, those
    // 500 go as a shorter third. The chunk must be above zero, or `at` would never advance.
    while (live.pending.size() - at >= chunk || (all && at < live.pending.size())) {
        const std::size_t count = std::min(chunk, live.pending.size() - at);
        std::string bytes(reinterpret_cast<const char *>(live.pending.data() + at),
                          count * sizeof(std::int16_t));
        at += count;
        // Counts samples, not messages.
        live.frames_sent += count;
        ws_send_binary(live.socket, std::move(bytes));
    }
    // Erased once after the loop, so the samples left over are moved to the front a single time.
    live.pending.erase(live.pending.begin(),
                       live.pending.begin() + static_cast<std::ptrdiff_t>(at));
}

bool listen_wait(const dg_live_data &live, std::chrono::steady_clock::duration limit,
                 const cancel_scope *cancel)
{
    if (cancel_requested(cancel))
        return false;
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(limit).count();
    // A limit of zero or less becomes 1 ms, since poll would wait without end on a negative
    // timeout; 2 s becomes 100 ms.
    ms = std::max<long long>(1, std::min<long long>(ms, 100));
    if (live.wait_hook != nullptr) {
        live.wait_hook(live.wait_context, live.socket.event_fd, static_cast<int>(ms));
    } else {
        pollfd ready{live.socket.event_fd, POLLIN, 0};
        ::poll(&ready, 1, static_cast<int>(ms));
    }
    // True after a timeout too, so it does not mean that an event came.
    return !cancel_requested(cancel);
}

std::optional<ws_options_data> listen_socket_options(std::string url, curl_session_data &session)
{
    auto key = dg_key_quiet(session);
    if (!key)
        return std::nullopt;
    ws_options_data options;
    options.url = std::move(url);
    options.headers = {{"Authorization", "Token " + *key}};
    options.user_agent = "voiceqa/" VOICEQA_VERSION;
    options.connect_timeout_s = session.transfer.connect_timeout_s;
    // The same trust as the exchanges over curl, read once for both where it can be.
    if (options.url.rfind("wss://", 0) == 0)
        options.ca_store = tls_trust_store(session);
    if (options.ca_store == nullptr) {
        const tls_trust_data ca = tls_trust_choose(session.transfer);
        if (!ca.file.empty())
            options.ca_file = ca.file;
        if (!ca.directory.empty())
            options.ca_directory = ca.directory;
    }
    return options;
}

bool listen_key_refused(dg_live_data &live, failure &why)
{
    if (!live.refused || (live.refused_status != 401 && live.refused_status != 403))
        return false;
    // The stored refusal is fed in as if curl had received it, so curl_check_status can word it.
    // If the response cannot be set up, `why` is left alone and the result is still true.
    curl_response_data response;
    if (curl_response_init(response, curl_json_reply_cap)) {
        curl_write_callback_response(live.refused_body.data(), 1, live.refused_body.size(),
                                     &response);
        curl_check_status(live.refused_status, msg::speech_service, response, true, why);
    }
    return true;
}
