// Run-time settings: the command line, the environment and the configuration file read through
// the option table, merged, and checked before any device or service is touched.
#include "app/settings.hpp"

#include "app/config_file.hpp"
#include "app/languages.hpp"
#include "app/options.hpp"
#include "console/messages.hpp"
#include "net/curl_handles.hpp"
#include "net/url.hpp"
#include "runtime/handles.hpp"
#include "text/utf8.hpp"

#include <getopt.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <vector>

namespace {

// The value of an environment variable, or nothing when it is unset or empty: an empty
// variable means the same as an absent one everywhere.
const char *environment_value(const char *variable)
{
    const char *value = std::getenv(variable);
    return value != nullptr && *value != '\0' ? value : nullptr;
}

bool is_on(const char *value)
{
    return std::strcmp(value, "1") == 0 || std::strcmp(value, "yes") == 0 ||
           std::strcmp(value, "true") == 0;
}

// The URL with everything between the scheme and the last '@' taken out, so a rejected URL
// can be echoed without its user name and password (which may hold '/', '?' or '#').
std::string without_userinfo(std::string_view url)
{
    const auto scheme_end = url.find("://");
    const std::size_t start = scheme_end == std::string_view::npos ? 0 : scheme_end + 3;
    const auto at = url.rfind('@');
    if (at == std::string_view::npos || at < start)
        return std::string(url);
    return std::string(url.substr(0, start)) + std::string(url.substr(at + 1));
}

} // namespace

std::optional<std::string> settings_check_base_url(const std::string &url)
{
    curl_url_ptr parsed(curl_url());
    if (!parsed || curl_url_set(parsed.get(), CURLUPART_URL, url.c_str(), 0) != CURLUE_OK)
        return std::nullopt;

    auto part = [&](CURLUPart which) -> std::optional<std::string> {
        char *text = nullptr;
        if (curl_url_get(parsed.get(), which, &text, 0) != CURLUE_OK)
            return std::nullopt;
        curl_text_ptr owned(text);
        return std::string(owned.get());
    };
    auto scheme = part(CURLUPART_SCHEME);
    auto host = part(CURLUPART_HOST);
    auto path = part(CURLUPART_PATH);
    if (!scheme || !host || host->empty())
        return std::nullopt;
    if (part(CURLUPART_USER) || part(CURLUPART_QUERY) || part(CURLUPART_FRAGMENT))
        return std::nullopt;
    if (path && *path != "/" && !path->empty())
        return std::nullopt;
    if (*scheme != "https" && !(*scheme == "http" && url_is_loopback_host(*host)))
        return std::nullopt;

    std::string normalized = *scheme + "://" + *host;
    if (auto port = part(CURLUPART_PORT))
        normalized += ":" + *port;
    return normalized;
}

