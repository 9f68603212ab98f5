// Opening, inspecting, configuring, recovering and probing ALSA PCM devices.
#include "audio/pcm.hpp"

#include "audio/format.hpp"
#include "audio/pcm_handles.hpp"
#include "console/account.hpp"
#include "console/messages.hpp"

#include <cerrno>

namespace {

// Applies one capture restriction that the recording's format depends on.
bool require(int result, const std::string &device, const char *setting, failure &what)
{
    // alsa-lib setters return a negative status on refusal, so zero and above both count as
    // accepted.
    if (result >= 0)
        return true;
    // The status itself is not reported; `setting` names what the device refused, so each caller
    // passes wording a user can read.
    failure_say(what, failure_stream::error, msg::capture_refused, device.c_str(), setting);
    return false;
}

// Each call narrows the same set of possible configurations, and `||` stops at the first refusal,
// so `what` gains one line naming that setting. Nothing reaches the device here: `params` takes
// effect only when pcm_open_capture installs it.
bool configure_capture(snd_pcm_t *pcm, snd_pcm_hw_params_t *params, const std::string &device,
                       snd_pcm_uframes_t buffer_frames, failure &what)
{
    if (!require(snd_pcm_hw_params_set_access(pcm, params, SND_PCM_ACCESS_RW_INTERLEAVED), device,
                 "interleaved access", what) ||
        !require(snd_pcm_hw_params_set_channels(pcm, params, audio_channels), device,
                 "1 channel (mono)", what) ||
        !require(snd_pcm_hw_params_set_format(pcm, params, audio_pcm_format), device,
                 "format S16_LE", what) ||
        !require(snd_pcm_hw_params_set_rate(pcm, params, audio_rate, 0), device, "rate 48000 Hz",
                 what))
        return false;
    // Latency settings only: the device's nearest choice is fine.
    snd_pcm_uframes_t period = audio_period_frames;
    int dir = 0;
    // Both calls overwrite their local with the value settled on. A caller can therefore count on
    // roughly `buffer_frames`, not on that exact size.
    snd_pcm_hw_params_set_period_size_near(pcm, params, &period, &dir);
    snd_pcm_uframes_t buffer = buffer_frames;
    snd_pcm_hw_params_set_buffer_size_near(pcm, params, &buffer);
    return true;
}

// C linkage and the variadic signature match alsa-lib's handler type; the empty body is what
// discards the message.
extern "C" void silent_error_handler(const char *, int, const char *, int, const char *, ...) {}

} // namespace

// When the open fails, `pcm` is left as it was. Once it succeeds, `pcm` owns the handle even if
// the switch to blocking mode then fails, so a negative status does not imply an empty `pcm`.
int pcm_open(pcm_ptr &pcm, const std::string &device, snd_pcm_stream_t stream)
{
    snd_pcm_t *raw_pcm = nullptr;
    int status = snd_pcm_open(&raw_pcm, device.c_str(), stream, SND_PCM_NONBLOCK);
    if (status < 0)
        return status;
    pcm.reset(raw_pcm);
    // Without this, later reads and writes would return -EAGAIN instead of waiting for the device.
    return snd_pcm_nonblock(pcm.get(), 0);
}

void pcm_say_busy(failure &what, int status, const char *direction, const std::string &device)
{
    if (status == -EBUSY || status == -EAGAIN)
        failure_say(what, failure_stream::error, msg::device_busy, direction, device.c_str());
}

void pcm_print_state(snd_pcm_t *pcm)
{
    account_note(msg::pcm_state, snd_pcm_state_name(snd_pcm_state(pcm)));
}

bool pcm_inspect(snd_pcm_t *pcm, failure &what)
{
    pcm_print_state(pcm);
    account_note(msg::found_device, snd_pcm_name(pcm));
    snd_pcm_info_t *raw_info = nullptr;
    // A failed allocation leaves the pointer null, which the `!info` test below reports like a
    // failed query.
    snd_pcm_info_malloc(&raw_info);
    pcm_info_ptr info(raw_info);
    if (!info || snd_pcm_info(pcm, info.get()) < 0) {
        failure_say(what, failure_stream::output, "%s", msg::no_pcm_info);
        return false;
    }
    account_note(msg::pcm_name, snd_pcm_info_get_name(info.get()));
    pcm_print_state(pcm);
    return true;
}

void pcm_say_setup_failed(failure &what, const std::string &device)
{
    failure_say(what, failure_stream::error, msg::capture_setup_failed, device.c_str());
}

