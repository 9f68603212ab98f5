// Sentences on their way to speech: one speak transfer each on the caller's curl multi, started
// in order near the one playing, never more than two at once, retried before their first byte.
#pragma once

#include "net/http_reply.hpp"
#include "net/session.hpp"
#include "net/transfer.hpp"
#include "runtime/cancel.hpp"
#include "services/deepgram_speak.hpp"

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <vector>

// Where the pieces' audio goes as it arrives.
struct speech_queue_hooks_data {
    // Audio bytes of piece `index`, as the speech service sends them (a WAV header may come first);
    // false when memory ran out, which fails the piece.
    bool (*on_audio)(void *context, std::size_t index, const char *bytes,
                     std::size_t size) noexcept = nullptr;
    void *context = nullptr;
};

enum class speech_piece_state { waiting, running, retry_wait, done };

struct speech_queue_data;

// A piece's speak exchange, which libcurl points into: held only until the piece is done, so
// a long answer does not keep a transfer for every sentence it spoke.
struct speech_exchange_data {
    dg_speak_request_data request;
    curl_stream_data sink;
    curl_response_data response;
    curl_transfer_data transfer;
};

// One sentence to speak, and its exchange while it is asked for.
struct speech_piece_data {
    speech_queue_data *queue = nullptr;
    std::size_t index = 0;
    std::string text;
    std::unique_ptr<speech_exchange_data> exchange; // until the piece is done
    bool prepared = false;                          // handed to the speech service
    int attempt = 0;
    speech_piece_state state = speech_piece_state::waiting;
    std::chrono::steady_clock::time_point retry_at;
    bool out_of_memory = false;
    bool unavailable = false; // it failed for want of the service (see dg_speak_unavailable)
};

// The pieces of one answer, in order.
struct speech_queue_data {
    const dg_speak_options *options = nullptr;
    curl_session_data *session = nullptr;
    CURLM *multi = nullptr;               // borrowed: the loop's
    const cancel_scope *cancel = nullptr; // stops every piece's transfer
    speech_queue_hooks_data hooks;
    std::vector<std::unique_ptr<speech_piece_data>> pieces;
    failure why; // what made a piece fail, for the caller to show
};

// What became of a piece whose transfer ended.
enum class speech_piece_outcome {
    retry,  // it is asked for again when due
    spoken, // all of its audio has arrived
    failed, // the queue's `why` says why: it and the pieces after it are to be dropped
};
struct speech_piece_end_data {
    std::size_t index = 0;
    speech_piece_outcome outcome = speech_piece_outcome::retry;
};

// Appends a piece to speak after the others. May throw std::bad_alloc.
void speech_queue_add(speech_queue_data &queue, std::string text);

// Whether some piece has been handed to the speech service.
bool speech_queue_began(const speech_queue_data &queue);

// Starts the speak transfers that are due among `count` pieces from `first`, in order, as long
// as fewer than two run. Returns the index of a piece that could not start (`why` says why), which
// the caller drops with those after it; nothing when all went well.
std::optional<std::size_t> speech_queue_start_due(speech_queue_data &queue, std::size_t first,
                                                  std::size_t count,
                                                  std::chrono::steady_clock::time_point now);

// Takes the end (with `code`) of the transfer `easy` of one of the pieces, already off the multi.
speech_piece_end_data speech_queue_ended(speech_queue_data &queue, CURL *easy, CURLcode code);

// The first piece from `first` on not yet handed to the speech service (or not under way), or
// the number of pieces.
std::size_t speech_queue_requested_end(const speech_queue_data &queue, std::size_t first);

// Drops the pieces from `first` on, taking their transfers off the multi.
void speech_queue_drop_from(speech_queue_data &queue, std::size_t first);

// Whether some piece has not yet been wholly spoken by the speech service.
bool speech_queue_pending(const speech_queue_data &queue);

// The soonest a piece waits to be asked for again; nothing when none waits.
std::optional<std::chrono::steady_clock::time_point>
speech_queue_retry_at(const speech_queue_data &queue);
