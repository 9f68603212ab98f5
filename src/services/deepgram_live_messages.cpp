// The messages of the live listen socket, read as they are parsed, without a document.
#include "services/deepgram_live_messages.hpp"

#include <nlohmann/json.hpp>

#include <cstddef>
#include <utility>
#include <vector>

using nlohmann::json;

namespace {

// Reads a result message as it is parsed, keeping only the fields a result is read for:
// some fifteen messages come per question, and the words' timings and the metadata are most
// of each, so no document is built. As a document would, a repeated key takes the last value,
// and a value of another type reads as missing.
struct live_result_reader {
    // Where the value being read stands.
    enum class slot {
        other,
        message, // the message itself
        type,
        is_final,
        from_finalize,
        speech_final,
        start,
        duration,
        timestamp,
        channel,      // of the message
        alternatives, // of the channel
        first,        // of the alternatives
        transcript,   // of the first alternative
        languages,    // of the first alternative: those heard, most words first
        language,     // the first of them
    };
    struct level_data {
        slot container = slot::other; // what this object or array is
        slot next = slot::other;      // an object's last key
        bool any = false;             // an array has had an element
    };

    std::vector<level_data> levels;
    bool results = false;        // the message is an object whose type is "Results"
    bool speech_started = false; // or "SpeechStarted"
    std::optional<double> timestamp;
    dg_live_result_message_data result;

    static slot key_slot(slot container, std::string_view key)
    {
        switch (container) {
        case slot::other:
            return slot::other;
        case slot::message:
            if (key == "type")
                return slot::type;
            if (key == "is_final")
                return slot::is_final;
            if (key == "from_finalize")
                return slot::from_finalize;
            if (key == "speech_final")
                return slot::speech_final;
            if (key == "start")
                return slot::start;
            if (key == "duration")
                return slot::duration;
            if (key == "timestamp")
                return slot::timestamp;
            return key == "channel" ? slot::channel : slot::other;
        case slot::channel:
            return key == "alternatives" ? slot::alternatives : slot::other;
        case slot::first:
            if (key == "languages")
                return slot::languages;
            return key == "transcript" ? slot::transcript : slot::other;
        default:
            return slot::other;
        }
    }

    // Where a value that begins now stands; a value replaces what an earlier one at the same
    // place said.
    slot value_slot()
    {
        if (levels.empty())
            return slot::other;
        level_data &level = levels.back();
        slot at = level.next;
        if (level.container == slot::alternatives) {
            at = level.any ? slot::other : slot::first;
            level.any = true;
        } else if (level.container == slot::languages) {
            at = level.any ? slot::other : slot::language;
            level.any = true;
        }
        switch (at) {
        case slot::type:
            results = false;
            speech_started = false;
            break;
        case slot::timestamp:
            timestamp.reset();
            break;
        case slot::is_final:
            result.is_final = false;
            break;
        case slot::from_finalize:
            result.from_finalize = false;
            break;
        case slot::speech_final:
            result.speech_final = false;
            break;
        case slot::start:
            result.start = 0;
            break;
        case slot::duration:
            result.duration = 0;
            break;
        case slot::channel:
        case slot::alternatives:
        case slot::first:
            result.transcript.clear();
            result.language.clear();
            break;
        case slot::transcript:
            result.transcript.clear();
            break;
        case slot::languages:
        case slot::language:
            result.language.clear();
            break;
        case slot::other:
        case slot::message:
            break;
        }
        return at;
    }

    bool open(bool is_object)
    {
        const bool root = levels.empty();
        const slot at = value_slot();
        slot container = slot::other;
        if (root && is_object)
            container = slot::message;
        else if ((at == slot::channel || at == slot::first) && is_object)
            container = at;
        else if ((at == slot::alternatives || at == slot::languages) && !is_object)
            container = at;
        levels.push_back({container, slot::other, false});
        return true;
    }
    bool close()
    {
        levels.pop_back();
        return true;
    }
    bool number(double value)
    {
        const slot at = value_slot();
        if (at == slot::start)
            result.start = value;
        else if (at == slot::duration)
            result.duration = value;
        else if (at == slot::timestamp)
            timestamp = value;
        return true;
    }

    bool null()
    {
        value_slot();
        return true;
    }
    bool boolean(bool value)
    {
        const slot at = value_slot();
        if (at == slot::is_final)
            result.is_final = value;
        else if (at == slot::from_finalize)
            result.from_finalize = value;
        else if (at == slot::speech_final)
            result.speech_final = value;
        return true;
    }
    bool number_integer(json::number_integer_t value) { return number(static_cast<double>(value)); }
    bool number_unsigned(json::number_unsigned_t value)
    {
        return number(static_cast<double>(value));
    }
    bool number_float(json::number_float_t value, const json::string_t &) { return number(value); }
    bool string(json::string_t &value)
    {
        const slot at = value_slot();
        if (at == slot::type) {
            results = value == "Results";
            speech_started = value == "SpeechStarted";
        } else if (at == slot::transcript)
            result.transcript = std::move(value);
        else if (at == slot::language)
            result.language = std::move(value);
        return true;
    }
    bool binary(json::binary_t &)
    {
        value_slot();
        return true;
    }
    bool start_object(std::size_t) { return open(true); }
    bool key(json::string_t &name)
    {
        levels.back().next = key_slot(levels.back().container, name);
        return true;
    }
    bool end_object() { return close(); }
    bool start_array(std::size_t) { return open(false); }
    bool end_array() { return close(); }
    bool parse_error(std::size_t, const std::string &, const nlohmann::detail::exception &)
    {
        return false;
    }
};

} // namespace

std::optional<dg_live_result_message_data> dg_live_parse(std::string_view message)
{
    live_result_reader reader;
    if (!json::sax_parse(message.begin(), message.end(), &reader) || !reader.results)
        return std::nullopt;
    return std::move(reader.result);
}

std::optional<double> dg_live_parse_speech_started(std::string_view message)
{
    live_result_reader reader;
    if (!json::sax_parse(message.begin(), message.end(), &reader) || !reader.speech_started)
        return std::nullopt;
    return reader.timestamp;
}
