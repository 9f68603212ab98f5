// Run-time settings read from the environment, checked before any device or service is touched.
#include "app/settings.hpp"

#include "app/config_file.hpp"
#include "console/messages.hpp"
#include "net/curl_handles.hpp"
#include "net/url.hpp"
#include "runtime/handles.hpp"
#include "text/utf8.hpp"

#include <getopt.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <vector>

namespace {

constexpr char usage_text[] = R"(Usage: voiceqa [OPTION]...
Ask a question out loud and hear the answer: record, transcribe, ask, speak, play.

Question:
  -D, --capture-device NAME   ALSA capture device (default hw:3)
  -d, --seconds N             record for N seconds, 1 to 60 (default 5)
  -i, --input FILE            take the question audio from FILE instead of recording:
                              raw S16_LE mono 48 kHz PCM, or a 16-bit PCM WAV file;
                              - reads standard input
  -t, --text QUESTION         ask QUESTION; no recording, no transcription
  -s, --stop-on-silence       stop recording once the speaker stops; --seconds is
                              then the longest recording (default 15)
      --silence-ms MS         silence after speech that ends it (default 700)
Answer:
  -P, --playback-device NAME  ALSA playback device (default default)
  -o, --output FILE           write the answer audio to FILE instead of playing it:
                              WAV when FILE ends in .wav, raw PCM otherwise;
                              - writes standard output (the account goes to stderr)
      --stream                stream every stage: speak the answer while it is
                              written and play it while it downloads (the default
                              in a conversation)
      --no-stream             finish each stage before the next begins
      --eager                 ask as soon as the speaker pauses and play the answer
                              once the question has ended (the default in a
                              conversation; needs --stream and --stop-on-silence)
      --no-eager              ask only once the question has ended
Services:
  -m, --model NAME            language model (default claude-haiku-4-5)
      --voice NAME            speech synthesis voice (default aura-2-thalia-en)
      --stt-model NAME        transcription model (default nova-3)
Conversation:
  -c, --conversation          listen, answer and listen again until a closing phrase,
                              a silent listening window or --max-turns; recording
                              stops on silence
      --stop-phrase TEXT      a phrase that ends the conversation (repeatable;
                              replaces goodbye, bye, stop, that's all,
                              thank you, goodbye)
      --max-turns N           end after N answers
      --barge-in              keep listening while the answer plays, cancel its
                              echo, and stop it when you speak over it (not
                              needed with headphones)
      --system TEXT           the instruction the conversation starts from
                              (default "Make it one sentence answer.")
      --history-turns N       earlier exchanges sent with each question (default 20)
      --history FILE          continue the conversation kept in FILE and keep it
                              there after each turn (also for one turn)
Console:
      --push-to-talk          Enter or Space (or SIGUSR1) starts listening, and again
                              ends it; --seconds is then the longest recording
                              (default 15)
      --beep                  a tone when listening starts and ends, and when a turn
                              fails
      --json                  one JSON object per turn on standard output; the
                              running account goes to standard error
Output:
  -q, --quiet                 print only the transcript and answer lines, and errors
  -v, --verbose               add diagnostics on standard error (never a key)
      --timings               report how long each stage took, on standard error
  -L, --list-devices          list the capture and playback devices and exit
  -h, --help                  show this help and exit
  -V, --version               show the version and exit
Setup:
      --check                 check the keys (with each service), the devices, the
                              files and the proxy, without recording or asking; exit
      --config FILE           read settings from FILE (default
                              ~/.config/voiceqa/config: name = value lines with the
                              long option names, and deepgram-api-key and
                              anthropic-api-key in a file only you can read)
      --no-config             read no configuration file
      --cacert FILE           trust the certificates in FILE (PEM) for the services

Environment:
  DEEPGRAM_API_KEY, ANTHROPIC_API_KEY   the service keys (required)
  VOICEQA_CAPTURE_DEVICE, VOICEQA_PLAYBACK_DEVICE, VOICEQA_SECONDS,
  VOICEQA_STOP_ON_SILENCE=1, VOICEQA_STREAM=1, VOICEQA_EAGER=1,
  VOICEQA_CONVERSATION=1, VOICEQA_BARGE_IN=1, VOICEQA_SYSTEM, VOICEQA_BEEP=1,
  ANTHROPIC_MODEL, DEEPGRAM_TTS_MODEL, DEEPGRAM_STT_MODEL
                              defaults for the options above; options win, then
                              the environment, then the configuration file
  VOICEQA_NO_STATUS=1         no live status line on a terminal
  DEEPGRAM_BASE_URL, ANTHROPIC_BASE_URL
                              service addresses (https://, or http:// to loopback)
  VOICEQA_CONNECT_TIMEOUT, VOICEQA_STALL_TIMEOUT
                              seconds to connect, and of no data before a transfer
                              is dropped (defaults 10 and 60)
  CURL_CA_BUNDLE, SSL_CERT_FILE, SSL_CERT_DIR
                              certificates to trust, as curl reads them
  XDG_CONFIG_HOME             where the configuration file is looked for

Exit status:
  0  the turn completed (the conversation ended as asked; every check passed)
  1  a stage failed (device, key, network, service, playback; a check failed)
  2  usage or configuration error; nothing was recorded or sent
  130  interrupted (143 when terminated, 129 on a hang-up)
)";

constexpr long longest_recording_s = 60;

std::optional<long> parse_seconds(std::string_view text, long longest)
{
    long value = 0;
    const auto *end = text.data() + text.size();
    auto [ptr, ec] = std::from_chars(text.data(), end, value);
    if (ec != std::errc{} || ptr != end || value < 1 || value > longest)
        return std::nullopt;
    return value;
}

bool set_recording_length(const char *text, std::uint32_t &seconds)
{
    auto value = parse_seconds(text, longest_recording_s);
    if (!value) {
        std::fprintf(stderr, msg::bad_recording_length, text);
        return false;
    }
    seconds = static_cast<std::uint32_t>(*value);
    return true;
}

// The value of an environment variable, or nothing when it is unset or empty: an empty
// variable means the same as an absent one everywhere.
const char *environment_value(const char *variable)
{
    const char *value = std::getenv(variable);
    return value != nullptr && *value != '\0' ? value : nullptr;
}

bool is_on(const char *variable)
{
    const char *value = environment_value(variable);
    return value != nullptr && (std::strcmp(value, "1") == 0 || std::strcmp(value, "yes") == 0 ||
                                std::strcmp(value, "true") == 0);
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

bool read_base_url(const char *variable, std::string &target)
{
    const char *value = environment_value(variable);
    if (value == nullptr)
        return true;
    auto checked = settings_check_base_url(value);
    if (!checked) {
        const std::string shown = without_userinfo(value);
        std::fprintf(stderr, shown == value ? msg::bad_base_url : msg::base_url_with_userinfo,
                     variable, utils_terminal_text(shown).c_str());
        return false;
    }
    target = *checked;
    return true;
}

bool read_seconds(const char *variable, long longest, long &target)
{
    const char *value = environment_value(variable);
    if (value == nullptr)
        return true;
    auto seconds = parse_seconds(value, longest);
    if (!seconds) {
        std::fprintf(stderr, msg::bad_seconds_setting, variable, longest,
                     utils_terminal_text(value).c_str());
        return false;
    }
    target = *seconds;
    return true;
}

void read_text(const char *variable, std::string &target)
{
    if (const char *value = environment_value(variable))
        target = value;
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
    if (*scheme != "https" && !(*scheme == "http" && utils_is_loopback_host(*host)))
        return std::nullopt;

    std::string normalized = *scheme + "://" + *host;
    if (auto port = part(CURLUPART_PORT))
        normalized += ":" + *port;
    return normalized;
}

namespace {

// Reads the settings from the environment over their defaults; prints what is wrong and
// returns nothing when a value is unusable.
std::optional<settings_data> settings_from_environment(settings_data settings)
{
    long seconds = settings.seconds;
    if (!read_base_url("DEEPGRAM_BASE_URL", settings.deepgram_base_url) ||
        !read_base_url("ANTHROPIC_BASE_URL", settings.anthropic_base_url) ||
        !read_seconds("VOICEQA_CONNECT_TIMEOUT", 3600, settings.connect_timeout_s) ||
        !read_seconds("VOICEQA_STALL_TIMEOUT", 3600, settings.stall_timeout_s) ||
        !read_seconds("VOICEQA_SECONDS", longest_recording_s, seconds))
        return std::nullopt;
    settings.seconds = static_cast<std::uint32_t>(seconds);
    // A variable that is set wins over the configuration file, either way.
    if (environment_value("VOICEQA_STOP_ON_SILENCE") != nullptr)
        settings.stop_on_silence = is_on("VOICEQA_STOP_ON_SILENCE");
    if (environment_value("VOICEQA_STREAM") != nullptr)
        settings.stream = is_on("VOICEQA_STREAM");
    if (environment_value("VOICEQA_EAGER") != nullptr)
        settings.eager = is_on("VOICEQA_EAGER");
    if (environment_value("VOICEQA_CONVERSATION") != nullptr)
        settings.conversation = is_on("VOICEQA_CONVERSATION");
    if (environment_value("VOICEQA_BARGE_IN") != nullptr)
        settings.barge_in = is_on("VOICEQA_BARGE_IN");
    if (const char *system = std::getenv("VOICEQA_SYSTEM"); system && *system)
        settings.system = system;
    read_text("VOICEQA_CAPTURE_DEVICE", settings.capture_device);
    read_text("VOICEQA_PLAYBACK_DEVICE", settings.playback_device);
    read_text("ANTHROPIC_MODEL", settings.anthropic_model);
    read_text("DEEPGRAM_TTS_MODEL", settings.tts_model);
    read_text("DEEPGRAM_STT_MODEL", settings.stt_model);
    return settings;
}

} // namespace

const char *settings_usage()
{
    return usage_text;
}

namespace {

enum long_only_option {
    option_voice = 256,
    option_stt_model,
    option_silence_ms,
    option_stream,
    option_no_stream,
    option_eager,
    option_no_eager,
    option_timings,
    option_stop_phrase,
    option_max_turns,
    option_barge_in,
    option_system,
    option_history_turns,
    option_history,
    // Setup.
    option_check,
    option_config,
    option_no_config,
    option_cacert,
    // The console.
    option_push_to_talk,
    option_beep,
    option_json
};

// A count option's value: a whole number from `least` to `most`.
bool set_count(const char *text, const char *option, std::uint32_t least, std::uint32_t most,
               std::uint32_t &target)
{
    long value = 0;
    const char *end = text + std::strlen(text);
    auto [ptr, ec] = std::from_chars(text, end, value);
    if (ec != std::errc{} || ptr != end || value < static_cast<long>(least) ||
        value > static_cast<long>(most)) {
        std::fprintf(stderr, msg::bad_count, option, text, least, most);
        return false;
    }
    target = static_cast<std::uint32_t>(value);
    return true;
}

bool set_silence_ms(const char *text, unsigned &silence_ms)
{
    long value = 0;
    const char *end = text + std::strlen(text);
    auto [ptr, ec] = std::from_chars(text, end, value);
    if (ec != std::errc{} || ptr != end || value < 100 || value > 10000) {
        std::fprintf(stderr, msg::bad_silence_ms, text);
        return false;
    }
    silence_ms = static_cast<unsigned>(value);
    return true;
}

// The option getopt stopped at, as the user wrote it: "-x" or "--name".
std::string option_name(char **argv, bool is_long)
{
    if (is_long)
        return argv[optind - 1];
    return std::string("-") + static_cast<char>(optopt);
}

// The long option whose value getopt reports for an option given a value it does not take.
const option *option_with_value(const option *long_options, int value)
{
    for (const option *o = long_options; o->name != nullptr; ++o) {
        if (o->val == value)
            return o;
    }
    return nullptr;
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

settings_parse_data usage_error()
{
    std::fputs(msg::usage_hint, stderr);
    return {settings_action::usage_error, {}};
}

} // namespace

settings_parse_data settings_parse(int argc, char **argv)
{
    static const option long_options[] = {
        {"capture-device", required_argument, nullptr, 'D'},
        {"playback-device", required_argument, nullptr, 'P'},
        {"seconds", required_argument, nullptr, 'd'},
        {"input", required_argument, nullptr, 'i'},
        {"text", required_argument, nullptr, 't'},
        {"output", required_argument, nullptr, 'o'},
        {"model", required_argument, nullptr, 'm'},
        {"voice", required_argument, nullptr, option_voice},
        {"stt-model", required_argument, nullptr, option_stt_model},
        {"stop-on-silence", no_argument, nullptr, 's'},
        {"silence-ms", required_argument, nullptr, option_silence_ms},
        {"stream", no_argument, nullptr, option_stream},
        {"no-stream", no_argument, nullptr, option_no_stream},
        {"eager", no_argument, nullptr, option_eager},
        {"no-eager", no_argument, nullptr, option_no_eager},
        {"timings", no_argument, nullptr, option_timings},
        {"conversation", no_argument, nullptr, 'c'},
        {"stop-phrase", required_argument, nullptr, option_stop_phrase},
        {"max-turns", required_argument, nullptr, option_max_turns},
        {"barge-in", no_argument, nullptr, option_barge_in},
        {"system", required_argument, nullptr, option_system},
        {"history-turns", required_argument, nullptr, option_history_turns},
        {"history", required_argument, nullptr, option_history},
        {"push-to-talk", no_argument, nullptr, option_push_to_talk},
        {"beep", no_argument, nullptr, option_beep},
        {"json", no_argument, nullptr, option_json},
        {"list-devices", no_argument, nullptr, 'L'},
        {"quiet", no_argument, nullptr, 'q'},
        {"verbose", no_argument, nullptr, 'v'},
        {"help", no_argument, nullptr, 'h'},
        {"version", no_argument, nullptr, 'V'},
        {"check", no_argument, nullptr, option_check},
        {"config", required_argument, nullptr, option_config},
        {"no-config", no_argument, nullptr, option_no_config},
        {"cacert", required_argument, nullptr, option_cacert},
        {nullptr, 0, nullptr, 0},
    };

    // Options are collected first and applied over the environment afterwards, so --help
    // works whatever the environment holds.
    settings_data flags;
    struct {
        bool capture_device, playback_device, seconds, model, voice, stt_model, silence_ms,
            stop_phrases, stream, eager, history_turns;
    } given{};
    settings_action action = settings_action::run;
    std::optional<std::string> config_path; // given with --config
    bool no_config = false;

    opterr = 0; // our own messages, in our own form
    optind = 0;
    int option = 0;
    while ((option = getopt_long(argc, argv, ":D:P:d:i:t:o:m:scLqvhV", long_options, nullptr)) !=
           -1) {
        switch (option) {
        case 'D':
            flags.capture_device = optarg;
            given.capture_device = true;
            break;
        case 'P':
            flags.playback_device = optarg;
            given.playback_device = true;
            break;
        case 'd':
            if (!set_recording_length(optarg, flags.seconds))
                return usage_error();
            given.seconds = true;
            break;
        case 'i':
            flags.input_path = optarg;
            break;
        case 't':
            flags.text = optarg;
            break;
        case 'o':
            flags.output_path = optarg;
            break;
        case 'm':
            flags.anthropic_model = optarg;
            given.model = true;
            break;
        case option_voice:
            flags.tts_model = optarg;
            given.voice = true;
            break;
        case option_stt_model:
            flags.stt_model = optarg;
            given.stt_model = true;
            break;
        case 's':
            flags.stop_on_silence = true;
            break;
        case option_silence_ms:
            if (!set_silence_ms(optarg, flags.silence_ms))
                return usage_error();
            given.silence_ms = true;
            break;
        case option_stream:
        case option_no_stream:
            flags.stream = option == option_stream;
            given.stream = true;
            break;
        case option_eager:
        case option_no_eager:
            flags.eager = option == option_eager;
            given.eager = true;
            break;
        case option_timings:
            flags.timings = true;
            break;
        case option_barge_in:
            flags.barge_in = true;
            break;
        case 'c':
            flags.conversation = true;
            break;
        case option_stop_phrase:
            if (!given.stop_phrases)
                flags.stop_phrases.clear();
            flags.stop_phrases.emplace_back(optarg);
            given.stop_phrases = true;
            break;
        case option_max_turns:
            if (!set_count(optarg, "--max-turns", 1, 1000000, flags.max_turns))
                return usage_error();
            break;
        case option_system:
            flags.system = optarg;
            break;
        case option_history_turns:
            if (!set_count(optarg, "--history-turns", 0, 1000000, flags.history_turns))
                return usage_error();
            given.history_turns = true;
            break;
        case option_history:
            flags.history_path = optarg;
            break;
        case option_push_to_talk:
            flags.push_to_talk = true;
            break;
        case option_beep:
            flags.beep = true;
            break;
        case option_json:
            flags.json = true;
            break;
        case 'L':
            action = settings_action::list_devices;
            break;
        case option_check:
            action = settings_action::check;
            break;
        case option_config:
            config_path = optarg;
            no_config = false;
            break;
        case option_no_config:
            no_config = true;
            config_path.reset();
            break;
        case option_cacert:
            flags.ca_file = optarg;
            break;
        case 'q':
            flags.quiet = true;
            break;
        case 'v':
            flags.verbose = true;
            break;
        case 'h':
            return {settings_action::help, flags};
        case 'V':
            return {settings_action::version, flags};
        case ':':
            std::fprintf(stderr, msg::missing_argument,
                         option_name(argv, std::strncmp(argv[optind - 1], "--", 2) == 0).c_str());
            return usage_error();
        default:
            // getopt leaves optopt 0 for an unknown or ambiguous long option, and sets it to
            // the option's value for a long option given a value it does not take.
            if (optopt == 0) {
                const std::string written = option_name(argv, true);
                const std::string candidates = ambiguous_candidates(long_options, written);
                if (!candidates.empty()) {
                    const std::string name = written.substr(0, written.find('='));
                    std::fprintf(stderr, msg::ambiguous_option, name.c_str(), candidates.c_str());
                    return usage_error();
                }
            } else if (const struct option *taken = option_with_value(long_options, optopt)) {
                std::fprintf(stderr, msg::unwanted_argument,
                             (std::string("--") + taken->name).c_str());
                return usage_error();
            }
            std::fprintf(stderr, msg::unknown_option, option_name(argv, optopt == 0).c_str());
            return usage_error();
        }
    }
    if (optind < argc) {
        std::fprintf(stderr, msg::unexpected_argument, argv[optind]);
        return usage_error();
    }
    if (flags.input_path && flags.text) {
        std::fputs(msg::input_and_text, stderr);
        return usage_error();
    }

    // Defaults, then the configuration file, then the environment, then the options.
    settings_data from_file;
    config_file_data file;
    if (!no_config) {
        const std::string path = config_path.value_or(config_file_default_path());
        if (!path.empty() && !config_file_read(path, config_path.has_value(), from_file, file))
            return {settings_action::usage_error, {}};
    }
    auto from_environment = settings_from_environment(from_file);
    if (!from_environment)
        return usage_error();
    settings_data settings = *from_environment;
    if (given.capture_device)
        settings.capture_device = flags.capture_device;
    if (given.playback_device)
        settings.playback_device = flags.playback_device;
    if (given.seconds)
        settings.seconds = flags.seconds;
    if (given.model)
        settings.anthropic_model = flags.anthropic_model;
    if (given.voice)
        settings.tts_model = flags.tts_model;
    if (given.stt_model)
        settings.stt_model = flags.stt_model;
    settings.input_path = flags.input_path;
    settings.text = flags.text;
    settings.output_path = flags.output_path;
    settings.quiet = flags.quiet || settings.quiet;
    settings.verbose = flags.verbose || settings.verbose;
    settings.timings = flags.timings || settings.timings || settings.verbose;
    settings.conversation = flags.conversation || settings.conversation;
    settings.barge_in = flags.barge_in || settings.barge_in;
    // The last of --stream and --no-stream wins, then the environment; a conversation
    // streams unless told not to.
    if (given.stream)
        settings.stream = flags.stream;
    else if (environment_value("VOICEQA_STREAM") == nullptr && !config_file_gave(file, "stream"))
        settings.stream = settings.conversation;
    // The same for --eager and --no-eager: a conversation answers eagerly unless told not to.
    if (given.eager)
        settings.eager = flags.eager;
    else if (environment_value("VOICEQA_EAGER") == nullptr && !config_file_gave(file, "eager"))
        settings.eager = settings.conversation;
    if (given.stop_phrases)
        settings.stop_phrases = flags.stop_phrases;
    if (flags.max_turns != 0)
        settings.max_turns = flags.max_turns;
    if (flags.system)
        settings.system = flags.system;
    if (given.history_turns)
        settings.history_turns = flags.history_turns;
    if (flags.history_path)
        settings.history_path = flags.history_path;
    settings.live_status = !is_on("VOICEQA_NO_STATUS");
    settings.push_to_talk = flags.push_to_talk || settings.push_to_talk;
    settings.beep = flags.beep || is_on("VOICEQA_BEEP") || settings.beep;
    settings.json = flags.json;
    if (settings.json && settings.output_path == "-") {
        std::fputs(msg::json_and_audio_on_stdout, stderr);
        return usage_error();
    }
    if (flags.ca_file)
        settings.ca_file = flags.ca_file;
    if (settings.ca_file && ::access(settings.ca_file->c_str(), R_OK) != 0) {
        std::fprintf(stderr, msg::bad_ca_file, utils_terminal_text(*settings.ca_file).c_str(),
                     std::strerror(errno));
        return usage_error();
    }
    if (settings.conversation && (settings.input_path || settings.text || settings.output_path)) {
        std::fputs(msg::conversation_and_one_question, stderr);
        return usage_error();
    }
    // A conversation listens until the speaker stops.
    settings.stop_on_silence =
        flags.stop_on_silence || settings.stop_on_silence || settings.conversation;
    if (given.silence_ms)
        settings.silence_ms = flags.silence_ms;
    // On silence the length is only the longest recording, so its default is longer.
    if ((settings.stop_on_silence || settings.push_to_talk) && !given.seconds &&
        environment_value("VOICEQA_SECONDS") == nullptr && !config_file_gave(file, "seconds"))
        settings.seconds = 15;
    return {action, settings};
}
