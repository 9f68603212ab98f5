// The proxy rules of the socket: which proxy carries a secure socket to a host, as libcurl
// reads https_proxy and no_proxy, and what a proxy URL names.
#include "net/ws_proxy.hpp"
#include "text/ascii.hpp"

#include "net/http_reply.hpp"
#include "net/url.hpp"

#include <arpa/inet.h>

#include <cctype>
#include <charconv>
#include <cstdint>

namespace {

// Packs three bytes at a time into 24 bits and writes them as four characters of six bits each, so
// "bob:" becomes "Ym9iOg==". No line breaks are put in, which lets the result stand in a header
// value.
std::string base64(std::string_view in)
{
    static constexpr char table[] =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    std::size_t i = 0;
    for (; i + 2 < in.size(); i += 3) {
        // Without the step through unsigned char, a byte above 127 could be sign-extended and
        // overwrite the bits of its neighbours.
        const auto n = static_cast<unsigned>(static_cast<unsigned char>(in[i])) << 16 |
                       static_cast<unsigned>(static_cast<unsigned char>(in[i + 1])) << 8 |
                       static_cast<unsigned char>(in[i + 2]);
        for (int shift : {18, 12, 6, 0})
            out += table[(n >> shift) & 63];
    }
    // One byte left over gives two characters and "==", two give three characters and "=", so the
    // length stays a multiple of four.
    if (i < in.size()) {
        auto n = static_cast<unsigned>(static_cast<unsigned char>(in[i])) << 16;
        if (i + 1 < in.size())
            n |= static_cast<unsigned>(static_cast<unsigned char>(in[i + 1])) << 8;
        out += table[(n >> 18) & 63];
        out += table[(n >> 12) & 63];
        out += i + 1 < in.size() ? table[(n >> 6) & 63] : '=';
        out += '=';
    }
    return out;
}

std::string percent_decoded(std::string_view in)
{
    std::string out;
    for (std::size_t i = 0; i < in.size(); ++i) {
        unsigned value = 0;
        // from_chars stops at the first character that is no hex digit, so its end pointer lies
        // past both only when both are valid. Otherwise the percent sign is copied as it stands:
        // "a%2Fb" gives "a/b", but "a%zz" stays "a%zz".
        if (in[i] == '%' && i + 2 < in.size() &&
            std::from_chars(in.data() + i + 1, in.data() + i + 3, value, 16).ptr ==
                in.data() + i + 3) {
            out += static_cast<char>(value);
            i += 2;
        } else {
            out += in[i];
        }
    }
    return out;
}

// An IPv4 address as a number, or nothing.
std::optional<std::uint32_t> ipv4(std::string_view text)
{
    in_addr address{};
    if (::inet_pton(AF_INET, std::string(text).c_str(), &address) != 1)
        return std::nullopt;
    return ntohl(address.s_addr);
}

} // namespace

// The brackets are handled first because an IPv6 address has colons of its own: "[::1]:8080" gives
// host "::1" and port "8080". An empty host is not refused here, so callers test for it. The port
// is a view into `authority` and lives no longer than that text.
bool ws_split_authority(std::string_view authority, std::string &host, std::string_view &port)
{
    if (!authority.empty() && authority.front() == '[') {
        const auto close = authority.find(']');
        if (close == std::string_view::npos)
            return false;
        host = authority.substr(1, close - 1);
        if (close + 1 < authority.size() && authority[close + 1] == ':')
            port = authority.substr(close + 2);
        return true;
    }
    const auto colon = authority.find(':');
    host = authority.substr(0, colon);
    if (colon != std::string_view::npos)
        port = authority.substr(colon + 1);
    return true;
}

