// The RIFF/WAVE walker through its three entries: question files, whole buffers (the speech
// service's reply) and pieces as they arrive (the streamed answer), one table of containers.
#include "audio/riff.hpp"
#include "audio/wav.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

namespace {

// The lowest byte goes first: le(48000, 4) is 0xBB80 and gives 80 BB 00 00. Bits above the asked
// bytes are dropped.
std::string le(std::uint64_t value, int bytes)
{
    std::string out;
    for (int i = 0; i < bytes; ++i)
        out += static_cast<char>((value >> (8 * i)) & 0xFF);
    return out;
}

// A chunk with its length (the body's own unless given) and the pad byte of an odd body.
std::string chunk(const char *id, const std::string &body,
                  std::optional<std::uint32_t> length = std::nullopt)
{
    // A given length changes only the header, never the body. chunk("data", "", 0xFFFFFFFF) is
    // therefore eight bytes, and the caller appends the samples behind it.
    std::string out = std::string(id, 4) + le(length.value_or(body.size()), 4) + body;
    // The pad goes by the real body and is not counted in the length: "abc" declares 3 and is
    // followed by four bytes.
    if (body.size() % 2 != 0)
        out += '\0';
    return out;
}

// The body is 16 bytes, so the chunk takes 24 with its header, and riff(fmt()) is 36 bytes long.
// The truncation cases below cut by these numbers.
std::string fmt(std::uint16_t format = 1, std::uint16_t bits = 16, std::uint16_t channels = 1)
{
    return chunk("fmt ", le(format, 2) + le(channels, 2) + le(48000, 4) +
                             le(48000 * 2 * channels, 4) + le(2 * channels, 2) + le(bits, 2));
}

// WAVE_FORMAT_EXTENSIBLE: the real format opens the sub-format GUID at byte 24.
std::string extensible(std::uint16_t sub_format, std::uint16_t bits)
{
    const std::uint64_t width = bits;
    // The 22 counts what follows it: valid bits (2), channel mask (4) and the GUID (16). The body
    // is 40 bytes in all. The GUID's tail needs its explicit length of 14, because a plain literal
    // would end at its first zero byte.
    std::string body = le(0xFFFE, 2) + le(1, 2) + le(48000, 4) + le(48000 * width / 8, 4) +
                       le(width / 8, 2) + le(width, 2) + le(22, 2) + le(width, 2) + le(4, 4) +
                       le(sub_format, 2) +
                       std::string("\0\0\0\0\x10\0\x80\0\0\xAA\0\x38\x9B\x71", 14);
    return chunk("fmt ", body);
}

// The default size counts "WAVE" and the chunks but not the tag and the size itself: riff(fmt())
// declares 4 + 24 = 28. Another tag changes only those four letters; the numbers stay
// little-endian.
std::string riff(const std::string &chunks, const char *tag = "RIFF",
                 std::optional<std::uint32_t> size = std::nullopt)
{
    return std::string(tag, 4) + le(size.value_or(4 + chunks.size()), 4) + "WAVE" + chunks;
}

const std::string samples = "ABCDEFGH";

// One input with the answer of each entry, since they differ by design: a stream passes a RIFX
// container on unchanged, a whole buffer reports no span for it, and a question file is refused.
struct riff_case {
    const char *name;
    std::string bytes;
    std::string from_pieces;           // what a stream of pieces yields
    std::optional<std::string> buffer; // a whole buffer's samples; nothing: left as it is
    std::string file_problem;          // what a question file is refused for; empty: read
    std::string from_file;             // the question file's samples when read
};

std::vector<riff_case> cases()
{
    // Eleven bytes, one short of tag, size and "WAVE". The question file is then taken as raw PCM,
    // and its odd last byte, half a 16-bit sample, is left out: ten bytes remain. A stream yields
    // nothing for it.
    const std::string header_only = riff(fmt()).substr(0, 11);
    const std::string raw = "hello, raw pcm!!";
    const std::string rifx = riff(fmt() + chunk("data", samples), "RIFX");
    const std::string rf64 = riff(fmt() + chunk("data", samples), "RF64");
    // Only the question file needs a good format chunk; the other two entries find the samples
    // without one. A data length beyond the end means the samples run to the end, but a LIST chunk
    // claiming 0xFFFFFFF0 bytes swallows the data chunk behind it, so no samples are found.
    return {
        {"canonical", riff(fmt() + chunk("data", samples)), samples, samples, "", samples},
        {"extensible PCM", riff(extensible(1, 16) + chunk("data", samples)), samples, samples, "",
         samples},
        {"extensible float", riff(extensible(3, 32) + chunk("data", samples)), samples, samples,
         "is not a 16-bit PCM WAV file (format 3, 32 bits)", ""},
        {"odd chunk padded", riff(fmt() + chunk("LIST", "abc") + chunk("data", samples)), samples,
         samples, "", samples},
        {"data before fmt", riff(chunk("data", samples) + fmt()), samples, samples,
         "is a WAV file without a format chunk before its samples", ""},
        {"samples end where data says", riff(fmt() + chunk("data", "ABCD") + chunk("LIST", "wxyz")),
         "ABCD", "ABCD", "", "ABCD"},
        {"placeholder sizes",
         riff(fmt() + chunk("data", "", 0xFFFFFFFF) + samples, "RIFF", 0xFFFFFFFF), samples,
         samples, "", samples},
        {"data longer than sent", riff(fmt() + chunk("data", "", 1000) + samples), samples, samples,
         "", samples},
        {"huge chunk before data",
         riff(fmt() + chunk("LIST", "", 0xFFFFFFF0) + chunk("data", samples)), "", std::nullopt,
         "is a WAV file without samples", ""},
        {"truncated header", header_only, "", std::nullopt, "", header_only.substr(0, 10)},
        {"truncated chunk header", riff(fmt() + "da"), "", std::nullopt,
         "is a WAV file without samples", ""},
        {"truncated format chunk", riff(fmt()).substr(0, 26), "", std::nullopt,
         "is a WAV file with a broken format chunk", ""},
        {"short format chunk", riff(chunk("fmt ", std::string(14, '\1')) + chunk("data", samples)),
         samples, samples, "is a WAV file with a broken format chunk", ""},
        {"RIFX", rifx, rifx, std::nullopt, "is a big-endian (RIFX) WAV file", ""},
        {"RF64", rf64, rf64, std::nullopt, "is an RF64 WAV file", ""},
        {"raw PCM", raw, raw, std::nullopt, "", raw},
        {"RIFF without WAVE", "RIFFnot a header", "RIFFnot a header", std::nullopt, "",
         "RIFFnot a header"},
    };
}

// What the walker yields for the bytes given in pieces cut at `cuts`.
std::string through_pieces(const std::string &bytes, const std::vector<std::size_t> &cuts)
{
    riff_walker_data walker;
    std::string out;
    std::size_t from = 0;
    // One round more than there are cuts: the last runs from the final cut to the end, so no cuts
    // means a single feed. Cuts must ascend and stay within the bytes, or the unsigned to - from
    // wraps.
    for (std::size_t i = 0; i <= cuts.size(); ++i) {
        const std::size_t to = i < cuts.size() ? cuts[i] : bytes.size();
        const riff_samples_data got = riff_feed(walker, bytes.data() + from, to - from);
        // Held bytes come from earlier pieces, so they go before those of the current piece;
        // swapped, the samples would be out of order.
        out.append(got.held, got.held_size);
        out.append(got.bytes, got.size);
        from = to;
    }
    return out;
}

// The file exists as long as this object, so a test must keep it alive while it opens and reads
// the path.
struct question_file {
    std::string path;
    explicit question_file(const std::string &bytes)
    {
        // mkstemp writes the chosen name over the X's, so this must be a writable array, copied
        // into path only after the call.
        char name[] = "/tmp/voiceqa_riff_XXXXXX";
        const int fd = ::mkstemp(name);
        path = name;
        if (fd >= 0) {
            // EXPECT and not ASSERT, because gtest's fatal assertions return from the function and
            // cannot be used in a constructor.
            EXPECT_EQ(::write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
            ::close(fd);
        }
    }
    ~question_file() { std::remove(path.c_str()); }
};

} // namespace

TEST(Riff, PiecesAreCutAnywhere)
{
    for (const riff_case &c : cases()) {
        EXPECT_EQ(through_pieces(c.bytes, {}), c.from_pieces) << c.name;
        // Cuts at 0 and at the full size are included, so the walker also gets an empty first and
        // an empty last piece.
        for (std::size_t cut = 0; cut <= c.bytes.size(); ++cut)
            EXPECT_EQ(through_pieces(c.bytes, {cut}), c.from_pieces) << c.name << " at " << cut;
        std::vector<std::size_t> every_byte;
        for (std::size_t cut = 1; cut < c.bytes.size(); ++cut)
            every_byte.push_back(cut);
        EXPECT_EQ(through_pieces(c.bytes, every_byte), c.from_pieces) << c.name;
    }
}

TEST(Riff, BuffersGiveWhereTheSamplesLie)
{
    for (const riff_case &c : cases()) {
        const std::optional<riff_span_data> span = riff_samples_in(c.bytes.data(), c.bytes.size());
        // Fatal, because the comparison below dereferences c.buffer whenever a span was found.
        ASSERT_EQ(span.has_value(), c.buffer.has_value()) << c.name;
        if (span) {
            EXPECT_EQ(c.bytes.substr(span->offset, span->size), *c.buffer) << c.name;
        }
    }
}

TEST(Riff, QuestionFilesAreReadOrRefused)
{
    for (const riff_case &c : cases()) {
        const question_file file(c.bytes);
        const wav_input_data input = wav_open_input(file.path);
        if (!c.file_problem.empty()) {
            // rfind from position 0 tests for a prefix, so the message may go on after the
            // expected words.
            EXPECT_EQ(input.problem.rfind(c.file_problem, 0), 0u)
                << c.name << ": " << input.problem;
            continue;
        }
        ASSERT_EQ(input.problem, "") << c.name;
        ASSERT_TRUE(input.file) << c.name;
        // One byte more than data_size is asked for, to show that the handle itself ends with the
        // samples. In "samples end where data says" a LIST chunk follows "ABCD", and a fifth byte
        // must not come.
        std::string read(input.data_size + 1, '\0');
        read.resize(std::fread(read.data(), 1, read.size(), input.file.get()));
        EXPECT_EQ(read, c.from_file) << c.name;
        EXPECT_EQ(input.data_size, c.from_file.size()) << c.name;
    }
}

TEST(Riff, KindsOfContainer)
{
    // The names hold zero bytes, so a failure prints only the first four letters. RIFF with "AVI "
    // is other: the form type counts as well as the tag.
    struct row {
        const char *first;
        riff_kind kind;
    } rows[] = {{"RIFF\0\0\0\0WAVE", riff_kind::riff},  {"RIFX\0\0\0\0WAVE", riff_kind::rifx},
                {"RF64\0\0\0\0WAVE", riff_kind::rf64},  {"BW64\0\0\0\0WAVE", riff_kind::rf64},
                {"RIFF\0\0\0\0AVI ", riff_kind::other}, {"OggS\0\0\0\0\0\0\0\0", riff_kind::other}};
    for (const row &r : rows) {
        const auto *bytes = reinterpret_cast<const unsigned char *>(r.first);
        EXPECT_EQ(riff_kind_of(bytes, riff_header_size), r.kind) << r.first;
        // With one byte missing even a matching start is other, so a caller must have the full
        // header before it asks.
        EXPECT_EQ(riff_kind_of(bytes, riff_header_size - 1), riff_kind::other) << r.first;
    }
}
