// The messages of the turn-taking listen socket, read from their documents: a few come each
// second, and each is small.
#include "services/deepgram_flux_messages.hpp"

#include <nlohmann/json.hpp>

#include <array>
#include <type_traits>
#include <utility>

using nlohmann::json;

namespace {

// Turns one text message of the socket into a typed value or nothing, and text that is not JSON
// raises no exception. Both public functions go through message_of, which parses the text and
// checks its type, and then read fields with value_or, which puts a default in place of one that
// is missing or of the wrong JSON type. Nothing is kept between calls, so a message can be offered
// to both functions in either order, each parsing it afresh.
constexpr std::array<std::pair<std::string_view, dg_flux_event>, 5> events{{
    {"StartOfTurn", dg_flux_event::start_of_turn},
    {"Update", dg_flux_event::update},
    {"EagerEndOfTurn", dg_flux_event::eager_end_of_turn},
    {"TurnResumed", dg_flux_event::turn_resumed},
    {"EndOfTurn", dg_flux_event::end_of_turn},
}};

// The message's object when its type is `type`.
std::optional<json> message_of(std::string_view message, std::string_view type)
{
    // With exceptions turned off, a syntax error yields a discarded value, which is not an object
    // either, so one check covers both cases.
    json doc = json::parse(message, nullptr, false);
    if (!doc.is_object())
        return std::nullopt;
    const auto found = doc.find("type");
    if (found == doc.end() || !found->is_string() || found->get_ref<const std::string &>() != type)
        return std::nullopt;
    return doc;
}

template <typename T> T value_or(const json &doc, const char *key, T fallback)
{
    const auto found = doc.find(key);
    if (found == doc.end())
        return fallback;
    if constexpr (std::is_same_v<T, std::string>)
        return found->is_string() ? found->get<std::string>() : fallback;
    else if constexpr (std::is_same_v<T, double>)
        return found->is_number() ? found->get<double>() : fallback;
    else
        return found->is_number_integer() ? found->get<T>() : fallback;
}

} // namespace

std::optional<dg_flux_turn_info_data> dg_flux_parse_turn_info(std::string_view message)
{
    const std::optional<json> doc = message_of(message, "TurnInfo");
    if (!doc)
        return std::nullopt;
    const std::string name = value_or<std::string>(*doc, "event", "");
    dg_flux_turn_info_data info;
    bool known = false;
    for (const auto &[text, event] : events) {
        if (name == text) {
            info.event = event;
            known = true;
        }
    }
    // Without this an unknown event would pass as the struct's default, update.
    if (!known)
        return std::nullopt;
    info.transcript = value_or<std::string>(*doc, "transcript", "");
    info.turn_index = value_or<long>(*doc, "turn_index", 0);
    info.audio_window_start = value_or<double>(*doc, "audio_window_start", 0);
    info.audio_window_end = value_or<double>(*doc, "audio_window_end", 0);
    info.end_of_turn_confidence = value_or<double>(*doc, "end_of_turn_confidence", 0);
    const auto languages = doc->find("languages");
    if (languages != doc->end() && languages->is_array() && !languages->empty() &&
        languages->front().is_string())
        info.language = languages->front().get<std::string>();
    return info;
}

std::optional<std::string> dg_flux_parse_fatal_error(std::string_view message)
{
    const std::optional<json> doc = message_of(message, "FatalError");
    if (!doc)
        return std::nullopt;
    std::string code = value_or<std::string>(*doc, "code", "");
    std::string description = value_or<std::string>(*doc, "description", "");
    // Code "A" and description "b" give "A: b"; with neither, the result is an empty string, still
    // distinct from nothing.
    if (code.empty())
        return description;
    return description.empty() ? code : code + ": " + description;
}
