// The option table, and the views of it that getopt and the readers take.
#include "app/options.hpp"

#include <algorithm>
#include <charconv>
#include <cstring>
#include <type_traits>
#include <vector>

namespace {

using sd = settings_data;
// Small enough for a 32-bit long, so the casts of a row's range in options_number lose nothing.
constexpr std::uint32_t most_count = 1000000;

// A row's position is its identity: value_of builds getopt values from it and a layer's `given`
// list stores it. A row with on_line or in_file needs a name, because the lookups compare it
// without a null check. A number row needs its range spelled out, since the default of 0 to 0
// would accept nothing but 0. Two rows may share a member, as "stream" and "no-stream" do.
const option_row rows[] = {
    // Read from the environment alone; the first four are checked first, in this order.
    {nullptr, setting_kind::base_url, in_environment, 0, &sd::deepgram_base_url,
     "DEEPGRAM_BASE_URL"},
    {nullptr, setting_kind::base_url, in_environment, 0, &sd::anthropic_base_url,
     "ANTHROPIC_BASE_URL"},
    {nullptr, setting_kind::number, in_environment, 0, &sd::connect_timeout_s,
     "VOICEQA_CONNECT_TIMEOUT", 1, 3600},
    {nullptr, setting_kind::number, in_environment, 0, &sd::stall_timeout_s,
     "VOICEQA_STALL_TIMEOUT", 1, 3600},
    {nullptr, setting_kind::flag_off, in_environment, 0, &sd::live_status, "VOICEQA_NO_STATUS"},
    // The long options, in getopt's order.
    {"capture-device", setting_kind::text, on_line | in_file | in_environment, 'D',
     &sd::capture_device, "VOICEQA_CAPTURE_DEVICE"},
    {"playback-device", setting_kind::text, on_line | in_file | in_environment, 'P',
     &sd::playback_device, "VOICEQA_PLAYBACK_DEVICE"},
    {"seconds", setting_kind::number, on_line | in_file | in_environment, 'd', &sd::seconds,
     "VOICEQA_SECONDS", 1, 60},
    {"input", setting_kind::optional_text, on_line, 'i', &sd::input_path},
    {"text", setting_kind::optional_text, on_line, 't', &sd::text},
    {"output", setting_kind::optional_text, on_line, 'o', &sd::output_path},
    {"model", setting_kind::text, on_line | in_file | in_environment, 'm', &sd::anthropic_model,
     "ANTHROPIC_MODEL"},
    {"voice", setting_kind::text, on_line | in_file | in_environment, 0, &sd::tts_model,
     "DEEPGRAM_TTS_MODEL"},
    {"stt-model", setting_kind::text, on_line | in_file | in_environment, 0, &sd::stt_model,
     "DEEPGRAM_STT_MODEL"},
    {"language", setting_kind::optional_text, on_line | in_file | in_environment, 0, &sd::language,
     "VOICEQA_LANGUAGE"},
    {"local-voice", setting_kind::flag, on_line | in_file, 0, &sd::local_voice},
    {"stop-on-silence", setting_kind::flag, on_line | in_file | in_environment, 's',
     &sd::stop_on_silence, "VOICEQA_STOP_ON_SILENCE"},
    {"silence-ms", setting_kind::number, on_line | in_file, 0, &sd::silence_ms, nullptr, 100,
     10000},
    {"stream", setting_kind::flag, on_line | in_file | in_environment, 0, &sd::stream,
     "VOICEQA_STREAM"},
    {"no-stream", setting_kind::flag_off, on_line, 0, &sd::stream},
    {"eager", setting_kind::flag, on_line | in_file | in_environment, 0, &sd::eager,
     "VOICEQA_EAGER"},
    {"no-eager", setting_kind::flag_off, on_line, 0, &sd::eager},
    {"timings", setting_kind::flag, on_line | in_file, 0, &sd::timings},
    {"conversation", setting_kind::flag, on_line | in_file | in_environment, 'c', &sd::conversation,
     "VOICEQA_CONVERSATION"},
    {"stop-phrase", setting_kind::phrase, on_line | in_file, 0, &sd::stop_phrases},
    {"max-turns", setting_kind::number, on_line | in_file, 0, &sd::max_turns, nullptr, 1,
     most_count},
    {"barge-in", setting_kind::flag, on_line | in_file | in_environment, 0, &sd::barge_in,
     "VOICEQA_BARGE_IN"},
    {"system", setting_kind::optional_text, on_line | in_file | in_environment, 0, &sd::system,
     "VOICEQA_SYSTEM"},
    {"history-turns", setting_kind::number, on_line | in_file, 0, &sd::history_turns, nullptr, 0,
     most_count},
    {"history", setting_kind::optional_text, on_line | in_file, 0, &sd::history_path},
    {"push-to-talk", setting_kind::flag, on_line | in_file, 0, &sd::push_to_talk},
    {"beep", setting_kind::flag, on_line | in_file | on_from_environment, 0, &sd::beep,
     "VOICEQA_BEEP"},
    {"json", setting_kind::flag, on_line, 0, &sd::json},
    {"list-devices", setting_kind::action, on_line, 'L', settings_action::list_devices},
    {"list-voices", setting_kind::action, on_line, 0, settings_action::list_voices},
    {"quiet", setting_kind::flag, on_line | in_file, 'q', &sd::quiet},
    {"verbose", setting_kind::flag, on_line | in_file, 'v', &sd::verbose},
    {"help", setting_kind::action, on_line, 'h', settings_action::help},
    {"version", setting_kind::action, on_line, 'V', settings_action::version},
    {"check", setting_kind::action, on_line, 0, settings_action::check},
    {"config", setting_kind::config, on_line},
    {"no-config", setting_kind::no_config, on_line},
    {"cacert", setting_kind::optional_text, on_line | in_file, 0, &sd::ca_file},
    {"turn-detection", setting_kind::text, on_line | in_file | in_environment, 0,
     &sd::turn_detection, "VOICEQA_TURN_DETECTION"},
    // Read from the configuration file alone; each stands in for its variable.
    {"deepgram-api-key", setting_kind::key, in_file, 0, {}, "DEEPGRAM_API_KEY"},
    {"anthropic-api-key", setting_kind::key, in_file, 0, {}, "ANTHROPIC_API_KEY"},
};

// Letters are plain ASCII, so a value built from an index can't collide with one.
constexpr int first_long_value = 256; // above every short letter

// "seconds" has the letter 'd' and yields 100; "voice" has none and sits at index 12, so it yields
// 256 + 12 = 268.
int value_of(std::size_t index)
{
    const option_row &row = rows[index];
    return row.letter != 0 ? row.letter : first_long_value + static_cast<int>(index);
}

struct getopt_view_data {
    std::vector<option> long_options;
    std::string short_options = ":";
};

// Built on the first call and not changed afterwards, so the pointers that options_long and
// options_short hand out stay valid for later calls.
const getopt_view_data &getopt_view()
{
    static const getopt_view_data view = [] {
        getopt_view_data made;
        for (std::size_t i = 0; i < std::size(rows); ++i) {
            const option_row &row = rows[i];
            if ((row.sources & on_line) == 0)
                continue;
            // Kinds are listed by exclusion: a new kind takes an argument unless it is added here.
            const bool takes_value =
                row.kind != setting_kind::flag && row.kind != setting_kind::flag_off &&
                row.kind != setting_kind::action && row.kind != setting_kind::no_config;
            made.long_options.push_back(
                {row.name, takes_value ? required_argument : no_argument, nullptr, value_of(i)});
            // 'D' takes a value and adds "D:", while the flag 's' adds just "s".
            if (row.letter != 0) {
                made.short_options += row.letter;
                if (takes_value)
                    made.short_options += ':';
            }
        }
        // getopt_long is given no length and stops at this zero row; without it the scan would run
        // past the vector.
        made.long_options.push_back({nullptr, 0, nullptr, 0});
        return made;
    }();
    return view;
}

// The edits (a letter put in, taken out, changed, or two neighbours swapped) that turn `from`
// into `to`; letters compare without case.
std::size_t edit_distance(std::string_view from, std::string_view to)
{
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    const std::size_t width = to.size() + 1;
    // A flat table in which at(i, j) is the distance between the first i letters of `from` and the
    // first j of `to`; the extra row and column stand for empty prefixes.
    std::vector<std::size_t> d((from.size() + 1) * width);
    auto at = [&](std::size_t i, std::size_t j) -> std::size_t & { return d[i * width + j]; };
    // Reaching an empty prefix takes i removals, and in the next loop building j letters from
    // nothing takes j insertions.
    for (std::size_t i = 0; i <= from.size(); ++i)
        at(i, 0) = i;
    for (std::size_t j = 0; j <= to.size(); ++j)
        at(0, j) = j;
    for (std::size_t i = 1; i <= from.size(); ++i) {
        for (std::size_t j = 1; j <= to.size(); ++j) {
            const bool same = lower(from[i - 1]) == lower(to[j - 1]);
            // The cheapest of dropping a letter of `from`, putting in one of `to`, or pairing the
            // two, which is free when they match.
            at(i, j) =
                std::min({at(i - 1, j) + 1, at(i, j - 1) + 1, at(i - 1, j - 1) + (same ? 0 : 1)});
            // Two crossed neighbours cost one edit instead of two changes: "josn" against "json"
            // takes at(1, 1) + 1 = 1 here, and the matching 'n' keeps the result at 1.
            if (i > 1 && j > 1 && lower(from[i - 1]) == lower(to[j - 2]) &&
                lower(from[i - 2]) == lower(to[j - 1]))
                at(i, j) = std::min(at(i, j), at(i - 2, j - 2) + 1);
        }
    }
    return at(from.size(), to.size());
}

// `row` must refer into the table itself. The subtraction has no meaning for a copy, so rows are
// passed around by reference or pointer.
std::size_t index_of(const option_row &row)
{
    return static_cast<std::size_t>(&row - rows);
}

} // namespace

