// The player: feeding an ALSA playback device, recovering from underruns, draining it with a
// deadline; and audio_play and audio_play_cue on top of it.
#include "audio/playback.hpp"

#include "audio/format.hpp"
#include "audio/pcm.hpp"
#include "audio/pcm_handles.hpp"
#include "console/account.hpp"
#include "console/messages.hpp"

#include <algorithm>
#include <cerrno>

int audio_player_open(audio_player_data &player, const std::string &device, failure &what)
{
    player.device = device;
    player.frames_written = 0;
    player.first_sample_at.reset();
    int status = pcm_open(player.pcm, device, SND_PCM_STREAM_PLAYBACK);
    if (status < 0) {
        player.pcm.reset();
        failure_say(what, failure_stream::error, "%s", msg::playback_open_failed);
        if (status == -EBUSY || status == -EAGAIN)
            failure_say(what, failure_stream::error, "\n");
        pcm_say_busy(what, status, "playback", device);
        return status;
    }
    if (!pcm_inspect(player.pcm.get(), what)) {
        player.pcm.reset();
        return -1;
    }
    status = pcm_set_playback_params(player.pcm.get());
    if (status < 0) {
        failure_say(what, failure_stream::output, msg::playback_params_failed,
                    snd_strerror(status));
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

constexpr std::uint64_t frames_in_each_write = 1024;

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

// Writes frames to the device, recovering from underruns, and returns how many it took, or
// a negative status, said in `what` unless interrupted. Without `may_wait` it stops where the
// device would make it wait.
std::int64_t feed_device(audio_player_data &player, const char *buf, std::uint64_t frames,
                         bool may_wait, failure &what)
{
    snd_pcm_t *pcm_handle = player.pcm.get();
    std::uint64_t done = 0;
    int failures_in_a_row = 0;
    while (done < frames) {
        if (cancel_requested(player.cancel)) {
            snd_pcm_drop(pcm_handle); // stopped: silence now, not after the buffer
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
                if (pcm_wait(pcm_handle, player.cancel) == 0) {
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
                {frames - done, frames_in_each_write, static_cast<std::uint64_t>(result)}));
            const char *start_ptr = buf + bytes_of(done);
            result = snd_pcm_writei(pcm_handle, start_ptr, frames_to_write);
            if (result > 0 && static_cast<snd_pcm_uframes_t>(result) < frames_to_write)
                account_note("%s", msg::short_write);
        }
        if (result == -EAGAIN)
            continue;
        if (result < 0) {
            result = pcm_recover(pcm_handle, static_cast<int>(result), false, false);
            // Recovery that keeps succeeding without progress would loop for ever.
            if (result >= 0 && ++failures_in_a_row >= pcm_xruns_before_giving_up)
                result = -EIO;
            if (result < 0) {
                failure_say(what, failure_stream::output, msg::write_failed,
                            snd_strerror(static_cast<int>(result)));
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

int audio_player_write(audio_player_data &player, const char *buf, std::uint64_t frames,
                       failure &what)
{
    const std::int64_t written = feed_device(player, buf, frames, true, what);
    return written < 0 ? static_cast<int>(written) : 0;
}

std::int64_t audio_player_write_some(audio_player_data &player, const char *buf,
                                     std::uint64_t frames, failure &what)
{
    return feed_device(player, buf, frames, false, what);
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

int audio_player_finish(audio_player_data &player, failure &what)
{
    using namespace std::chrono;
    pcm_ptr pcm_handle = std::move(player.pcm);
    // What is still queued needs its own length to play out, and 2 s more is plenty; audio
    // that arrived slowly from the network has already been played as it came.
    double queued_s = seconds_of(player.frames_written);
    snd_pcm_sframes_t queued_frames = 0;
    if (snd_pcm_delay(pcm_handle.get(), &queued_frames) == 0 && queued_frames >= 0)
        queued_s = std::min(queued_s, seconds_of(static_cast<std::uint64_t>(queued_frames)));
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
        if (cancel_requested(player.cancel)) {
            snd_pcm_drop(pcm_handle.get());
            return -EINTR;
        }
        if (steady_clock::now() > deadline) {
            failure_say(what, failure_stream::error, msg::drain_timed_out, player.device.c_str());
            snd_pcm_drop(pcm_handle.get());
            return -ETIMEDOUT;
        }
        cancel_sleep(0.01, player.cancel); // a draining device is always "ready": poll would spin
        // Asking again lets a device whose state follows its pointer (a plugin) see the end.
        status = snd_pcm_state(pcm_handle.get()) == SND_PCM_STATE_DRAINING
                     ? snd_pcm_drain(pcm_handle.get())
                     : 0;
    }
    if (status < 0) {
        failure_say(what, failure_stream::output, msg::drain_failed, snd_strerror(status));
        return status;
    }
    return 0;
}

int audio_play(const char *buf, std::uint64_t byte_count, const std::string &device,
               const cancel_scope *cancel, failure &what,
               std::optional<std::chrono::steady_clock::time_point> *first_sample_at)
{
    account_note(msg::going_to_play, static_cast<int>(byte_count));
    audio_player_data player;
    player.cancel = cancel;
    if (int status = audio_player_open(player, device, what); status < 0)
        return status;
    const std::uint64_t total_frames = frames_of(byte_count);
    int write_status = audio_player_write(player, buf, total_frames, what);
    if (first_sample_at != nullptr)
        *first_sample_at = player.first_sample_at;
    if (write_status == -EINTR)
        return write_status;
    int drain_status = audio_player_finish(player, what);
    return write_status < 0 ? write_status : drain_status;
}

int audio_play_cue(const std::int16_t *samples, std::uint64_t frames, const std::string &device,
                   failure &what)
{
    // Without the device's report lines or its opening failures: those belong to the answer's
    // playback, and a cue that cannot play is simply not heard.
    audio_player_data player;
    player.device = device;
    int status = pcm_open(player.pcm, device, SND_PCM_STREAM_PLAYBACK);
    if (status == 0)
        status = pcm_set_playback_params(player.pcm.get());
    snd_pcm_uframes_t buffer = 0;
    snd_pcm_uframes_t period = 0;
    if (status == 0)
        status = snd_pcm_get_params(player.pcm.get(), &buffer, &period);
    if (status < 0)
        return status;
    player.buffer_frames = buffer;
    player.period_frames = period;
    status = audio_player_write(player, reinterpret_cast<const char *>(samples), frames, what);
    return status == 0 ? audio_player_finish(player, what) : status;
}