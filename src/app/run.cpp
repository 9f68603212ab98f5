// The program's run: parse, preflight, console setup, then one turn or a conversation.
#include "app/run.hpp"
#include "app/languages.hpp"
#include "app/plan.hpp"
#include "audio/device_list.hpp"
#include "audio/pcm.hpp"
#include "console/account.hpp"

#include "app/check.hpp"
#include "app/conversation.hpp"
#include "app/exit_status.hpp"
#include "app/json_report.hpp"
#include "app/output_target.hpp"
#include "app/report.hpp"
#include "app/settings.hpp"
#include "app/turn.hpp"
#include "app/turn_parts.hpp"
#include "audio/capture.hpp"
#include "audio/playback.hpp"
#include "audio/wav.hpp"
#include "console/account.hpp"
#include "console/messages.hpp"
#include "console/status_line.hpp"
#include "console/streams.hpp"
#include "console/terminal_keys.hpp"
#include "net/session.hpp"
#include "runtime/signals.hpp"
#include "services/credentials.hpp"
#include "services/deepgram_live.hpp"

#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>

namespace {

// What the checks before the turn found, for the run.
struct preflight_data {
    history_run_data history;
    wav_input_data input;
    std::optional<output_target_data> output;
    int audio_fd = -1; // standard output kept for the answer audio (-o -)
};

// Checks what would otherwise fail the turn later: the history file, the question file, the
// keys and the output target. Nothing after printing why not, with the exit status to end with.
std::optional<int> preflight(const settings_data &settings, preflight_data &run)
{
    // A history file that cannot be used is refused before anything else happens.
    if (!conversation_load_history(settings, run.history))
        return exit_usage;

    // A bad question file is a usage error: found before any device or request.
    if (settings.input_path) {
        run.input = wav_open_input(*settings.input_path);
        if (!run.input.problem.empty()) {
            std::fprintf(stderr, msg::bad_input_file, settings.input_path->c_str(),
                         run.input.problem.c_str());
            std::fputs(msg::usage_hint, stderr);
            return exit_usage;
        }
    }

    // A key that no service would take is refused before anything is recorded; both are
    // checked, so one run names every key to mend.
    failure why;
    const bool speech_key_clean = credentials_key_is_clean("DEEPGRAM_API_KEY", why);
    const bool model_key_clean = credentials_key_is_clean("ANTHROPIC_API_KEY", why);
    account_failure(why);
    if (!speech_key_clean || !model_key_clean)
        return exit_stage_failed;

    if (settings.output_path) {
        run.output = check_output(*settings.output_path);
        if (!run.output) {
            std::fputs(msg::usage_hint, stderr);
            return exit_usage;
        }
    }

    // A streamed answer is paid for before it plays: a speaker that cannot play is found
    // before anything is recorded or asked (a conversation tries its devices itself).
    if (settings.stream && !settings.output_path && !settings.conversation) {
        audio_show_library_errors(settings.verbose);
        if (!check_speaker(settings.playback_device))
            return exit_stage_failed;
    }
    return std::nullopt;
}

// With the audio on standard output, the running account moves to standard error; false
// after saying why it cannot.
bool keep_stdout_for_audio(int &audio_fd)
{
    if (console_state().stdout_closed) {
        std::fprintf(stderr, msg::output_failed, "-", std::strerror(EBADF));
        return false;
    }
    std::fflush(stdout);
    audio_fd = ::dup(STDOUT_FILENO);
    if (audio_fd < 0 || ::dup2(STDERR_FILENO, STDOUT_FILENO) < 0) {
        std::fprintf(stderr, msg::output_failed, "-", std::strerror(errno));
        return false;
    }
    console_follow_stdout();
    return true;
}

// The console as the settings ask: -o -, the console's modes, the signals, the report stream
// and the live status line (the keys are opened by the caller, after the line starts);
// false when the run cannot go on.
bool console_setup(const settings_data &settings, int &audio_fd)
{
    if (settings.output_path && *settings.output_path == "-" && !keep_stdout_for_audio(audio_fd))
        return false;
    // A conversation shows what quiet mode shows: the questions, the answers, the errors.
    console_state().quiet = settings.quiet || settings.conversation;
    console_state().verbose = settings.verbose;
    console_state().conversation = settings.conversation;
    audio_show_library_errors(settings.verbose);
    signals_install();
    // A peer that closes mid-upload must fail the exchange, not kill the process.
    std::signal(SIGPIPE, SIG_IGN);
    // For a script: the reports alone on standard output. For a person at a terminal: the
    // live status line, and the keys when asked for.
    if (settings.json && !report_start())
        return false;
    if (curl_global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK)
        return false;
    const bool live_status = settings.live_status && !settings.quiet && !settings.json;
    if (settings.json || (live_status && ::isatty(STDERR_FILENO) && std::getenv("TERM")))
        console_watch_stderr();
    status_start(live_status);
    return true;
}

// One question and its answer; returns the exit status.
int run_turn(const settings_data &settings, preflight_data &run, const app_run_hooks &hooks,
             const cancel_scope &run_scope)
{
    curl_session_data session;
    if (!curl_session_init(session, plan_transfer(settings)))
        session.share.reset(); // each exchange then connects on its own
    // The plain turn's failure lines are kept as they always were.
    session.failures_say_where = settings.stream;
    turn_record record;
    dg_live_data live; // closed at the end of the run
    const cancel_scope turn_scope(&run_scope);
    turn_wiring_data wiring{settings, session, turn_scope};
    wiring.conversation = run.history.kept ? &run.history.conversation : nullptr;
    wiring.input = settings.input_path ? &run.input : nullptr;
    wiring.output = run.output ? &*run.output : nullptr;
    wiring.audio_fd = run.audio_fd;
    wiring.live = settings.stream && !settings.input_path && !settings.text ? &live : nullptr;
    // Asked early only with a key to ask with: a missing one is said once, when it is needed.
    wiring.eager = wiring.live != nullptr && settings.eager && settings.stop_on_silence &&
                   !settings.output_path && credentials_key("ANTHROPIC_API_KEY").has_value();
    wiring.before_upload = hooks.before_upload;
    turn_parts parts(wiring);
    bool completed = false;
    {
        stage_timer timer("turn");
        completed = parts.run(record).stage == nullptr;
    }
    if (completed && run.history.kept)
        completed = conversation_keep_exchange(settings, run.history, record);
    const turn_result result = turn_result_of(completed, record, turn_scope.signal_number());
    turn_end_shown(parts.display(), result, false);
    report_turn(settings, record, result, session.timings, 1);
    std::fflush(stdout);
    if (int signal_number = turn_scope.signal_number()) {
        std::fputs(msg::interrupted, stderr);
        return 128 + signal_number;
    }
    if (settings.timings)
        report_timings(record, session.timings);
    return completed ? exit_completed : exit_stage_failed;
}

// The actions that run no turn; nothing for a run.
std::optional<int> other_action(const settings_parse_data &parsed)
{
    const settings_data &settings = parsed.settings;
    switch (parsed.action) {
    case settings_action::usage_error:
        return exit_usage;
    case settings_action::help:
        std::fputs(settings_usage(), stdout);
        return exit_completed;
    case settings_action::version:
        std::printf(msg::version, VOICEQA_VERSION);
        return exit_completed;
    case settings_action::list_devices: {
        audio_show_library_errors(settings.verbose);
        failure why;
        const std::optional<std::string> listing = audio_list_devices(why);
        if (!listing) {
            account_failure(why);
            return exit_stage_failed;
        }
        std::fputs(listing->c_str(), stdout);
        if (!audio_has_card()) {
            std::fflush(stdout);
            std::fputs(msg::no_sound_card, stderr);
        }
        return exit_completed;
    }
    case settings_action::check:
        return check_run(settings);
    case settings_action::list_voices:
        languages_list_voices();
        return exit_completed;
    case settings_action::run:
        break;
    }
    return std::nullopt;
}

} // namespace

