// The configuration file: reading `name = value` lines into the settings, keys only from a
// file that no one else can read.
#include "app/config_file.hpp"

#include "console/messages.hpp"
#include "runtime/handles.hpp"
#include "services/credentials.hpp"
#include "text/utf8.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>

namespace {

enum class setting_kind { text, optional_text, flag, number, phrase, key };

struct setting_row {
    const char *name;
    setting_kind kind;
    std::string settings_data::*text = nullptr;
    std::optional<std::string> settings_data::*optional_text = nullptr;
    bool settings_data::*flag = nullptr;
    std::uint32_t settings_data::*number = nullptr;
    std::uint32_t least = 0;
    std::uint32_t most = 0;
    const char *variable = nullptr; // of a key: the environment variable it stands in for
};

using sd = settings_data;
const setting_row rows[] = {
    {"capture-device", setting_kind::text, &sd::capture_device},
    {"playback-device", setting_kind::text, &sd::playback_device},
    {"seconds", setting_kind::number, nullptr, nullptr, nullptr, &sd::seconds, 1, 60},
    {"stop-on-silence", setting_kind::flag, nullptr, nullptr, &sd::stop_on_silence},
    {"silence-ms", setting_kind::number, nullptr, nullptr, nullptr, &sd::silence_ms, 100, 10000},
    {"stream", setting_kind::flag, nullptr, nullptr, &sd::stream},
    {"eager", setting_kind::flag, nullptr, nullptr, &sd::eager},
    {"model", setting_kind::text, &sd::anthropic_model},
    {"voice", setting_kind::text, &sd::tts_model},
    {"stt-model", setting_kind::text, &sd::stt_model},
    {"conversation", setting_kind::flag, nullptr, nullptr, &sd::conversation},
    {"stop-phrase", setting_kind::phrase},
    {"max-turns", setting_kind::number, nullptr, nullptr, nullptr, &sd::max_turns, 1, 1000000},
    {"barge-in", setting_kind::flag, nullptr, nullptr, &sd::barge_in},
    {"system", setting_kind::optional_text, nullptr, &sd::system},
    {"history-turns", setting_kind::number, nullptr, nullptr, nullptr, &sd::history_turns, 0,
     1000000},
    {"history", setting_kind::optional_text, nullptr, &sd::history_path},
    {"quiet", setting_kind::flag, nullptr, nullptr, &sd::quiet},
    {"verbose", setting_kind::flag, nullptr, nullptr, &sd::verbose},
    {"timings", setting_kind::flag, nullptr, nullptr, &sd::timings},
    {"cacert", setting_kind::optional_text, nullptr, &sd::ca_file},
    {"push-to-talk", setting_kind::flag, nullptr, nullptr, &sd::push_to_talk},
    {"beep", setting_kind::flag, nullptr, nullptr, &sd::beep},
    {"deepgram-api-key", setting_kind::key, nullptr, nullptr, nullptr, nullptr, 0, 0,
     "DEEPGRAM_API_KEY"},
    {"anthropic-api-key", setting_kind::key, nullptr, nullptr, nullptr, nullptr, 0, 0,
     "ANTHROPIC_API_KEY"},
};

// Options that choose what one run does, not how every run goes.
constexpr const char *command_line_only[] = {"input",  "text",      "output",       "no-stream",
                                             "json",   "no-eager",  "list-devices", "check",
                                             "config", "no-config", "help",         "version"};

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
    bool private_file = false; // no one but its owner may read it
    bool phrases_given = false;
};

// Prints the problem of the current line, after the file and line number; always false.
__attribute__((format(printf, 2, 3))) bool refuse(const line_reader_data &reader,
                                                  const char *format, ...)
{
    std::fprintf(stderr, msg::config_line_prefix, utils_terminal_text(reader.path).c_str(),
                 reader.line);
    va_list arguments;
    va_start(arguments, format);
    std::vfprintf(stderr, format, arguments);
    va_end(arguments);
    return false;
}

std::string shown(std::string_view text)
{
    return utils_terminal_text(text);
}

