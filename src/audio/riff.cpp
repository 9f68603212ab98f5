// The RIFF/WAVE walker: chunk headers, format chunks and the data chunk, byte by byte as they
// come, whether from a file, a buffer or a stream's pieces.
#include "audio/riff.hpp"

#include <sys/types.h>

#include <algorithm>
#include <cstring>

namespace {

using phase = riff_walker_data::phase;

constexpr std::uint16_t format_extensible = 0xFFFE;
constexpr std::size_t chunk_header_size = 8;
constexpr std::size_t least_format_size = 16;

std::uint32_t le32(const unsigned char *p)
{
    return std::uint32_t{p[0]} | (std::uint32_t{p[1]} << 8) | (std::uint32_t{p[2]} << 16) |
           (std::uint32_t{p[3]} << 24);
}

std::uint16_t le16(const unsigned char *p)
{
    return static_cast<std::uint16_t>(std::uint32_t{p[0]} | (std::uint32_t{p[1]} << 8));
}

// Streamed WAV files carry placeholder sizes, meaning "up to the end".
bool is_placeholder_size(std::uint32_t length)
{
    return length == 0 || length == 0xFFFFFFFF || length == 0x7FFFFFFF;
}

// A chunk's body and the pad byte that keeps the next chunk at an even offset.
std::uint64_t padded(std::uint32_t length)
{
    return std::uint64_t{length} + (length & 1);
}

// Whether the first bytes held so far can still be the start of "RIFF....WAVE".
bool may_start_header(const char *held, std::size_t size)
{
    static constexpr char riff[] = "RIFF", wave[] = "WAVE";
    for (std::size_t i = 0; i < size; ++i) {
        if (i < 4 && held[i] != riff[i])
            return false;
        if (i >= 8 && held[i] != wave[i - 8])
            return false;
    }
    return true;
}

std::size_t format_wanted(const riff_walker_data &walker)
{
    return std::min<std::size_t>(walker.format_length, sizeof walker.format_bytes);
}

riff_format_data format_of(const unsigned char *fmt, std::uint32_t length)
{
    riff_format_data format;
    format.format = le16(fmt);
    if (format.format == format_extensible && length >= 40)
        format.format = le16(fmt + 24); // the sub-format GUID starts with the real format
    format.channels = le16(fmt + 2);
    format.sample_rate = le32(fmt + 4);
    format.bits = le16(fmt + 14);
    return format;
}

void skip(riff_walker_data &walker, std::uint64_t bytes)
{
    walker.to_skip = bytes;
    walker.at = bytes == 0 ? phase::chunk_header : phase::skipping;
}

// Acts on a chunk header once all 8 bytes are in; the event it makes, or `more`.
riff_event chunk_begins(riff_walker_data &walker)
{
    walker.chunk_size = 0;
    const std::uint32_t length = le32(walker.chunk + 4);
    if (std::memcmp(walker.chunk, "data", 4) == 0) {
        walker.samples_left.reset();
        if (!is_placeholder_size(length))
            walker.samples_left = length;
        walker.at = phase::samples;
        return riff_event::data;
    }
    if (std::memcmp(walker.chunk, "fmt ", 4) == 0) {
        walker.format_length = length;
        walker.format_size = 0;
        if (length >= least_format_size) {
            walker.at = phase::format;
            return riff_event::more;
        }
        walker.format = riff_format_data{};
        walker.format->broken = true;
        skip(walker, padded(length));
        return riff_event::format;
    }
    skip(walker, padded(length));
    return riff_event::more;
}

// Copies up to `wanted` bytes of the piece into `into` (holding `filled`); the bytes taken.
std::size_t gather(unsigned char *into, std::size_t &filled, std::size_t wanted, const char *&bytes,
                   std::size_t &size)
{
    const std::size_t take = std::min(size, wanted - filled);
    std::memcpy(into + filled, bytes, take);
    filled += take;
    bytes += take;
    size -= take;
    return take;
}

} // namespace

riff_kind riff_kind_of(const unsigned char *bytes, std::size_t size) noexcept
{
    if (size < riff_header_size || std::memcmp(bytes + 8, "WAVE", 4) != 0)
        return riff_kind::other;
    if (std::memcmp(bytes, "RIFF", 4) == 0)
        return riff_kind::riff;
    if (std::memcmp(bytes, "RF64", 4) == 0 || std::memcmp(bytes, "BW64", 4) == 0)
        return riff_kind::rf64;
    if (std::memcmp(bytes, "RIFX", 4) == 0)
        return riff_kind::rifx;
    return riff_kind::other;
}