std::span<const option_row> options_table()
{
    return rows;
}

// The on_line test matters because value_of also gives a number to rows getopt is never told of.
// The '?' and ':' that getopt returns for errors match no row's letter, so they give nullptr.
const option_row *options_of_value(int value)
{
    for (std::size_t i = 0; i < std::size(rows); ++i) {
        if ((rows[i].sources & on_line) != 0 && value_of(i) == value)
            return &rows[i];
    }
    return nullptr;
}

const option *options_long()
{
    return getopt_view().long_options.data();
}

const char *options_short()
{
    return getopt_view().short_options.c_str();
}

// The source test comes first, which keeps the nameless environment rows away from the comparison.
// The match is exact, including case.
const option_row *options_in_file(std::string_view name)
{
    for (const option_row &row : rows) {
        if ((row.sources & in_file) != 0 && name == row.name)
            return &row;
    }
    return nullptr;
}

// The allowance grows with the length of what was typed: up to 5 letters allow 1 edit, 6 to 8
// allow 2, and 9 or more allow 3. So "sytem" may be 1 edit away and finds "system".
const option_row *options_nearest(std::string_view name, unsigned sources)
{
    // Near enough to be a slip of the finger, not merely another short word.
    const std::size_t most = std::max<std::size_t>(1, std::min<std::size_t>(3, name.size() / 3));
    const option_row *nearest = nullptr;
    // Starting one past the allowance means a row must be within it to be taken at all, and the
    // strict comparison below leaves a tie to the earlier row.
    std::size_t best = most + 1;
    for (const option_row &row : rows) {
        if (row.name == nullptr || (row.sources & sources) == 0)
            continue;
        // The lengths alone set a floor on the distance; a long line is never measured.
        const std::size_t length = std::strlen(row.name);
        // Larger minus smaller, since these lengths are unsigned and a plain difference could wrap
        // around.
        if (std::max(length, name.size()) - std::min(length, name.size()) > most)
            continue;
        const std::size_t distance = edit_distance(name, row.name);
        if (distance < best) {
            best = distance;
            nearest = &row;
        }
    }
    return nearest;
}

