// The services' keys: from the environment, else from the configuration file, checked before
// use and read once for a session.
#pragma once

#include "net/session.hpp"
#include "runtime/failure.hpp"

#include <cstdio>
#include <optional>
#include <string>

// The session's key from an environment variable, read the first time it is asked for (as
// credentials_read_key reads it) and kept for the session's later exchanges.
std::optional<std::string> credentials_session_key(curl_session_data &session, const char *variable,
                                                   const char *unset_message,
                                                   failure_stream unset_stream, failure &why);

// Returns the key held by an environment variable; when it is unset or empty prints
// `unset_message` on `unset_stream` into `why`, when it holds a control character says so, and
// returns nothing.
std::optional<std::string> credentials_read_key(const char *variable, const char *unset_message,
                                                failure_stream unset_stream, failure &why);

// The key for `variable`, the environment's unless unset or empty, else the configuration
// file's; unchecked and never printed. Nothing when neither gives one.
std::optional<std::string> credentials_key(const char *variable);

// Keeps a key that the configuration file gave for `variable`, to be used where that variable is
// unset or empty.
void credentials_set_file_key(const char *variable, std::string key);

// Where the key for `variable` comes from: "environment", "config file", or nothing.
const char *credentials_key_origin(const char *variable);

// False, saying why in `why`, when the variable holds a key with a control character; an unset
// or empty variable is left to credentials_read_key to report when the key is needed.
bool credentials_key_is_clean(const char *variable, failure &why);
