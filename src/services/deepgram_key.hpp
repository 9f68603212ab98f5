// The speech service's key as its requests carry it: the upload's and the speak request's
// headers, and the live socket's quiet look-up.
#pragma once

#include "net/curl_handles.hpp"
#include "net/session.hpp"
#include "runtime/failure.hpp"
#include "runtime/handles.hpp"

#include <optional>
#include <string>

// The Authorization header followed by the content type; nothing when the key is unset or
// unusable (`why` says so) or memory ran out.
std::optional<curl_slist_ptr> dg_key_headers(curl_session_data &session, const char *content_type,
                                             failure &why);

// The key as the upload would use it, without saying anything when it is missing (the upload
// then says so); nothing when it is unset or holds control characters.
std::optional<std::string> dg_key_quiet(const curl_session_data &session);
