// The option table: each row read from the command line, the configuration file and the
// environment where it has them, the merge of the three, and the --help text naming each.
#include "app/config_file.hpp"
#include "app/options.hpp"
#include "app/settings.hpp"
#include "services/credentials.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <set>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

namespace {

// Rows with no long name are looked up by their variable, so each of those must have one. The
// pointer returned leads into the table itself, which lets callers compare rows by address.
const option_row *row_named(std::string_view name)
{
    for (const option_row &row : options_table()) {
        if ((row.name != nullptr && name == row.name) ||
            (row.name == nullptr && name == row.variable))
            return &row;
    }
    return nullptr;
}

// What the row's member holds, as text: flags as on or off, phrases joined by '|'.
std::string shown(const settings_data &settings, const option_row &row)
{
    // The target is a variant of pointers to settings members, and each alternative picks its
    // branch at compile time. The general member-pointer branch is for the numbers and has to
    // follow the others, as string, flag and phrase pointers would satisfy its test too. Targets
    // that are no member, an action or nothing, give an empty string.
    return std::visit(
        [&](auto member) -> std::string {
            using member_type = decltype(member);
            if constexpr (std::is_same_v<member_type, std::string settings_data::*>)
                return settings.*member;
            else if constexpr (std::is_same_v<member_type,
                                              std::optional<std::string> settings_data::*>)
                return (settings.*member).value_or("(none)");
            else if constexpr (std::is_same_v<member_type, bool settings_data::*>)
                return settings.*member ? "on" : "off";
            else if constexpr (std::is_same_v<member_type,
                                              std::vector<std::string> settings_data::*>) {
                std::string joined;
                for (const auto &phrase : settings.*member)
                    joined += (joined.empty() ? "" : "|") + phrase;
                return joined;
            } else if constexpr (std::is_member_object_pointer_v<member_type>)
                return std::to_string(settings.*member);
            else
                return {};
        },
        row.target);
}

// Some rows leave their result in the command line's own fields, not in the settings; those are
// shown with words of their own, such as "action 3" for --list-devices. Other kinds go to the
// settings overload above.
std::string shown(const command_line_data &line, const option_row &row)
{
    switch (row.kind) {
    case setting_kind::action:
        return "action " + std::to_string(static_cast<int>(line.action));
    case setting_kind::config:
        return "config " + line.config_path.value_or("(none)");
    case setting_kind::no_config:
        return line.no_config ? "no config" : "config";
    default:
        return shown(line.options.settings, row);
    }
}

// Goes through the table, so a variable added there is cleared as well. Without this, values set
// in the shell that runs the tests would reach environment_read and change the results.
void clear_environment()
{
    for (const option_row &row : options_table()) {
        if (row.variable != nullptr)
            ::unsetenv(row.variable);
    }
}

// Builds an argv the way main gets it: the program name first and a null pointer last, which the
// count leaves out. The words are taken by value because argv needs writable characters, and the
// name is inserted before any pointer is taken, since growing the vector later could leave
// pointers dangling.
bool read_line(std::vector<std::string> words, command_line_data &line)
{
    words.insert(words.begin(), "voiceqa");
    std::vector<char *> argv;
    for (auto &word : words)
        argv.push_back(word.data());
    argv.push_back(nullptr);
    return command_line_read(static_cast<int>(words.size()), argv.data(), line);
}

// A private configuration file holding `text`, removed when it goes.
struct config_text {
    // mkstemp writes the name it chose over the six X's, so this has to be a writable string and
    // holds the real path afterwards.
    std::string path = "/tmp/voiceqa-options-XXXXXX";
    explicit config_text(const std::string &text)
    {
        const int fd = ::mkstemp(path.data()); // mode 0600: keys are read from it
        if (fd >= 0) {
            const auto written = ::write(fd, text.data(), text.size());
            (void)written;
            ::close(fd);
        }
    }
    ~config_text() { ::unlink(path.c_str()); }
    // A copy would unlink the same path when destroyed, while the original may still need it.
    config_text(const config_text &) = delete;
    config_text &operator=(const config_text &) = delete;
};

// The file exists only for the length of the call: config is destroyed once config_file_read has
// returned its result.
bool read_file(const std::string &text, settings_layer &file)
{
    const config_text config(text);
    return config_file_read(config.path, true, file);
}

// One row's value, and what each source it has makes of it: the command line gives a value
// only when the row takes one, and for a key the file's value is checked where it goes.
struct row_case {
    const char *row; // the long option or file name, or the variable of a row without one
    // Null for a row that takes no value from any source. A flag may still have one: it is used in
    // the file and the environment, while on the command line the option stands alone.
    const char *value;
    const char *from_line;        // nullptr: not on the command line
    const char *from_file;        // nullptr: not in the file
    const char *from_environment; // nullptr: not in the environment
};

// Expected texts are what shown() gives after reading, not always the input: a base URL loses its
// final slash, "yes", "true", "1" and "on" all turn a flag on, and VOICEQA_NO_STATUS set to yes
// shows "off" because its member has the opposite sense. A row added to the option table needs a
// case here, or the count in the next test fails.
const row_case row_cases[] = {
    {"DEEPGRAM_BASE_URL", "http://127.0.0.1:8080/", nullptr, nullptr, "http://127.0.0.1:8080"},
    {"ANTHROPIC_BASE_URL", "https://example.org", nullptr, nullptr, "https://example.org"},
    {"VOICEQA_CONNECT_TIMEOUT", "3600", nullptr, nullptr, "3600"},
    {"VOICEQA_STALL_TIMEOUT", "7", nullptr, nullptr, "7"},
    {"VOICEQA_NO_STATUS", "yes", nullptr, nullptr, "off"},
    {"capture-device", "plughw:1", "plughw:1", "plughw:1", "plughw:1"},
    {"playback-device", "pulse", "pulse", "pulse", "pulse"},
    {"seconds", "60", "60", "60", "60"},
    {"input", "q.wav", "q.wav", nullptr, nullptr},
    {"text", "why?", "why?", nullptr, nullptr},
    {"output", "a.wav", "a.wav", nullptr, nullptr},
    {"model", "m-1", "m-1", "m-1", "m-1"},
    {"voice", "v-1", "v-1", "v-1", "v-1"},
    {"stt-model", "s-1", "s-1", "s-1", "s-1"},
    {"language", "es", "es", "es", "es"},
    {"local-voice", "yes", "on", "on", nullptr},
    {"stop-on-silence", "yes", "on", "on", "on"},
    {"silence-ms", "100", "100", "100", nullptr},
    {"stream", "true", "on", "on", "on"},
    {"no-stream", nullptr, "off", nullptr, nullptr},
    {"eager", "1", "on", "on", "on"},
    {"no-eager", nullptr, "off", nullptr, nullptr},
    {"timings", "on", "on", "on", nullptr},
    {"conversation", "yes", "on", "on", "on"},
    {"stop-phrase", "over and out", "over and out", "over and out", nullptr},
    {"max-turns", "1000000", "1000000", "1000000", nullptr},
    {"barge-in", "true", "on", "on", "on"},
    {"system", "Be brief.", "Be brief.", "Be brief.", "Be brief."},
    {"history-turns", "0", "0", "0", nullptr},
    {"history", "h.json", "h.json", "h.json", nullptr},
    {"push-to-talk", "yes", "on", "on", nullptr},
    {"beep", "1", "on", "on", "on"},
    {"json", nullptr, "on", nullptr, nullptr},
    {"list-devices", nullptr, "action 3", nullptr, nullptr},
    {"list-voices", nullptr, "action 6", nullptr, nullptr},
    {"quiet", "yes", "on", "on", nullptr},
    {"verbose", "yes", "on", "on", nullptr},
    {"help", nullptr, "action 1", nullptr, nullptr},
    {"version", nullptr, "action 2", nullptr, nullptr},
    {"check", nullptr, "action 4", nullptr, nullptr},
    {"config", "my.conf", "config my.conf", nullptr, nullptr},
    {"no-config", nullptr, "no config", nullptr, nullptr},
    {"cacert", "ca.pem", "ca.pem", "ca.pem", nullptr},
    {"turn-detection", "fixed", "fixed", "fixed", "fixed"},
    {"deepgram-api-key", "dg-key", nullptr, "dg-key", nullptr},
    {"anthropic-api-key", "an-key", nullptr, "an-key", nullptr},
};

TEST(OptionTable, EveryRowHasItsCaseAndATargetOfItsKind)
{
    // Holds addresses of rows, so two cases for the same row count once, and equal sizes below
    // mean that no row was left out.
    std::set<const option_row *> covered;
    for (const auto &c : row_cases) {
        const option_row *row = row_named(c.row);
        ASSERT_NE(row, nullptr) << c.row;
        covered.insert(row);
        // Checked both ways: an expected value where the row has no such source fails, and so does
        // a source with no expected value.
        EXPECT_EQ(c.from_line != nullptr, (row->sources & on_line) != 0) << c.row;
        EXPECT_EQ(c.from_file != nullptr, (row->sources & in_file) != 0) << c.row;
        EXPECT_EQ(c.from_environment != nullptr,
                  (row->sources & (in_environment | on_from_environment)) != 0)
            << c.row;
    }
    EXPECT_EQ(covered.size(), options_table().size());

    for (const option_row &row : options_table()) {
        const auto &target = row.target;
        // Stays false unless a branch sets it, so a kind paired with the wrong type of member is
        // caught here instead of when an option is read.
        bool fits = false;
        switch (row.kind) {
        case setting_kind::text:
        case setting_kind::base_url:
            fits = std::holds_alternative<std::string settings_data::*>(target);
            break;
        case setting_kind::optional_text:
            fits = std::holds_alternative<std::optional<std::string> settings_data::*>(target);
            break;
        case setting_kind::flag:
        case setting_kind::flag_off:
            fits = std::holds_alternative<bool settings_data::*>(target);
            break;
        case setting_kind::number:
            fits = (std::holds_alternative<std::uint32_t settings_data::*>(target) ||
                    std::holds_alternative<long settings_data::*>(target)) &&
                   row.least <= row.most && row.most > 0;
            break;
        case setting_kind::phrase:
            fits = std::holds_alternative<std::vector<std::string> settings_data::*>(target);
            break;
        case setting_kind::action:
            fits = std::holds_alternative<settings_action>(target);
            break;
        case setting_kind::key:
            // A key is looked up through credentials_key by its variable, not in the settings, so
            // what it needs is a variable and the file as a source.
            fits = row.variable != nullptr && (row.sources & in_file) != 0;
            break;
        case setting_kind::config:
        case setting_kind::no_config:
            fits = std::holds_alternative<std::monostate>(target);
            break;
        }
        EXPECT_TRUE(fits) << (row.name != nullptr ? row.name : row.variable);
        EXPECT_EQ(row.name == nullptr, (row.sources & (on_line | in_file)) == 0);
        // Keys are the exception: they name a variable although neither environment source is set
        // on their row.
        EXPECT_EQ(row.variable == nullptr,
                  (row.sources & (in_environment | on_from_environment)) == 0 &&
                      row.kind != setting_kind::key);
    }
}

TEST(OptionTable, GetoptSeesTheLongOptionsInTheirOrder)
{
    // The order shows in the message for an ambiguous abbreviation.
    const std::vector<std::string> expected = {
        "capture-device", "playback-device", "seconds",       "input",
        "text",           "output",          "model",         "voice",
        "stt-model",      "language",        "local-voice",   "stop-on-silence",
        "silence-ms",     "stream",          "no-stream",     "eager",
        "no-eager",       "timings",         "conversation",  "stop-phrase",
        "max-turns",      "barge-in",        "system",        "history-turns",
        "history",        "push-to-talk",    "beep",          "json",
        "list-devices",   "list-voices",     "quiet",         "verbose",
        "help",           "version",         "check",         "config",
        "no-config",      "cacert",          "turn-detection"};
    std::vector<std::string> names;
    std::set<int> values;
    for (const option *o = options_long(); o->name != nullptr; ++o) {
        names.emplace_back(o->name);
        values.insert(o->val);
        ASSERT_NE(options_of_value(o->val), nullptr) << o->name;
        EXPECT_STREQ(options_of_value(o->val)->name, o->name);
    }
    EXPECT_EQ(names, expected);
    // As many distinct values as names: two options sharing a val could not be told apart once
    // getopt_long returns it.
    EXPECT_EQ(values.size(), names.size());
    // The leading colon makes getopt report a missing argument as ':' and print nothing itself. A
    // letter with a colon after it takes a value, so D, P, d, i, t, o and m do, and s, c, L, q, v,
    // h and V do not.
    EXPECT_STREQ(options_short(), ":D:P:d:i:t:o:m:scLqvhV");
}

TEST(OptionTable, TheHelpNamesEveryLongOptionLetterAndVariable)
{
    const std::string help = settings_usage();
    for (const option_row &row : options_table()) {
        if ((row.sources & on_line) != 0) {
            const std::string option = std::string("--") + row.name;
            bool named = false;
            // A plain find is not enough: "--history" also occurs inside "--history-turns". The
            // search moves on until an occurrence is followed by neither a hyphen nor a lower-case
            // letter.
            for (auto at = help.find(option); at != std::string::npos && !named;
                 at = help.find(option, at + 1)) {
                // Reading at help.size() is allowed and gives a null character, so an option at
                // the very end counts as named.
                const char after = help[at + option.size()];
                named = after != '-' && (after < 'a' || after > 'z');
            }
            EXPECT_TRUE(named) << option;
            if (row.letter != 0) {
                EXPECT_NE(help.find(std::string("  -") + row.letter + ", " + option),
                          std::string::npos)
                    << row.letter;
            }
        }
        if ((row.sources & (in_environment | on_from_environment)) != 0 ||
            row.kind == setting_kind::key) {
            EXPECT_NE(help.find(row.variable), std::string::npos) << row.variable;
        }
    }
}

TEST(OptionTable, EveryRowIsReadFromEachOfItsSources)
{
    for (const auto &c : row_cases) {
        SCOPED_TRACE(c.row);
        clear_environment();
        const option_row &row = *row_named(c.row);
        if (c.from_line != nullptr) {
            const bool takes_value = c.value != nullptr && row.kind != setting_kind::flag;
            std::vector<std::vector<std::string>> spellings = {{std::string("--") + row.name}};
            if (row.letter != 0)
                spellings.push_back({std::string("-") + row.letter});
            // Taken by copy, because the value is appended to it. The seconds row is read as
            // "--seconds 60" and then as "-d 60", each into a new command_line_data, so a value
            // left from the first cannot hide a failure of the second.
            for (auto words : spellings) {
                if (takes_value)
                    words.emplace_back(c.value);
                command_line_data line;
                ASSERT_TRUE(read_line(words, line)) << words[0];
                EXPECT_EQ(shown(line, row), c.from_line) << words[0];
                EXPECT_TRUE(options_gave(line.options, row));
            }
        }
        if (c.from_file != nullptr) {
            settings_layer file;
            ASSERT_TRUE(read_file(std::string(row.name) + " = " + c.value + "\n", file));
            EXPECT_TRUE(options_gave(file, row));
            // A key is not compared in the settings layer but fetched by its variable's name. The
            // environment was cleared above, so that variable is unset and cannot be where the
            // value came from.
            if (row.kind == setting_kind::key)
                EXPECT_EQ(credentials_key(row.variable).value_or("(none)"), c.from_file);
            else
                EXPECT_EQ(shown(file.settings, row), c.from_file);
        }
        if (c.from_environment != nullptr) {
            ::setenv(row.variable, c.value, 1);
            settings_layer environment;
            ASSERT_TRUE(environment_read(environment));
            EXPECT_EQ(shown(environment.settings, row), c.from_environment);
            EXPECT_TRUE(options_gave(environment, row));
        }
    }
    // Leaves nothing set for the tests that follow in the same process.
    clear_environment();
}

TEST(OptionTable, ANumberOutsideItsRangeIsRefusedByEverySource)
{
    clear_environment();
    for (const option_row &row : options_table()) {
        if (row.kind != setting_kind::number)
            continue;
        // One below and one above the range. The arithmetic is done in long, so a least of 0 gives
        // -1 and not a wrapped unsigned number.
        for (const long outside : {static_cast<long>(row.least) - 1, row.most + 1L}) {
            const std::string value = std::to_string(outside);
            SCOPED_TRACE(value);
            if ((row.sources & on_line) != 0) {
                command_line_data line;
                // getopt takes the next word as the value even if it starts with a hyphen, so "-1"
                // arrives as a number out of range and not as an option.
                EXPECT_FALSE(read_line({std::string("--") + row.name, value}, line)) << row.name;
            }
            if ((row.sources & in_file) != 0) {
                settings_layer file;
                EXPECT_FALSE(read_file(std::string(row.name) + " = " + value + "\n", file));
            }
            if ((row.sources & in_environment) != 0) {
                ::setenv(row.variable, value.c_str(), 1);
                settings_layer environment;
                EXPECT_FALSE(environment_read(environment)) << row.variable;
                ::unsetenv(row.variable);
            }
        }
    }
}

// The command line over the environment over the file over the defaults, and the defaults
// that follow from what was given.
struct merge_case {
    std::vector<std::string> line;
    const char *file;
    std::vector<std::pair<const char *, const char *>> environment;
    const char *row;
    const char *expected;
};

// Three rules lie behind the less plain rows. With -c, stream, eager and stop-on-silence go on and
// seconds rises from 5 to 15, but only as defaults: a source that names the option wins, even the
// file. Stop phrases add up within one source, and a higher source replaces the whole list. For
// beep the environment can only turn it on, so VOICEQA_BEEP=0 leaves the file's true standing.
const merge_case merge_cases[] = {
    {{}, "", {}, "model", "claude-haiku-4-5"},
    {{}, "model = f", {}, "model", "f"},
    {{}, "model = f", {{"ANTHROPIC_MODEL", "e"}}, "model", "e"},
    {{"-m", "l"}, "model = f", {{"ANTHROPIC_MODEL", "e"}}, "model", "l"},
    {{}, "model = f", {{"ANTHROPIC_MODEL", ""}}, "model", "f"}, // empty is unset
    {{}, "stop-phrase = a\nstop-phrase = b", {}, "stop-phrase", "a|b"},
    {{"--stop-phrase", "c"}, "stop-phrase = a", {}, "stop-phrase", "c"},
    {{}, "", {}, "stop-phrase", "goodbye|bye|stop|that's all|thank you, goodbye"},
    {{"-c"}, "", {}, "stream", "on"},
    {{"-c"}, "", {}, "eager", "on"},
    {{"-c"}, "", {}, "stop-on-silence", "on"},
    {{"-c"}, "", {}, "seconds", "15"},
    {{"-c", "--no-stream"}, "", {}, "stream", "off"},
    {{"--no-stream", "--stream"}, "", {}, "stream", "on"},
    {{"-c"}, "stream = false", {}, "stream", "off"},
    {{}, "conversation = true", {{"VOICEQA_STREAM", "0"}}, "stream", "off"},
    {{}, "conversation = true", {{"VOICEQA_EAGER", "0"}}, "eager", "off"},
    {{"-c"}, "", {{"VOICEQA_EAGER", "1"}}, "eager", "on"},
    {{}, "", {}, "stream", "off"},
    {{}, "stream = true", {{"VOICEQA_STREAM", "no"}}, "stream", "off"},
    {{"-s"}, "", {}, "seconds", "15"},
    {{"--push-to-talk"}, "", {}, "seconds", "15"},
    {{"-s"}, "seconds = 7", {}, "seconds", "7"},
    {{"-s"}, "", {{"VOICEQA_SECONDS", "8"}}, "seconds", "8"},
    {{"-s", "-d", "9"}, "", {}, "seconds", "9"},
    {{}, "", {}, "seconds", "5"},
    {{"-v"}, "", {}, "timings", "on"},
    {{}, "beep = true", {{"VOICEQA_BEEP", "0"}}, "beep", "on"},
    {{}, "", {{"VOICEQA_BEEP", "yes"}}, "beep", "on"},
    {{}, "quiet = true", {}, "quiet", "on"},
    {{}, "", {{"VOICEQA_NO_STATUS", "0"}}, "VOICEQA_NO_STATUS", "on"},
    {{}, "", {}, "VOICEQA_NO_STATUS", "on"},
    {{}, "", {{"VOICEQA_STOP_ON_SILENCE", "0"}}, "stop-on-silence", "off"},
    {{}, "stop-on-silence = yes", {{"VOICEQA_STOP_ON_SILENCE", "0"}}, "stop-on-silence", "off"},
};

TEST(Settings, EachSourceWinsOverTheOneBelowIt)
{
    for (const auto &c : merge_cases) {
        SCOPED_TRACE(std::string(c.file) + " / " + c.row);
        clear_environment();
        for (const auto &[variable, value] : c.environment)
            ::setenv(variable, value, 1);
        command_line_data line;
        settings_layer file;
        settings_layer environment;
        ASSERT_TRUE(read_line(c.line, line));
        // An empty text still makes a file, so the reader has to accept one with no settings.
        ASSERT_TRUE(read_file(c.file, file));
        ASSERT_TRUE(environment_read(environment));
        // The arguments run from the weakest source to the strongest.
        const settings_data merged = settings_merge(file, environment, line.options);
        EXPECT_EQ(shown(merged, *row_named(c.row)), c.expected);
    }
    clear_environment();
}

} // namespace
