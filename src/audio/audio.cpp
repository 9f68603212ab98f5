// Sound device layer: opens, inspects, configures and drives ALSA PCM devices.
#include "audio/audio.hpp"

#include "audio/pcm_handles.hpp"
#include "audio/vad.hpp"
#include "console/account.hpp"
#include "console/messages.hpp"
#include "runtime/handles.hpp"
#include "runtime/pending_file.hpp"
#include "runtime/signals.hpp"

#include <fcntl.h>
#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <system_error>
#include <thread>
#include <vector>

namespace {

constexpr unsigned samples_per_second = 48000;
constexpr unsigned channel_count = 1;
constexpr unsigned bytes_per_frame = 2;
constexpr snd_pcm_uframes_t period_size = 1024;
constexpr snd_pcm_uframes_t buffer_size = 4096;
constexpr snd_pcm_uframes_t frames_in_each_chunk = 1024;
constexpr unsigned playback_latency_us = 500000;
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
                       const std::string &device, snd_pcm_uframes_t buffer_frames)
{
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
    snd_pcm_hw_params_set_period_size_near(pcm_handle, params, &period, &dir);
    snd_pcm_uframes_t buffer = buffer_frames;
    snd_pcm_hw_params_set_buffer_size_near(pcm_handle, params, &buffer);
    return true;
}

extern "C" void silent_error_handler(const char *, int, const char *, int, const char *, ...) {}

// Opens without waiting for a device another program holds, then switches to blocking.
int open_device(pcm_ptr &pcm_handle, const std::string &device, snd_pcm_stream_t stream)
{
    snd_pcm_t *raw_pcm = nullptr;
    int status = snd_pcm_open(&raw_pcm, device.c_str(), stream, SND_PCM_NONBLOCK);
    if (status < 0)
        return status;
    pcm_handle.reset(raw_pcm);
    return snd_pcm_nonblock(pcm_handle.get(), 0);
}

void report_busy(int status, const char *direction, const std::string &device)
{
    if (status == -EBUSY || status == -EAGAIN)
        std::fprintf(stderr, msg::device_busy, direction, device.c_str());
}

// Ends a capture device report that the fixed messages leave without a line of its own.
void setup_failed(const std::string &device)
{
    std::fflush(stdout);
    std::fprintf(stderr, msg::capture_setup_failed, device.c_str());
}

} // namespace

struct audio_saving_data {
    utils_pending_file_data pending;
    std::thread thread;
    bool saved = false; // read once the thread is joined
    int error = 0;
};

namespace {

constexpr std::size_t recording_block_bytes = 64 * 1024;

// Gathers the recording into large blocks: stdio's own buffer is one file-system block (4 KiB)
// whatever setvbuf is asked, when it allocates the buffer itself, so every other period would
// cost a write.
struct block_writer {
    std::FILE *file = nullptr;
    std::vector<char> block;

    bool write(const void *data, std::size_t bytes)
    {
        const char *from = static_cast<const char *>(data);
        block.insert(block.end(), from, from + bytes);
        return block.size() < recording_block_bytes || flush();
    }
    bool flush()
    {
        const bool written =
            block.empty() || std::fwrite(block.data(), 1, block.size(), file) == block.size();
        block.clear();
        return written && std::fflush(file) == 0;
    }
};

// Renames the recording over the old one on a thread: replacing a file costs a moment that
// the answer need not wait for. False when no thread could be had.
bool save_in_background(audio_saving_data &saving)
{
    try {
        saving.thread = std::thread([&saving] {
            pthread_setname_np(pthread_self(), "voiceqa save");
            saving.saved = utils_pending_commit(saving.pending, audio_capture_file);
            saving.error = saving.saved ? 0 : errno;
        });
        return true;
    } catch (const std::system_error &) {
        return false;
    }
}

// Which step of saving the recording failed, with the system's reason.
std::nullopt_t recording_failed(const char *step)
{
    std::fprintf(stderr, msg::capture_file_step_failed, step, audio_capture_file,
                 std::strerror(errno));
    return std::nullopt;
}

// Waits up to 100 ms for the device, so an interrupt is seen promptly; 1 when it is ready,
// 0 when interrupted, a negative status on a device error.
int wait_for_device(snd_pcm_t *pcm_handle)
{
    while (!utils_interrupted()) {
        int ready = snd_pcm_wait(pcm_handle, 100);
        if (ready != 0 && ready != -EINTR)
            return ready < 0 ? ready : 1;
    }
    return 0;
}

// The same, with the waiting done by the caller's hook over the device's descriptors. A
// device in error reads as ready: the read that follows says which error.
int wait_for_device(snd_pcm_t *pcm_handle, const audio_capture_options_data &options)
{
    if (options.wait_hook == nullptr)
        return wait_for_device(pcm_handle);
    const int count = snd_pcm_poll_descriptors_count(pcm_handle);
    if (count <= 0)
        return wait_for_device(pcm_handle);
    std::vector<pollfd> fds(static_cast<std::size_t>(count));
    if (snd_pcm_poll_descriptors(pcm_handle, fds.data(), static_cast<unsigned>(count)) < 0)
        return wait_for_device(pcm_handle);
    while (!utils_interrupted()) {
        for (pollfd &fd : fds)
            fd.revents = 0;
        options.wait_hook(options.audio_context, fds.data(), static_cast<unsigned>(count), 100);
        unsigned short revents = 0;
        const int status = snd_pcm_poll_descriptors_revents(pcm_handle, fds.data(),
                                                            static_cast<unsigned>(count), &revents);
        if (status < 0)
            return status;
        if ((revents & (POLLIN | POLLERR | POLLNVAL)) != 0)
            return 1;
    }
    return 0;
}

} // namespace