// On failure after the open, `pcm` still holds the device, which stays in use until the caller
// resets or destroys it.
bool pcm_open_capture(pcm_ptr &pcm, const std::string &device, snd_pcm_uframes_t buffer_frames,
                      failure &what)
{
    if (int status = pcm_open(pcm, device, SND_PCM_STREAM_CAPTURE); status < 0) {
        failure_say(what, failure_stream::output, "%s", msg::capture_open_failed);
        if (status == -EBUSY || status == -EAGAIN)
            pcm_say_busy(what, status, "capture", device);
        else
            failure_say(what, failure_stream::error, msg::capture_open_error, device.c_str(),
                        snd_strerror(status));
        return false;
    }
    if (!pcm_inspect(pcm.get(), what)) {
        pcm_say_setup_failed(what, device);
        return false;
    }

    snd_pcm_hw_params_t *raw_params = nullptr;
    snd_pcm_hw_params_malloc(&raw_params);
    hw_params_ptr params(raw_params);
    if (!params) {
        failure_say(what, failure_stream::error, "%s", msg::no_hw_params);
        pcm_say_setup_failed(what, device);
        return false;
    }
    // Loads every configuration the device supports; the restrictions that follow need this full
    // set to start from.
    if (snd_pcm_hw_params_any(pcm.get(), params.get()) < 0) {
        failure_say(what, failure_stream::error, "%s", msg::no_hw_ranges);
        pcm_say_setup_failed(what, device);
        return false;
    }
    // No pcm_say_setup_failed here: require() has already added a line naming the device and the
    // setting.
    if (!configure_capture(pcm.get(), params.get(), device, buffer_frames, what))
        return false;
    // Installs the chosen configuration and, on success, leaves the device prepared, so recording
    // can start without a separate prepare.
    if (snd_pcm_hw_params(pcm.get(), params.get()) < 0) {
        failure_say(what, failure_stream::error, "%s", msg::prepare_failed);
        pcm_say_setup_failed(what, device);
        return false;
    }
    pcm_print_state(pcm.get());
    return true;
}

int pcm_set_playback_params(snd_pcm_t *pcm)
{
    // The 1 lets alsa-lib resample in software when the hardware lacks the rate. A latency of
    // 500000 us at 48000 Hz asks for about 24000 frames of buffer.
    return snd_pcm_set_params(pcm, audio_pcm_format, SND_PCM_ACCESS_RW_INTERLEAVED, audio_channels,
                              audio_rate, 1, pcm_playback_latency_us);
}

// -EAGAIN is turned into 0 here because snd_pcm_recover would hand it back as an error.
int pcm_recover(snd_pcm_t *pcm, int status, bool restart, bool quiet)
{
    // alsa-lib's recovery is aplay's: prepare after an xrun; after a suspend, resume (waiting
    // while the device wakes) or prepare when it cannot.
    int recovered = status == -EAGAIN ? 0 : snd_pcm_recover(pcm, status, quiet ? 1 : 0);
    // A prepared capture device records nothing until started. The state check leaves one that
    // resumed by itself running, since starting it again would fail.
    if (recovered >= 0 && restart && snd_pcm_state(pcm) == SND_PCM_STATE_PREPARED)
        recovered = snd_pcm_start(pcm);
    return recovered;
}

int pcm_wait(snd_pcm_t *pcm, const cancel_scope *cancel)
{
    while (!cancel_requested(cancel)) {
        // A timeout (0) or an interrupted wait goes round again to look at `cancel`. Other errors,
        // such as -EPIPE after an xrun, are returned without recovery, which is left to the
        // caller.
        int ready = snd_pcm_wait(pcm, 100);
        if (ready != 0 && ready != -EINTR)
            return ready < 0 ? ready : 1;
    }
    return 0;
}

void audio_show_library_errors(bool show)
{
    // A null handler puts alsa-lib's default one back. The setting is shared by the whole process,
    // not tied to one device.
    snd_lib_error_set_handler(show ? nullptr : silent_error_handler);
}

namespace {

// Sets the capture device's hardware up as a recording would, without the report lines.
int probe_capture(snd_pcm_t *pcm, snd_pcm_hw_params_t *params)
{
    snd_pcm_hw_params_any(pcm, params);
    int status = snd_pcm_hw_params_set_access(pcm, params, SND_PCM_ACCESS_RW_INTERLEAVED);
    // Each step runs only if the one before succeeded, so the status returned is that of the first
    // refusal.
    if (status == 0)
        status = snd_pcm_hw_params_set_channels(pcm, params, audio_channels);
    if (status == 0)
        status = snd_pcm_hw_params_set_format(pcm, params, audio_pcm_format);
    if (status == 0)
        status = snd_pcm_hw_params_set_rate(pcm, params, audio_rate, 0);
    // Installing the set tests the settings together on the device. Period and buffer sizes are
    // left out, as a recording does not insist on them.
    if (status == 0)
        status = snd_pcm_hw_params(pcm, params);
    return status;
}

} // namespace

// Each returned text is a predicate without a subject, such as "is busy: ...", to be put after a
// device's name. `pcm` closes the device on every return path.
std::optional<std::string> audio_probe(const std::string &device, bool capture)
{
    pcm_ptr pcm;
    int status = pcm_open(pcm, device, capture ? SND_PCM_STREAM_CAPTURE : SND_PCM_STREAM_PLAYBACK);
    if (status == -EBUSY || status == -EAGAIN)
        return std::string("is busy: another program is using it");
    if (status < 0)
        return std::string("cannot be opened: ") + snd_strerror(status);
    if (capture) {
        snd_pcm_hw_params_t *raw_params = nullptr;
        if (snd_pcm_hw_params_malloc(&raw_params) < 0)
            return std::string("cannot be inspected: out of memory");
        hw_params_ptr params(raw_params);
        status = probe_capture(pcm.get(), params.get());
    } else {
        // The same call audio_player_open makes, so the probe and real playback ask the device for
        // the same thing.
        status = pcm_set_playback_params(pcm.get());
    }
    if (status < 0)
        return std::string("refuses S16_LE mono 48000 Hz: ") + snd_strerror(status);
    return std::nullopt;
}
