// Reading question files (raw PCM or WAV) and writing answer audio (raw PCM or WAV).
#include "audio/wav.hpp"

#include "audio/format.hpp"
#include "audio/riff.hpp"
#include "console/streams.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <optional>

namespace {

// Turns a path into a stream of 16-bit samples alone, and writes answer audio with or without a
// WAV header. wav_open_input gets a seekable source from open_source, which spools pipes and
// devices to a temporary file, then judges the first 12 bytes: a RIFF file goes through
// read_wav_header for its format and sample range, while an unrecognised start means raw samples
// from byte 0. The range is clipped to the file and to whole frames, then wrapped by open_window,
// whose offset 0 is the first sample. Failures come back as text in `problem`. For output,
// wav_header builds its number fields with put_le.
void put_le(std::string &out, std::uint64_t value, int bytes)
{
    // Low byte first, whatever the host's own order: 48000 in 4 bytes is appended as 80 BB 00 00.
    for (int i = 0; i < bytes; ++i)
        out += static_cast<char>((value >> (8 * i)) & 0xFF);
}

// Copies a stream that cannot seek (a pipe, a device) into an unnamed temporary file, up to
// one byte past the cap, so an endless source is refused instead of filling the disk.
file_ptr spool(std::FILE *in)
{
    // The temporary file is removed when it is closed, so no return path has to delete it.
    file_ptr copy(std::tmpfile());
    if (!copy)
        return nullptr;
    char buffer[65536];
    std::uint64_t copied = 0;
    std::size_t got = 0;
    auto failed = [&copy] {
        const int saved = errno; // the reason, not what closing the copy leaves
        copy.reset();
        errno = saved;
        return nullptr;
    };
    // The cap is tested before a read, not within it: a source of exactly the cap is read once
    // more to see whether it goes on, and the last block may carry the copy up to 65536 bytes past
    // the cap. wav_open_input then refuses it by its size.
    while (copied <= wav_input_cap && (got = std::fread(buffer, 1, sizeof buffer, in)) > 0) {
        if (std::fwrite(buffer, 1, got, copy.get()) != got)
            return failed();
        copied += got;
    }
    // fread returns 0 both at the end and on an error, and ferror tells them apart. The flush
    // brings out a write error, such as a full disk, while it can still be reported.
    if (std::ferror(in) || std::fflush(copy.get()) != 0)
        return failed();
    std::rewind(copy.get());
    return copy;
}

// Opens a named question file without letting a terminal become the controlling one.
file_ptr open_named(const std::string &path)
{
    // Opening a FIFO waits here until something opens it for writing.
    int fd = ::open(path.c_str(), O_RDONLY | O_NOCTTY | O_CLOEXEC);
    if (fd < 0)
        return nullptr;
    // On success the stream owns the descriptor; on failure it is still ours to close, and the
    // close must not replace the errno that open_source turns into text.
    file_ptr file(::fdopen(fd, "rb"));
    if (!file) {
        int saved = errno;
        ::close(fd);
        errno = saved;
    }
    return file;
}

// The source of the question as a seekable stream: a regular file as it is, anything else
// read to its end first; "-" is standard input.
file_ptr open_source(const std::string &path, std::string &problem)
{
    const bool standard_input = path == "-";
    struct stat info {};
    // EBADF is how fstat reports a descriptor that is not open. Its other failures fall through to
    // the general fstat test below.
    if (standard_input &&
        (console_state().stdin_closed || (::fstat(STDIN_FILENO, &info) != 0 && errno == EBADF))) {
        problem = "cannot be read: standard input is closed";
        return nullptr;
    }
    file_ptr named;
    if (!standard_input) {
        named = open_named(path);
        if (!named) {
            problem = std::string("cannot be read: ") + std::strerror(errno);
            return nullptr;
        }
    }
    // Standard input is only borrowed: `named` stays empty for it, so returning does not close it.
    std::FILE *in = standard_input ? stdin : named.get();
    if (::fstat(::fileno(in), &info) != 0) {
        problem = std::string("cannot be read: ") + std::strerror(errno);
        return nullptr;
    }
    // Opening a directory for reading succeeds, so it has to be refused here, before a read fails.
    if (S_ISDIR(info.st_mode)) {
        problem = std::string("cannot be read: ") + std::strerror(EISDIR);
        return nullptr;
    }
    if (::isatty(::fileno(in))) {
        problem = "is a terminal; give a file, or pipe or redirect the audio in";
        return nullptr;
    }
    // Standard input redirected from a regular file is still copied: the copy begins at the
    // current position and can be closed without closing standard input.
    if (!standard_input && S_ISREG(info.st_mode))
        return named;
    file_ptr copy = spool(in);
    // errno still tells why spool failed, as its error path puts the value back after closing the
    // copy.
    if (!copy && standard_input && errno == EBADF) // open for writing only, say
        problem = "cannot be read: standard input is closed";
    else if (!copy)
        problem = std::string("cannot be read: ") + std::strerror(errno);
    return copy;
}

// Reads the chunks of a RIFF/WAVE file, whose first 12 bytes were `first`, up to its samples.
void read_wav_header(std::FILE *file, const unsigned char *first, wav_input_data &input,
                     std::uint64_t &data_offset, std::optional<std::uint64_t> &data_size)
{
    // The 12 bytes already read are handed to the walker, which then goes on from the file's
    // present position without a seek.
    riff_walker_data walker;
    riff_step(walker, reinterpret_cast<const char *>(first), riff_header_size);
    bool have_format = false;
    for (;;) {
        const riff_event event = riff_file_step(file, walker);
        if (event == riff_event::format) {
            const riff_format_data &format = *walker.format;
            if (format.broken) {
                input.problem = "is a WAV file with a broken format chunk";
                return;
            }
            input.channels = format.channels;
            input.sample_rate = format.sample_rate;
            if (format.format != riff_format_pcm || format.bits != 16) {
                input.problem = "is not a 16-bit PCM WAV file (format " +
                                std::to_string(format.format) + ", " + std::to_string(format.bits) +
                                " bits)";
                return;
            }
            // A zero here would make frame_bytes zero in wav_open_input, which divides by it.
            if (input.channels == 0) {
                input.problem = "has 0 channels";
                return;
            }
            if (input.sample_rate == 0) {
                input.problem = "has sample rate 0";
                return;
            }
            have_format = true;
        } else if (event == riff_event::data) {
            // Without a format chunk, `input` would still hold its raw-audio defaults, and the
            // samples would be taken for 48 kHz mono.
            if (!have_format) {
                input.problem = "is a WAV file without a format chunk before its samples";
                return;
            }
            data_offset = walker.offset;
            data_size = walker.samples_left;
            return;
        } else {
            // The walk ended with neither event; the phase it stopped in tells a cut-off format
            // chunk from a file that never reached its samples.
            input.problem = walker.at == riff_walker_data::phase::format
                                ? "is a WAV file with a broken format chunk"
                                : "is a WAV file without samples";
            return;
        }
    }
}

// A read-only view of `size` bytes of a file from `start`, so that whatever follows the
// samples (a LIST chunk, say) is never read as audio.
struct window_data {
    file_ptr file;
    std::uint64_t start = 0;
    std::uint64_t size = 0;
    // Counted from `start`: the file's own offset is kept at start + position by open_window,
    // window_read and window_seek.
    std::uint64_t position = 0;
};

extern "C" ssize_t window_read(void *cookie, char *buffer, std::size_t size) noexcept
{
    auto &window = *static_cast<window_data *>(cookie);
    // window_seek allows a position past the end, so this test also keeps the subtraction below
    // from wrapping. With size 1000 and position 900, a request for 4096 bytes reads 100.
    if (window.position >= window.size)
        return 0;
    const auto wanted =
        static_cast<std::size_t>(std::min<std::uint64_t>(size, window.size - window.position));
    const std::size_t got = std::fread(buffer, 1, wanted, window.file.get());
    // Bytes read before an error are delivered first; -1 is returned when there are none.
    if (got == 0 && std::ferror(window.file.get()))
        return -1;
    window.position += got;
    return static_cast<ssize_t>(got);
}

extern "C" int window_seek(void *cookie, off64_t *offset, int whence) noexcept
{
    auto &window = *static_cast<window_data *>(cookie);
    // SEEK_END counts from the end of the samples, not of the file, so seeking there measures the
    // samples alone.
    const std::int64_t base = whence == SEEK_SET   ? 0
                              : whence == SEEK_CUR ? static_cast<std::int64_t>(window.position)
                                                   : static_cast<std::int64_t>(window.size);
    const std::int64_t target = base + *offset;
    if (target < 0) {
        errno = EINVAL;
        return -1;
    }
    // With start 44, target 100 moves the file to byte 144. The position and `*offset` change only
    // once this has succeeded.
    if (fseeko(window.file.get(), static_cast<off_t>(window.start) + target, SEEK_SET) != 0)
        return -1;
    window.position = static_cast<std::uint64_t>(target);
    *offset = target;
    return 0;
}

extern "C" int window_close(void *cookie) noexcept
{
    auto *window = static_cast<window_data *>(cookie);
    // The file is released first, or deleting the window would close it a second time.
    int status = std::fclose(window->file.release());
    delete window;
    return status;
}

file_ptr open_window(file_ptr file, std::uint64_t start, std::uint64_t size)
{
    if (fseeko(file.get(), static_cast<off_t>(start), SEEK_SET) != 0)
        return nullptr;
    auto window = std::make_unique<window_data>();
    window->file = std::move(file);
    window->start = start;
    window->size = size;
    file_ptr view(
        fopencookie(window.get(), "rb", {window_read, nullptr, window_seek, window_close}));
    // From here the view owns the window through window_close; had fopencookie failed, the
    // unique_ptr would still free it.
    if (view)
        static_cast<void>(window.release()); // closing the view frees it
    return view;
}

} // namespace

