// Fuzz target: the error-message extractor over arbitrary error bodies, JSON or plain text.
#include "console/streams.hpp"
#include "text/error_text.hpp"
#include "text/utf8.hpp"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    console_state().quiet = true;
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    const std::string_view body(reinterpret_cast<const char *>(data), size);
    const auto message = reply_error_text(body);
    if (!message)
        return 0;
    // The message ends up after "HTTP 401: " in a one-line report on the terminal.
    if (message->empty())
        std::abort();
    for (char c : *message) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte < 0x20 || byte == 0x7f)
            std::abort();
    }
    if (utf8_sanitize(*message) != *message)
        std::abort();
    return 0;
}
