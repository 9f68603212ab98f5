// Fuzz target: the transcript extractor over arbitrary listen replies.
#include "console/streams.hpp"
#include "services/deepgram_listen.hpp"

#include <cstddef>
#include <cstdint>
#include <string>

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    console_state().quiet = true; // each reply would otherwise be echoed to stdout
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    // The extractor reads a zero-terminated body, as the write callback leaves it.
    const std::string reply(reinterpret_cast<const char *>(data), size);
    failure why;
    static_cast<void>(dg_find_transcript(reply.c_str(), why));
    return 0;
}