bool options_line_only(std::string_view name)
{
    // Masking with both bits and comparing with on_line demands the one and forbids the other,
    // whatever environment bits are set: "json" passes, "quiet" does not.
    return std::any_of(std::begin(rows), std::end(rows), [&](const option_row &row) {
        return (row.sources & (on_line | in_file)) == on_line && name == row.name;
    });
}

std::optional<long> options_number(const option_row &row, std::string_view text)
{
    long value = 0;
    const char *end = text.data() + text.size();
    // from_chars skips no spaces and takes no '+', and it reports empty or overflowing text
    // through `ec`. The `ptr` test refuses trailing characters, so for "seconds" (1 to 60) "60" is
    // taken while "60s" and "61" are not.
    auto [ptr, ec] = std::from_chars(text.data(), end, value);
    if (ec != std::errc{} || ptr != end || value < static_cast<long>(row.least) ||
        value > static_cast<long>(row.most))
        return std::nullopt;
    return value;
}

// The type of the row's target picks the member; a row that targets anything else leaves the
// settings untouched.
void options_set_text(settings_data &settings, const option_row &row, std::string_view text)
{
    if (auto *member = std::get_if<std::string sd::*>(&row.target))
        settings.**member = std::string(text);
    else if (auto *optional = std::get_if<std::optional<std::string> sd::*>(&row.target))
        settings.**optional = std::string(text);
}

