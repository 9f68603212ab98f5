// A socket URL ("ws://" or "wss://") taken apart, as the connection and its upgrade need it.
#pragma once

#include <optional>
#include <string>
#include <string_view>

struct ws_url_data {
    bool tls = false;
    std::string host;      // without brackets
    std::string authority; // as the Host header gives it
    std::string port;
    std::string target; // path and query
};

// The URL's parts, the port filled in from the scheme; nothing for another scheme or a
// malformed authority.
std::optional<ws_url_data> ws_parse_url(std::string_view url);

// Whether the host is an IPv4 or IPv6 address rather than a name (no SNI is sent for one).
bool ws_is_ip_literal(const std::string &host);
