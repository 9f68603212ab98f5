// Fuzz target: the speak request body parses back to exactly the cleaned text, for any text.
#include "console/streams.hpp"
#include "services/deepgram_speak.hpp"
#include "text/utf8.hpp"

#include <nlohmann/json.hpp>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

namespace {

constexpr std::size_t speak_text_limit = 2000; // characters the speak endpoint accepts

// What the service should be sent for `text`, worked out apart from the body builder.
std::string cleaned(std::string_view text)
{
    std::string clean = utf8_sanitize(text);
    for (char &c : clean) {
        if (c == '"' || c == '\n' || c == '\r' || c == '\t')
            c = ' ';
    }
    // The sanitized text is valid UTF-8, so each lead byte tells its sequence's length.
    std::size_t offset = 0;
    for (std::size_t characters = 0; offset < clean.size() && characters < speak_text_limit;
         ++characters) {
        const auto lead = static_cast<unsigned char>(clean[offset]);
        offset += lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
    }
    clean.resize(offset);
    return clean;
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    console_state().quiet = true;
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    const std::string_view text(reinterpret_cast<const char *>(data), size);
    const std::string body = dg_speak_body(text);
    const auto parsed = nlohmann::json::parse(body, nullptr, false);
    if (parsed.is_discarded() || !parsed.is_object() || parsed.size() != 1)
        std::abort();
    const auto found = parsed.find("text");
    if (found == parsed.end() || !found->is_string() ||
        found->get_ref<const std::string &>() != cleaned(text))
        std::abort();
    return 0;
}
