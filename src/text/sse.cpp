// Server-sent events decoding, by the event stream's line rules, and the messages stream reader.
#include "text/sse.hpp"

#include "text/utf8.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstring>
#include <new>
#include <string_view>

using nlohmann::json;

namespace {

// The bytes counted against the cap. `data` already holds a line feed after each of its lines, so
// those count too.
std::size_t held(const sse_decoder_data &decoder)
{
    return decoder.line.size() + decoder.data.size() + decoder.type.size();
}

// Runs on a blank line, which closes the event gathered so far, and leaves `type` and `data` empty
// for the next one.
void dispatch(sse_decoder_data &decoder, std::vector<sse_event_data> &events)
{
    // An event without data lines is dropped, its type with it.
    if (!decoder.data.empty()) {
        // Never runs on an empty string, thanks to the check above. A lone "data:" line stores
        // just its line feed, so it still makes an event, one with empty data.
        decoder.data.pop_back(); // the line feed after the last data line
        sse_event_data event;
        event.type = decoder.type.empty() ? "message" : std::move(decoder.type);
        event.data = std::move(decoder.data);
        events.push_back(std::move(event));
    }
    // Needed even after the moves above, since a moved-from string may hold anything. It also
    // drops the type of an event that had no data.
    decoder.type.clear();
    decoder.data.clear();
}

// Interprets one whole line. `line`, `field` and `value` are views into `decoder.line`, so that
// string may be cleared only at the very end.
void take_line(sse_decoder_data &decoder, std::vector<sse_event_data> &events)
{
    std::string_view line = decoder.line;
    // The flag falls whether or not a mark is found, so the same bytes opening a later line stay
    // part of it. As the line is complete here, a mark split across chunks is still recognised.
    if (decoder.first_line) {
        decoder.first_line = false;
        if (line.starts_with("\xEF\xBB\xBF"))
            line.remove_prefix(3);
    }
    if (line.empty()) {
        dispatch(decoder, events);
    } else if (line.front() != ':') { // a comment otherwise
        // Without a colon the whole line is the field name and the value stays empty: a bare
        // "data" adds only a line feed.
        const std::size_t colon = line.find(':');
        const std::string_view field = line.substr(0, colon);
        std::string_view value;
        if (colon != std::string_view::npos) {
            value = line.substr(colon + 1);
            // One space at most goes: "data:  x" keeps " x".
            if (value.starts_with(' '))
                value.remove_prefix(1);
        }
        if (field == "event") {
            // A repeated "event" line replaces the type, while "data" lines accumulate.
            decoder.type.assign(value);
        } else if (field == "data") {
            decoder.data.append(value);
            decoder.data.push_back('\n');
        }
        // "id", "retry" and unknown fields do not matter here.
    }
    decoder.line.clear();
}

sse_status decode(sse_decoder_data &decoder, const char *bytes, std::size_t size,
                  std::vector<sse_event_data> &events)
{
    std::size_t i = 0;
    while (i < size) {
        // A CR ends its line at once, without waiting to see whether a LF follows, perhaps in the
        // next chunk. That LF is swallowed here; otherwise "\r\n" would count as an extra blank
        // line and dispatch the event too early.
        if (decoder.after_cr) {
            decoder.after_cr = false;
            if (bytes[i] == '\n') {
                ++i;
                continue;
            }
        }
        const char *start = bytes + i;
        const char *end =
            std::find_if(start, bytes + size, [](char c) { return c == '\n' || c == '\r'; });
        const auto run = static_cast<std::size_t>(end - start);
        // Checked before storing, so a line without end never grows past the cap; the limit
        // falls on the same byte however the stream is split.
        if (held(decoder) + run > decoder.cap)
            return sse_status::too_large;
        decoder.line.append(start, run);
        i += run;
        // No line end in the rest of the chunk: the partial line waits in `decoder.line` for the
        // next call.
        if (i == size)
            break;
        decoder.after_cr = bytes[i] == '\r';
        ++i;
        take_line(decoder, events);
    }
    return sse_status::ok;
}

// The data of an event as JSON, keeping no more than the levels read here.
json parse_event(const std::string &data)
{
    // Values the callback refuses are discarded during parsing, so deep nesting is not kept. The
    // deepest members read, such as the text inside "delta", lie well within the limit.
    const auto shallow = [](int depth, json::parse_event_t, json &) { return depth <= 3; };
    // The last argument turns off exceptions: malformed JSON gives a discarded value instead.
    // Invalid UTF-8 inside a string fails the same way, hence the second try on repaired text.
    json document = json::parse(data, shallow, false);
    if (document.is_discarded())
        document = json::parse(utf8_sanitize(data), shallow, false);
    return document;
}

// Null for an absent name and for anything that is not an object, which covers a document that
// failed to parse. The pointer leads into `object` and lives no longer than it.
const json *member(const json &object, const char *name)
{
    if (!object.is_object())
        return nullptr;
    auto found = object.find(name);
    return found == object.end() ? nullptr : &*found;
}

const std::string *string_member(const json &object, const char *name)
{
    const json *value = member(object, name);
    return value != nullptr && value->is_string() ? value->get_ptr<const std::string *>() : nullptr;
}

// Negative, fractional and non-numeric indexes are refused, and `index` is then left as it was.
bool index_member(const json &object, std::uint64_t &index)
{
    const json *value = member(object, "index");
    if (value == nullptr || !value->is_number_unsigned())
        return false;
    index = value->get<std::uint64_t>();
    return true;
}

// Turns one event into at most one entry of `out`. `text_blocks` links the calls: a start adds an
// index, deltas need it there, and a stop removes it.
void take(sse_messages_data &reader, const sse_event_data &event,
          std::vector<sse_messages_event_data> &out)
{
    if (reader.ended)
        return;
    const json document = parse_event(event.data);
    // The event's name says what it is; a stream that names none still carries the type.
    std::string type = event.type;
    // With no "event" line, data of {"type":"message_stop"} is handled as message_stop. If the
    // data has no type either, "message" matches no branch below and nothing is reported.
    if (type == "message") {
        const std::string *inner = string_member(document, "type");
        if (inner != nullptr)
            type = *inner;
    }
    auto &blocks = reader.text_blocks;
    std::uint64_t index = 0;
    if (type == "content_block_start") {
        const json *block = member(document, "content_block");
        const std::string *block_type = block ? string_member(*block, "type") : nullptr;
        if (!index_member(document, index) || block_type == nullptr || *block_type != "text")
            return;
        // The open blocks stay few (the service opens one at a time); a stream opening more
        // keeps only the first ones.
        if (std::find(blocks.begin(), blocks.end(), index) == blocks.end() && blocks.size() < 64)
            blocks.push_back(index);
        // A start may already carry text, which comes before that of any delta.
        const std::string *text = string_member(*block, "text");
        if (text != nullptr && !text->empty())
            out.push_back({sse_messages_kind::text, *text, {}});
    } else if (type == "content_block_delta") {
        const json *delta = member(document, "delta");
        const std::string *delta_type = delta ? string_member(*delta, "type") : nullptr;
        if (!index_member(document, index) || delta_type == nullptr ||
            *delta_type != "text_delta" ||
            std::find(blocks.begin(), blocks.end(), index) == blocks.end())
            return;
        const std::string *text = string_member(*delta, "text");
        if (text != nullptr && !text->empty())
            out.push_back({sse_messages_kind::text, *text, {}});
    } else if (type == "content_block_stop") {
        // A missing index or a block that is not open ends up at `end()`, so a block of another
        // kind, or a second stop, reports no text_end.
        auto open = index_member(document, index) ? std::find(blocks.begin(), blocks.end(), index)
                                                  : blocks.end();
        if (open != blocks.end()) {
            blocks.erase(open);
            out.push_back({sse_messages_kind::text_end, {}, {}});
        }
    } else if (type == "message_stop") {
        reader.ended = true;
        out.push_back({sse_messages_kind::stop, {}, {}});
    } else if (type == "error") {
        reader.ended = true;
        // Starts with empty texts, so an error without readable details is still reported.
        sse_messages_event_data failure{sse_messages_kind::error, {}, {}};
        if (const json *error = member(document, "error")) {
            if (const std::string *message = string_member(*error, "message"))
                failure.text = *message;
            if (const std::string *error_type = string_member(*error, "type"))
                failure.error_type = *error_type;
        }
        out.push_back(std::move(failure));
    }
}

} // namespace

