// The setup check: each thing a turn needs, tried without recording anything or asking a
// question, one line for each.
#include "check.hpp"

#include "audio.hpp"
#include "handles.hpp"
#include "history.hpp"
#include "messages.hpp"
#include "utils.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

// Tries what a turn would need and prints an ok or failed line for each result, going on after a
// failure so that one run shows every problem it meets. check_run sets up the console and libcurl,
// gets the two keys from check_key and hands them to check_service, which makes one authenticated
// request with each. Results go through passed or failed, and failed alone raises the shared
// tally, which decides the exit status. Devices, the recording file, the answer file and the
// history are tried only when the settings would use them.
struct check_tally_data {
    int failed = 0;
};

// Names and details can hold paths, device names and environment text, so both go through
// utils_terminal_text before they reach the terminal.
void passed(const std::string &name, const std::string &detail)
{
    std::printf(msg::check_ok, utils_terminal_text(name).c_str(),
                utils_terminal_text(detail).c_str());
}

void failed(check_tally_data &tally, const std::string &name, const std::string &problem)
{
    ++tally.failed;
    std::printf(msg::check_failed, utils_terminal_text(name).c_str(),
                utils_terminal_text(problem).c_str());
}

// One service key: there, and a plausible key. Returns it when it is.
std::optional<std::string> check_key(check_tally_data &tally, const char *name,
                                     const char *variable, const char *file_name)
{
    const auto key = utils_key(variable);
    if (!key) {
        failed(tally, name,
               std::string("not set; set ") + variable + " or " + file_name +
                   " in the configuration file");
        return std::nullopt;
    }
    // Accepts bytes 0x21 to 0x7e, so a space, a tab, a trailing newline, DEL or a non-ASCII byte
    // refuses the key. The cast keeps bytes from 0x80 up from counting as negative.
    const bool plain = std::all_of(key->begin(), key->end(), [](char c) {
        return static_cast<unsigned char>(c) > 0x20 && static_cast<unsigned char>(c) < 0x7f;
    });
    const std::string origin = utils_key_origin(variable);
    // For a key from the environment the variable's name is shown, which tells the user what to
    // change; the key itself is not printed.
    const std::string where = origin == "environment" ? std::string(variable) : origin;
    if (!plain) {
        failed(tally, name,
               "the key in " + where +
                   " holds white space or a control character (a stray newline?); set it to "
                   "the key alone");
        return std::nullopt;
    }
    passed(name, "from " + where);
    return key;
}

// Asks a service for something only a good key may read: its cheapest authenticated GET.
void check_service(check_tally_data &tally, const settings_data &settings,
                   const std::optional<std::string> &key, const char *service, const char *url,
                   const std::vector<std::string> &header_lines, const char *key_advice)
{
    const std::string name = service;
    // An unusable key thus gives two failed lines, its own and this one, and no request is sent.
    if (!key) {
        failed(tally, name, "not tried without a usable key");
        return;
    }
    curl_slist_ptr headers;
    for (const auto &line : header_lines) {
        // curl_slist_append returns the head of the list, or null with the old list left intact.
        // The old pointer is released before the reset, as freeing it would free the list that
        // `grown` still heads.
        curl_slist *grown = curl_slist_append(headers.get(), line.c_str());
        if (grown == nullptr) {
            failed(tally, name, "out of memory");
            return;
        }
        headers.release();
        headers.reset(grown);
    }
    curl_session_data session;
    // The exchange borrows the URL and the header list, so both must outlive the call to
    // curl_post.
    curl_exchange_data exchange;
    exchange.service = service;
    exchange.endpoint = "check";
    exchange.url = url;
    exchange.headers = headers.get();
    // Makes the request a GET, despite the name of the function that sends it.
    exchange.get = true;
    curl_response_data response;
    auto status = curl_post(exchange, response, settings, session);
    // No status means that no HTTP reply came at all; an HTTP error has a status and is judged
    // below.
    if (!status) {
        failed(tally, name,
               std::string("cannot reach ") + url +
                   " (see above); check the network, the proxy "
                   "and the certificates");
        return;
    }
    if (*status >= 200 && *status < 300) {
        passed(name, std::string("key accepted by ") + url);
        return;
    }
    std::string said = "HTTP " + std::to_string(*status);
    if (auto text = utils_error_message(std::string_view(response.data.get(), response.size)))
        said += ": " + *text;
    // 401 and 403 blame the key, so the advice is to make another. Other statuses, such as 503,
    // say nothing about the key and get "try again later".
    if (*status == 401 || *status == 403)
        failed(tally, name, "key refused (" + said + "); " + key_advice);
    else
        failed(tally, name, said + " from " + url + "; try again later");
}

