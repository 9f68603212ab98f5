// The setup check: each thing a turn needs, tried without recording anything or asking a
// question, one line for each.
#include "app/check.hpp"
#include "app/languages.hpp"
#include "app/plan.hpp"
#include "audio/local_voice.hpp"
#include "console/account.hpp"
#include "services/voices.hpp"

#include "audio/capture_file.hpp"
#include "audio/pcm.hpp"
#include "console/messages.hpp"
#include "console/streams.hpp"
#include "net/curl_handles.hpp"
#include "net/exchange.hpp"
#include "net/session.hpp"
#include "net/tls_trust.hpp"
#include "net/url.hpp"
#include "runtime/handles.hpp"
#include "runtime/pending_file.hpp"
#include "services/credentials.hpp"
#include "services/history.hpp"
#include "text/error_text.hpp"
#include "text/utf8.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <csignal>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

namespace {

// A fixed text with its values filled in.
__attribute__((format(printf, 1, 2))) std::string formatted(const char *format, ...)
{
    // vsnprintf writes at most the buffer's size, ending zero included, so a text longer than 1023
    // bytes is cut there: a very long path or URL shortens its line.
    va_list arguments;
    va_start(arguments, format);
    char buffer[1024];
    std::vsnprintf(buffer, sizeof buffer, format, arguments);
    va_end(arguments);
    return buffer;
}

// One tally is passed by reference through all the checks of a run; check_run turns it into the
// exit status, so a check that reports a problem without counting it here would still let the run
// return 0.
struct check_tally_data {
    int failed = 0;
};

// Leaves the tally alone. Name and detail both go through terminal_text because they can carry
// settings, environment values or words taken from a service's reply.
void passed(const std::string &name, const std::string &detail)
{
    std::printf(msg::check_ok, terminal_text(name).c_str(), terminal_text(detail).c_str());
}

// Counts and prints in one step, so a check reports a problem by calling this and needs no result
// of its own. Two calls for two missing models add 2 to the tally.
void failed(check_tally_data &tally, const std::string &name, const std::string &problem)
{
    ++tally.failed;
    std::printf(msg::check_failed, terminal_text(name).c_str(), terminal_text(problem).c_str());
}

// For something that was found but not yet proven to work, such as a key no service has been asked
// about; like passed(), it leaves the tally as it is.
void present(const std::string &name, const std::string &detail)
{
    std::printf(msg::check_present, terminal_text(name).c_str(), terminal_text(detail).c_str());
}

// A field of a JSON object that holds text; empty when there is none.
std::string json_text(const nlohmann::json &object, const char *key)
{
    // A parse that failed without throwing yields a discarded value, which is not an object
    // either, so callers may hand over a parse result unexamined.
    if (!object.is_object())
        return {};
    const auto found = object.find(key);
    // The type is tested before get, which would throw on a number or null; such a field counts as
    // absent.
    return found != object.end() && found->is_string() ? found->get<std::string>() : std::string();
}

// One service key: there, and a plausible key. Returns it when it is. Whether the service
// takes it is the service's own line.
std::optional<std::string> check_key(check_tally_data &tally, const settings_data &settings,
                                     const char *name, const char *variable, const char *file_name)
{
    const auto key = credentials_key(variable);
    if (!key) {
        failed(tally, name, formatted(msg::check_key_unset, variable, file_name));
        return std::nullopt;
    }
    // Accepts the bytes 0x21 to 0x7e. A space, a tab, a line end or any byte of a non-ASCII
    // character fails, since the key is later pasted unchanged into a header line.
    const bool plain = std::all_of(key->begin(), key->end(), [](char c) {
        return static_cast<unsigned char>(c) > 0x20 && static_cast<unsigned char>(c) < 0x7f;
    });
    // A key from the environment is reported by its variable's name, any other by the
    // configuration file's path. The messages below are built from this place and never from the
    // key itself.
    const std::string origin = credentials_key_origin(variable);
    const std::string where =
        origin == "environment"
            ? std::string(variable)
            : formatted(msg::check_key_in_file, settings.config_path.value_or("").c_str());
    if (!plain) {
        failed(tally, name, formatted(msg::check_key_not_plain, where.c_str()));
        return std::nullopt;
    }
    present(name, formatted(msg::check_key_from, where.c_str()));
    return key;
}

// What a service answered to one GET of the check: its status and body, or why there is none.
struct check_reply_data {
    // Stays 0 until an exchange has completed, so it means something only while `problem` is
    // empty.
    long status = 0;
    std::string body;
    std::string problem; // set when there is no status
};

// Sends one GET and hands back whatever status comes of it without judging it: a 404 leaves
// `problem` empty, and the callers decide what it means. `problem` is set only when the headers
// could not be built or the exchange gave no status.
check_reply_data check_get(const settings_data &settings, const char *service,
                           const std::string &url, const std::vector<std::string> &header_lines)
{
    check_reply_data reply;
    curl_slist_ptr headers;
    for (const auto &line : header_lines) {
        // On failure curl_slist_append returns null and leaves the old list intact, still owned by
        // `headers` and freed on return.
        curl_slist *grown = curl_slist_append(headers.get(), line.c_str());
        if (grown == nullptr) {
            reply.problem = msg::check_out_of_memory;
            return reply;
        }
        // Appending to a list that is not empty returns the same head. Ownership must be let go
        // before the reset, or the reset would free the very list it is about to hold.
        headers.release();
        headers.reset(grown);
    }
    // Each request gets a session of its own, with the transfer settings that plan_transfer
    // derives from the run's settings.
    curl_session_data session;
    session.transfer = plan_transfer(settings);
    curl_exchange_data exchange;
    exchange.service = service;
    exchange.endpoint = "check";
    exchange.url = url;
    // Only borrowed: `headers` has to stay alive until curl_post has returned.
    exchange.headers = headers.get();
    exchange.get = true;
    curl_response_data response;
    failure why;
    auto status = curl_post(exchange, response, session, why);
    // Handed on before the status is looked at, whatever the outcome. The reply itself keeps only
    // a line naming the URL.
    account_failure(why);
    if (!status) {
        reply.problem = formatted(msg::check_unreachable, url.c_str());
        return reply;
    }
    reply.status = *status;
    // Copied by size, because the response and its buffer end with this function.
    reply.body.assign(response.data.get(), response.size);
    return reply;
}

// "HTTP 404: what the service said".
std::string reply_said(const check_reply_data &reply)
{
    // Without a readable error text in the body the result is just the status, such as "HTTP 500".
    std::string said = "HTTP " + std::to_string(reply.status);
    if (auto text = reply_error_text(reply.body))
        said += ": " + *text;
    return said;
}

// Tests `problem` first, then the 2xx range: 204 succeeds, while 301 and 404 do not.
bool succeeded(const check_reply_data &reply)
{
    return reply.problem.empty() && reply.status >= 200 && reply.status < 300;
}

// Asks a service for something only a good key may read: its cheapest authenticated GET.
// Returns the reply's body when the key was taken.
std::optional<std::string> check_service(check_tally_data &tally, const settings_data &settings,
                                         const std::optional<std::string> &key, const char *service,
                                         const std::string &url,
                                         const std::vector<std::string> &header_lines,
                                         const char *key_advice)
{
    const std::string name = service;
    // The caller has already built the header line, with an empty text in place of a missing key,
    // so this test is what stops a request from going out without one.
    if (!key) {
        failed(tally, name, msg::check_not_tried);
        return std::nullopt;
    }
    check_reply_data reply = check_get(settings, service, url, header_lines);
    if (!reply.problem.empty()) {
        failed(tally, name, reply.problem);
        return std::nullopt;
    }
    if (succeeded(reply)) {
        passed(name, formatted(msg::check_key_accepted, url.c_str()));
        // The body is a member of a local, which a plain return would copy; the move hands over
        // the whole text instead.
        return std::move(reply.body);
    }
    // 401 and 403 are blamed on the key and get the advice about it. Any other status, such as
    // 500, is reported as the service's failure together with the URL.
    const std::string said = reply_said(reply);
    if (reply.status == 401 || reply.status == 403)
        failed(tally, name, formatted(msg::check_key_refused, said.c_str(), key_advice));
    else
        failed(tally, name, formatted(msg::check_service_failed, said.c_str(), url.c_str()));
    return std::nullopt;
}

// The transcription model (when the run transcribes) and the voice, among the models the key's
// first project may use.
void check_speech_models(check_tally_data &tally, const settings_data &settings,
                         const std::optional<std::string> &key,
                         const std::optional<std::string> &projects, bool transcribes)
{
    // `model` refers to a string inside the settings, so these entries must not outlive them; they
    // live only as long as this function.
    struct wanted_data {
        std::string line;
        const std::string &model;
        const char *kind;   // the list it is looked for in
        const char *option; // that chooses another
    };
    std::vector<wanted_data> wanted;
    if (transcribes)
        wanted.push_back({formatted(msg::check_transcription_model, settings.stt_model.c_str()),
                          settings.stt_model, "stt", "--stt-model"});
    wanted.push_back({formatted(msg::check_voice, settings.tts_model.c_str()), settings.tts_model,
                      "tts", "--voice"});
    // Until the model list has been read, one problem affects every wanted model. Each still gets
    // its own line, so a run that transcribes adds 2 to the tally here and one with a typed
    // question adds 1.
    const auto fail_all = [&](const std::string &problem) {
        for (const auto &model : wanted)
            failed(tally, model.line, problem);
    };
    if (!projects) {
        // Tells a key that is missing from one that is there but brought back no project list.
        fail_all(key ? msg::check_model_untried : msg::check_not_tried);
        return;
    }
    const std::string projects_url = settings.deepgram_base_url + "/v1/projects";
    // Parsing with exceptions off turns bad JSON into a value that is no object. The tests below
    // must keep their order: indexing a const object by a key it lacks is undefined, so contains
    // comes before the lookup.
    const auto listed = nlohmann::json::parse(*projects, nullptr, false);
    if (!listed.is_object() || !listed.contains("projects") || !listed["projects"].is_array()) {
        fail_all(formatted(msg::check_reply_unreadable, projects_url.c_str()));
        return;
    }
    // Has to come before element 0 is read below.
    if (listed["projects"].empty()) {
        fail_all(msg::check_no_project);
        return;
    }
    const std::string project = json_text(listed["projects"][0], "project_id");
    // The id goes into the path as it is: it must not be able to change the path.
    const bool plain_id =
        !project.empty() && std::all_of(project.begin(), project.end(), [](char c) {
            // The cast is needed because isalnum is defined only for unsigned char values and EOF.
            // An id like "a1-b2" passes; "x/../y" is refused for its slashes and dots.
            return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '-' || c == '_';
        });
    if (!plain_id) {
        fail_all(formatted(msg::check_reply_unreadable, projects_url.c_str()));
        return;
    }
    // The project's name is for display only and falls back to the id; the URL is built from the
    // id.
    std::string shown = json_text(listed["projects"][0], "name");
    if (shown.empty())
        shown = project;
    const std::string url = projects_url + "/" + project + "/models";
    // Dereferencing the key relies on `projects` having a value only when the key has one, which
    // holds because check_service returns nothing without a key. A new caller must keep that
    // pairing.
    const check_reply_data reply =
        check_get(settings, msg::speech_service, url, {"Authorization: Token " + *key});
    // The exchange's own problem is preferred over the status text, which would read "HTTP 0" when
    // no answer came.
    if (!reply.problem.empty() || !succeeded(reply)) {
        fail_all(!reply.problem.empty() ? reply.problem
                                        : formatted(msg::check_service_failed,
                                                    reply_said(reply).c_str(), url.c_str()));
        return;
    }
    const auto models = nlohmann::json::parse(reply.body, nullptr, false);
    if (!models.is_object()) {
        fail_all(formatted(msg::check_reply_unreadable, url.c_str()));
        return;
    }
    for (const auto &model : wanted) {
        bool offered = false;
        // A list that is absent or not an array leaves `offered` false, so the model is reported
        // as not offered rather than the reply as unreadable.
        const auto list = models.find(model.kind);
        if (list != models.end() && list->is_array()) {
            // A transcription model is asked for by its canonical name or by its architecture
            // alone ("nova-3"); a voice by its canonical name ("aura-2-thalia-en").
            for (const auto &entry : *list) {
                // One match is enough and later entries cannot undo it. With "nova-3" wanted, an
                // stt entry whose architecture is "nova-3" matches whatever its canonical name;
                // for tts the second field compared is `name`. The kind is wrapped in a string so
                // that text is compared, not pointers.
                offered =
                    offered || json_text(entry, "canonical_name") == model.model ||
                    json_text(entry, model.kind == std::string("stt") ? "architecture" : "name") ==
                        model.model;
            }
        }
        if (offered)
            passed(model.line, formatted(msg::check_model_offered, shown.c_str()));
        else
            failed(tally, model.line,
                   formatted(msg::check_model_not_offered, shown.c_str(), model.option));
    }
}

// The language model, looked up by the name the run asks for (an id or an alias).
void check_language_model(check_tally_data &tally, const settings_data &settings,
                          const std::optional<std::string> &key, bool key_taken)
{
    const std::string name = formatted(msg::check_language_model, settings.anthropic_model.c_str());
    // `key_taken` says whether listing the models succeeded. If it did not, a second request would
    // most likely fail for the same reason, so the model is marked untried.
    if (!key || !key_taken) {
        failed(tally, name, key ? msg::check_model_untried : msg::check_not_tried);
        return;
    }
    // Escaping keeps the name within one path segment: "a/b" becomes "a%2Fb". A failed handle and
    // a failed escape both leave `escaped` null and end in the same out-of-memory line.
    curl_easy_ptr escaper(curl_easy_init());
    curl_text_ptr escaped(escaper
                              ? curl_easy_escape(escaper.get(), settings.anthropic_model.c_str(),
                                                 static_cast<int>(settings.anthropic_model.size()))
                              : nullptr);
    if (!escaped) {
        failed(tally, name, msg::check_out_of_memory);
        return;
    }
    const std::string url = settings.anthropic_base_url + "/v1/models/" + escaped.get();
    const check_reply_data reply =
        check_get(settings, msg::language_model_service, url,
                  {"x-api-key: " + *key, "anthropic-version: 2023-06-01"});
    if (!reply.problem.empty()) {
        failed(tally, name, reply.problem);
    } else if (succeeded(reply)) {
        // The service answers an alias with the id of the model behind it, and that id is shown.
        // If the body cannot be parsed or has no id, the name from the settings stands in; the
        // check passes either way.
        std::string id = json_text(nlohmann::json::parse(reply.body, nullptr, false), "id");
        passed(name, formatted(msg::check_model_known,
                               (id.empty() ? settings.anthropic_model : id).c_str()));
    } else if (reply.status == 404) {
        // A 404 here points at the model's name, since the key was already accepted for the list,
        // so the advice is the option that chooses another model.
        failed(tally, name,
               formatted(msg::check_model_unknown, reply_said(reply).c_str(), "--model"));
    } else {
        failed(tally, name,
               formatted(msg::check_service_failed, reply_said(reply).c_str(), url.c_str()));
    }
}

// audio_probe returns a problem text or nothing. `capture` picks the direction to try, the word in
// the line's name and the option recommended on failure, so the three stay in step.
void check_device(check_tally_data &tally, const std::string &device, bool capture)
{
    const std::string name =
        formatted(msg::check_device_name, capture ? "capture" : "playback", device.c_str());
    if (auto problem = audio_probe(device, capture))
        failed(tally, name,
               formatted(msg::check_device_failed, problem->c_str(),
                         capture ? "--capture-device" : "--playback-device"));
    else
        passed(name, msg::check_device_ok);
}

// A file that a turn writes by replacing it whole: a temporary beside it must be possible.
void check_writable(check_tally_data &tally, const std::string &name, const std::string &path)
{
    struct stat info {};
    int error = 0;
    // A directory is refused outright: a temporary might well be created beside it, but a file
    // cannot be renamed over a directory.
    if (::stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode)) {
        error = EISDIR;
    } else if (::stat(path.c_str(), &info) == 0 && !S_ISREG(info.st_mode)) {
        // Something like /dev/null or a named pipe is not replaced, so write permission on it is
        // what counts and no temporary is tried.
        error = ::access(path.c_str(), W_OK) == 0 ? 0 : errno;
    } else {
        // Reached for a regular file and also when stat fails, so a path that does not exist yet
        // passes as long as a temporary can be opened for it.
        pending_file_data probe; // removed again at once
        // errno is copied before `probe` goes out of scope, since its cleanup may change it.
        if (!pending_file_open(probe, path))
            error = errno;
    }
    if (error != 0)
        failed(tally, name, formatted(msg::check_not_writable, std::strerror(error)));
    else
        passed(name, msg::check_writable);
}

