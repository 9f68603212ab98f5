// The socket's proxy rules: https_proxy, all_proxy and no_proxy read as libcurl reads them,
// and the parts of a proxy URL.
#pragma once

#include <optional>
#include <string>
#include <string_view>

// The proxy that carries a secure socket to `host`, as libcurl would choose it from
// https_proxy, HTTPS_PROXY, all_proxy and ALL_PROXY unless no_proxy or NO_PROXY names the
// host; nothing for a loopback host. `getenv` reads the environment.
std::optional<std::string> ws_proxy_for(std::string_view host, const char *(*getenv)(const char *));

// Whether a no_proxy list exempts the host: "*", a name (itself or its subdomains, a leading
// dot optional) or an IPv4 address or range ("10.0.0.0/8").
bool ws_no_proxy_matches(std::string_view list, std::string_view host);

// A proxy URL's parts: [http://][user[:password]@]host[:port]; port 1080 when not given.
struct ws_proxy_data {
    std::string host;
    std::string port;
    std::string authorization; // "Basic ..." when a user is given
};

// Parses a proxy URL; nothing with `problem` set for a scheme other than http.
std::optional<ws_proxy_data> ws_parse_proxy(std::string_view url, std::string &problem);

// Splits "host", "host:port" or "[v6 address]:port", the host without brackets and the port
// left as it was when none is given; false for a bracket never closed.
bool ws_split_authority(std::string_view authority, std::string &host, std::string_view &port);