int app_run(int argc, char **argv, const app_run_hooks &hooks)
{
    settings_parse_data parsed = settings_parse(argc, argv);
    if (std::optional<int> status = other_action(parsed))
        return *status;
    const settings_data &settings = parsed.settings;

    preflight_data run;
    if (std::optional<int> status = preflight(settings, run))
        return *status;
    if (!console_setup(settings, run.audio_fd))
        return exit_stage_failed;
    status_scope_data status_line;
    keys_scope_data keys;
    // Without the status line's prompt, one line says which keys to press, quiet or not: a
    // terminal that shows nothing leaves its user waiting for the program.
    if (settings.push_to_talk && !settings.text && !settings.input_path)
        keys_open(!status_shown());

    // Cancelled by the first SIGINT, SIGTERM or SIGHUP; every turn's scope lies inside it.
    const cancel_scope run_scope(signals_interrupted);
    console_state().run = &run_scope;
    int status = settings.conversation ? conversation_run(settings, run.history, run_scope)
                                       : run_turn(settings, run, hooks, run_scope);
    console_state().run = nullptr; // the scope ends here
    if (!report_finish() && status == exit_completed)
        status = exit_stage_failed;
    curl_global_cleanup();
    if (run.audio_fd >= 0)
        ::close(run.audio_fd);
    return status;
}