void check_certificates(check_tally_data &tally, const settings_data &settings)
{
    const tls_trust_data ca = tls_trust_choose(plan_transfer(settings));
    // A null origin means no certificate file or directory was chosen, which leaves the system's
    // store.
    if (ca.origin == nullptr) {
        passed(msg::check_certificates, msg::check_system_store);
        return;
    }
    // The file wins when both a file and a directory are set.
    const std::string &path = ca.file.empty() ? ca.directory : ca.file;
    // Tests only that the path can be read; what it contains is not examined here.
    if (::access(path.c_str(), R_OK) != 0) {
        failed(tally, msg::check_certificates,
               formatted(msg::check_ca_unreadable, ca.origin, path.c_str(), std::strerror(errno)));
        return;
    }
    passed(msg::check_certificates, formatted(msg::check_ca_from, path.c_str(), ca.origin));
}

// The proxy libcurl would take for an https:// service, as it reads the environment.
void check_proxy(check_tally_data &tally, const settings_data &settings)
{
    const char *variable = nullptr;
    const char *value = nullptr;
    // The order matters, as the first variable with a value wins: the https ones come before the
    // general ones, lower case before upper. One that is set but empty is skipped, so an empty
    // https_proxy still lets ALL_PROXY count.
    for (const char *name : {"https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"}) {
        const char *text = std::getenv(name);
        if (text != nullptr && *text != '\0') {
            variable = name;
            value = text;
            break;
        }
    }
    if (value == nullptr) {
        passed(msg::check_proxy, msg::check_no_proxy);
        return;
    }
    curl_url_ptr parsed(curl_url());
    char *scheme = nullptr;
    char *host = nullptr;
    // Guessing the scheme lets "proxy:3128" through as http. Allowing unsupported schemes keeps
    // the parser from rejecting a scheme this libcurl lacks, so the list of known kinds below
    // decides instead. The chain stops at the first failure and leaves the later pointers null.
    const bool usable = parsed &&
                        curl_url_set(parsed.get(), CURLUPART_URL, value,
                                     CURLU_GUESS_SCHEME | CURLU_NON_SUPPORT_SCHEME) == CURLUE_OK &&
                        curl_url_get(parsed.get(), CURLUPART_SCHEME, &scheme, 0) == CURLUE_OK &&
                        curl_url_get(parsed.get(), CURLUPART_HOST, &host, 0) == CURLUE_OK;
    // Strings from curl_url_get belong to the caller. They are taken over before any return, so
    // the scheme is freed even when reading the host failed.
    curl_text_ptr owned_scheme(scheme);
    curl_text_ptr owned_host(host);
    const std::string kind = owned_scheme ? owned_scheme.get() : "";
    const bool known = kind == "http" || kind == "https" || kind == "socks4" || kind == "socks4a" ||
                       kind == "socks5" || kind == "socks5h";
    if (!usable || !known) {
        // Names the variable and at most the scheme, not the value, which may contain a password.
        // Past this point the host is known to be set.
        failed(tally, msg::check_proxy,
               formatted(msg::check_proxy_unusable, variable,
                         (usable ? "scheme " + kind : std::string("malformed")).c_str()));
        return;
    }
    // Its user name and password, if any, are never shown.
    std::string shown = kind + "://" + owned_host.get();
    char *port = nullptr;
    if (curl_url_get(parsed.get(), CURLUPART_PORT, &port, 0) == CURLUE_OK) {
        curl_text_ptr owned_port(port);
        shown += std::string(":") + owned_port.get();
    }
    std::string detail = formatted(msg::check_proxy_tunnel, shown.c_str(), variable);
    int remote = 0;
    // Collects the service hosts that are not loopback, the first after a space and the second
    // after " and ". `remote` counts them.
    for (const std::string *url : {&settings.deepgram_base_url, &settings.anthropic_base_url}) {
        curl_url_ptr service(curl_url());
        char *service_host = nullptr;
        if (service && curl_url_set(service.get(), CURLUPART_URL, url->c_str(), 0) == CURLUE_OK &&
            curl_url_get(service.get(), CURLUPART_HOST, &service_host, 0) == CURLUE_OK) {
            curl_text_ptr owned(service_host);
            if (!url_is_loopback_host(owned.get())) {
                detail += std::string(remote++ == 0 ? " " : " and ") + owned.get();
            }
        }
    }
    // With both services on loopback hosts the proxy has nothing to carry, so the text built so
    // far is replaced.
    if (remote == 0)
        detail = formatted(msg::check_proxy_unused, shown.c_str(), variable);
    passed(msg::check_proxy, detail);
}