void audio_show_library_errors(bool show)
{
    snd_lib_error_set_handler(show ? nullptr : silent_error_handler);
}

namespace {

// Opens, inspects and configures the capture device, leaving it prepared; false, with the
// message printed, when any step fails.
bool open_capture_device(pcm_ptr &pcm_handle, const std::string &device,
                         snd_pcm_uframes_t buffer_frames = buffer_size)
{
    if (int status = open_device(pcm_handle, device, SND_PCM_STREAM_CAPTURE); status < 0) {
        std::fputs(msg::capture_open_failed, stdout);
        std::fflush(stdout);
        if (status == -EBUSY || status == -EAGAIN)
            report_busy(status, "capture", device);
        else
            std::fprintf(stderr, msg::capture_open_error, device.c_str(), snd_strerror(status));
        return false;
    }
    if (!inspect_device(pcm_handle.get())) {
        setup_failed(device);
        return false;
    }

    snd_pcm_hw_params_t *raw_params = nullptr;
    snd_pcm_hw_params_malloc(&raw_params);
    hw_params_ptr params(raw_params);
    if (!params) {
        std::fputs(msg::no_hw_params, stderr);
        setup_failed(device);
        return false;
    }
    if (snd_pcm_hw_params_any(pcm_handle.get(), params.get()) < 0) {
        std::fputs(msg::no_hw_ranges, stderr);
        setup_failed(device);
        return false;
    }
    if (!configure_capture(pcm_handle.get(), params.get(), device, buffer_frames))
        return false;
    if (snd_pcm_hw_params(pcm_handle.get(), params.get()) < 0) {
        std::fputs(msg::prepare_failed, stderr);
        setup_failed(device);
        return false;
    }
    print_pcm_state(pcm_handle.get());
    return true;
}

} // namespace

bool audio_recorder_open(audio_recorder_data &recorder, const std::string &device,
                         std::uint32_t buffer_frames)
{
    recorder.device = device;
    if (open_capture_device(recorder.pcm, device, buffer_frames))
        return true;
    recorder.pcm.reset();
    return false;
}

