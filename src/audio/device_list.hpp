// --list-devices: the PCM devices ALSA knows, with their descriptions.
#pragma once

// Lists the capture and playback PCM devices ALSA knows, with their descriptions, on
// standard output; returns 0, or a negative status when ALSA cannot list them.
int audio_list_devices();
