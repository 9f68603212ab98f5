// Replies and uploads of HTTP exchanges: the reply record, what its headers say, and the
// libcurl callbacks that fill it and feed an upload.
#include "net/http_reply.hpp"

#include "console/account.hpp"
#include "console/messages.hpp"
#include "text/ascii.hpp"

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>

bool curl_response_init(curl_response_data &response, std::uint64_t cap)
{
    response.data.reset(static_cast<char *>(std::malloc(1)));
    response.size = 0;
    response.capacity = response.data ? 1 : 0;
    response.cap = cap;
    response.over_cap = false;
    response.status = 0;
    response.streamed = 0;
    response.stream_refused = false;
    response.out_of_memory = false;
    response.audio_only = false;
    response.not_audio = false;
    response.content_type[0] = '\0';
    response.content_encoding[0] = '\0';
    if (!response.data)
        return false;
    response.data.get()[0] = '\0';
    return true;
}

namespace {

// Appends bytes keeping the record's invariants; false, with the record unchanged but marked
// out of memory, when the storage cannot grow.
bool append(curl_response_data &response, const char *bytes, std::size_t count)
{
    const std::uint64_t needed = response.size + count + 1;
    if (needed > response.capacity) {
        // Doubling keeps a long reply linear; growing by each chunk is quadratic.
        const std::uint64_t grown = std::max<std::uint64_t>(needed, response.capacity * 2);
        auto *bigger = static_cast<char *>(std::realloc(response.data.get(), grown));
        if (bigger == nullptr) {
            response.out_of_memory = true;
            return false;
        }
        static_cast<void>(response.data.release());
        response.data.reset(bigger);
        response.capacity = grown;
    }
    if (count > 0)
        std::memcpy(response.data.get() + response.size, bytes, count);
    response.size += count;
    response.data.get()[response.size] = '\0';
    return true;
}

// The media type alone, lower case: "application/json" of "Application/JSON; charset=utf-8".
std::string media_type(const char *content_type)
{
    std::string_view type(content_type);
    type = type.substr(0, type.find(';'));
    while (!type.empty() && type.back() == ' ')
        type.remove_suffix(1);
    std::string lower(type);
    for (char &c : lower)
        c = ascii_lower(c);
    return lower;
}

bool ends_with(std::string_view text, std::string_view tail)
{
    return text.size() >= tail.size() && text.substr(text.size() - tail.size()) == tail;
}

} // namespace

bool curl_reply_is_encoded(const curl_response_data &response)
{
    return response.content_encoding[0] != '\0' &&
           !ascii_equals_ignoring_case(response.content_encoding, "identity");
}

bool curl_reply_may_be_audio(const curl_response_data &response)
{
    if (curl_reply_is_encoded(response))
        return false;
    const std::string type = media_type(response.content_type);
    return type != "application/json" && !ends_with(type, "+json") && type != "application/xml" &&
           !ends_with(type, "+xml") && type.rfind("text/", 0) != 0;
}

std::size_t curl_write_callback_response(char *contents, std::size_t size, std::size_t nmemb,
                                         void *userp) noexcept
{
    auto *response = static_cast<curl_response_data *>(userp);
    const std::size_t total_size = size * nmemb;
    const bool success = response->status >= 200 && response->status < 300;
    if (success && response->audio_only && !curl_reply_may_be_audio(*response)) {
        // Only the head is kept, for the service's own message.
        constexpr std::uint64_t kept = 4096;
        if (response->size < kept)
            append(*response, contents,
                   static_cast<std::size_t>(
                       std::min<std::uint64_t>(kept - response->size, total_size)));
        response->not_audio = true;
        return 0;
    }
    if (response->stream != nullptr && success) {
        if (response->streamed + total_size > response->cap) {
            response->over_cap = true;
            return 0;
        }
        // Keep the head of the body for the report; the rest only passes through.
        constexpr std::uint64_t kept = 100;
        if (response->size < kept) {
            std::size_t head = static_cast<std::size_t>(
                std::min<std::uint64_t>(kept - response->size, total_size));
            if (!append(*response, contents, head))
                return 0;
        }
        if (!response->stream->consume(response->stream->context, contents, total_size)) {
            response->stream_refused = true;
            return 0;
        }
        response->streamed += total_size;
        account_note(msg::read_extra, static_cast<int>(total_size));
        return total_size;
    }
    if (response->size + total_size > response->cap) {
        response->over_cap = true;
        return 0;
    }
    if (!append(*response, contents, total_size))
        return 0;
    account_note(msg::read_extra, static_cast<int>(total_size));
    return total_size;
}

std::size_t curl_read_callback_file(char *ptr, std::size_t size, std::size_t nmemb,
                                    void *userdata) noexcept
{
    auto *upload = static_cast<curl_file_data *>(userdata);
    // Never past the declared length: what follows the samples is not the question.
    const auto wanted = static_cast<std::size_t>(
        std::min<std::uint64_t>(size * nmemb, upload->size - upload->sent));
    const std::size_t got = std::fread(ptr, 1, wanted, upload->file);
    upload->sent += got;
    return got;
}

namespace {

// The value of a header line "Name: value\r\n" when the name matches, trimmed.
std::optional<std::string_view> header_line_value(std::string_view line, std::string_view name)
{
    if (line.size() <= name.size() || line[name.size()] != ':' ||
        !ascii_equals_ignoring_case(line.substr(0, name.size()), name))
        return std::nullopt;
    std::string_view value = line.substr(name.size() + 1);
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t'))
        value.remove_prefix(1);
    while (!value.empty() && (value.back() == '\r' || value.back() == '\n' || value.back() == ' ' ||
                              value.back() == '\t'))
        value.remove_suffix(1);
    return value;
}

// Copies a header value into a fixed field, cut to fit, as printable ASCII.
template <std::size_t N> void keep_value(char (&field)[N], std::string_view value)
{
    const std::size_t length = std::min(value.size(), N - 1);
    for (std::size_t i = 0; i < length; ++i) {
        const auto c = static_cast<unsigned char>(value[i]);
        field[i] = (c < 0x20 || c >= 0x7f) ? '?' : value[i];
    }
    field[length] = '\0';
}

} // namespace

std::size_t curl_header_callback_response(char *buffer, std::size_t size, std::size_t nitems,
                                          void *userdata) noexcept
{
    auto *response = static_cast<curl_response_data *>(userdata);
    const std::size_t length = size * nitems;
    std::string_view line(buffer, length);
    // Every status line counts: an interim "100 Continue" is followed by the real one.
    if (line.rfind("HTTP/", 0) == 0) {
        auto space = line.find(' ');
        if (space != std::string_view::npos && space + 4 <= line.size()) {
            long status = 0;
            std::from_chars(line.data() + space + 1, line.data() + space + 4, status);
            response->status = status;
        }
        response->content_type[0] = '\0';
        response->content_encoding[0] = '\0';
    } else if (auto type = header_line_value(line, "content-type")) {
        keep_value(response->content_type, *type);
    } else if (auto encoding = header_line_value(line, "content-encoding")) {
        // Of several, one that is not "identity" decides.
        if (response->content_encoding[0] == '\0' ||
            !ascii_equals_ignoring_case(*encoding, "identity"))
            keep_value(response->content_encoding, *encoding);
    }
    return length;
}
