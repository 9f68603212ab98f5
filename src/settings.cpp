// Run-time settings read from the environment, checked before any device or service is touched.
#include "settings.hpp"

#include "handles.hpp"
#include "messages.hpp"

#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <string_view>

namespace {

bool is_loopback_host(std::string_view host)
{
    // Both IPv6 spellings are listed because curl returns such a host with its brackets.
    return host == "127.0.0.1" || host == "localhost" || host == "[::1]" || host == "::1";
}

// Whole seconds from 1 to 3600. from_chars skips no white space and takes no '+', the end check
// refuses "30s", and a number too large for long comes back as an error in ec.
std::optional<long> parse_seconds(std::string_view text)
{
    long value = 0;
    const auto *end = text.data() + text.size();
    auto [ptr, ec] = std::from_chars(text.data(), end, value);
    if (ec != std::errc{} || ptr != end || value < 1 || value > 3600)
        return std::nullopt;
    return value;
}

// Unset and empty both count as success and leave the target's default alone. False means a
// message has already gone to stderr and the target is unchanged.
bool read_base_url(const char *variable, std::string &target)
{
    const char *value = std::getenv(variable);
    if (value == nullptr || *value == '\0')
        return true;
    auto checked = settings_check_base_url(value);
    if (!checked) {
        std::fprintf(stderr, msg::bad_base_url, variable, value);
        return false;
    }
    target = *checked;
    return true;
}

bool read_timeout(const char *variable, long &target)
{
    const char *value = std::getenv(variable);
    if (value == nullptr || *value == '\0')
        return true;
    auto seconds = parse_seconds(value);
    if (!seconds) {
        std::fprintf(stderr, msg::bad_seconds_setting, variable, value);
        return false;
    }
    target = *seconds;
    return true;
}

void read_text(const char *variable, std::string &target)
{
    const char *value = std::getenv(variable);
    if (value != nullptr && *value != '\0')
        target = value;
}

} // namespace

std::optional<std::string> settings_check_base_url(const std::string &url)
{
    curl_url_ptr parsed(curl_url());
    // With no flags set, curl refuses a URL that lacks a scheme instead of guessing one.
    if (!parsed || curl_url_set(parsed.get(), CURLUPART_URL, url.c_str(), 0) != CURLUE_OK)
        return std::nullopt;

    auto part = [&](CURLUPart which) -> std::optional<std::string> {
        char *text = nullptr;
        if (curl_url_get(parsed.get(), which, &text, 0) != CURLUE_OK)
            return std::nullopt;
        // curl_url_get hands over an allocated string, so it gets its owner before the copy, which
        // may throw.
        curl_text_ptr owned(text);
        return std::string(owned.get());
    };
    auto scheme = part(CURLUPART_SCHEME);
    auto host = part(CURLUPART_HOST);
    auto path = part(CURLUPART_PATH);
    if (!scheme || !host || host->empty())
        return std::nullopt;
    if (part(CURLUPART_USER) || part(CURLUPART_QUERY) || part(CURLUPART_FRAGMENT))
        return std::nullopt;
    if (path && *path != "/" && !path->empty())
        return std::nullopt;
    // Plain http is accepted only for this machine, so requests to other hosts are encrypted.
    if (*scheme != "https" && !(*scheme == "http" && is_loopback_host(*host)))
        return std::nullopt;

    std::string normalized = *scheme + "://" + *host;
    if (auto port = part(CURLUPART_PORT))
        normalized += ":" + *port;
    return normalized;
}

std::optional<settings_data> settings_from_environment()
{
    settings_data settings;
    // The chain stops at the first bad value, so one run reports one bad setting, and the partly
    // filled settings are dropped.
    if (!read_base_url("DEEPGRAM_BASE_URL", settings.deepgram_base_url) ||
        !read_base_url("ANTHROPIC_BASE_URL", settings.anthropic_base_url) ||
        !read_timeout("VOICEQA_CONNECT_TIMEOUT", settings.connect_timeout_s) ||
        !read_timeout("VOICEQA_STALL_TIMEOUT", settings.stall_timeout_s))
        return std::nullopt;
    // Model names are taken as they are; a wrong one is not noticed here.
    read_text("ANTHROPIC_MODEL", settings.anthropic_model);
    read_text("DEEPGRAM_TTS_MODEL", settings.tts_model);
    read_text("DEEPGRAM_STT_MODEL", settings.stt_model);
    return settings;
}
