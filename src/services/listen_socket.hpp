// What both live listen sockets (the one that transcribes, the one that takes turns) do alike:
// the socket's options, the events of its own life, audio sent in chunks, waiting for replies.
#pragma once

#include "net/session.hpp"
#include "net/ws_client.hpp"
#include "runtime/cancel.hpp"
#include "runtime/failure.hpp"
#include "services/deepgram_live.hpp"

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>

// Seconds from one point of the clock to another.
double listen_seconds_between(std::chrono::steady_clock::time_point from,
                              std::chrono::steady_clock::time_point to);

// Marks the socket failed; the first reason is the one kept.
void listen_give_up(dg_live_data &live, std::string why);

// Takes an event of the socket's own life (opened, closed, failed); false for the others
// (messages and what was sent), which are the caller's to read.
bool listen_socket_event(dg_live_data &live, const ws_event_data &event);

// Sends the whole chunks of `chunk` samples held, and with `all` what is left after them too.
void listen_send_pending(dg_live_data &live, bool all, std::size_t chunk);

// Waits up to `limit` (a tenth of a second at most, so an interrupt is seen soon) for the
// socket's next events; false once `cancel` is cancelled.
bool listen_wait(const dg_live_data &live, std::chrono::steady_clock::duration limit,
                 const cancel_scope *cancel);

// The socket to `url` with the run's key, user agent, connect timeout and trust: the same as
// the exchanges over curl use. Nothing when there is no key (the upload says what is wrong).
std::optional<ws_options_data> listen_socket_options(std::string url, curl_session_data &session);

// Whether the service refused the key on the upgrade; `why` then says so as the upload would.
bool listen_key_refused(dg_live_data &live, failure &why);