void check_device(check_tally_data &tally, const std::string &device, bool capture)
{
    const std::string name = std::string(capture ? "capture" : "playback") + " device " + device;
    // audio_probe returns a problem text, so an empty result is the success.
    if (auto problem = audio_probe(device, capture))
        failed(tally, name,
               *problem + "; choose another with " +
                   (capture ? "--capture-device" : "--playback-device") +
                   " (--list-devices shows them)");
    else
        passed(name, "opens for S16_LE mono 48000 Hz");
}

// A file that a turn writes by replacing it whole: a temporary beside it must be possible.
void check_writable(check_tally_data &tally, const std::string &name, const std::string &path)
{
    struct stat info {};
    int error = 0;
    // stat follows symbolic links, so it is the target that is judged. A directory cannot be
    // replaced by a file, hence EISDIR.
    if (::stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode)) {
        error = EISDIR;
    } else if (::stat(path.c_str(), &info) == 0 && !S_ISREG(info.st_mode)) {
        // For something like /dev/null or a FIFO, its own write permission is asked. access opens
        // nothing, so a FIFO without a reader does not hold up the check.
        error = ::access(path.c_str(), W_OK) == 0 ? 0 : errno;
    } else {
        // Reached for a regular file, for a missing one, and when stat fails. A directory that is
        // missing or not writable shows itself as the errno of this attempt.
        utils_pending_file_data probe; // removed again at once
        if (!utils_pending_open(probe, path))
            error = errno;
    }
    if (error != 0)
        failed(tally, name,
               std::string(std::strerror(error)) + "; choose a path in a directory you can write");
    else
        passed(name, "writable");
}

void check_certificates(check_tally_data &tally, const settings_data &settings)
{
    const utils_ca_data ca = utils_ca_store(settings);
    // A null origin means that no setting names a certificate store.
    if (ca.origin == nullptr) {
        passed("certificates", "the system store");
        return;
    }
    // A file takes precedence over a directory when both are given.
    const std::string &path = ca.file.empty() ? ca.directory : ca.file;
    if (::access(path.c_str(), R_OK) != 0) {
        failed(tally, "certificates",
               std::string(ca.origin) + " names " + path +
                   ", which cannot be read: " + std::strerror(errno) + "; correct or unset it");
        return;
    }
    passed("certificates", path + " (" + ca.origin + ")");
}