bool apply(line_reader_data &reader, const setting_row &row, std::string_view value,
           settings_data &settings)
{
    if (value.empty())
        return refuse(reader, msg::config_needs_value, row.name);
    if (row.kind != setting_kind::key && has_control(value))
        return refuse(reader, msg::config_bad_text, row.name);
    switch (row.kind) {
    case setting_kind::text:
        settings.*row.text = std::string(value);
        return true;
    case setting_kind::optional_text:
        settings.*row.optional_text = std::string(value);
        return true;
    case setting_kind::phrase:
        if (!reader.phrases_given)
            settings.stop_phrases.clear(); // the file's phrases replace the usual ones
        reader.phrases_given = true;
        settings.stop_phrases.emplace_back(value);
        return true;
    case setting_kind::flag: {
        auto on = flag_value(value);
        if (!on)
            return refuse(reader, msg::config_bad_flag, row.name, shown(value).c_str());
        settings.*row.flag = *on;
        return true;
    }
    case setting_kind::number: {
        long number = 0;
        const char *end = value.data() + value.size();
        auto [ptr, ec] = std::from_chars(value.data(), end, number);
        if (ec != std::errc{} || ptr != end || number < static_cast<long>(row.least) ||
            number > static_cast<long>(row.most))
            return refuse(reader, msg::config_bad_number, row.name, row.least, row.most,
                          shown(value).c_str());
        settings.*row.number = static_cast<std::uint32_t>(number);
        return true;
    }
    case setting_kind::key:
        // A key is never echoed, not even when it is refused.
        if (!reader.private_file)
            return refuse(reader, msg::config_key_not_private, row.name,
                          shown(reader.path).c_str());
        if (has_control(value) || value.find_first_of(" \t") != std::string_view::npos)
            return refuse(reader, msg::config_bad_key, row.name);
        utils_set_file_key(row.variable, std::string(value));
        return true;
    }
    return false;
}

bool read_line(line_reader_data &reader, std::string_view line, settings_data &settings,
               config_file_data &file)
{
    line = trimmed(line);
    if (line.empty() || line.front() == '#')
        return true;
    const auto equals = line.find('=');
    if (equals == std::string_view::npos)
        return refuse(reader, msg::config_not_a_setting); // the line may hold a key
    const std::string_view name = trimmed(line.substr(0, equals));
    std::string_view value = trimmed(line.substr(equals + 1));
    // Quotes keep white space at either end, or give an empty text.
    if (value.size() >= 2 && value.front() == '"' && value.back() == '"')
        value = value.substr(1, value.size() - 2);
    for (const auto &row : rows) {
        if (name == row.name) {
            if (!apply(reader, row, value, settings))
                return false;
            file.names.emplace_back(name);
            return true;
        }
    }
    for (const char *option : command_line_only) {
        if (name == option)
            return refuse(reader, msg::config_command_line_only, shown(name).c_str());
    }
    return refuse(reader, msg::config_unknown_name, shown(name).c_str());
}

} // namespace

bool config_file_gave(const config_file_data &file, const char *name)
{
    return std::find(file.names.begin(), file.names.end(), name) != file.names.end();
}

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

bool config_file_read(const std::string &path, bool required, settings_data &settings,
                      config_file_data &file)
{
    file_ptr stream(std::fopen(path.c_str(), "r"));
    struct stat info {};
    if (!stream) {
        if (errno == ENOENT && !required)
            return true;
    } else if (::fstat(::fileno(stream.get()), &info) == 0 && S_ISDIR(info.st_mode)) {
        errno = EISDIR;
        stream.reset();
    }
    if (!stream) {
        std::fprintf(stderr, msg::config_unreadable, utils_terminal_text(path).c_str(),
                     std::strerror(errno));
        return false;
    }
    file.path = path;
    line_reader_data reader{path};
    reader.private_file = (info.st_mode & (S_IRGRP | S_IROTH)) == 0;
    char *buffer = nullptr;
    std::size_t capacity = 0;
    bool usable = true;
    ssize_t length = 0;
    while (usable && (length = ::getline(&buffer, &capacity, stream.get())) >= 0) {
        ++reader.line;
        std::string_view line(buffer, static_cast<std::size_t>(length));
        if (!line.empty() && line.back() == '\n')
            line.remove_suffix(1);
        usable = read_line(reader, line, settings, file);
    }
    const int read_error = std::ferror(stream.get()) ? errno : 0;
    std::free(buffer);
    if (usable && read_error != 0) {
        std::fprintf(stderr, msg::config_unreadable, utils_terminal_text(path).c_str(),
                     std::strerror(read_error));
        return false;
    }
    return usable;
}