// Which voice speaks the answers and which language the questions are transcribed in.
void check_voice_choice(check_tally_data &tally, const settings_data &settings)
{
    // Points into the settings or at a fixed text, so nothing needs freeing.
    const char *heard =
        settings.language ? settings.language->c_str() : msg::check_language_default;
    // A local voice is considered first, so the multilingual setting changes the line only when
    // the service speaks the answers.
    if (settings.local_voice) {
        // Having no local voice for English is taken to mean that local speech cannot be used at
        // all.
        if (local_voice_language("en").empty())
            failed(tally, msg::check_voice_choice, msg::check_voice_unusable);
        else
            passed(msg::check_voice_choice,
                   formatted(msg::check_voice_local, languages_local_language(settings).c_str(),
                             heard));
    } else if (settings.language == std::string(voices_multilingual)) {
        passed(msg::check_voice_choice,
               formatted(msg::check_voice_detected, settings.tts_model.c_str()));
    } else {
        // Also reached when no language is set, since an empty optional never equals a text;
        // `heard` then holds the default wording.
        passed(msg::check_voice_choice,
               formatted(msg::check_voice_service, settings.tts_model.c_str(), heard));
    }
}

} // namespace

bool check_speaker(const std::string &device)
{
    const auto problem = audio_probe(device, false);
    if (!problem)
        return true;
    // Pushes out what is still buffered for standard output, so that the error appears after it
    // when both streams share a terminal.
    std::fflush(stdout);
    std::fputs(msg::playback_open_failed, stderr);
    std::fputc('\n', stderr);
    // A busy device is mended by closing what holds it; any other by choosing another.
    const bool busy = problem->rfind("is busy", 0) == 0;
    std::fprintf(stderr, msg::playback_unusable, terminal_text(device).c_str(), problem->c_str(),
                 busy ? msg::playback_busy_advice : msg::playback_choose_advice);
    return false;
}

