// The run-time settings of one turn: service endpoints, models, devices and timeouts.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

struct settings_data {
    std::string deepgram_base_url = "https://api.deepgram.com";
    std::string anthropic_base_url = "https://api.anthropic.com";
    std::string anthropic_model = "claude-haiku-4-5";
    std::string tts_model = "aura-2-thalia-en";
    std::string stt_model = "nova-3";
    std::string capture_device = "hw:3";
    std::string playback_device = "default";
    std::uint32_t seconds = 5;
    long connect_timeout_s = 10;
    long stall_timeout_s = 60;
    std::optional<std::string> input_path;  // question audio from a file instead of recording
    std::optional<std::string> text;        // a typed question: no recording, no transcription
    std::optional<std::string> output_path; // answer audio to a file instead of the speaker
    bool quiet = false;
    bool verbose = false;
    bool stop_on_silence = false; // end the recording when the speaker stops
    unsigned silence_ms = 700;    // silence after speech that ends it
    // "fixed": that silence ends it; "semantic": sooner for a finished sentence, later for an
    // unfinished one (the live transcript's words tell which).
    std::string turn_detection = "fixed";
    bool stream = false;  // play the answer while it downloads
    bool eager = false;   // ask during a pause, play once the question has ended
    bool timings = false; // report how long each stage took
    // Conversation: listen, answer, listen again.
    bool conversation = false;
    std::vector<std::string> stop_phrases = {"goodbye", "bye", "stop", "that's all",
                                             "thank you, goodbye"};
    std::uint32_t max_turns = 0;       // answers before the conversation ends; 0: no limit
    bool barge_in = false;             // listen while the answer plays; speaking stops it
    std::optional<std::string> system; // the instruction, when given; else the history's own
    std::uint32_t history_turns = 20;  // exchanges sent with each question
    std::optional<std::string> history_path;
    // Setup: where the settings came from and whom to trust.
    std::optional<std::string> ca_file;     // certificates to trust instead of the usual store
    std::optional<std::string> config_path; // the configuration file looked for, if any
    // The console: live status line, push-to-talk, earcons, a JSON report per turn.
    bool live_status = true; // on a terminal, unless VOICEQA_NO_STATUS=1
    bool push_to_talk = false;
    bool beep = false;
    bool json = false;
    // Languages: the question's (its transcription, and the voice unless one is named), and
    // the local voice.
    std::optional<std::string> language;
    bool voice_given = false; // the voice was named (option, variable or file)
    bool local_voice = false; // speak with the local voice, never the speech service
};

enum class settings_action { run, help, version, list_devices, check, usage_error, list_voices };

struct settings_parse_data {
    settings_action action = settings_action::run;
    settings_data settings;
};

// What one source gave: its values over the defaults, and the rows of the option table
// (app/options.hpp) it gave them for.
struct settings_layer {
    settings_data settings;
    std::vector<std::size_t> given; // indices into options_table()
};

// What the command line asked for besides the settings.
struct command_line_data {
    settings_action action = settings_action::run;
    settings_layer options;
    std::optional<std::string> config_path; // given with --config
    bool no_config = false;
};

// Reads the command line into `line`, stopping at --help or --version. Returns false after
// printing what is wrong (without the usage hint) on a bad option, value or argument.
bool command_line_read(int argc, char **argv, command_line_data &line);

// Reads the environment's variables into `environment`. Returns false after printing what
// is wrong (without the usage hint) when a value is unusable.
bool environment_read(settings_layer &environment);

// The defaults under the configuration file, under the environment, under the command line,
// and the defaults that depend on what was given: a conversation streams, answers eagerly
// and stops on silence; a recording that stops on its own may last 15 s; --verbose times.
settings_data settings_merge(const settings_layer &file, const settings_layer &environment,
                             const settings_layer &line);

// Checks the settings that do not go together and the certificate file. Returns false after
// printing what is wrong (without the usage hint).
bool settings_check(const settings_data &settings);

// Reads the command line over the environment over the configuration file over the defaults.
// On a bad option or value prints what is wrong and the usage hint (a bad configuration file,
// only its own line), and returns usage_error.
settings_parse_data settings_parse(int argc, char **argv);

// The --help text.
const char *settings_usage();

// Checks a service base URL (scheme, host, optional port, no path) and returns it without a
// trailing slash, or nothing when it is malformed or sends keys in the clear to a remote host.
std::optional<std::string> settings_check_base_url(const std::string &url);