namespace {

// The option getopt stopped at, as the user wrote it: "-x" or "--name".
std::string option_name(char **argv, bool is_long)
{
    if (is_long)
        return argv[optind - 1];
    return std::string("-") + static_cast<char>(optopt);
}

// The long options that what the user wrote ("--s", "--s=5") abbreviates, as "--a, --b or
// --c"; empty unless there are several: getopt reports an ambiguous abbreviation as unknown.
std::string ambiguous_candidates(const option *long_options, std::string_view written)
{
    if (written.rfind("--", 0) != 0)
        return {};
    std::string_view prefix = written.substr(2, written.find('=') - 2);
    std::vector<std::string_view> names;
    for (const option *o = long_options; o->name != nullptr; ++o) {
        if (std::string_view(o->name).rfind(prefix, 0) == 0)
            names.emplace_back(o->name);
    }
    if (names.size() < 2)
        return {};
    std::string list;
    for (std::size_t i = 0; i < names.size(); ++i) {
        list += i == 0 ? "--" : i + 1 == names.size() ? " or --" : ", --";
        list += names[i];
    }
    return list;
}

// Prints what is wrong with the option getopt stopped at, having returned `value`.
void refuse_option(char **argv, int value)
{
    if (value == ':') {
        std::fprintf(stderr, msg::missing_argument,
                     option_name(argv, std::strncmp(argv[optind - 1], "--", 2) == 0).c_str());
        return;
    }
    // getopt leaves optopt 0 for an unknown or ambiguous long option, and sets it to the
    // option's value for a long option given a value it does not take.
    if (optopt == 0) {
        const std::string written = option_name(argv, true);
        const std::string candidates = ambiguous_candidates(options_long(), written);
        if (!candidates.empty()) {
            const std::string name = written.substr(0, written.find('='));
            std::fprintf(stderr, msg::ambiguous_option, name.c_str(), candidates.c_str());
            return;
        }
        if (written.rfind("--", 0) == 0) {
            const std::string name = written.substr(2, written.find('=') - 2);
            if (const option_row *near = options_nearest(name, on_line)) {
                std::fprintf(stderr, msg::unknown_option_near, written.c_str(), near->name);
                return;
            }
        }
    } else if (const option_row *taken = options_of_value(optopt)) {
        std::fprintf(stderr, msg::unwanted_argument, (std::string("--") + taken->name).c_str());
        return;
    }
    std::fprintf(stderr, msg::unknown_option, option_name(argv, optopt == 0).c_str());
}

// Prints why an option's number is refused: the recording and silence lengths have their own
// words, the counts share theirs.
void refuse_number(const option_row &row, const char *text)
{
    if (row.target == option_target{&settings_data::seconds})
        std::fprintf(stderr, msg::bad_recording_length, text);
    else if (row.target == option_target{&settings_data::silence_ms})
        std::fprintf(stderr, msg::bad_silence_ms, text);
    else
        std::fprintf(stderr, msg::bad_count, (std::string("--") + row.name).c_str(), text,
                     row.least, row.most);
}

// Applies one option and its value (nullptr when it takes none); false after printing what
// is wrong.
bool line_option(const option_row &row, const char *value, command_line_data &line)
{
    settings_layer &options = line.options;
    switch (row.kind) {
    case setting_kind::text:
    case setting_kind::optional_text:
        options_set_text(options.settings, row, value);
        break;
    case setting_kind::flag:
    case setting_kind::flag_off:
        options_set_flag(options.settings, row, true);
        break;
    case setting_kind::number:
        if (auto number = options_number(row, value)) {
            options_set_number(options.settings, row, *number);
            break;
        }
        refuse_number(row, value);
        return false;
    case setting_kind::phrase:
        options_add_phrase(options, row, value);
        break;
    case setting_kind::action:
        if (const auto *action = std::get_if<settings_action>(&row.target))
            line.action = *action;
        break;
    case setting_kind::config:
        line.config_path = value;
        line.no_config = false;
        break;
    case setting_kind::no_config:
        line.no_config = true;
        line.config_path.reset();
        break;
    case setting_kind::base_url:
    case setting_kind::key:
        break; // never on the command line
    }
    options_give(options, row);
    return true;
}

// Applies one variable's value; false after printing what is wrong.
bool environment_option(const option_row &row, const char *value, settings_layer &environment)
{
    switch (row.kind) {
    case setting_kind::base_url: {
        auto checked = settings_check_base_url(value);
        if (!checked) {
            const std::string shown = without_userinfo(value);
            std::fprintf(stderr, shown == value ? msg::bad_base_url : msg::base_url_with_userinfo,
                         row.variable, terminal_text(shown).c_str());
            return false;
        }
        options_set_text(environment.settings, row, *checked);
        break;
    }
    case setting_kind::number:
        if (auto seconds = options_number(row, value)) {
            options_set_number(environment.settings, row, *seconds);
            break;
        }
        std::fprintf(stderr, msg::bad_seconds_setting, row.variable, static_cast<long>(row.most),
                     terminal_text(value).c_str());
        return false;
    case setting_kind::flag:
    case setting_kind::flag_off:
        // A variable that is set wins over the configuration file, either way, unless it
        // can only turn the flag on.
        if ((row.sources & on_from_environment) != 0 && !is_on(value))
            return true;
        options_set_flag(environment.settings, row, is_on(value));
        break;
    case setting_kind::text:
    case setting_kind::optional_text:
        options_set_text(environment.settings, row, value);
        break;
    default:
        return true; // no such row is read from the environment
    }
    options_give(environment, row);
    return true;
}

settings_parse_data usage_error()
{
    std::fputs(msg::usage_hint, stderr);
    return {settings_action::usage_error, {}};
}

} // namespace

