// --list-devices: the PCM devices ALSA knows, with their descriptions.
#pragma once

#include "runtime/failure.hpp"

#include <optional>
#include <string>

// The capture and playback PCM devices ALSA knows, with their descriptions, as lines to show
// on standard output; nothing, with the reason in `what`, when ALSA cannot list them.
std::optional<std::string> audio_list_devices(failure &what);

// True when ALSA finds at least one sound card; without one, only the devices its configuration
// defines (plugins, files) are there to list.
bool audio_has_card();
