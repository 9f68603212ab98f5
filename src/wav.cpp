// Reading question files (raw PCM or WAV) and writing answer audio (raw PCM or WAV).
#include "wav.hpp"

#include <cerrno>
#include <cstring>

namespace {

constexpr std::uint16_t format_pcm = 1;
constexpr std::uint16_t format_extensible = 0xFFFE;

// Assembles the value byte by byte, so the result does not depend on the host's byte order or on
// the alignment of p.
std::uint32_t le32(const unsigned char *p)
{
    // Each byte is widened to unsigned before its shift; promoted to a signed int, a top byte of
    // 0x80 or more would be shifted into the sign bit.
    return std::uint32_t{p[0]} | (std::uint32_t{p[1]} << 8) | (std::uint32_t{p[2]} << 16) |
           (std::uint32_t{p[3]} << 24);
}

std::uint16_t le16(const unsigned char *p)
{
    return static_cast<std::uint16_t>(std::uint32_t{p[0]} | (std::uint32_t{p[1]} << 8));
}

void put_le(std::string &out, std::uint64_t value, int bytes)
{
    // Lowest byte first: 48000 (0xBB80) in 4 bytes becomes 80 BB 00 00. Bits above the requested
    // width are dropped.
    for (int i = 0; i < bytes; ++i)
        out += static_cast<char>((value >> (8 * i)) & 0xFF);
}

// Copies a stream that cannot seek (a pipe) into an unnamed temporary file.
file_ptr spool(std::FILE *in)
{
    file_ptr copy(std::tmpfile());
    if (!copy)
        return nullptr;
    char buffer[65536];
    std::size_t got = 0;
    while ((got = std::fread(buffer, 1, sizeof buffer, in)) > 0) {
        if (std::fwrite(buffer, 1, got, copy.get()) != got)
            return nullptr;
    }
    // fread returns 0 both at the end and on an error, so ferror tells them apart. The flush makes
    // a failed write of the last buffered bytes show up here, as rewind reports nothing.
    if (std::ferror(in) || std::fflush(copy.get()) != 0)
        return nullptr;
    std::rewind(copy.get());
    return copy;
}

// Reads the chunks of a RIFF/WAVE file up to its samples.
void read_wav_header(wav_input_data &input)
{
    std::FILE *file = input.file.get();
    unsigned char chunk[8];
    bool have_format = false;
    // The caller has already consumed the 12 bytes of RIFF, size and WAVE. From here offset
    // follows the file position: with a 16-byte format chunk first, it goes 12, 20, 36, and then
    // 44 past the data chunk's header.
    std::uint64_t offset = 12;
    while (std::fread(chunk, 1, 8, file) == 8) {
        std::uint32_t length = le32(chunk + 4);
        offset += 8;
        if (std::memcmp(chunk, "fmt ", 4) == 0) {
            unsigned char fmt[40] = {};
            // Takes at most the 40 bytes that fmt holds; a shorter chunk leaves the rest zero.
            std::size_t want = std::min<std::uint32_t>(length, sizeof fmt);
            if (length < 16 || std::fread(fmt, 1, want, file) != want) {
                input.problem = "is a WAV file with a broken format chunk";
                return;
            }
            std::uint16_t format = le16(fmt);
            if (format == format_extensible && length >= 40)
                format = le16(fmt + 24); // the sub-format GUID starts with the real format
            input.channels = le16(fmt + 2);
            input.sample_rate = le32(fmt + 4);
            unsigned bits = le16(fmt + 14);
            if (format != format_pcm || bits != 16 || input.channels == 0 ||
                input.sample_rate == 0) {
                input.problem = "is not a 16-bit PCM WAV file (format " + std::to_string(format) +
                                ", " + std::to_string(bits) + " bits)";
                return;
            }
            have_format = true;
            // Skips what was not read, plus the pad byte after an odd length: for 41 bytes, 40
            // were read and 2 are skipped.
            std::fseek(file, static_cast<long>(length - want + (length & 1)), SEEK_CUR);
        } else if (std::memcmp(chunk, "data", 4) == 0) {
            if (!have_format) {
                input.problem = "is a WAV file without a format chunk before its samples";
                return;
            }
            // Samples start right after this chunk's header, and the walk stops here, so chunks
            // behind them are not looked at.
            input.data_offset = offset;
            // Streamed WAV files carry placeholder sizes; then the samples run to the end.
            if (length != 0 && length != 0xFFFFFFFF && length != 0x7FFFFFFF)
                input.data_size = length;
            return;
        } else {
            std::fseek(file, static_cast<long>(std::uint64_t{length} + (length & 1)), SEEK_CUR);
        }
        // Both branches that get here have moved the file past the whole padded chunk, so offset
        // must grow by the same amount.
        offset += std::uint64_t{length} + (length & 1);
    }
    input.problem = "is a WAV file without samples";
}

} // namespace

wav_input_data wav_open_input(const std::string &path)
{
    wav_input_data input;
    if (path == "-") {
        input.file = spool(stdin);
    } else {
        input.file.reset(std::fopen(path.c_str(), "rb"));
    }
    if (!input.file) {
        input.problem = std::string("cannot be read: ") + std::strerror(errno);
        return input;
    }
    unsigned char riff[12];
    std::size_t got = std::fread(riff, 1, sizeof riff, input.file.get());
    // Anything without both tags, including input shorter than 12 bytes, gets no problem set and
    // counts as raw PCM, unless the read itself failed.
    if (got == sizeof riff && std::memcmp(riff, "RIFF", 4) == 0 &&
        std::memcmp(riff + 8, "WAVE", 4) == 0) {
        read_wav_header(input);
    } else if (std::ferror(input.file.get())) {
        input.problem = std::string("cannot be read: ") + std::strerror(errno);
    }
    return input;
}

namespace {

// A 44-byte canonical WAV header for `data_bytes` of 16-bit PCM.
std::string wav_header(std::uint64_t data_bytes, unsigned sample_rate, unsigned channels)
{
    std::string header = "RIFF";
    // The RIFF size leaves out its own 8 bytes of tag and size: 44 - 8 = 36, plus the samples.
    put_le(header, 36 + data_bytes, 4);
    header += "WAVEfmt ";
    put_le(header, 16, 4);
    put_le(header, format_pcm, 2);
    put_le(header, channels, 2);
    put_le(header, sample_rate, 4);
    // Bytes per second, then bytes per frame: 48000 Hz mono gives 96000 and 2.
    put_le(header, std::uint64_t{sample_rate} * channels * 2, 4);
    put_le(header, channels * 2, 2);
    put_le(header, 16, 2);
    header += "data";
    put_le(header, data_bytes, 4);
    return header;
}

} // namespace

bool wav_write_output(std::FILE *stream, const char *data, std::uint64_t size, bool as_wav)
{
    // Whole frames only, as playback would.
    size &= ~std::uint64_t{1};
    if (as_wav) {
        std::string header = wav_header(size, 48000, 1);
        if (std::fwrite(header.data(), 1, header.size(), stream) != header.size())
            return false;
    }
    // Empty audio skips the write, so data is not touched; as WAV, the header alone is still
    // written.
    if (size > 0 && std::fwrite(data, 1, size, stream) != size)
        return false;
    // Buffered bytes may fail only when they leave the buffer, so success is reported after the
    // flush.
    return std::fflush(stream) == 0;
}
