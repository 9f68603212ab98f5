// The speech service's key, read as the session holds it or from the environment.
#include "services/deepgram_key.hpp"
#include "net/curl_handles.hpp"
#include "net/session.hpp"
#include "services/credentials.hpp"

#include "console/messages.hpp"

#include <cstdio>
#include <cstdlib>

// Supplies the key in two ways: as a ready header list, where the look-up is handed `why` to
// report through, or as a bare string with no report at all. The quiet look-up takes the session's
// entry first and turns to the environment only when there is none.
std::optional<curl_slist_ptr> dg_key_headers(curl_session_data &session, const char *content_type,
                                             failure &why)
{
    auto key = credentials_session_key(session, "DEEPGRAM_API_KEY", msg::deepgram_key_unset,
                                       failure_stream::error, why);
    if (!key)
        return std::nullopt;
    std::string auth_header = "Authorization: Token " + *key;
    curl_slist_ptr headers(curl_slist_append(nullptr, auth_header.c_str()));
    if (!headers || curl_slist_append(headers.get(), content_type) == nullptr)
        return std::nullopt;
    return headers;
}

std::optional<std::string> dg_key_quiet(const curl_session_data &session)
{
    for (const auto &[name, key] : session.keys) {
        if (name == "DEEPGRAM_API_KEY")
            return key;
    }
    const char *value = std::getenv("DEEPGRAM_API_KEY");
    if (value == nullptr || *value == '\0')
        return std::nullopt;
    // The cast matters where char is signed: a byte above 0x7f would be negative there and count
    // as a control character.
    for (const char *c = value; *c != '\0'; ++c) {
        if (static_cast<unsigned char>(*c) < 0x20 || *c == 0x7f)
            return std::nullopt;
    }
    return std::string(value);
}
