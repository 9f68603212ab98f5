// Sound device layer: opens, inspects, configures and drives ALSA PCM devices.
#include "audio.hpp"

#include "handles.hpp"
#include "messages.hpp"
#include "utils.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstring>
#include <vector>

namespace {

// Records from an ALSA capture device into a file, plays a block of samples from memory, and lists
// the PCM devices. Sound is 16-bit little-endian mono at 48000 Hz in both directions. Recording
// and playback follow the same path: open, inspect, configure, then move at most 1024 frames at a
// time, with a counter of consecutive failures deciding when recovery is no longer worth trying.
// No device stays open between calls.
constexpr unsigned samples_per_second = 48000;
constexpr unsigned channel_count = 1;
// Follows from S16_LE with one channel. audio_play also halves its byte count with a shift, and
// configure_capture spells the format out in its messages, so a change here must reach those too.
constexpr unsigned bytes_per_frame = 2;
// 1024 frames last about 21 ms at 48000 Hz; the buffer of 4096 holds four such periods, about 85
// ms.
constexpr snd_pcm_uframes_t period_size = 1024;
constexpr snd_pcm_uframes_t buffer_size = 4096;
constexpr snd_pcm_uframes_t frames_in_each_chunk = 1024;
constexpr unsigned playback_latency_us = 500000;
// Four failures in a row are retried and the fifth ends the transfer; any successful transfer
// resets the count.
constexpr int xruns_before_giving_up = 5;

void print_pcm_state(snd_pcm_t *pcm_handle)
{
    utils_account(msg::pcm_state, snd_pcm_state_name(snd_pcm_state(pcm_handle)));
}

// Reports what was opened; false (with the message printed) when the device gives no info.
bool inspect_device(snd_pcm_t *pcm_handle)
{
    print_pcm_state(pcm_handle);
    utils_account(msg::found_device, snd_pcm_name(pcm_handle));
    snd_pcm_info_t *raw_info = nullptr;
    snd_pcm_info_malloc(&raw_info);
    pcm_info_ptr info(raw_info);
    if (!info || snd_pcm_info(pcm_handle, info.get()) < 0) {
        std::fputs(msg::no_pcm_info, stdout);
        return false;
    }
    utils_account(msg::pcm_name, snd_pcm_info_get_name(info.get()));
    print_pcm_state(pcm_handle);
    return true;
}

// Applies one capture restriction that the recording's format depends on.
bool require(int result, const std::string &device, const char *setting)
{
    if (result >= 0)
        return true;
    std::fprintf(stderr, msg::capture_refused, device.c_str(), setting);
    return false;
}

bool configure_capture(snd_pcm_t *pcm_handle, snd_pcm_hw_params_t *params,
                       const std::string &device)
{
    // The chain stops at the first refusal, so only that setting is named. The rate's final 0
    // demands exactly 48000 Hz: the file gets bare samples, with no header to record another rate.
    if (!require(snd_pcm_hw_params_set_access(pcm_handle, params, SND_PCM_ACCESS_RW_INTERLEAVED),
                 device, "interleaved access") ||
        !require(snd_pcm_hw_params_set_channels(pcm_handle, params, channel_count), device,
                 "1 channel (mono)") ||
        !require(snd_pcm_hw_params_set_format(pcm_handle, params, SND_PCM_FORMAT_S16_LE), device,
                 "format S16_LE") ||
        !require(snd_pcm_hw_params_set_rate(pcm_handle, params, samples_per_second, 0), device,
                 "rate 48000 Hz"))
        return false;
    // Latency settings only: the device's nearest choice is fine.
    snd_pcm_uframes_t period = period_size;
    int dir = 0;
    // The granted sizes come back in period and buffer but are not read: the capture loop asks for
    // up to period_size frames whatever the device chose.
    snd_pcm_hw_params_set_period_size_near(pcm_handle, params, &period, &dir);
    snd_pcm_uframes_t buffer = buffer_size;
    snd_pcm_hw_params_set_buffer_size_near(pcm_handle, params, &buffer);
    return true;
}

// Creates or truncates the capture file, readable by its owner only: it holds a voice.
file_ptr open_capture_file()
{
    int fd = ::open(audio_capture_file, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0)
        return nullptr;
    // The mode given to open counts only when the file is created; this also narrows the
    // permissions of a file that already existed.
    if (::fchmod(fd, 0600) != 0) {
        ::close(fd);
        return nullptr;
    }
    // On success the stream owns fd; on failure fd is still ours to close.
    file_ptr file(::fdopen(fd, "wb"));
    if (!file)
        ::close(fd);
    return file;
}

extern "C" void silent_error_handler(const char *, int, const char *, int, const char *, ...) {}

} // namespace

