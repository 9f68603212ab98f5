// The event stream decoder and the messages stream reader, over every framing and split.
#include "text/sse.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

// How gtest shows the records in a failure.
void PrintTo(const sse_event_data &e, std::ostream *os)
{
    *os << "{" << e.type << ": " << testing::PrintToString(e.data) << "}";
}

// gtest finds PrintTo by argument-dependent lookup, so both printers stand in the global namespace
// with the types they print, not in the unnamed namespace below. The kind is shown as its number,
// while the text goes through PrintToString, so control characters and stray bytes in it appear
// escaped.
void PrintTo(const sse_messages_event_data &e, std::ostream *os)
{
    *os << "{" << static_cast<int>(e.kind) << " " << testing::PrintToString(e.text) << " "
        << e.error_type << "}";
}

namespace {

using events_t = std::vector<sse_event_data>;
using said_t = std::vector<sse_messages_event_data>;

// Decodes the stream cut at each of `cuts` (byte offsets, ascending).
events_t decode(const std::string &stream, const std::vector<std::size_t> &cuts = {},
                sse_status expected = sse_status::ok, std::size_t cap = sse_event_cap)
{
    // A new decoder for each call: nothing carries over between two decodes, only between the
    // chunks of one.
    sse_decoder_data decoder;
    decoder.cap = cap;
    events_t events;
    std::size_t from = 0;
    // The stream's end is added as the last cut, so what follows the last given cut is fed too.
    // With no cuts the whole stream is one chunk; a cut at 0 or at the very end adds an empty
    // chunk.
    std::vector<std::size_t> ends = cuts;
    ends.push_back(stream.size());
    sse_status status = sse_status::ok;
    for (std::size_t end : ends) {
        // Each chunk's status replaces the one before, and only the last is compared. An error
        // raised in an early chunk must therefore be returned again for the chunks after it, or
        // the caller's expected too_large would not be met.
        status = sse_feed(decoder, stream.data() + from, end - from, events);
        // Cuts must ascend: a cut below the one before it would make end - from wrap around to a
        // huge length.
        from = end;
    }
    EXPECT_EQ(status, expected);
    return events;
}

// Cuts the stream as decode does, but requires ok after every chunk, not just the last. Malformed
// JSON and error events in the stream therefore have to show up in what was said, or be skipped,
// without failing the feed.
said_t read_messages(const std::string &stream, const std::vector<std::size_t> &cuts = {})
{
    sse_messages_data reader;
    said_t said;
    std::size_t from = 0;
    std::vector<std::size_t> ends = cuts;
    ends.push_back(stream.size());
    for (std::size_t end : ends) {
        EXPECT_EQ(sse_messages_feed(reader, stream.data() + from, end - from, said),
                  sse_status::ok);
        from = end;
    }
    return said;
}

// The expected record for a piece of text; its error_type is left empty, since the whole record is
// compared.
sse_messages_event_data text(std::string t)
{
    return {sse_messages_kind::text, std::move(t), {}};
}

// What message_stop gives: a record with neither text nor error type.
const sse_messages_event_data stop{sse_messages_kind::stop, {}, {}};
// Given when a text block stops. The stop of a thinking or tool block gives nothing, as the cases
// below require.
const sse_messages_event_data text_end{sse_messages_kind::text_end, {}, {}};

// A streamed answer as the service sends it, padding before closing braces included.
const std::string recorded =
    "event: message_start\n"
    "data: {\"type\":\"message_start\",\"message\":{\"id\":\"msg_01HRtZxbyZ9JwvdFZzXm2ZJ8\","
    "\"type\":\"message\",\"role\":\"assistant\",\"model\":\"claude-haiku-4-5-20251001\","
    "\"content\":[],\"stop_reason\":null,\"stop_sequence\":null,\"usage\":{\"input_tokens\":21,"
    "\"cache_creation_input_tokens\":0,\"cache_read_input_tokens\":0,\"output_tokens\":1,"
    "\"service_tier\":\"standard\"}}         }\n"
    "\n"
    "event: content_block_start\n"
    "data: {\"type\":\"content_block_start\",\"index\":0,\"content_block\":{\"type\":\"text\","
    "\"text\":\"\"}            }\n"
    "\n"
    "event: ping\n"
    "data: {\"type\": \"ping\"}\n"
    "\n"
    "event: content_block_delta\n"
    "data: {\"type\":\"content_block_delta\",\"index\":0,\"delta\":{\"type\":\"text_delta\","
    "\"text\":\"Paris is\"}               }\n"
    "\n"
    "event: content_block_delta\n"
    "data: {\"type\":\"content_block_delta\",\"index\":0,\"delta\":{\"type\":\"text_delta\","
    "\"text\":\" the capital\"}       }\n"
    "\n"
    "event: content_block_delta\n"
    "data: {\"type\":\"content_block_delta\",\"index\":0,\"delta\":{\"type\":\"text_delta\","
    "\"text\":\" of France, caf\\u00e9 \\\"city\\\".\"}   }\n"
    "\n"
    "event: content_block_stop\n"
    "data: {\"type\":\"content_block_stop\",\"index\":0      }\n"
    "\n"
    "event: message_delta\n"
    "data: {\"type\":\"message_delta\",\"delta\":{\"stop_reason\":\"end_turn\","
    "\"stop_sequence\":null},\"usage\":{\"output_tokens\":14}               }\n"
    "\n"
    "event: message_stop\n"
    "data: {\"type\":\"message_stop\"            }\n"
    "\n";

const said_t recorded_said = {text("Paris is"), text(" the capital"),
                              text(" of France, caf\xC3\xA9 \"city\"."), text_end, stop};

// Swaps every line feed for the given line end. This changes only the framing as long as the
// stream has no raw line feed inside its data; the JSON used here has none.
std::string reframed(const std::string &stream, const std::string &line_end)
{
    std::string out;
    for (char c : stream)
        out += c == '\n' ? line_end : std::string(1, c);
    return out;
}

TEST(EventStream, EveryLineEndFramesTheSameEvents)
{
    const std::string stream = ": a comment\n"
                               "event: first\n"
                               "data: one\n"
                               "\n"
                               "data:two\n"
                               "data\n"
                               "data:  three\n"
                               "id: 7\n"
                               "retry: 10\n"
                               "colour: red\n"
                               "\n"
                               "event: nothing\n"
                               "\n"
                               "data:\n"
                               "\n"
                               "data: unfinished\n";
    // The second event has no name, so it is a "message". Its lines "two", "" and " three" are
    // joined by line feeds, and only one of the two spaces after the last colon is dropped. The
    // event named "nothing" has no data line, so it is not given, and its name must not pass to
    // the next one. A bare "data:" does count and gives an empty string. The last line has no
    // blank line after it, so it gives nothing.
    const events_t expected = {{"first", "one"}, {"message", "two\n\n three"}, {"message", ""}};
    for (const char *line_end : {"\n", "\r\n", "\r"}) {
        SCOPED_TRACE(testing::PrintToString(std::string(line_end)));
        const std::string framed = reframed(stream, line_end);
        EXPECT_EQ(decode(framed), expected);
        // Both ends are included, so an empty first chunk and an empty last chunk are tried as
        // well. ASSERT stops at the first wrong cut, so one fault does not print a failure for
        // every offset.
        for (std::size_t cut = 0; cut <= framed.size(); ++cut)
            ASSERT_EQ(decode(framed, {cut}), expected) << "cut at " << cut;
    }
    // Mixed, with each CR LF split across chunks, and a byte order mark first.
    const std::string mixed = "\xEF\xBB\xBF"
                              "event: first\r\ndata: one\n\r"
                              "data:two\r\ndata\rdata:  three\n\r\n";
    // After "one" the line feed ends the line and the lone CR is the blank line that ends the
    // event. After "three" the CR LF does the same as a single line end.
    EXPECT_EQ(decode(mixed), (events_t{{"first", "one"}, {"message", "two\n\n three"}}));
    // One byte per chunk, which also splits the byte order mark in three. When a CR ends one chunk
    // and its LF opens the next, the LF must not count as a second line end: after "event: first"
    // that would make a blank line and lose the name.
    std::vector<std::size_t> every_byte;
    for (std::size_t cut = 1; cut < mixed.size(); ++cut)
        every_byte.push_back(cut);
    EXPECT_EQ(decode(mixed, every_byte), decode(mixed));

    // "\r\r" is a blank line, "\n\r" too; the unfinished event is never dispatched.
    sse_decoder_data decoder;
    events_t events;
    const std::string tail = "data: a\r\rdata: b";
    sse_feed(decoder, tail.data(), tail.size(), events);
    EXPECT_EQ(events, (events_t{{"message", "a"}}));
    // "data: b" was taken in after the last blank line, so the decoder still holds part of an
    // event and is not idle.
    EXPECT_FALSE(sse_idle(decoder));
}

TEST(EventStream, AnEventOverTheCapIsAnError)
{
    const std::string small = "data: 0123456789\n\n";
    const std::string big = "data: " + std::string(100, 'x') + "\n\n";
    // Events before it are still given, nothing after it; the limit holds for every split.
    for (std::size_t cut = 0; cut <= small.size() + big.size(); ++cut) {
        // The last chunk always holds the final small event. When the cut falls right after the
        // big one, the second feed gets a well-formed event alone and must still return too_large
        // and add nothing.
        EXPECT_EQ(decode(small + big + small, {cut}, sse_status::too_large, 64),
                  (events_t{{"message", "0123456789"}}));
    }
    // Many data lines count together; a line that never ends is not stored past the cap.
    std::string lines;
    // Each line carries 4 bytes of data, far below the cap of 64, but 20 of them make 80 even
    // before the line feeds that join them.
    for (int i = 0; i < 20; ++i)
        lines += "data: 0123\n";
    EXPECT_TRUE(decode(lines + "\n", {}, sse_status::too_large, 64).empty());
    sse_decoder_data decoder;
    decoder.cap = 64;
    events_t events;
    // Not one line end in 3000 bytes: the cap has to act on the unfinished line itself, before it
    // could be read as a field. The second and third feeds show that the error lasts and the
    // stored line does not grow.
    const std::string endless(1000, 'x');
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(sse_feed(decoder, endless.data(), endless.size(), events), sse_status::too_large);
    EXPECT_LE(decoder.line.size(), 64U);
    // The whole event is 6 + 10 + 2 = 18 bytes with its two line ends, the same number as the cap,
    // and it must pass.
    EXPECT_EQ(decode(small, {}, sse_status::ok, 18).size(), 1U); // just within
}

TEST(MessagesStream, ARecordedStreamReadsTheSameAtEverySplit)
{
    EXPECT_EQ(read_messages(recorded), recorded_said);
    for (std::size_t cut = 0; cut <= recorded.size(); ++cut)
        ASSERT_EQ(read_messages(recorded, {cut}), recorded_said) << "cut at " << cut;
    std::vector<std::size_t> every_byte;
    for (std::size_t cut = 1; cut < recorded.size(); ++cut)
        every_byte.push_back(cut);
    // A feed for each byte also cuts through event names, JSON escapes and the padding before the
    // braces.
    EXPECT_EQ(read_messages(recorded, every_byte), recorded_said);
    EXPECT_EQ(read_messages(reframed(recorded, "\r\n")), recorded_said);
    EXPECT_EQ(read_messages(reframed(recorded, "\r")), recorded_said);
}

// One framed event. An empty name leaves out the event line, so the reader has only the JSON's
// type to go by. The data must hold no line feed, which would end its line early.
std::string event(const std::string &name, const std::string &data)
{
    return (name.empty() ? "" : "event: " + name + "\n") + "data: " + data + "\n\n";
}

// Text is read only while a text block is open at its index; the type of the delta alone is not
// enough. Each case builds a whole stream from the helpers below and lists the exact records it
// must give.
TEST(MessagesStream, OnlyTextBlocksAreRead)
{
    struct stream_case {
        const char *name;
        std::string stream;
        said_t said;
    };
    // The value is put into the JSON as it is, so a caller escapes quotes itself, as the tool use
    // case does. This also lets a case send a byte that is not valid UTF-8.
    const auto delta = [](int index, const std::string &type, const std::string &field,
                          const std::string &value) {
        return event("content_block_delta", R"({"type":"content_block_delta","index":)" +
                                                std::to_string(index) + R"(,"delta":{"type":")" +
                                                type + R"(",")" + field + R"(":")" + value +
                                                R"("}})");
    };
    // The block is a complete JSON object. Text that it already holds is said before any delta, as
    // "Yes" is in the tool use case.
    const auto start = [](int index, const std::string &block) {
        return event("content_block_start", R"({"type":"content_block_start","index":)" +
                                                std::to_string(index) + R"(,"content_block":)" +
                                                block + "}");
    };
    const auto block_stop = [](int index) {
        return event("content_block_stop",
                     R"({"type":"content_block_stop","index":)" + std::to_string(index) + "}");
    };
    const std::string message_stop = event("message_stop", R"({"type":"message_stop"})");
    // The text delta "stray" is dropped because block 0 was started as thinking, and "B" because
    // index 0 was restarted as such after its text block stopped. Cases whose text block is never
    // stopped expect no text_end, even when message_stop follows. An error ends the stream as
    // message_stop does: no stop record comes after it, its message is put in text and its type in
    // error_type, and both are empty when the JSON lacks them.
    const stream_case cases[] = {
        {"thinking then text",
         start(0, R"({"type":"thinking","thinking":""})") +
             delta(0, "thinking_delta", "thinking", "Let me see.") +
             delta(0, "signature_delta", "signature", "EqQB") +
             delta(0, "text_delta", "text", "stray") + block_stop(0) +
             start(1, R"({"type":"text","text":""})") + delta(1, "text_delta", "text", "Hi") +
             block_stop(1) + message_stop,
         {text("Hi"), text_end, stop}},
        {"tool use then text",
         start(0, R"({"type":"tool_use","id":"toolu_01","name":"get","input":{}})") +
             delta(0, "input_json_delta", "partial_json", "{\\\"a\\\":") + block_stop(0) +
             start(1, R"({"type":"text","text":"Yes"})") + delta(1, "text_delta", "text", ".") +
             message_stop,
         {text("Yes"), text("."), stop}},
        {"a text block's index reused by another block",
         start(0, R"({"type":"text","text":""})") + delta(0, "text_delta", "text", "A") +
             block_stop(0) + start(0, R"({"type":"thinking","thinking":""})") +
             delta(0, "text_delta", "text", "B") + message_stop,
         {text("A"), text_end, stop}},
        {"a delta for a block never started",
         delta(3, "text_delta", "text", "x") + message_stop,
         {stop}},
        {"no event names: the JSON type is used",
         event("", R"({"type":"content_block_start","index":0,"content_block":{"type":"text"}})") +
             event(
                 "",
                 R"({"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":"ok"}})") +
             event("", R"({"type":"message_stop"})"),
         {text("ok"), stop}},
        {"pings, unknown events and data that is not the expected JSON are ignored",
         start(0, R"({"type":"text","text":""})") + event("ping", R"({"type":"ping"})") +
             event("future_event", R"({"type":"future_event"})") +
             event("content_block_delta", "not json") +
             event("content_block_delta",
                   R"({"index":"0","delta":{"type":"text_delta","text":"a"}})") +
             event("content_block_delta", R"({"index":0,"delta":{"type":"text_delta","text":5}})") +
             event("content_block_delta", R"({"index":0,"delta":[]})") +
             event("content_block_delta", "[[[[[[[[[[[[[[[[[[[[[[[[1]]]]]]]]]]]]]]]]]]]]]]]]") +
             delta(0, "text_delta", "text", "b") + message_stop,
         {text("b"), stop}},
        {"invalid UTF-8 in a delta is replaced",
         start(0, R"({"type":"text","text":""})") + delta(0, "text_delta", "text", "caf\xE9") +
             message_stop,
         {text("caf\xEF\xBF\xBD"), stop}},
        {"an error event after the status ends the stream",
         start(0, R"({"type":"text","text":""})") + delta(0, "text_delta", "text", "Par") +
             event(
                 "error",
                 R"({"type":"error","error":{"type":"overloaded_error","message":"Overloaded"}})") +
             delta(0, "text_delta", "text", "is") + message_stop,
         {text("Par"), {sse_messages_kind::error, "Overloaded", "overloaded_error"}}},
        {"an error event without details",
         event("error", "{}"),
         {{sse_messages_kind::error, "", ""}}},
        {"nothing after message_stop",
         message_stop + message_stop + start(0, R"({"type":"text","text":"late"})"),
         {stop}},
    };
    // Each stream is fed whole here; splits are covered by the recorded stream above.
    for (const stream_case &c : cases)
        EXPECT_EQ(read_messages(c.stream), c.said) << c.name;
}

} // namespace
