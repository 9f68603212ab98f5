// --list-devices: the PCM devices ALSA knows, with their descriptions.
#pragma once

// Lists the capture and playback PCM devices ALSA knows, with their descriptions, on
// standard output; returns 0, or a negative status when ALSA cannot list them.
int audio_list_devices();

// True when ALSA finds at least one sound card; without one, only the devices its configuration
// defines (plugins, files) are there to list.
bool audio_has_card();