// Runs the checks in order of dependence: keys first, then the services that need them, then the
// models that need a service's answer. A failed check does not stop the later ones, so one run
// lists all the problems it finds.
int check_run(const settings_data &settings)
{
    // Only the check lines: not the running account of the exchanges.
    console_state().quiet = true;
    console_state().verbose = settings.verbose;
    audio_show_library_errors(settings.verbose);
    // A write to a closed pipe or connection then returns an error instead of ending the process.
    // This holds for the whole process and is not restored.
    std::signal(SIGPIPE, SIG_IGN);
    // Must come before the first libcurl handle is made; if it fails, the run ends with 1 and no
    // check line.
    if (curl_global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK)
        return 1;
    check_tally_data tally;

    const auto speech_key =
        check_key(tally, settings, msg::check_speech_key, "DEEPGRAM_API_KEY", "deepgram-api-key");
    const auto model_key =
        check_key(tally, settings, msg::check_model_key, "ANTHROPIC_API_KEY", "anthropic-api-key");
    check_certificates(tally, settings);
    check_proxy(tally, settings);
    const auto projects = check_service(tally, settings, speech_key, msg::speech_service,
                                        settings.deepgram_base_url + "/v1/projects",
                                        {"Authorization: Token " + speech_key.value_or("")},
                                        msg::check_deepgram_advice);
    // A question given as text needs no transcription, so only the voice is looked up then.
    check_speech_models(tally, settings, speech_key, projects, !settings.text.has_value());
    // The list's content is not used, only whether it came back: that tells the next check that
    // the key was taken.
    const auto models =
        check_service(tally, settings, model_key, msg::language_model_service,
                      settings.anthropic_base_url + "/v1/models",
                      {"x-api-key: " + model_key.value_or(""), "anthropic-version: 2023-06-01"},
                      msg::check_anthropic_advice);
    check_language_model(tally, settings, model_key, models.has_value());

    // The capture device and the recording file matter only when the question is to be recorded,
    // not when it comes from a file or as text.
    if (!settings.input_path && !settings.text) {
        check_device(tally, settings.capture_device, true);
        check_writable(tally, formatted(msg::check_recording_file, audio_capture_file),
                       audio_capture_file);
    }
    // Answers go to the playback device, to standard output or to a file. Only the first and last
    // have something to try; "-" passes as it is.
    if (!settings.output_path)
        check_device(tally, settings.playback_device, false);
    else if (*settings.output_path == "-")
        passed(formatted(msg::check_output_file, "-"), msg::check_standard_output);
    else
        check_writable(tally, formatted(msg::check_output_file, settings.output_path->c_str()),
                       *settings.output_path);
    check_voice_choice(tally, settings);
    if (settings.history_path) {
        const std::string name = formatted(msg::check_history_file, settings.history_path->c_str());
        // Loaded before the write test, so a history that cannot be used gives one line with that
        // reason and is not probed further.
        history_load_data loaded = history_load(*settings.history_path);
        if (!loaded.problem.empty())
            failed(tally, name, formatted(msg::check_history_unusable, loaded.problem.c_str()));
        else
            check_writable(tally, name, *settings.history_path);
    }
    // Comes after the last request. The handles made by the checks were local to their functions
    // and are gone by now, as libcurl requires.
    curl_global_cleanup();
    return tally.failed == 0 ? 0 : 1;
}
