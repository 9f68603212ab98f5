// URLs: whether a host is this machine, the host a URL names, and escaping a query value.
#pragma once

#include <string>
#include <string_view>

// Whether a URL's host names this machine: 127.0.0.0/8, [::1] (or a mapped 127.x) or
// localhost, in any case.
bool url_is_loopback_host(std::string_view host);

// The host a URL names, or an empty text when it names none or cannot be read.
std::string url_host(const std::string &url);

// Escapes a value for a URL query; an empty text when libcurl cannot.
std::string url_escape(const std::string &value);
