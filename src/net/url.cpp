// URLs: whether a host is this machine, the host a URL names, and escaping a query value.
#include "net/url.hpp"

#include "net/curl_handles.hpp"
#include "text/ascii.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>

bool url_is_loopback_host(std::string_view name)
{
    std::string host(name);
    for (char &c : host)
        c = ascii_lower(c);
    if (host == "localhost" || host == "localhost.")
        return true;
    if (host.size() > 2 && host.front() == '[' && host.back() == ']') {
        in6_addr address{};
        std::string inner = host.substr(1, host.size() - 2);
        if (::inet_pton(AF_INET6, inner.c_str(), &address) != 1)
            return false;
        return IN6_IS_ADDR_LOOPBACK(&address) ||
               (IN6_IS_ADDR_V4MAPPED(&address) && address.s6_addr[12] == 127);
    }
    in_addr address{};
    return ::inet_pton(AF_INET, host.c_str(), &address) == 1 &&
           (ntohl(address.s_addr) >> 24) == 127;
}

std::string url_host(const std::string &url)
{
    curl_url_ptr parsed(curl_url());
    char *text = nullptr;
    if (!parsed || curl_url_set(parsed.get(), CURLUPART_URL, url.c_str(), 0) != CURLUE_OK ||
        curl_url_get(parsed.get(), CURLUPART_HOST, &text, 0) != CURLUE_OK)
        return {};
    curl_text_ptr owned(text);
    return owned.get();
}

std::string url_escape(const std::string &value)
{
    curl_text_ptr escaped(curl_easy_escape(nullptr, value.c_str(), static_cast<int>(value.size())));
    return escaped ? std::string(escaped.get()) : std::string();
}
