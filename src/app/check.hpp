// The setup check: keys, services, devices, files and proxy, without recording or asking.
#pragma once

#include "app/settings.hpp"

// Runs every check that applies to these settings, printing one line for each on standard
// output ("NAME: ok (...)" or "NAME: failed: WHAT; FIX"); returns 0 when all passed, else 1.
int check_run(const settings_data &settings);
