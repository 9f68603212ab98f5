// Sound device layer: recording from and playing through ALSA PCM devices.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

// The file a recording is written to, in the working directory.
inline constexpr char audio_capture_file[] = "output.pcm";

// Records `seconds` of S16_LE mono 48 kHz audio from the capture device into the capture
// file and returns its path, or nothing when the device or the file cannot be set up.
std::optional<std::string> audio_capture(std::uint32_t seconds,
                                         const std::string &device = "hw:3");

// Plays a block of S16_LE mono 48 kHz audio through the playback device; returns 0 once it
// has been played out, or a negative status when the device or the writes fail.
int audio_play(const char *buf, std::uint64_t byte_count,
               const std::string &device = "default");

// Lists the capture and playback PCM devices ALSA knows, with their descriptions, on
// standard output; returns 0, or a negative status when ALSA cannot list them.
int audio_list_devices();

// Keeps alsa-lib's own error lines off standard error unless `show` is set.
void audio_show_library_errors(bool show);
