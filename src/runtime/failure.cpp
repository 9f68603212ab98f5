// Failures kept as values until the caller shows them.
#include "runtime/failure.hpp"

#include <cstdarg>
#include <cstdio>
#include <string_view>

// Formats twice: the first pass only measures, the second writes. An empty or failed result still
// adds a line, so failed() is true after any call.
void failure_say(failure &what, failure_stream stream, const char *format, ...)
{
    va_list args;
    va_start(args, format);
    va_list sizing;
    // Measuring uses up an argument list, so it works on a copy and leaves `args` fresh for the
    // second pass.
    va_copy(sizing, args);
    const int length = std::vsnprintf(nullptr, 0, format, sizing);
    va_end(sizing);
    std::string text;
    if (length > 0) {
        // vsnprintf also writes a terminating zero, which needs one more byte; the second resize
        // takes it off again.
        text.resize(static_cast<std::size_t>(length) + 1);
        std::vsnprintf(text.data(), text.size(), format, args);
        text.resize(static_cast<std::size_t>(length));
    }
    va_end(args);
    what.lines.push_back({stream, std::move(text)});
}

void failure_append(failure &what, failure more)
{
    for (failure_line &line : more.lines)
        what.lines.push_back(std::move(line));
}

namespace {

// The last non-empty line of one stream's texts, taken as the whole stream would read.
std::string last_line(const failure &what, failure_stream stream, bool own_only)
{
    // One line may have been kept in several pieces, so the texts are joined before being split at
    // line breaks; "voiceqa: " followed by "no route" counts as one line.
    std::string joined;
    for (const failure_line &line : what.lines)
        if (line.stream == stream)
            joined += line.text;
    std::string_view rest = joined;
    std::string found;
    while (!rest.empty()) {
        const std::size_t end = rest.find('\n');
        const std::string_view line = rest.substr(0, end);
        if (!line.empty() && (!own_only || line.starts_with("voiceqa: ")))
            found = line;
        if (end == std::string_view::npos)
            break;
        rest.remove_prefix(end + 1);
    }
    return found;
}

} // namespace

std::string failure_reason(const failure &what)
{
    // The program's own lines are sought on both streams before any other line counts, so
    // "voiceqa: no answer" on output wins over "timeout" on error. The detail stream is not
    // searched.
    for (const bool own_only : {true, false})
        for (const failure_stream stream : {failure_stream::error, failure_stream::output})
            if (std::string line = last_line(what, stream, own_only); !line.empty())
                return line;
    return {};
}
