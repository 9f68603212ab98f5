// The recorder and the capture loop: from an ALSA capture device to the recording's file, a
// period at a time, with the voice detector and the caller's calls for each period.
#include "audio/capture.hpp"

#include "audio/format.hpp"
#include "audio/pcm.hpp"
#include "audio/pcm_handles.hpp"
#include "audio/vad.hpp"
#include "console/account.hpp"
#include "console/messages.hpp"

#include <algorithm>
#include <cerrno>
#include <utility>

namespace {

constexpr snd_pcm_uframes_t capture_buffer_frames = 4096;

// Waits for the device as pcm_wait does, with the waiting done by the caller's hook over the
// device's descriptors when it has one. A device in error reads as ready: the read that
// follows says which error.
int wait_for_device(snd_pcm_t *pcm, const audio_capture_options_data &options)
{
    if (options.wait_hook == nullptr)
        return pcm_wait(pcm, options.cancel);
    const int count = snd_pcm_poll_descriptors_count(pcm);
    if (count <= 0)
        return pcm_wait(pcm, options.cancel);
    std::vector<pollfd> fds(static_cast<std::size_t>(count));
    if (snd_pcm_poll_descriptors(pcm, fds.data(), static_cast<unsigned>(count)) < 0)
        return pcm_wait(pcm, options.cancel);
    while (!cancel_requested(options.cancel)) {
        for (pollfd &fd : fds)
            fd.revents = 0;
        options.wait_hook(options.audio_context, fds.data(), static_cast<unsigned>(count), 100);
        unsigned short revents = 0;
        const int status = snd_pcm_poll_descriptors_revents(pcm, fds.data(),
                                                            static_cast<unsigned>(count), &revents);
        if (status < 0)
            return status;
        if ((revents & (POLLIN | POLLERR | POLLNVAL)) != 0)
            return 1;
    }
    return 0;
}

// One recording under way.
struct capture_run_data {
    pcm_ptr pcm;
    std::vector<std::int16_t> buf;
    capture_file_writer_data writer;
    audio_saving_ptr saving;
    vad_data vad; // always run: it also tells where speech ended for the timings
    std::uint64_t frames_to_read = 0;
    std::uint64_t frames_read = 0;
};

// The recorder's device when it has one (prepared again, unless it goes on from the words
// heard), else a newly opened one; started. False, with the reason in `what`, when it fails.
bool start_device(capture_run_data &run, const audio_capture_options_data &options,
                  audio_recorder_data *recorder, failure &what)
{
    const std::string &device = options.device;
    if (recorder != nullptr && recorder->pcm) {
        // Kept open between recordings and stopped in between: what it heard meanwhile is gone.
        run.pcm = std::move(recorder->pcm);
        const snd_pcm_state_t state = snd_pcm_state(run.pcm.get());
        if (options.heard_before != nullptr && state == SND_PCM_STATE_RUNNING) {
            // Still recording what followed the words heard: nothing in between is lost.
        } else if (state != SND_PCM_STATE_PREPARED && snd_pcm_prepare(run.pcm.get()) < 0) {
            failure_say(what, failure_stream::error, "%s", msg::prepare_failed);
            pcm_say_setup_failed(what, device);
            return false;
        }
    } else if (!pcm_open_capture(run.pcm, device, capture_buffer_frames, what)) {
        return false;
    }
    if (snd_pcm_state(run.pcm.get()) != SND_PCM_STATE_RUNNING && snd_pcm_start(run.pcm.get()) < 0) {
        failure_say(what, failure_stream::error, "%s", msg::start_failed);
        pcm_say_setup_failed(what, device);
        return false;
    }
    pcm_print_state(run.pcm.get());
    return true;
}

// Writes recorded frames to the file and hands them to the live listener; false, with the
// reason in `what`, when the write failed.
bool keep_frames(capture_run_data &run, const audio_capture_options_data &options,
                 const std::int16_t *samples, std::size_t frames, failure &what)
{
    if (!capture_file_write(run.writer, samples, bytes_of(frames))) {
        capture_file_say_failed(what, "writing the recording to");
        return false;
    }
    run.frames_read += frames;
    if (options.on_audio != nullptr)
        options.on_audio(options.audio_context, samples, frames);
    return true;
}

// Starts the device and the file, and records the words already heard; false, with the
// reason in `what`, when any of them fails.
bool capture_begin(capture_run_data &run, const audio_capture_options_data &options,
                   audio_recorder_data *recorder, failure &what)
{
    if (!start_device(run, options, recorder, what))
        return false;
    const std::uint32_t periods_to_read =
        audio_rate * options.seconds / static_cast<std::uint32_t>(audio_period_frames);
    run.frames_to_read = std::uint64_t{periods_to_read} * audio_period_frames;
    run.buf.resize(audio_period_frames * audio_channels);
    run.saving = capture_file_open(run.writer, run.buf.size() * sizeof run.buf[0], what);
    if (!run.saving)
        return false;
    account_note(msg::reading_frames, options.seconds);
    std::fflush(stdout);

    vad_init(run.vad, audio_rate, options.silence_ms);
    if (options.heard_before != nullptr && !options.heard_before->empty()) {
        const std::vector<std::int16_t> &heard = *options.heard_before;
        const std::size_t got =
            static_cast<std::size_t>(std::min<std::uint64_t>(heard.size(), run.frames_to_read));
        if (!keep_frames(run, options, heard.data(), got, what))
            return false;
        vad_feed(run.vad, heard.data(), got);
    }
    return true;
}

// Waits for a period and reads it; the frames read, 0 when interrupted, or a negative status
// once the device failed for good (told to the caller's hook, else said in `what`).
snd_pcm_sframes_t read_period(capture_run_data &run, const audio_capture_options_data &options,
                              int &failures_in_a_row, failure &what)
{
    for (;;) {
        snd_pcm_sframes_t result = wait_for_device(run.pcm.get(), options);
        if (result == 0)
            return 0; // interrupted: keep what was recorded
        if (result > 0) {
            auto wanted = static_cast<snd_pcm_uframes_t>(
                std::min<std::uint64_t>(audio_period_frames, run.frames_to_read - run.frames_read));
            result = snd_pcm_readi(run.pcm.get(), run.buf.data(), wanted);
        }
        if (result == -EPIPE || result == -ESTRPIPE || result == -EINTR || result == -EAGAIN) {
            // An overrun or a suspend loses a moment, not the rest of the recording.
            const int recovered = pcm_recover(run.pcm.get(), static_cast<int>(result), true);
            if (recovered >= 0 && ++failures_in_a_row < pcm_xruns_before_giving_up)
                continue;
            result = recovered < 0 ? recovered : result;
        }
        if (result < 0) {
            failure gave_up;
            failure_say(gave_up, failure_stream::error, msg::capture_gave_up,
                        options.device.c_str(), snd_strerror(static_cast<int>(result)),
                        static_cast<unsigned long long>(run.frames_read));
            if (options.on_failure != nullptr)
                options.on_failure(options.context, gave_up);
            else
                failure_append(what, std::move(gave_up));
        }
        if (result > 0)
            failures_in_a_row = 0;
        return result;
    }
}

// Records period after period until the window is full, the speaker has finished (when asked
// to stop on silence), the caller says stop, the device fails or an interrupt comes; false,
// with the reason in `what`, when the file could not be written.
bool capture_loop(capture_run_data &run, const audio_capture_options_data &options, failure &what)
{
    int failures_in_a_row = 0;
    while (run.frames_read < run.frames_to_read) {
        const snd_pcm_sframes_t result = read_period(run, options, failures_in_a_row, what);
        if (result <= 0)
            break;
        const auto got = static_cast<std::size_t>(result);
        if (!keep_frames(run, options, run.buf.data(), got, what))
            return false;
        const bool go_on = options.on_samples == nullptr ||
                           options.on_samples(options.context, run.buf.data(), got);
        const vad_state heard = vad_feed(run.vad, run.buf.data(), got);
        if (heard == vad_state::ended && options.stop_on_silence)
            break;
        if (options.on_silence != nullptr &&
            !options.on_silence(options.audio_context, vad_silence_after_speech_ms(run.vad)))
            break;
        if (!go_on)
            break;
    }
    return true;
}

// Lets the device go (to the recorder, stopped), then writes out and puts the recording in
// place; nothing, with the reason in `what`, when that fails.
std::optional<audio_recording_data> capture_end(capture_run_data &run,
                                                const audio_capture_options_data &options,
                                                audio_recorder_data *recorder, failure &what)
{
    if (recorder != nullptr) {
        snd_pcm_drop(run.pcm.get()); // nothing is kept of what it hears until the next one
        recorder->pcm = std::move(run.pcm);
    }
    run.pcm.reset(); // the device is free before the upload starts
    account_note("%s", msg::done_capturing);
    if (!capture_file_flush(run.writer)) {
        capture_file_say_failed(what, "writing the recording to");
        return std::nullopt;
    }
    audio_recording_data recording;
    if (!capture_file_finish(std::move(run.saving), recording, options.save_in_background, what))
        return std::nullopt;
    recording.frames = run.frames_read;
    recording.heard_speech = vad_heard_speech(run.vad);
    recording.speech_end_frame = recording.heard_speech ? vad_speech_end(run.vad) : run.frames_read;
    recording.ended_at = std::chrono::steady_clock::now();
    return recording;
}

} // namespace

bool audio_recorder_open(audio_recorder_data &recorder, const std::string &device, failure &what,
                         std::uint32_t buffer_frames)
{
    recorder.device = device;
    if (pcm_open_capture(recorder.pcm, device, buffer_frames, what))
        return true;
    recorder.pcm.reset();
    return false;
}

std::optional<audio_recording_data> audio_capture(const audio_capture_options_data &options,
                                                  failure &what, audio_recorder_data *recorder)
{
    capture_run_data run;
    if (!capture_begin(run, options, recorder, what) || !capture_loop(run, options, what))
        return std::nullopt;
    return capture_end(run, options, recorder, what);
}