riff_step_data riff_step(riff_walker_data &walker, const char *bytes, std::size_t size) noexcept
{
    riff_step_data out;
    const char *const start = bytes;
    auto stop = [&](riff_event event) {
        out.event = event;
        out.used = static_cast<std::size_t>(bytes - start);
        return out;
    };
    while (size > 0) {
        switch (walker.at) {
        case phase::header: {
            const std::size_t take = std::min(size, sizeof walker.held - walker.held_size);
            std::memcpy(walker.held + walker.held_size, bytes, take);
            if (!may_start_header(walker.held, walker.held_size + take)) {
                // Not a header: what was held is audio, and so is the rest.
                out.held = walker.held;
                out.held_size = walker.held_size;
                walker.at = phase::raw;
                continue;
            }
            walker.held_size += take;
            walker.offset += take;
            bytes += take;
            size -= take;
            if (walker.held_size == sizeof walker.held)
                walker.at = phase::chunk_header;
            break;
        }
        case phase::chunk_header: {
            walker.offset +=
                gather(walker.chunk, walker.chunk_size, chunk_header_size, bytes, size);
            if (walker.chunk_size < chunk_header_size)
                break;
            if (const riff_event event = chunk_begins(walker); event != riff_event::more)
                return stop(event);
            break;
        }
        case phase::format: {
            const std::size_t wanted = format_wanted(walker);
            walker.offset += gather(walker.format_bytes, walker.format_size, wanted, bytes, size);
            if (walker.format_size < wanted)
                break;
            walker.format = format_of(walker.format_bytes, walker.format_length);
            skip(walker, padded(walker.format_length) - wanted);
            return stop(riff_event::format);
        }
        case phase::skipping: {
            const auto take =
                static_cast<std::size_t>(std::min<std::uint64_t>(size, walker.to_skip));
            walker.to_skip -= take;
            walker.offset += take;
            bytes += take;
            size -= take;
            if (walker.to_skip == 0)
                walker.at = phase::chunk_header;
            break;
        }
        case phase::samples: {
            std::size_t take = size;
            if (walker.samples_left) {
                take =
                    static_cast<std::size_t>(std::min<std::uint64_t>(size, *walker.samples_left));
                *walker.samples_left -= take;
                if (*walker.samples_left == 0)
                    walker.at = phase::done;
            }
            out.bytes = bytes;
            out.size = take;
            walker.offset += take;
            bytes += take;
            return stop(riff_event::samples);
        }
        case phase::raw:
            out.bytes = bytes;
            out.size = size;
            walker.offset += size;
            bytes += size;
            return stop(riff_event::raw);
        case phase::done:
            bytes += size;
            return stop(riff_event::end);
        }
    }
    return stop(riff_event::more);
}

riff_samples_data riff_feed(riff_walker_data &walker, const char *bytes, std::size_t size) noexcept
{
    for (;;) {
        const riff_step_data step = riff_step(walker, bytes, size);
        switch (step.event) {
        case riff_event::format:
        case riff_event::data:
            bytes += step.used;
            size -= step.used;
            continue;
        case riff_event::samples:
        case riff_event::raw:
            return {step.held, step.held_size, step.bytes, step.size};
        case riff_event::more:
        case riff_event::end:
            return {};
        }
    }
}

std::optional<riff_span_data> riff_samples_in(const char *bytes, std::size_t size) noexcept
{
    riff_walker_data walker;
    std::size_t used = 0;
    for (;;) {
        const riff_step_data step = riff_step(walker, bytes + used, size - used);
        used += step.used;
        if (step.event == riff_event::format)
            continue;
        if (step.event != riff_event::data)
            return std::nullopt;
        riff_span_data span;
        span.offset = walker.offset;
        span.size = size - walker.offset;
        if (walker.samples_left)
            span.size = std::min(span.size, *walker.samples_left);
        return span;
    }
}

riff_event riff_file_step(std::FILE *file, riff_walker_data &walker)
{
    for (;;) {
        std::size_t wanted = 0;
        switch (walker.at) {
        case phase::header:
            wanted = sizeof walker.held - walker.held_size;
            break;
        case phase::chunk_header:
            wanted = chunk_header_size - walker.chunk_size;
            break;
        case phase::format:
            wanted = format_wanted(walker) - walker.format_size;
            break;
        case phase::skipping:
            // A seek past the end is no error: the next read finds the end.
            fseeko(file, static_cast<off_t>(walker.to_skip), SEEK_CUR);
            walker.offset += walker.to_skip;
            walker.to_skip = 0;
            walker.at = phase::chunk_header;
            continue;
        case phase::samples:
        case phase::raw:
        case phase::done:
            return riff_event::end;
        }
        char buffer[sizeof walker.format_bytes];
        const std::size_t got = std::fread(buffer, 1, wanted, file);
        if (got == 0)
            return riff_event::more;
        const riff_step_data step = riff_step(walker, buffer, got);
        if (step.event != riff_event::more)
            return step.event;
    }
}
