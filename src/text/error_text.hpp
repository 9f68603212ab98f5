// A service's own error message, read from the body of its error reply.
#pragma once

#include <optional>
#include <string>
#include <string_view>

// The service's own error message in an error reply body (JSON of either service, or a
// line of plain text), or nothing.
std::optional<std::string> reply_error_text(std::string_view body);