// The narrowing cast is unchecked, so `number` should come from options_number for the same row,
// whose bounds fit in 32 bits.
void options_set_number(settings_data &settings, const option_row &row, long number)
{
    if (auto *count = std::get_if<std::uint32_t sd::*>(&row.target))
        settings.**count = static_cast<std::uint32_t>(number);
    else if (auto *seconds = std::get_if<long sd::*>(&row.target))
        settings.**seconds = number;
}

void options_set_flag(settings_data &settings, const option_row &row, bool said)
{
    // "stream" and "no-stream" write the same member: `said` true stores true through the first
    // and false through the second.
    if (auto *flag = std::get_if<bool sd::*>(&row.target))
        settings.**flag = row.kind == setting_kind::flag_off ? !said : said;
}

void options_give(settings_layer &layer, const option_row &row)
{
    // An index is stored once however often the option is repeated.
    if (!options_gave(layer, row))
        layer.given.push_back(index_of(row));
}

void options_add_phrase(settings_layer &layer, const option_row &row, std::string_view phrase)
{
    // This does not mark the row, so the caller must call options_give after the first phrase.
    // Marked earlier, the usual phrases would stay in the list; never marked, each new phrase
    // would wipe out the one before it.
    if (!options_gave(layer, row))
        layer.settings.stop_phrases.clear();
    layer.settings.stop_phrases.emplace_back(phrase);
}

void options_copy(settings_data &to, const settings_data &from, const option_row &row)
{
    // A target that is empty or an action is no member pointer, and the compile-time test turns it
    // into a no-op. The value is copied whether or not the source was given it, so callers decide
    // that with options_gave.
    std::visit(
        [&](auto member) {
            if constexpr (std::is_member_object_pointer_v<decltype(member)>)
                to.*member = from.*member;
        },
        row.target);
}

bool options_gave(const settings_layer &layer, const option_row &row)
{
    return std::find(layer.given.begin(), layer.given.end(), index_of(row)) != layer.given.end();
}

bool options_gave_member(const settings_layer &layer, const option_target &target)
{
    // Compares targets and not rows, so a layer that gave "no-stream" also answers true for the
    // member that "stream" sets.
    return std::any_of(layer.given.begin(), layer.given.end(),
                       [&](std::size_t index) { return rows[index].target == target; });
}
