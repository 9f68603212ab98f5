// The language model's answer as an event stream: one transfer on the caller's curl multi,
// decoded as it arrives and handed on as text, asked for again only while none of it is spoken.
#pragma once

#include "net/http_reply.hpp"
#include "net/session.hpp"
#include "net/transfer.hpp"
#include "runtime/cancel.hpp"
#include "services/anthropic_messages.hpp"
#include "text/sse.hpp"

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// What the stream asks of the loop that runs it. Both are called from inside the transfer.
struct answer_stream_hooks_data {
    // The answer so far (`text`) grew by a delta (kind text), or its last words are final: a
    // text block ended (text_end) or the whole answer did (stop). False when memory ran out,
    // which fails the stream.
    bool (*on_text)(void *context, std::string_view text,
                    sse_messages_kind kind) noexcept = nullptr;
    // Whether some of the answer has been handed on to be spoken: it is then never asked for
    // again, since that would speak it twice.
    bool (*spoken)(void *context) noexcept = nullptr;
    void *context = nullptr;
};

// What became of the stream once its transfer ended.
enum class answer_stream_outcome {
    asked_again, // a transient failure before anything was spoken: it starts over when due
    complete,    // the whole answer is in `text`
    cut_short,   // it broke off (said why): what was already handed on may still be spoken
    failed,      // the service refused or gave no answer (said why): nothing was handed on
};

// The stream and all it has read; libcurl points into it, so it stays where it is.
struct answer_stream_data {
    const ai_options *options = nullptr;
    curl_session_data *session = nullptr;
    CURLM *multi = nullptr; // borrowed: the loop's
    answer_stream_hooks_data hooks;

    ai_request_data request;
    curl_stream_data sink;
    curl_response_data response;
    curl_transfer_data transfer;
    int attempt = 0;
    bool running = false;
    bool over = false; // the stream has ended, whatever its outcome
    std::optional<std::chrono::steady_clock::time_point> retry_at;

    bool first_chunk = true;
    bool json_reply = false; // from a gateway that does not stream: the whole reply
    std::string json_body;
    sse_messages_data reader;
    std::vector<sse_messages_event_data> events;
    std::string text;      // the answer so far
    bool complete = false; // message_stop seen, or the whole reply read
    std::optional<sse_messages_event_data> error;
    sse_status stream_status = sse_status::ok;
    bool out_of_memory = false;
    failure why; // what made the answer fail or end early, for the caller to show
};

// Builds the request for the question (within the conversation, when given) to run on
// `multi`; false, with `why` set, when it cannot be made.
bool answer_stream_prepare(answer_stream_data &stream, std::string_view question,
                           const ai_options &options, curl_session_data &session,
                           const ai_conversation_data *conversation, CURLM *multi,
                           const answer_stream_hooks_data &hooks, const cancel_scope *cancel);

// Starts an attempt from the beginning of the answer; false, with `why` set, when it cannot.
bool answer_stream_begin(answer_stream_data &stream);

// Whether `easy` is the stream's transfer.
bool answer_stream_owns(const answer_stream_data &stream, const CURL *easy);

// Takes the end of the stream's transfer (already off the multi) with `code`, reporting a
// failure, and says what became of it.
answer_stream_outcome answer_stream_ended(answer_stream_data &stream, CURLcode code);

// When a stream waiting to be asked again is due; nothing when it is not waiting.
std::optional<std::chrono::steady_clock::time_point>
answer_stream_retry_at(const answer_stream_data &stream);

// Whether the stream's transfer runs or waits to run again.
bool answer_stream_pending(const answer_stream_data &stream);

// Ends the stream where it is: its transfer leaves the multi, and it is over.
void answer_stream_stop(answer_stream_data &stream);
