// Taking a socket URL apart.
#include "net/ws_url.hpp"

#include "net/ws_proxy.hpp"

#include <arpa/inet.h>

// Expects an IPv6 address without brackets, the form ws_parse_url leaves in `host`; inet_pton
// rejects "[::1]".
bool ws_is_ip_literal(const std::string &host)
{
    in_addr address{};
    in6_addr address6{};
    return ::inet_pton(AF_INET, host.c_str(), &address) == 1 ||
           ::inet_pton(AF_INET6, host.c_str(), &address6) == 1;
}

std::optional<ws_url_data> ws_parse_url(std::string_view url)
{
    ws_url_data parts;
    std::string_view rest;
    if (url.substr(0, 6) == "wss://") {
        parts.tls = true;
        rest = url.substr(6);
    } else if (url.substr(0, 5) == "ws://") {
        rest = url.substr(5);
    } else {
        return std::nullopt;
    }
    const auto slash = rest.find('/');
    std::string_view authority = rest.substr(0, slash);
    parts.target = slash == std::string_view::npos ? "/" : std::string(rest.substr(slash));
    parts.authority = authority;
    std::string_view port;
    if (!ws_split_authority(authority, parts.host, port) || parts.host.empty())
        return std::nullopt;
    parts.port = port.empty() ? (parts.tls ? "443" : "80") : std::string(port);
    return parts;
}
