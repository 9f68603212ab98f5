// ALSA PCM devices: opening (without waiting on a busy one), inspecting, configuring for the
// program's format, recovering from xruns and suspends, probing, and alsa-lib's own messages.
#pragma once

#include "audio/pcm_handles.hpp"
#include "runtime/cancel.hpp"
#include "runtime/failure.hpp"
#include "runtime/handles.hpp"

#include <optional>
#include <string>

// How long a playback device may hold queued audio.
inline constexpr unsigned pcm_playback_latency_us = 500000;
// Xruns in a row, each recovered from without any progress, after which a device is given up.
inline constexpr int pcm_xruns_before_giving_up = 5;

// Opens the device without waiting for another program to let it go, then makes it blocking;
// returns 0, or the negative status of the open (-EBUSY or -EAGAIN when it is in use).
int pcm_open(pcm_ptr &pcm, const std::string &device, snd_pcm_stream_t stream);

// Adds the standard error line that says the device is in use by another program, when
// `status` means so.
void pcm_say_busy(failure &what, int status, const char *direction, const std::string &device);

// Notes the device's state in the running account.
void pcm_print_state(snd_pcm_t *pcm);

// Reports what was opened in the running account; false, with the reason in `what`, when the
// device gives no information about itself.
bool pcm_inspect(snd_pcm_t *pcm, failure &what);

// Adds the line that ends a capture device's failure when the fixed texts leave it without
// a line of its own.
void pcm_say_setup_failed(failure &what, const std::string &device);

// Opens, inspects and configures a capture device for the program's format with about
// `buffer_frames` of buffer, leaving it prepared; false, with the reason in `what`, when any
// step fails.
bool pcm_open_capture(pcm_ptr &pcm, const std::string &device, snd_pcm_uframes_t buffer_frames,
                      failure &what);

// Sets an open playback device up for the program's format; 0 or the negative status.
int pcm_set_playback_params(snd_pcm_t *pcm);

// Brings a device back after an xrun (-EPIPE: prepared again) or a suspend (-ESTRPIPE: resumed,
// or prepared when it cannot resume), as aplay's xrun() and suspend() do; -EINTR and -EAGAIN
// need nothing. With `restart`, a capture device left prepared is started again so it goes on
// recording. Returns 0, or a negative status: `status` itself for any other error, or that of
// the step that failed. alsa-lib reports the xrun through its error handler unless `quiet`.
int pcm_recover(snd_pcm_t *pcm, int status, bool restart, bool quiet = true);

// Waits up to 100 ms at a time for the device, so a cancelled scope is seen promptly; 1 when it
// is ready, 0 when `cancel` was cancelled, a negative status on a device error.
int pcm_wait(snd_pcm_t *pcm, const cancel_scope *cancel);

// Keeps alsa-lib's own error lines off standard error unless `show` is set.
void audio_show_library_errors(bool show);

// Opens the device without waiting for another program to let it go, sets it up for S16_LE mono
// 48 kHz as a recording or a playback would, and closes it; returns nothing when it accepted
// that, else what went wrong. Prints nothing.
std::optional<std::string> audio_probe(const std::string &device, bool capture);
