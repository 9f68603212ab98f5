// Fault injection in front of the ALSA calls that fail in ways the test devices cannot show.
#pragma once

#include <string>

// Replaces the fault script and resets the call counters. A script is a comma-separated list
// of CALL:N=FAULT (the Nth call, from 1) or CALL=FAULT (every call), where CALL is readi,
// writei, set_format, set_rate, info, drain, open_capture or open_playback and FAULT is
// epipe, estrpipe, eio, einval, ebusy, enodev, short:FRAMES or delay:MILLISECONDS, or for
// drain, stuck (the device never plays out).
void fault_seam_set(const std::string &script);
