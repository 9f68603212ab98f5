// The services' keys: from the environment, else from the configuration file, checked before
// use and read once for a session.
#include "services/credentials.hpp"

#include "console/messages.hpp"

#include <algorithm>
#include <cstdlib>
#include <string_view>
#include <utility>
#include <vector>

namespace {

// The table is a function-local static, so it is built on first use, and the functions below share
// this one copy by reference. credentials_set_file_key changes it in place, while key_value scans
// it in the order the keys were added.
std::vector<std::pair<std::string, std::string>> &file_keys()
{
    static std::vector<std::pair<std::string, std::string>> keys;
    return keys;
}

// The key for a variable: the environment's unless unset or empty, else the file's.
const char *key_value(const char *variable)
{
    const char *value = std::getenv(variable);
    // A variable set to "" is treated like an unset one and falls through to the file's key.
    if (value != nullptr && *value != '\0')
        return value;
    // The pointer returned leads into the stored key, so it is good only until
    // credentials_set_file_key replaces that key or makes the table grow.
    for (const auto &[name, key] : file_keys()) {
        if (name == variable)
            return key.c_str();
    }
    // Reached when the file has no key either: null for an unset variable, "" for an empty one, so
    // callers test for both.
    return value;
}

} // namespace

std::optional<std::string> credentials_key(const char *variable)
{
    const char *value = key_value(variable);
    if (value == nullptr || *value == '\0')
        return std::nullopt;
    return std::string(value);
}

void credentials_set_file_key(const char *variable, std::string key)
{
    // A second key for the same variable replaces the first, which keeps the names unique.
    for (auto &[name, kept] : file_keys()) {
        if (name == variable) {
            kept = std::move(key);
            return;
        }
    }
    file_keys().emplace_back(variable, std::move(key));
}

const char *credentials_key_origin(const char *variable)
{
    const char *value = std::getenv(variable);
    if (value != nullptr && *value != '\0')
        return "environment";
    // The environment has just been ruled out, so a non-empty key here came from the file.
    const char *key = key_value(variable);
    return key != nullptr && *key != '\0' ? "config file" : nullptr;
}

bool credentials_key_is_clean(const char *variable, failure &why)
{
    const char *value = key_value(variable);
    if (value == nullptr)
        return true;
    const std::string_view key(value);
    const bool has_control = std::any_of(key.begin(), key.end(), [](char c) {
        // Without the cast, where char is signed, a byte such as 0xC3 would be negative, count as
        // below 0x20, and make a non-ASCII key look like one with a control character.
        return static_cast<unsigned char>(c) < 0x20 || c == 0x7f;
    });
    if (has_control)
        failure_say(why, failure_stream::error, msg::key_has_control, variable);
    return !has_control;
}

std::optional<std::string> credentials_session_key(curl_session_data &session, const char *variable,
                                                   const char *unset_message,
                                                   failure_stream unset_stream, failure &why)
{
    for (const auto &[name, key] : session.keys) {
        if (name == variable)
            return key;
    }
    auto key = credentials_read_key(variable, unset_message, unset_stream, why);
    // Only a key that was read well is kept; after a failure the next call reads again and reports
    // again.
    if (key)
        session.keys.emplace_back(variable, *key);
    return key;
}

std::optional<std::string> credentials_read_key(const char *variable, const char *unset_message,
                                                failure_stream unset_stream, failure &why)
{
    const char *value = key_value(variable);
    if (value == nullptr || *value == '\0') {
        failure_say(why, unset_stream, "%s", unset_message);
        return std::nullopt;
    }
    if (!credentials_key_is_clean(variable, why))
        return std::nullopt;
    return std::string(value);
}