std::optional<audio_recording_data> audio_capture(const audio_capture_options_data &options,
                                                  audio_recorder_data *recorder)
{
    const std::string &device = options.device;
    pcm_ptr pcm_handle;
    if (recorder != nullptr && recorder->pcm) {
        // Kept open between recordings and stopped in between: what it heard meanwhile is gone.
        pcm_handle = std::move(recorder->pcm);
        const snd_pcm_state_t state = snd_pcm_state(pcm_handle.get());
        if (options.heard_before != nullptr && state == SND_PCM_STATE_RUNNING) {
            // Still recording what followed the words heard: nothing in between is lost.
        } else if (state != SND_PCM_STATE_PREPARED && snd_pcm_prepare(pcm_handle.get()) < 0) {
            std::fputs(msg::prepare_failed, stderr);
            setup_failed(device);
            return std::nullopt;
        }
    } else if (!open_capture_device(pcm_handle, device)) {
        return std::nullopt;
    }
    if (snd_pcm_state(pcm_handle.get()) != SND_PCM_STATE_RUNNING &&
        snd_pcm_start(pcm_handle.get()) < 0) {
        std::fputs(msg::start_failed, stderr);
        setup_failed(device);
        return std::nullopt;
    }
    print_pcm_state(pcm_handle.get());

    const std::uint32_t periods_to_read =
        samples_per_second * options.seconds / static_cast<std::uint32_t>(period_size);
    const std::uint64_t frames_to_read = std::uint64_t{periods_to_read} * period_size;
    std::vector<std::int16_t> buf(period_size * channel_count);

    // Held where a thread of its own can put it in place once it is written.
    std::unique_ptr<audio_saving_data, audio_saving_free> saving(new audio_saving_data);
    utils_pending_file_data &pending = saving->pending;
    if (!utils_pending_open(pending, audio_capture_file)) {
        std::perror(msg::capture_file_failed);
        std::fputs(msg::capture_file_advice, stderr);
        return std::nullopt;
    }
    block_writer writer{pending.file.get(), {}};
    writer.block.reserve(recording_block_bytes + buf.size() * sizeof buf[0]);
    utils_account(msg::reading_frames, options.seconds);
    std::fflush(stdout);

    // The detector always runs: it also tells where speech ended for the timings.
    vad_data vad;
    vad_init(vad, samples_per_second, options.silence_ms);
    std::uint64_t frames_read = 0;
    if (options.heard_before != nullptr && !options.heard_before->empty()) {
        const std::vector<std::int16_t> &heard = *options.heard_before;
        const std::size_t got =
            static_cast<std::size_t>(std::min<std::uint64_t>(heard.size(), frames_to_read));
        if (!writer.write(heard.data(), got * bytes_per_frame))
            return recording_failed("writing the recording to");
        frames_read = got;
        if (options.on_audio != nullptr)
            options.on_audio(options.audio_context, heard.data(), got);
        vad_feed(vad, heard.data(), got);
    }
    int failures_in_a_row = 0;
    while (frames_read < frames_to_read) {
        snd_pcm_sframes_t result = wait_for_device(pcm_handle.get(), options);
        if (result == 0)
            break; // interrupted: keep what was recorded
        if (result > 0) {
            auto wanted = static_cast<snd_pcm_uframes_t>(
                std::min<std::uint64_t>(period_size, frames_to_read - frames_read));
            result = snd_pcm_readi(pcm_handle.get(), buf.data(), wanted);
        }
        if (result == -EPIPE || result == -ESTRPIPE || result == -EINTR || result == -EAGAIN) {
            // An overrun or a suspend loses a moment, not the rest of the recording.
            int recovered = result == -EAGAIN
                                ? 0
                                : snd_pcm_recover(pcm_handle.get(), static_cast<int>(result), 1);
            if (recovered >= 0 && snd_pcm_state(pcm_handle.get()) == SND_PCM_STATE_PREPARED)
                recovered = snd_pcm_start(pcm_handle.get());
            if (recovered >= 0 && ++failures_in_a_row < xruns_before_giving_up)
                continue;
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
        if (!writer.write(buf.data(), got * bytes_per_frame * channel_count))
            return recording_failed("writing the recording to");
        frames_read += got;
        if (options.on_audio != nullptr)
            options.on_audio(options.audio_context, buf.data(), got);
        const bool go_on =
            options.on_samples == nullptr || options.on_samples(options.context, buf.data(), got);
        const vad_state heard = vad_feed(vad, buf.data(), got);
        if (heard == vad_state::ended && options.stop_on_silence)
            break;
        if (options.on_silence != nullptr)
            options.on_silence(options.audio_context, vad_silence_after_speech_ms(vad));
        if (!go_on)
            break;
    }
    if (recorder != nullptr) {
        snd_pcm_drop(pcm_handle.get()); // nothing is kept of what it hears until the next one
        recorder->pcm = std::move(pcm_handle);
    }
    pcm_handle.reset(); // the device is free before the upload starts
    utils_account("%s", msg::done_capturing);
    if (!writer.flush())
        return recording_failed("writing the recording to");
    // The upload reads what was written, through this stream: whatever stands at the name
    // by then is not the recording's business.
    std::rewind(pending.file.get());
    audio_recording_data recording;
    recording.file = std::move(pending.file);
    if (options.save_in_background && save_in_background(*saving)) {
        recording.saving = std::move(saving);
    } else if (!utils_pending_commit(pending, audio_capture_file)) {
        return recording_failed("renaming the recording to");
    }
    recording.path = audio_capture_file;
    recording.frames = frames_read;
    recording.heard_speech = vad_heard_speech(vad);
    recording.speech_end_frame = recording.heard_speech ? vad_speech_end(vad) : frames_read;
    recording.ended_at = std::chrono::steady_clock::now();
    return recording;
}

void audio_saving_free::operator()(audio_saving_data *saving) const noexcept
{
    if (saving->thread.joinable())
        saving->thread.join();
    delete saving; // a temporary never put in place goes with it
}

bool audio_recording_saved(audio_recording_data &recording)
{
    if (!recording.saving)
        return true;
    recording.saving->thread.join();
    const bool saved = recording.saving->saved;
    errno = recording.saving->error;
    if (!saved)
        recording_failed("renaming the recording to");
    recording.saving.reset();
    return saved;
}

int audio_player_open(audio_player_data &player, const std::string &device)
{
    player.device = device;
    player.frames_written = 0;
    player.first_sample_at.reset();
    int status = open_device(player.pcm, device, SND_PCM_STREAM_PLAYBACK);
    if (status < 0) {
        player.pcm.reset();
        std::fputs(msg::playback_open_failed, stderr);
        if (status == -EBUSY || status == -EAGAIN)
            std::fputc('\n', stderr);
        report_busy(status, "playback", device);
        return status;
    }
    if (!inspect_device(player.pcm.get())) {
        player.pcm.reset();
        return -1;
    }
    status =
        snd_pcm_set_params(player.pcm.get(), SND_PCM_FORMAT_S16_LE, SND_PCM_ACCESS_RW_INTERLEAVED,
                           channel_count, samples_per_second, 1, playback_latency_us);
    if (status < 0) {
        std::printf(msg::playback_params_failed, snd_strerror(status));
        player.pcm.reset();
        return status;
    }
    snd_pcm_uframes_t buffer = 0;
    snd_pcm_uframes_t period = 0;
    if (snd_pcm_get_params(player.pcm.get(), &buffer, &period) == 0) {
        player.buffer_frames = buffer;
        player.period_frames = period;
    }
    return 0;
}

namespace {

// Starts a prepared device that holds audio: one given less than its start threshold never
// plays on its own.
int start_if_stopped(snd_pcm_t *pcm_handle, std::uint64_t buffer_frames)
{
    if (snd_pcm_state(pcm_handle) != SND_PCM_STATE_PREPARED)
        return 0;
    snd_pcm_sframes_t room = snd_pcm_avail_update(pcm_handle);
    if (room >= 0 && static_cast<std::uint64_t>(room) >= buffer_frames)
        return 0; // nothing queued: starting would only underrun
    return snd_pcm_start(pcm_handle);
}

} // namespace

namespace {

// Writes frames to the device, recovering from underruns, and returns how many it took, or
// a negative status. Without `may_wait` it stops where the device would make it wait.
std::int64_t feed_device(audio_player_data &player, const char *buf, std::uint64_t frames,
                         bool may_wait)
{
    snd_pcm_t *pcm_handle = player.pcm.get();
    std::uint64_t done = 0;
    int failures_in_a_row = 0;
    while (done < frames) {
        if (utils_interrupted()) {
            snd_pcm_drop(pcm_handle); // interrupted: silence now, not after the buffer
            return -EINTR;
        }
        // Write what the device can take now. Wait only on a running device, and only until
        // a period is free, so a device that makes room frame by frame is not fed in crumbs.
        snd_pcm_sframes_t result = snd_pcm_avail_update(pcm_handle);
        if (result >= 0) {
            const auto room = static_cast<std::uint64_t>(result);
            const bool running = snd_pcm_state(pcm_handle) == SND_PCM_STATE_RUNNING;
            if (!running && room == 0) {
                result = snd_pcm_start(pcm_handle); // full, and below its start threshold
            } else if (running &&
                       room < std::min<std::uint64_t>(player.period_frames, frames - done)) {
                if (!may_wait)
                    break;
                if (wait_for_device(pcm_handle) == 0) {
                    snd_pcm_drop(pcm_handle);
                    return -EINTR;
                }
                continue;
            }
            if (result == 0)
                continue;
        }
        if (result > 0) {
            auto frames_to_write = static_cast<snd_pcm_uframes_t>(std::min<std::uint64_t>(
                {frames - done, frames_in_each_chunk, static_cast<std::uint64_t>(result)}));
            const char *start_ptr = buf + done * bytes_per_frame;
            result = snd_pcm_writei(pcm_handle, start_ptr, frames_to_write);
            if (result > 0 && static_cast<snd_pcm_uframes_t>(result) < frames_to_write)
                utils_account("%s", msg::short_write);
        }
        if (result == -EAGAIN)
            continue;
        if (result < 0) {
            result = snd_pcm_recover(pcm_handle, static_cast<int>(result), 0);
            // Recovery that keeps succeeding without progress would loop for ever.
            if (result >= 0 && ++failures_in_a_row >= xruns_before_giving_up)
                result = -EIO;
            if (result < 0) {
                std::printf(msg::write_failed, snd_strerror(static_cast<int>(result)));
                return static_cast<int>(result);
            }
            continue;
        }
        failures_in_a_row = 0;
        if (!player.first_sample_at)
            player.first_sample_at = std::chrono::steady_clock::now();
        done += static_cast<std::uint64_t>(result);
        player.frames_written += static_cast<std::uint64_t>(result);
    }
    return static_cast<std::int64_t>(done);
}

} // namespace

int audio_player_write(audio_player_data &player, const char *buf, std::uint64_t frames)
{
    const std::int64_t written = feed_device(player, buf, frames, true);
    return written < 0 ? static_cast<int>(written) : 0;
}

std::int64_t audio_player_write_some(audio_player_data &player, const char *buf,
                                     std::uint64_t frames)
{
    return feed_device(player, buf, frames, false);
}

int audio_player_start(audio_player_data &player)
{
    return player.pcm ? start_if_stopped(player.pcm.get(), player.buffer_frames) : 0;
}

std::uint64_t audio_player_queued(audio_player_data &player)
{
    snd_pcm_sframes_t queued = 0;
    if (!player.pcm || snd_pcm_delay(player.pcm.get(), &queued) != 0 || queued < 0)
        return 0;
    return static_cast<std::uint64_t>(queued);
}

int audio_player_finish(audio_player_data &player)
{
    using namespace std::chrono;
    pcm_ptr pcm_handle = std::move(player.pcm);
    // What is still queued needs its own length to play out, and 2 s more is plenty; audio
    // that arrived slowly from the network has already been played as it came.
    double queued_s = static_cast<double>(player.frames_written) / samples_per_second;
    snd_pcm_sframes_t queued_frames = 0;
    if (snd_pcm_delay(pcm_handle.get(), &queued_frames) == 0 && queued_frames >= 0)
        queued_s = std::min(queued_s, static_cast<double>(queued_frames) / samples_per_second);
    const auto deadline = steady_clock::now() +
                          duration_cast<steady_clock::duration>(duration<double>(queued_s)) +
                          seconds(2);
    // An answer shorter than the start threshold has not started the device yet; should it
    // fail to start, the drain reports the device. Drain without blocking so a device that
    // never plays out cannot hold the turn.
    start_if_stopped(pcm_handle.get(), player.buffer_frames);
    snd_pcm_nonblock(pcm_handle.get(), 1);
    int status = snd_pcm_drain(pcm_handle.get());
    while (status == -EAGAIN) {
        if (utils_interrupted()) {
            snd_pcm_drop(pcm_handle.get());
            return -EINTR;
        }
        if (steady_clock::now() > deadline) {
            std::fprintf(stderr, msg::drain_timed_out, player.device.c_str());
            snd_pcm_drop(pcm_handle.get());
            return -ETIMEDOUT;
        }
        utils_sleep(0.01); // a draining device is always "ready": poll would spin
        // Asking again lets a device whose state follows its pointer (a plugin) see the end.
        status = snd_pcm_state(pcm_handle.get()) == SND_PCM_STATE_DRAINING
                     ? snd_pcm_drain(pcm_handle.get())
                     : 0;
    }
    if (status < 0) {
        std::printf(msg::drain_failed, snd_strerror(status));
        return status;
    }
    return 0;
}

int audio_play(const char *buf, std::uint64_t byte_count, const std::string &device,
               std::optional<std::chrono::steady_clock::time_point> *first_sample_at)
{
    utils_account(msg::going_to_play, static_cast<int>(byte_count));
    audio_player_data player;
    if (int status = audio_player_open(player, device); status < 0)
        return status;
    const std::uint64_t total_frames = byte_count >> 1;
    int write_status = audio_player_write(player, buf, total_frames);
    if (first_sample_at != nullptr)
        *first_sample_at = player.first_sample_at;
    if (write_status == -EINTR)
        return write_status;
    int drain_status = audio_player_finish(player);
    return write_status < 0 ? write_status : drain_status;
}

int audio_play_cue(const std::int16_t *samples, std::uint64_t frames, const std::string &device)
{
    // Without the device's report lines or its opening failures: those belong to the answer's
    // playback, and a cue that cannot play is simply not heard.
    audio_player_data player;
    player.device = device;
    int status = open_device(player.pcm, device, SND_PCM_STREAM_PLAYBACK);
    if (status == 0)
        status = snd_pcm_set_params(player.pcm.get(), SND_PCM_FORMAT_S16_LE,
                                    SND_PCM_ACCESS_RW_INTERLEAVED, channel_count,
                                    samples_per_second, 1, playback_latency_us);
    snd_pcm_uframes_t buffer = 0;
    snd_pcm_uframes_t period = 0;
    if (status == 0)
        status = snd_pcm_get_params(player.pcm.get(), &buffer, &period);
    if (status < 0)
        return status;
    player.buffer_frames = buffer;
    player.period_frames = period;
    status = audio_player_write(player, reinterpret_cast<const char *>(samples), frames);
    return status == 0 ? audio_player_finish(player) : status;
}

namespace {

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
        malloc_ptr name(snd_device_name_get_hint(*hint, "NAME"));
        malloc_ptr description(snd_device_name_get_hint(*hint, "DESC"));
        malloc_ptr io(snd_device_name_get_hint(*hint, "IOID"));
        // No IOID means the device serves both directions.
        if (!name || (io && std::strcmp(io.get(), direction) != 0))
            continue;
        std::printf("  %s\n", name.get());
        if (!description)
            continue;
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
    list_direction(hints.get(), "Capture devices:", "Input");
    list_direction(hints.get(), "Playback devices:", "Output");
    return 0;
}

std::optional<std::string> audio_probe(const std::string &device, bool capture)
{
    pcm_ptr pcm;
    int status =
        open_device(pcm, device, capture ? SND_PCM_STREAM_CAPTURE : SND_PCM_STREAM_PLAYBACK);
    if (status == -EBUSY || status == -EAGAIN)
        return std::string("is busy: another program is using it");
    if (status < 0)
        return std::string("cannot be opened: ") + snd_strerror(status);
    if (capture) {
        hw_params_ptr params;
        snd_pcm_hw_params_t *raw_params = nullptr;
        if (snd_pcm_hw_params_malloc(&raw_params) < 0)
            return std::string("cannot be inspected: out of memory");
        params.reset(raw_params);
        snd_pcm_hw_params_any(pcm.get(), raw_params);
        status = snd_pcm_hw_params_set_access(pcm.get(), raw_params, SND_PCM_ACCESS_RW_INTERLEAVED);
        if (status == 0)
            status = snd_pcm_hw_params_set_channels(pcm.get(), raw_params, channel_count);
        if (status == 0)
            status = snd_pcm_hw_params_set_format(pcm.get(), raw_params, SND_PCM_FORMAT_S16_LE);
        if (status == 0)
            status = snd_pcm_hw_params_set_rate(pcm.get(), raw_params, samples_per_second, 0);
        if (status == 0)
            status = snd_pcm_hw_params(pcm.get(), raw_params);
    } else {
        status = snd_pcm_set_params(pcm.get(), SND_PCM_FORMAT_S16_LE, SND_PCM_ACCESS_RW_INTERLEAVED,
                                    channel_count, samples_per_second, 1, playback_latency_us);
    }
    if (status < 0)
        return std::string("refuses S16_LE mono 48000 Hz: ") + snd_strerror(status);
    return std::nullopt;
}
