// The configuration file: `name = value` lines with the long option names, under the
// environment and the command line.
#pragma once

#include "app/settings.hpp"

#include <string>

// $XDG_CONFIG_HOME/voiceqa/config, else ~/.config/voiceqa/config; empty when neither
// variable names an absolute directory.
std::string config_file_default_path();

// Applies the file at `path` over `file.settings`, marking the rows it gives, and hands its
// service keys to credentials_set_file_key. A file that does not exist is no error unless
// `required` (given with --config). Returns false after printing one line naming the file (and the
// line) when it cannot be read (a FIFO, a device or a file over the cap is not read), holds an
// unknown name or a bad value, or holds a key while others may read or change it.
bool config_file_read(const std::string &path, bool required, settings_layer &file);