void audio_show_library_errors(bool show)
{
    // A null handler restores ALSA's own, which prints to stderr.
    snd_lib_error_set_handler(show ? nullptr : silent_error_handler);
}

// Returns the file's path, or nothing when setup or writing the file fails. A device that fails
// midway still yields the path, with the frames read until then.
std::optional<std::string> audio_capture(std::uint32_t seconds, const std::string &device)
{
    snd_pcm_t *raw_pcm = nullptr;
    if (snd_pcm_open(&raw_pcm, device.c_str(), SND_PCM_STREAM_CAPTURE, 0) < 0) {
        std::fputs(msg::capture_open_failed, stdout);
        return std::nullopt;
    }
    pcm_ptr pcm_handle(raw_pcm);
    if (!inspect_device(pcm_handle.get()))
        return std::nullopt;

    snd_pcm_hw_params_t *raw_params = nullptr;
    snd_pcm_hw_params_malloc(&raw_params);
    hw_params_ptr params(raw_params);
    if (!params) {
        std::fputs(msg::no_hw_params, stderr);
        return std::nullopt;
    }
    // Fills params with all the device can do; the setters in configure_capture then narrow it, so
    // this must come first.
    if (snd_pcm_hw_params_any(pcm_handle.get(), params.get()) < 0) {
        std::fputs(msg::no_hw_ranges, stderr);
        return std::nullopt;
    }
    if (!configure_capture(pcm_handle.get(), params.get(), device))
        return std::nullopt;
    if (snd_pcm_hw_params(pcm_handle.get(), params.get()) < 0) {
        std::fputs(msg::prepare_failed, stderr);
        return std::nullopt;
    }
    print_pcm_state(pcm_handle.get());
    // The device records from here on, so whatever happens before the first read has to fit in its
    // buffer.
    if (snd_pcm_start(pcm_handle.get()) < 0) {
        std::fputs(msg::start_failed, stderr);
        return std::nullopt;
    }
    print_pcm_state(pcm_handle.get());

    // Rounds down to whole periods: 5 seconds are 240000 frames, giving 234 periods or 239616
    // frames, about 4.99 s. Zero seconds leave an empty file.
    const std::uint32_t periods_to_read =
        samples_per_second * seconds / static_cast<std::uint32_t>(period_size);
    const std::uint64_t frames_to_read = std::uint64_t{periods_to_read} * period_size;
    std::vector<char> buf(period_size * channel_count * bytes_per_frame);

    file_ptr file = open_capture_file();
    if (!file) {
        std::perror(msg::capture_file_failed);
        return std::nullopt;
    }
    utils_account(msg::reading_frames, seconds);
    std::fflush(stdout);

    std::uint64_t frames_read = 0;
    int failures_in_a_row = 0;
    while (frames_read < frames_to_read) {
        auto wanted = static_cast<snd_pcm_uframes_t>(
            std::min<std::uint64_t>(period_size, frames_to_read - frames_read));
        snd_pcm_sframes_t result = snd_pcm_readi(pcm_handle.get(), buf.data(), wanted);
        if (result == -EPIPE || result == -ESTRPIPE || result == -EINTR) {
            // An overrun or a suspend loses a moment, not the rest of the recording.
            int recovered = snd_pcm_recover(pcm_handle.get(), static_cast<int>(result), 1);
            if (recovered >= 0 && ++failures_in_a_row < xruns_before_giving_up)
                continue;
            // When recovery works but the limit is reached, the original error is kept, so the
            // message names the cause.
            result = recovered < 0 ? recovered : result;
        }
        if (result <= 0) {
            if (result < 0)
                std::fprintf(stderr, msg::capture_gave_up, device.c_str(),
                             snd_strerror(static_cast<int>(result)),
                             static_cast<unsigned long long>(frames_read));
            break;
        }
        failures_in_a_row = 0;
        const auto got = static_cast<std::size_t>(result);
        if (std::fwrite(buf.data(), bytes_per_frame * channel_count, got, file.get()) != got) {
            std::perror(msg::capture_file_failed);
            return std::nullopt;
        }
        frames_read += got;
    }
    utils_account("%s", msg::done_capturing);
    // Released first because fclose ends the stream even when it fails, and file_ptr must not
    // close it again. The result matters: buffered samples may only be written here.
    if (std::fclose(file.release()) != 0) {
        std::perror(msg::capture_file_failed);
        return std::nullopt;
    }
    return std::string(audio_capture_file);
}