wav_input_data wav_open_input(const std::string &path)
{
    wav_input_data input;
    file_ptr file = open_source(path, input.problem);
    if (!file)
        return input;
    unsigned char riff[riff_header_size];
    std::size_t got = std::fread(riff, 1, sizeof riff, file.get());
    if (std::ferror(file.get())) {
        input.problem = std::string("cannot be read: ") + std::strerror(errno);
        return input;
    }
    // These values stand for raw audio: samples from byte 0 to the end of the file.
    std::uint64_t data_offset = 0;
    std::optional<std::uint64_t> data_size;
    switch (riff_kind_of(riff, got)) {
    case riff_kind::riff:
        read_wav_header(file.get(), riff, input, data_offset, data_size);
        if (!input.problem.empty())
            return input;
        break;
    case riff_kind::rf64:
        input.problem = "is an RF64 WAV file, which is not supported; convert it to a 16-bit "
                        "PCM WAV file";
        return input;
    case riff_kind::rifx:
        input.problem = "is a big-endian (RIFX) WAV file, which is not supported; convert it "
                        "to a 16-bit PCM WAV file";
        return input;
    // The 12 bytes already read are samples too; open_window seeks back to offset 0, so they are
    // not lost.
    case riff_kind::other:
        break;
    }

    struct stat info {};
    if (::fstat(::fileno(file.get()), &info) != 0) {
        input.problem = std::string("cannot be read: ") + std::strerror(errno);
        return input;
    }
    const auto end = static_cast<std::uint64_t>(std::max<off_t>(info.st_size, 0));
    // The cap applies to the whole file, header included, and a file of exactly the cap passes.
    if (end > wav_input_cap) {
        input.problem = "is larger than 2 GiB; give a shorter question";
        return input;
    }
    // A header may claim more than the file holds: with 600 bytes left and 1000 claimed, 600 are
    // taken. Samples said to start past the end give 0 instead of a wrapped difference.
    std::uint64_t size = end > data_offset ? end - data_offset : 0;
    if (data_size)
        size = std::min(size, *data_size);
    const std::uint64_t frame_bytes = std::uint64_t{2} * input.channels;
    // In stereo a frame is 4 bytes, so 1003 bytes become 1000.
    size -= size % frame_bytes; // whole frames only, as the service reads them
    if (size == 0) {
        input.problem = "holds no audio samples";
        return input;
    }
    input.data_size = size;
    input.file = open_window(std::move(file), data_offset, size);
    if (!input.file)
        input.problem = std::string("cannot be read: ") + std::strerror(errno);
    return input;
}