bool ws_no_proxy_matches(std::string_view list, std::string_view host)
{
    std::string name(host);
    if (name.size() > 2 && name.front() == '[' && name.back() == ']')
        name = name.substr(1, name.size() - 2);
    // A fully qualified "example.com." has to match an entry written without the final dot.
    while (!name.empty() && name.back() == '.')
        name.pop_back();
    const auto address = ipv4(name);
    std::size_t at = 0;
    // Each round moves past the separator, so the loop ends even when the list closes with one;
    // the empty entries this yields are skipped.
    while (at <= list.size()) {
        auto end = list.find_first_of(", ", at);
        if (end == std::string_view::npos)
            end = list.size();
        std::string_view entry = list.substr(at, end - at);
        at = end + 1;
        if (entry.empty())
            continue;
        if (entry == "*")
            return true;
        const auto slash = entry.find('/');
        if (address && slash != std::string_view::npos) {
            // from_chars leaves its target alone when it finds no number, so 33 marks a missing
            // prefix length and the entry matches nothing.
            unsigned bits = 33;
            auto range = ipv4(entry.substr(0, slash));
            std::string_view count = entry.substr(slash + 1);
            std::from_chars(count.data(), count.data() + count.size(), bits);
            if (range && bits <= 32) {
                const std::uint32_t mask = bits == 0 ? 0 : ~std::uint32_t{0} << (32 - bits);
                if ((*range & mask) == (*address & mask))
                    return true;
            }
            continue;
        }
        while (!entry.empty() && entry.front() == '.')
            entry.remove_prefix(1);
        while (!entry.empty() && entry.back() == '.')
            entry.remove_suffix(1);
        if (entry.empty())
            continue;
        if (ascii_equals_ignoring_case(name, entry))
            return true;
        // The character before the suffix must be a dot: "example.com" covers "api.example.com"
        // but not "badexample.com".
        if (name.size() > entry.size() && name[name.size() - entry.size() - 1] == '.' &&
            ascii_equals_ignoring_case(std::string_view(name).substr(name.size() - entry.size()),
                                       entry))
            return true;
    }
    return false;
}

std::optional<std::string> ws_proxy_for(std::string_view host, const char *(*getenv)(const char *))
{
    if (url_is_loopback_host(host))
        return std::nullopt;
    for (const char *variable : {"no_proxy", "NO_PROXY"}) {
        const char *list = getenv(variable);
        if (list != nullptr && *list != '\0') {
            if (ws_no_proxy_matches(list, host))
                return std::nullopt;
            // The first of the two variables that is not empty decides alone. With no_proxy set,
            // NO_PROXY is not read even when the host was not matched.
            break;
        }
    }
    for (const char *variable : {"https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"}) {
        const char *proxy = getenv(variable);
        if (proxy != nullptr && *proxy != '\0')
            return std::string(proxy);
    }
    return std::nullopt;
}

// Cuts the URL down from the outside: scheme, path, credentials, then host and port. A URL without
// a scheme is taken as http.
std::optional<ws_proxy_data> ws_parse_proxy(std::string_view url, std::string &problem)
{
    ws_proxy_data proxy;
    if (auto scheme_end = url.find("://"); scheme_end != std::string_view::npos) {
        std::string_view scheme = url.substr(0, scheme_end);
        if (!ascii_equals_ignoring_case(scheme, "http")) {
            problem = "the proxy's scheme " + std::string(scheme) + ":// is not supported";
            return std::nullopt;
        }
        url.remove_prefix(scheme_end + 3);
    }
    // The cut at the slash comes before the credentials are looked for, so a slash in a password
    // has to be written as %2F.
    url = url.substr(0, url.find('/'));
    // The last @ ends the credentials, so "bob:p@ss@host:3128" still gives the password "p@ss" and
    // the host "host".
    if (auto at = url.rfind('@'); at != std::string_view::npos) {
        std::string_view user_info = url.substr(0, at);
        url.remove_prefix(at + 1);
        // The split comes before decoding, so an escaped colon (%3A) does not move the border
        // between user and password. A user without a password still gets the colon that Basic
        // authorization requires.
        const auto colon = user_info.find(':');
        std::string credentials = percent_decoded(user_info.substr(0, colon)) + ":";
        if (colon != std::string_view::npos)
            credentials += percent_decoded(user_info.substr(colon + 1));
        proxy.authorization = "Basic " + base64(credentials);
    }
    std::string_view port;
    if (!ws_split_authority(url, proxy.host, port) || proxy.host.empty()) {
        problem = "the proxy setting names no host";
        return std::nullopt;
    }
    proxy.port = port.empty() ? "1080" : std::string(port); // libcurl's default
    return proxy;
}
