// Server-sent events: an incremental decoder for an event stream as it arrives in network
// chunks, and a reader of the language model's streamed messages on top of it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

// The most one event may hold (its unfinished line, data and type together).
inline constexpr std::size_t sse_event_cap = std::size_t{1} << 20;

enum class sse_status {
    ok,
    too_large,     // an event passed the decoder's cap
    out_of_memory, // storage could not grow
};

// One dispatched event.
struct sse_event_data {
    std::string type; // its "event" field, "message" when it had none
    std::string data; // its "data" lines joined with line feeds
    bool operator==(const sse_event_data &) const = default;
};

// Decoder state, all plain fields; a default one starts a stream.
struct sse_decoder_data {
    std::string line;       // the line received so far, without its end
    bool after_cr = false;  // the last byte ended a line with CR: a LF next is part of that end
    bool first_line = true; // a byte order mark may open it
    std::string type;       // of the event being received
    std::string data;       // its data lines, each followed by a line feed
    std::size_t cap = sse_event_cap;
    sse_status status = sse_status::ok; // once not ok, it stays so and nothing more is decoded
};

// Decodes the next `size` bytes of the stream (any split, even inside a line end), appending
// each event that completes to `events`; returns the decoder's status. Events completed before
// a failure are still appended. Never throws.
sse_status sse_feed(sse_decoder_data &decoder, const char *bytes, std::size_t size,
                    std::vector<sse_event_data> &events);

// Whether the stream so far ended on an event boundary (no partial line or event held); an
// unfinished event at the end of a stream is never dispatched.
bool sse_idle(const sse_decoder_data &decoder);

// What the language model's stream said that matters to the answer.
enum class sse_messages_kind {
    text,     // more answer text, of a text content block
    text_end, // a text content block is complete: what it holds is final
    stop,     // message_stop: the answer is complete
    error,    // an error event: the exchange failed after its status line
};

struct sse_messages_event_data {
    sse_messages_kind kind = sse_messages_kind::text;
    std::string text;       // text: the new text; error: the service's message (may be empty)
    std::string error_type; // error: e.g. "overloaded_error" (may be empty)
    bool operator==(const sse_messages_event_data &) const = default;
};

// Reader of a streamed messages reply; a default one starts a stream.
struct sse_messages_data {
    sse_decoder_data decoder;
    std::vector<std::uint64_t> text_blocks; // indexes of the text content blocks now open
    bool ended = false;                     // stop or error seen: later events are ignored
};

// Takes one decoded event of a messages stream, appending what it says to `out`: the text of
// text_delta deltas to text blocks only (other blocks, such as thinking or tool use, are
// skipped whatever their index), the end of a text block, message_stop, and error events. Pings,
// unknown event types and data that is not the expected JSON are ignored. Returns ok or
// out_of_memory; never throws.
sse_status sse_messages_take(sse_messages_data &reader, const sse_event_data &event,
                             std::vector<sse_messages_event_data> &out);

// Decodes the next bytes of a messages stream and takes each event it completes; returns the
// decoder's status (or out_of_memory). Never throws.
sse_status sse_messages_feed(sse_messages_data &reader, const char *bytes, std::size_t size,
                             std::vector<sse_messages_event_data> &out);
