// The setup check: keys, services, devices, files and proxy, without recording or asking.
#pragma once

#include "app/settings.hpp"

#include <string>

// Runs every check that applies to these settings, printing one line for each on standard
// output ("NAME: ok (...)" or "NAME: failed: WHAT; FIX"); returns 0 when all passed, else 1.
int check_run(const settings_data &settings);

// Tries the playback device as playback would use it, printing nothing when it would play;
// false after saying on standard error which device cannot be used and what to do.
bool check_speaker(const std::string &device);
