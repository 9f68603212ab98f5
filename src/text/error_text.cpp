// A service's own error message, read from the body of its error reply.
#include "text/error_text.hpp"

#include "text/json_scan.hpp"
#include "text/utf8.hpp"

#include <cstddef>
#include <new>
#include <utility>

namespace {

// Keeps an error text to one printable line of sensible length, or nothing when no text is
// left.
std::optional<std::string> one_line(std::string_view text)
{
    constexpr std::size_t longest = 200;
    auto start = text.find_first_not_of(" \t\r\n");
    if (start == std::string_view::npos)
        return std::nullopt;
    std::string line;
    for (char c : text.substr(start)) {
        if (c == '\n' || c == '\r' || line.size() >= longest)
            break;
        line += (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) ? ' ' : c;
    }
    while (!line.empty() && line.back() == ' ')
        line.pop_back();
    if (line.empty())
        return std::nullopt;
    return utf8_sanitize(line);
}

// Where each service puts its message, most telling first: Deepgram's {"err_msg": ...} and
// {"message": ...}, Anthropic's {"error": {"message": ...}}.
constexpr const char *error_pointers[] = {".err_msg", ".message", ".error.err_msg",
                                          ".error.message"};
constexpr std::size_t error_places = sizeof error_pointers / sizeof error_pointers[0];

struct error_fields {
    std::optional<std::string> found[error_places];
};

void take_error_field(void *context, const std::string &pointer, std::string &value)
{
    auto &fields = *static_cast<error_fields *>(context);
    for (std::size_t i = 0; i < error_places; ++i) {
        if (pointer == error_pointers[i] && !fields.found[i]) {
            fields.found[i] = std::move(value);
            return;
        }
    }
}

std::optional<std::string> error_message(std::string_view body)
{
    error_fields fields;
    if (json_scan(body, {take_error_field, nullptr, &fields})) {
        for (const auto &text : fields.found) {
            if (text) {
                if (auto line = one_line(*text))
                    return line;
            }
        }
        return std::nullopt;
    }
    auto start = body.find_first_not_of(" \t\r\n");
    if (start == std::string_view::npos || body[start] == '<')
        return std::nullopt; // an HTML page says nothing useful on one line
    return one_line(body.substr(start));
}

} // namespace

std::optional<std::string> reply_error_text(std::string_view body)
{
    try {
        return error_message(body);
    } catch (const std::bad_alloc &) {
        return std::nullopt; // the status alone still tells what happened
    }
}