namespace {

// A 44-byte canonical WAV header for `data_bytes` of 16-bit PCM.
std::string wav_header(std::uint64_t data_bytes, unsigned sample_rate, unsigned channels)
{
    std::string header = "RIFF";
    // The RIFF size leaves out the 8 bytes before it ends: 44 - 8 = 36, so 1000 bytes of samples
    // give 1036.
    put_le(header, 36 + data_bytes, 4);
    header += "WAVEfmt ";
    // Length of the format fields that follow: 2 + 2 + 4 + 4 + 2 + 2 bytes.
    put_le(header, 16, 4);
    put_le(header, riff_format_pcm, 2);
    put_le(header, channels, 2);
    put_le(header, sample_rate, 4);
    // Bytes per second, 96000 for 48 kHz mono; the next field is bytes per frame, 2 for mono.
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
    size = bytes_of(frames_of(size));
    if (as_wav) {
        std::string header = wav_header(size, audio_rate, audio_channels);
        if (std::fwrite(header.data(), 1, header.size(), stream) != header.size())
            return false;
    }
    // Size was cut to whole frames before the header was built, so the two agree. With no samples,
    // a WAV is the header alone.
    if (size > 0 && std::fwrite(data, 1, size, stream) != size)
        return false;
    // Buffered writes can succeed and the disk still be full; the flush makes that count as a
    // failure.
    return std::fflush(stream) == 0;
}