sse_status sse_feed(sse_decoder_data &decoder, const char *bytes, std::size_t size,
                    std::vector<sse_event_data> &events)
{
    // A failure may leave a line half stored, so decoding never resumes after one.
    if (decoder.status != sse_status::ok)
        return decoder.status;
    try {
        decoder.status = decode(decoder, bytes, size, events);
    } catch (const std::bad_alloc &) {
        decoder.status = sse_status::out_of_memory;
    }
    return decoder.status;
}

// `after_cr` is not looked at: a LF that may still come belongs to a line already taken.
bool sse_idle(const sse_decoder_data &decoder)
{
    return decoder.line.empty() && decoder.data.empty() && decoder.type.empty();
}

sse_status sse_messages_take(sse_messages_data &reader, const sse_event_data &event,
                             std::vector<sse_messages_event_data> &out)
{
    try {
        take(reader, event, out);
    } catch (const std::exception &) {
        // Only allocation can fail: every access above is checked first.
        return sse_status::out_of_memory;
    }
    return sse_status::ok;
}

sse_status sse_messages_feed(sse_messages_data &reader, const char *bytes, std::size_t size,
                             std::vector<sse_messages_event_data> &out)
{
    std::vector<sse_event_data> events;
    const sse_status status = sse_feed(reader.decoder, bytes, size, events);
    // Runs whatever the status is, so events completed before a decoding failure still reach
    // `out`.
    for (const sse_event_data &event : events) {
        if (sse_messages_take(reader, event, out) != sse_status::ok) {
            // Recorded in the decoder so that later calls refuse more bytes; going on would leave
            // a gap in the answer where this event was lost.
            reader.decoder.status = sse_status::out_of_memory;
            return reader.decoder.status;
        }
    }
    return status;
}