bool command_line_read(int argc, char **argv, command_line_data &line)
{
    opterr = 0; // our own messages, in our own form
    optind = 0;
    int value = 0;
    while ((value = getopt_long(argc, argv, options_short(), options_long(), nullptr)) != -1) {
        const option_row *row = value == ':' || value == '?' ? nullptr : options_of_value(value);
        if (row == nullptr) {
            refuse_option(argv, value);
            return false;
        }
        if (!line_option(*row, optarg, line))
            return false;
        if (line.action == settings_action::help || line.action == settings_action::version)
            return true; // whatever follows
    }
    if (optind < argc) {
        std::fprintf(stderr, msg::unexpected_argument, argv[optind]);
        return false;
    }
    if (line.options.settings.input_path && line.options.settings.text) {
        std::fputs(msg::input_and_text, stderr);
        return false;
    }
    return true;
}

bool environment_read(settings_layer &environment)
{
    for (const option_row &row : options_table()) {
        if ((row.sources & (in_environment | on_from_environment)) == 0)
            continue;
        const char *value = environment_value(row.variable);
        if (value != nullptr && !environment_option(row, value, environment))
            return false;
    }
    return true;
}

settings_data settings_merge(const settings_layer &file, const settings_layer &environment,
                             const settings_layer &line)
{
    settings_data settings;
    for (const settings_layer *layer : {&file, &environment, &line}) {
        for (std::size_t index : layer->given)
            options_copy(settings, layer->settings, options_table()[index]);
    }
    auto given = [&](const option_target &member) {
        return options_gave_member(file, member) || options_gave_member(environment, member) ||
               options_gave_member(line, member);
    };
    settings.timings = settings.timings || settings.verbose;
    languages_choose_voice(settings, given(&settings_data::tts_model));
    // A conversation streams and answers eagerly unless told not to, and listens until the
    // speaker stops.
    if (!given(&settings_data::stream))
        settings.stream = settings.conversation;
    if (!given(&settings_data::eager))
        settings.eager = settings.conversation;
    settings.stop_on_silence = settings.stop_on_silence || settings.conversation;
    // A silence length given is the user's choice of a fixed one.
    if (!given(&settings_data::turn_detection))
        settings.turn_detection =
            settings.conversation && !given(&settings_data::silence_ms) ? "semantic" : "fixed";
    // On silence the length is only the longest recording, so its default is longer.
    if ((settings.stop_on_silence || settings.push_to_talk) && !given(&settings_data::seconds))
        settings.seconds = 15;
    return settings;
}

bool settings_check(const settings_data &settings)
{
    if (!languages_check(settings))
        return false;
    if (settings.turn_detection != "fixed" && settings.turn_detection != "semantic") {
        std::fprintf(stderr, msg::bad_turn_detection,
                     terminal_text(settings.turn_detection).c_str());
        return false;
    }
    if (settings.json && settings.output_path == "-") {
        std::fputs(msg::json_and_audio_on_stdout, stderr);
        return false;
    }
    if (settings.ca_file && ::access(settings.ca_file->c_str(), R_OK) != 0) {
        std::fprintf(stderr, msg::bad_ca_file, terminal_text(*settings.ca_file).c_str(),
                     std::strerror(errno));
        return false;
    }
    if (settings.conversation && (settings.input_path || settings.text || settings.output_path)) {
        std::fputs(msg::conversation_and_one_question, stderr);
        return false;
    }
    return true;
}

settings_parse_data settings_parse(int argc, char **argv)
{
    // Options are read first and applied over the rest afterwards, so --help works whatever
    // the environment or the configuration file holds.
    command_line_data line;
    if (!command_line_read(argc, argv, line))
        return usage_error();
    if (line.action == settings_action::help || line.action == settings_action::version ||
        line.action == settings_action::list_voices) // the table needs no settings
        return {line.action, line.options.settings};
    settings_layer file;
    std::optional<std::string> config_path;
    if (!line.no_config) {
        const std::string path = line.config_path.value_or(config_file_default_path());
        if (!path.empty() && !config_file_read(path, line.config_path.has_value(), file))
            return {settings_action::usage_error, {}};
        if (!path.empty())
            config_path = path;
    }
    settings_layer environment;
    if (!environment_read(environment))
        return usage_error();
    settings_data settings = settings_merge(file, environment, line.options);
    settings.config_path = config_path;
    if (!settings_check(settings))
        return usage_error();
    return {line.action, settings};
}