// The proxy libcurl would take for an https:// service, as it reads the environment.
void check_proxy(check_tally_data &tally, const settings_data &settings)
{
    const char *variable = nullptr;
    const char *value = nullptr;
    // The first variable with text wins, lower case before upper and the https names before the
    // general ones. An empty variable counts as unset. http_proxy is left out because it does not
    // apply to https URLs.
    for (const char *name : {"https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"}) {
        const char *text = std::getenv(name);
        if (text != nullptr && *text != '\0') {
            variable = name;
            value = text;
            break;
        }
    }
    if (value == nullptr) {
        passed("proxy", "none");
        return;
    }
    curl_url_ptr parsed(curl_url());
    char *scheme = nullptr;
    char *host = nullptr;
    const bool usable = parsed &&
                        curl_url_set(parsed.get(), CURLUPART_URL, value,
                                     CURLU_GUESS_SCHEME | CURLU_NON_SUPPORT_SCHEME) == CURLUE_OK &&
                        curl_url_get(parsed.get(), CURLUPART_SCHEME, &scheme, 0) == CURLUE_OK &&
                        curl_url_get(parsed.get(), CURLUPART_HOST, &host, 0) == CURLUE_OK;
    curl_text_ptr owned_scheme(scheme);
    curl_text_ptr owned_host(host);
    // A null scheme must not reach std::string, and the empty text it becomes is not a known kind.
    const std::string kind = owned_scheme ? owned_scheme.get() : "";
    const bool known = kind == "http" || kind == "https" || kind == "socks4" || kind == "socks4a" ||
                       kind == "socks5" || kind == "socks5h";
    // A value that parses but has a scheme such as ftp is reported as "scheme ftp"; one that does
    // not parse is "malformed".
    if (!usable || !known) {
        failed(tally, "proxy",
               std::string(variable) + " is not a proxy URL libcurl can use (" +
                   (usable ? "scheme " + kind : std::string("malformed")) +
                   "); give scheme://host:port or unset it");
        return;
    }
    // Its user name and password, if any, are never shown.
    std::string shown = kind + "://" + owned_host.get();
    char *port = nullptr;
    // Fails when the value names no port, and then none is shown.
    if (curl_url_get(parsed.get(), CURLUPART_PORT, &port, 0) == CURLUE_OK) {
        curl_text_ptr owned_port(port);
        shown += std::string(":") + owned_port.get();
    }
    std::string detail = shown + " from " + variable + ", as a tunnel for";
    // Counts the hosts that are not loopback and picks the joining word: the first follows " ",
    // the second " and ".
    int remote = 0;
    for (const std::string *url : {&settings.deepgram_base_url, &settings.anthropic_base_url}) {
        curl_url_ptr service(curl_url());
        char *service_host = nullptr;
        if (service && curl_url_set(service.get(), CURLUPART_URL, url->c_str(), 0) == CURLUE_OK &&
            curl_url_get(service.get(), CURLUPART_HOST, &service_host, 0) == CURLUE_OK) {
            curl_text_ptr owned(service_host);
            if (!utils_is_loopback_host(owned.get())) {
                detail += std::string(remote++ == 0 ? " " : " and ") + owned.get();
            }
        }
    }
    // With no remote host the sentence begun above has nothing to end with, so it is replaced
    // whole.
    if (remote == 0)
        detail = shown + " from " + variable + ", not used for loopback services";
    passed("proxy", detail);
}

} // namespace

int check_run(const settings_data &settings)
{
    // Only the check lines: not the running account of the exchanges.
    utils_console().quiet = true;
    utils_console().verbose = settings.verbose;
    audio_show_library_errors(settings.verbose);
    // A write to a closed connection or pipe then returns an error instead of ending the program.
    std::signal(SIGPIPE, SIG_IGN);
    // Must come before the other libcurl calls; on failure the run ends here with status 1 and no
    // check line.
    if (curl_global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK)
        return 1;
    check_tally_data tally;

    const auto speech_key =
        check_key(tally, "speech service key", "DEEPGRAM_API_KEY", "deepgram-api-key");
    const auto model_key =
        check_key(tally, "language model service key", "ANTHROPIC_API_KEY", "anthropic-api-key");
    check_certificates(tally, settings);
    check_proxy(tally, settings);
    // Without a key the header is built with an empty one, but check_service returns before
    // sending it. The temporary URL string lives until the call returns.
    check_service(tally, settings, speech_key, msg::speech_service,
                  (settings.deepgram_base_url + "/v1/projects").c_str(),
                  {"Authorization: Token " + speech_key.value_or("")},
                  "make a key in the Deepgram console and set it");
    check_service(tally, settings, model_key, msg::language_model_service,
                  (settings.anthropic_base_url + "/v1/models").c_str(),
                  {"x-api-key: " + model_key.value_or(""), "anthropic-version: 2023-06-01"},
                  "make a key in the Anthropic console and set it");

    // The microphone and the recording file matter only when the question is neither a file nor
    // text.
    if (!settings.input_path && !settings.text) {
        check_device(tally, settings.capture_device, true);
        check_writable(tally, std::string("recording file ") + audio_capture_file,
                       audio_capture_file);
    }
    if (!settings.output_path)
        check_device(tally, settings.playback_device, false);
    else if (*settings.output_path == "-")
        passed("answer audio file -", "standard output");
    else
        check_writable(tally, "answer audio file " + *settings.output_path, *settings.output_path);
    if (settings.history_path) {
        const std::string name = "history file " + *settings.history_path;
        // The file is read before writing is tried, so an unreadable history gives its own problem
        // and a single line.
        history_load_data loaded = history_load(*settings.history_path);
        if (!loaded.problem.empty())
            failed(tally, name, loaded.problem + "; mend it or choose another file");
        else
            check_writable(tally, name, *settings.history_path);
    }
    curl_global_cleanup();
    return tally.failed == 0 ? 0 : 1;
}
