// Fuzz target: the event stream decoder and messages reader, whole and split at a chosen byte.
#include "text/sse.hpp"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

namespace {

struct outcome {
    std::vector<sse_messages_event_data> said;
    sse_status status = sse_status::ok;
    bool idle = true;
};

outcome read_stream(const char *bytes, std::size_t size, std::size_t cut, std::size_t cap)
{
    sse_messages_data reader;
    reader.decoder.cap = cap;
    outcome result;
    sse_messages_feed(reader, bytes, cut, result.said);
    result.status = sse_messages_feed(reader, bytes + cut, size - cut, result.said);
    result.idle = sse_idle(reader.decoder);
    if (reader.decoder.line.size() + reader.decoder.data.size() + reader.decoder.type.size() > cap)
        std::abort(); // the decoder held more than its cap
    return result;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    // The first two bytes choose the split point and a small cap, so the limit is met too.
    if (size < 2)
        return 0;
    const std::size_t cut = data[0] % (size - 1);
    const std::size_t cap = data[1] < 128 ? sse_event_cap : std::size_t{data[1]};
    const char *stream = reinterpret_cast<const char *>(data + 2);
    const std::size_t length = size - 2;
    const outcome whole = read_stream(stream, length, 0, cap);
    const outcome split = read_stream(stream, length, cut > length ? length : cut, cap);
    if (whole.said != split.said || whole.status != split.status ||
        (whole.status == sse_status::ok && whole.idle != split.idle))
        std::abort();
    return 0;
}