// Blocks until the sound has played out; returns 0 or a negative status.
int audio_play(const char *buf, std::uint64_t byte_count, const std::string &device)
{
    utils_account(msg::going_to_play, static_cast<int>(byte_count));
    // Two bytes make a frame, so an odd last byte is dropped: 5 bytes give 2 frames.
    const std::uint64_t total_frames = byte_count >> 1;

    snd_pcm_t *raw_pcm = nullptr;
    int status = snd_pcm_open(&raw_pcm, device.c_str(), SND_PCM_STREAM_PLAYBACK, 0);
    if (status < 0) {
        std::fputs(msg::playback_open_failed, stderr);
        return status;
    }
    pcm_ptr pcm_handle(raw_pcm);
    if (!inspect_device(pcm_handle.get()))
        return -1;

    // The 1 allows ALSA to resample, so playback accepts devices that lack 48000 Hz, unlike
    // capture.
    status = snd_pcm_set_params(pcm_handle.get(), SND_PCM_FORMAT_S16_LE,
                                SND_PCM_ACCESS_RW_INTERLEAVED, channel_count, samples_per_second,
                                1, playback_latency_us);
    if (status < 0) {
        std::printf(msg::playback_params_failed, snd_strerror(status));
        return status;
    }

    std::uint64_t frames_written = 0;
    int failures_in_a_row = 0;
    int result_status = 0;
    while (frames_written < total_frames) {
        auto frames_to_write = static_cast<snd_pcm_uframes_t>(
            std::min<std::uint64_t>(total_frames - frames_written, frames_in_each_chunk));
        const char *start_ptr = buf + frames_written * bytes_per_frame;
        snd_pcm_sframes_t result = snd_pcm_writei(pcm_handle.get(), start_ptr, frames_to_write);
        if (result < 0) {
            result = snd_pcm_recover(pcm_handle.get(), static_cast<int>(result), 0);
            // Recovery that keeps succeeding without progress would loop for ever.
            if (result >= 0 && ++failures_in_a_row >= xruns_before_giving_up)
                result = -EIO;
            if (result < 0) {
                std::printf(msg::write_failed, snd_strerror(static_cast<int>(result)));
                result_status = static_cast<int>(result);
                break;
            }
            // frames_written has not moved, so the same chunk is tried again.
            continue;
        }
        failures_in_a_row = 0;
        // Not an error: if 600 of 1024 frames are taken, the next pass starts 1200 bytes further
        // on.
        if (static_cast<snd_pcm_uframes_t>(result) < frames_to_write)
            utils_account("%s", msg::short_write);
        frames_written += static_cast<std::uint64_t>(result);
    }

    // Waits for the queued frames to play; closing at once would cut off the end. A failure here
    // does not replace an earlier write error.
    status = snd_pcm_drain(pcm_handle.get());
    if (status < 0) {
        std::printf(msg::drain_failed, snd_strerror(status));
        if (result_status == 0)
            result_status = status;
    }
    return result_status;
}

namespace {

// The hint array and its strings are released together by ALSA's own call, not by free.
struct hints_deleter {
    void operator()(void **hints) const noexcept { snd_device_name_free_hint(hints); }
};
using hints_ptr = std::unique_ptr<void *, hints_deleter>;

// Prints the devices that serve one direction, as "aplay -L" does: the name, then the
// description indented.
void list_direction(void **hints, const char *title, const char *direction)
{
    std::printf("%s\n", title);
    for (void **hint = hints; *hint != nullptr; ++hint) {
        // Each lookup returns an allocated string the caller must free, or null when the hint is
        // absent.
        malloc_ptr name(snd_device_name_get_hint(*hint, "NAME"));
        malloc_ptr description(snd_device_name_get_hint(*hint, "DESC"));
        malloc_ptr io(snd_device_name_get_hint(*hint, "IOID"));
        // No IOID means the device serves both directions.
        if (!name || (io && std::strcmp(io.get(), direction) != 0))
            continue;
        std::printf("  %s\n", name.get());
        if (!description)
            continue;
        // Prints one line per pass: "ab\ncd" gives length 2, steps 3 past the newline, then 2 to
        // the terminator.
        for (const char *line = description.get(); *line != '\0';) {
            const char *end = std::strchr(line, '\n');
            auto length = end ? static_cast<int>(end - line) : static_cast<int>(std::strlen(line));
            std::printf("      %.*s\n", length, line);
            line += length + (end ? 1 : 0);
        }
    }
}

} // namespace

int audio_list_devices()
{
    void **raw_hints = nullptr;
    int status = snd_device_name_hint(-1, "pcm", &raw_hints);
    if (status < 0) {
        std::fprintf(stderr, msg::device_list_failed, snd_strerror(status));
        return status;
    }
    hints_ptr hints(raw_hints);
    // Both passes walk the same array, so a device without IOID appears in both lists.
    list_direction(hints.get(), "Capture devices:", "Input");
    list_direction(hints.get(), "Playback devices:", "Output");
    return 0;
}
