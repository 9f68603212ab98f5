// The configuration file: reading `name = value` lines into the settings, keys only from a
// file that no one else can read or change.
#include "app/config_file.hpp"

#include "app/options.hpp"

#include "console/messages.hpp"
#include "runtime/regular_file.hpp"
#include "services/credentials.hpp"
#include "text/utf8.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>

namespace {

// Far more than any configuration needs; a file this large is not one.
constexpr std::size_t config_file_cap = 1024 * 1024;

std::string_view trimmed(std::string_view text)
{
    const auto start = text.find_first_not_of(" \t\r");
    if (start == std::string_view::npos)
        return {};
    const auto end = text.find_last_not_of(" \t\r");
    return text.substr(start, end - start + 1);
}

std::optional<bool> flag_value(std::string_view value)
{
    for (const char *yes : {"true", "yes", "on", "1"}) {
        if (value == yes)
            return true;
    }
    for (const char *no : {"false", "no", "off", "0"}) {
        if (value == no)
            return false;
    }
    return std::nullopt;
}

bool has_control(std::string_view text)
{
    return std::any_of(text.begin(), text.end(),
                       [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7f; });
}

struct line_reader_data {
    const std::string &path;
    unsigned line = 0;
    bool private_file = false; // no one but its owner may read or change it
};

// Prints the problem of the current line, after the file and line number; always false.
__attribute__((format(printf, 2, 3))) bool refuse(const line_reader_data &reader,
                                                  const char *format, ...)
{
    std::fprintf(stderr, msg::config_line_prefix, terminal_text(reader.path).c_str(), reader.line);
    va_list arguments;
    va_start(arguments, format);
    std::vfprintf(stderr, format, arguments);
    va_end(arguments);
    return false;
}

std::string shown(std::string_view text)
{
    return terminal_text(text);
}

bool apply(line_reader_data &reader, const option_row &row, std::string_view value,
           settings_layer &file)
{
    if (value.empty())
        return refuse(reader, msg::config_needs_value, row.name);
    if (row.kind != setting_kind::key && has_control(value))
        return refuse(reader, msg::config_bad_text, row.name);
    switch (row.kind) {
    case setting_kind::text:
    case setting_kind::optional_text:
        options_set_text(file.settings, row, value);
        return true;
    case setting_kind::phrase:
        options_add_phrase(file, row, value);
        return true;
    case setting_kind::flag: {
        auto on = flag_value(value);
        if (!on)
            return refuse(reader, msg::config_bad_flag, row.name, shown(value).c_str());
        options_set_flag(file.settings, row, *on);
        return true;
    }
    case setting_kind::number: {
        auto number = options_number(row, value);
        if (!number)
            return refuse(reader, msg::config_bad_number, row.name, row.least, row.most,
                          shown(value).c_str());
        options_set_number(file.settings, row, *number);
        return true;
    }
    case setting_kind::key:
        // A key is never echoed, not even when it is refused.
        if (!reader.private_file)
            return refuse(reader, msg::config_key_not_private, row.name,
                          shown(reader.path).c_str());
        if (has_control(value) || value.find_first_of(" \t") != std::string_view::npos)
            return refuse(reader, msg::config_bad_key, row.name);
        credentials_set_file_key(row.variable, std::string(value));
        return true;
    default:
        return false; // no such row is read from a file
    }
}

// Whether a value may hold '#': free text and file names may; a number, a flag, a key, a model,
// a voice or a device name cannot, so there a '#' starts a comment.
bool may_hold_hash(const option_row &row)
{
    return row.kind == setting_kind::optional_text || row.kind == setting_kind::phrase;
}

bool read_line(line_reader_data &reader, std::string_view line, settings_layer &file)
{
    line = trimmed(line);
    if (line.empty() || line.front() == '#')
        return true;
    const auto equals = line.find('=');
    if (equals == std::string_view::npos)
        return refuse(reader, msg::config_not_a_setting); // the line may hold a key
    const std::string_view name = trimmed(line.substr(0, equals));
    std::string_view value = trimmed(line.substr(equals + 1));
    if (const option_row *row = options_in_file(name)) {
        if (!may_hold_hash(*row))
            value = trimmed(value.substr(0, value.find('#')));
        // Quotes keep white space at either end, or give an empty text.
        if (value.size() >= 2 && value.front() == '"' && value.back() == '"')
            value = value.substr(1, value.size() - 2);
        if (!apply(reader, *row, value, file))
            return false;
        options_give(file, *row);
        return true;
    }
    if (options_line_only(name))
        return refuse(reader, msg::config_command_line_only, shown(name).c_str());
    if (const option_row *near = options_nearest(name, in_file))
        return refuse(reader, msg::config_unknown_name_near, shown(name).c_str(), near->name);
    return refuse(reader, msg::config_unknown_name, shown(name).c_str());
}

} // namespace

std::string config_file_default_path()
{
    const char *config_home = std::getenv("XDG_CONFIG_HOME");
    if (config_home != nullptr && config_home[0] == '/')
        return std::string(config_home) + "/voiceqa/config";
    const char *home = std::getenv("HOME");
    if (home != nullptr && home[0] == '/')
        return std::string(home) + "/.config/voiceqa/config";
    return {};
}

bool config_file_read(const std::string &path, bool required, settings_layer &file)
{
    regular_file_data read = regular_file_read(path, config_file_cap);
    switch (read.status) {
    case regular_file_status::read:
        break;
    case regular_file_status::missing:
        if (!required)
            return true;
        [[fallthrough]];
    case regular_file_status::failed:
        std::fprintf(stderr, msg::config_unreadable, terminal_text(path).c_str(),
                     std::strerror(read.error));
        return false;
    case regular_file_status::not_regular:
        std::fprintf(stderr, msg::config_unreadable, terminal_text(path).c_str(),
                     read.error != 0 ? std::strerror(read.error) : msg::config_not_regular);
        return false;
    case regular_file_status::too_large:
        std::fprintf(stderr, msg::config_too_large, terminal_text(path).c_str(),
                     config_file_cap / 1024);
        return false;
    }
    line_reader_data reader{path};
    // Whoever may change the file may put their own key in it, or a model that spends ours.
    reader.private_file = (read.mode & (S_IRGRP | S_IROTH | S_IWGRP | S_IWOTH)) == 0;
    std::string_view rest = read.data;
    // Some editors start a UTF-8 file with a byte-order mark; it is no part of the first line.
    if (rest.starts_with("\xEF\xBB\xBF"))
        rest.remove_prefix(3);
    while (!rest.empty()) {
        ++reader.line;
        const auto end = rest.find('\n');
        const std::string_view line = rest.substr(0, end);
        rest.remove_prefix(end == std::string_view::npos ? rest.size() : end + 1);
        if (!read_line(reader, line, file))
            return false;
    }
    return true;
}
