// HTTP exchange helpers shared by the service clients: body records, transfer callbacks,
// the options every exchange uses, and reading what a service said in its reply.
#pragma once

#include "app/settings.hpp"
#include "runtime/handles.hpp"

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

inline constexpr std::uint64_t curl_json_reply_cap = 4ULL << 20;
inline constexpr std::uint64_t curl_audio_reply_cap = 32ULL << 20;

// Takes a successful reply body as it arrives, instead of collecting it.
struct curl_stream_data {
    // Called with each chunk of a 2xx body; false stops the transfer.
    bool (*consume)(void *context, const char *bytes, std::size_t size) noexcept = nullptr;
    void *context = nullptr;
};

// A reply body received so far: `size` bytes at `data`, always followed by one zero byte.
struct curl_response_data {
    malloc_ptr data;
    std::uint64_t size = 0;
    std::uint64_t capacity = 0; // bytes allocated at `data`, the zero byte included
    std::uint64_t cap = curl_json_reply_cap;
    bool over_cap = false;
    long status = 0;                          // from the status line, known before the body
    const curl_stream_data *stream = nullptr; // when set, a 2xx body goes there instead
    std::uint64_t streamed = 0;               // bytes handed to the stream
    bool stream_refused = false;              // the stream stopped the transfer
    bool out_of_memory = false;               // storage could not grow for the body
    // When set, a 2xx body that cannot be audio (see curl_reply_may_be_audio) is stopped at
    // its first chunk, before any of it is stored whole or streamed; only its head is kept.
    bool audio_only = false;
    bool not_audio = false; // and this reply was stopped so
    // Of the final reply, as the headers said, cut to fit; bytes that are not printable ASCII
    // are replaced by '?'.
    char content_type[64] = "";
    char content_encoding[32] = "";
};

// Whether a reply carries a content encoding other than "identity" (none is ever asked for).
bool curl_reply_is_encoded(const curl_response_data &response);

// Whether a reply, by its headers, can be audio: it is not declared as JSON, text or markup,
// and is not encoded.
bool curl_reply_may_be_audio(const curl_response_data &response);

// The source of an upload: a borrowed open stream, where its bytes start, and how many.
struct curl_file_data {
    std::FILE *file = nullptr;
    std::uint64_t size = 0;
    std::int64_t start = 0;
    std::uint64_t sent = 0; // of `size`, in the attempt under way
};

// Puts a record in its initial state (an empty string) accepting up to `cap` body bytes;
// returns false when the first byte cannot be allocated.
bool curl_response_init(curl_response_data &response, std::uint64_t cap);

// libcurl write callback: appends the chunk to the curl_response_data at `userp`; returns 0,
// failing the transfer, when storage cannot grow or the reply passes the record's cap.
std::size_t curl_write_callback_response(char *contents, std::size_t size, std::size_t nmemb,
                                         void *userp) noexcept;

// libcurl read callback: feeds the upload from the curl_file_data at `userdata`; returns the
// bytes read, 0 once `size` bytes were sent or the stream ends.
std::size_t curl_read_callback_file(char *ptr, std::size_t size, std::size_t nmemb,
                                    void *userdata) noexcept;

// libcurl header callback: takes the status, content type and content encoding of the reply
// into the curl_response_data at `userdata` as its header lines arrive.
std::size_t curl_header_callback_response(char *buffer, std::size_t size, std::size_t nitems,
                                          void *userdata) noexcept;

// One POST to a service: where, with which headers, and its body (in memory or streamed).
struct curl_exchange_data {
    const char *service = "";  // named in failure reports
    const char *endpoint = ""; // named in timings
    std::string url;
    curl_slist *headers = nullptr; // borrowed
    std::string_view body;         // sent from memory unless `upload` is set
    curl_file_data *upload = nullptr;
    std::uint64_t reply_cap = curl_json_reply_cap;
    const curl_stream_data *stream = nullptr;
    bool audio_reply = false; // a success reply that cannot be audio is stopped at once
    bool get = false;         // a GET without a body instead of the POST
};

// A request ready to send: its headers and body, and the exchange that sends them (which
// borrows both).
struct curl_request_data {
    curl_slist_ptr headers;
    std::string body;
    curl_exchange_data exchange;
};

// How one exchange went, for the timings report.
struct curl_timing_data {
    const char *endpoint = "";
    double connect_s = 0;
    double first_byte_s = 0;
    double total_s = 0;
    long new_connections = 0;
    int attempts = 0;
    std::string request_id; // as the service's reply headers gave it, "none" without one
};

// What the exchanges of one turn share: connections, DNS answers and TLS sessions, so the
// second exchange with a host skips the handshakes; and how each exchange went.
struct curl_session_data {
    curl_share_ptr share;
    std::vector<curl_timing_data> timings;
    std::vector<std::pair<std::string, std::string>> keys; // variable, key: read once
    // The certificates to trust, read once for the run's exchanges; null where libcurl reads
    // them itself (another TLS library, or a store that cannot be read, which it then reports).
    x509_store_ptr ca_store;
    bool ca_store_tried = false;
};

// Sets up the sharing; returns false when libcurl cannot.
bool curl_session_init(curl_session_data &session);

// Watches one transfer for a stall: no byte moved either way for the stall time.
struct curl_watch_data {
    CURL *curl = nullptr;
    std::chrono::steady_clock::duration stall_time{};
    bool connected = false; // until then the connect timeout governs
    std::chrono::steady_clock::time_point moved_at;
    curl_off_t received = 0; // header and body bytes
    curl_off_t sent = 0;
    bool stalled = false;
};

// One attempt at an exchange, set up and under way; libcurl holds pointers into it, so it
// stays where it is until the attempt has ended.
struct curl_transfer_data {
    const curl_exchange_data *exchange = nullptr;
    curl_response_data *response = nullptr;
    curl_easy_ptr curl;
    curl_watch_data watch;
    char error_text[CURL_ERROR_SIZE] = "";
    int attempt = 0; // counts from 0
    // When the stream refused the body because the reply turned out to be a failure (an error
    // event after the status line), the status it counts as for the retry policy.
    long refusal_status = 0;
    // Set before the end when what was streamed may be received again (nothing of it reached
    // the user), so a failure after the first bytes is retried too.
    bool may_repeat = false;
};

enum class curl_outcome {
    done,   // a reply with `status`, for the caller to check
    retry,  // try again after `delay_s`
    failed, // already reported, or interrupted, or refused by the stream
};

struct curl_result_data {
    curl_outcome outcome = curl_outcome::failed;
    long status = 0;
    double delay_s = 0;
};

// Sets up attempt `attempt` of the exchange into `response` (initialised here); false after
// printing why it cannot be.
bool curl_transfer_begin(curl_transfer_data &transfer, const curl_exchange_data &exchange,
                         curl_response_data &response, int attempt, const settings_data &settings,
                         curl_session_data &session);

// Decides, once the attempt ended with `code`, what became of the exchange: records its
// timing, says in verbose mode what is retried, and reports a failure that is final.
curl_result_data curl_transfer_end(curl_transfer_data &transfer, CURLcode code,
                                   const settings_data &settings, curl_session_data &session);

// Performs the exchange (a POST, or a GET when asked) into `response` (initialised here),
// retrying transient failures,
// and returns the HTTP status, or nothing after printing why when the transfer failed. A
// loopback service is never reached through a proxy, and a remote one only through a tunnel.
// A transfer that moves no byte for the stall timeout fails as timed out. A reply stopped
// because it is not audio returns its status, for the caller to report.
std::optional<long> curl_post(const curl_exchange_data &exchange, curl_response_data &response,
                              const settings_data &settings, curl_session_data &session);

// True for a 2xx status; otherwise prints the reply (when `show_reply`) and the failure, and
// returns false.
bool curl_check_status(long status, const char *service, const curl_response_data &response,
                       bool show_reply);

// The service's own error message in an error reply body (JSON of either service, or a
// line of plain text), or nothing.
std::optional<std::string> utils_error_message(std::string_view body);

// The session's key from an environment variable, read the first time it is asked for (as
// utils_read_key reads it) and kept for the session's later exchanges.
std::optional<std::string> utils_session_key(curl_session_data &session, const char *variable,
                                             const char *unset_message, std::FILE *unset_stream);

// Returns the key held by an environment variable; when it is unset or empty prints
// `unset_message` on `unset_stream`, when it holds a control character says so, and returns
// nothing.
std::optional<std::string> utils_read_key(const char *variable, const char *unset_message,
                                          std::FILE *unset_stream);

// The key for `variable`, the environment's unless unset or empty, else the configuration
// file's; unchecked and never printed. Nothing when neither gives one.
std::optional<std::string> utils_key(const char *variable);

// Keeps a key that the configuration file gave for `variable`, to be used where that variable is
// unset or empty.
void utils_set_file_key(const char *variable, std::string key);

// Where the key for `variable` comes from: "environment", "config file", or nothing.
const char *utils_key_origin(const char *variable);

// False, after saying so, when the variable holds a key with a control character; an unset
// or empty variable is left to utils_read_key to report when the key is needed.
bool utils_key_is_clean(const char *variable);

// Returns the text with every invalid UTF-8 sequence replaced by U+FFFD.
std::string utils_utf8_sanitize(std::string_view text);

// Returns the text as it may be shown on a terminal: valid UTF-8, line feeds and tabs stay;
// other C0 controls, DEL, C1 controls and bytes that are not UTF-8 become "\x1b" escapes,
// one for each byte.
std::string utils_terminal_text(std::string_view text);

// Receives the strings of a JSON text as a scan meets them.
struct utils_json_visitor_data {
    // Each string value, with its path: ".results.channels[0].alternatives[0].transcript"
    // (a key's own '.', '[' and '\' are escaped with '\').
    void (*on_string)(void *context, const std::string &path, std::string &value) = nullptr;
    // Each object as it closes, with its path.
    void (*on_object_end)(void *context, const std::string &path) = nullptr;
    void *context = nullptr;
};

// Scans a reply body as JSON without building the document (so a long or deeply nested
// reply costs no memory, and running out of it cannot strand a half-built tree), retrying
// once with invalid UTF-8 replaced; false when it is not JSON. Places deeper than 8 levels
// are not reported. May throw std::bad_alloc.
bool utils_json_scan(std::string_view body, const utils_json_visitor_data &visitor);

// The certificates to trust for HTTPS, chosen as curl chooses them: --cacert, else
// CURL_CA_BUNDLE, else SSL_CERT_FILE and SSL_CERT_DIR (either or both); else the system store:
// its hashed directory alone where it has one, or the library's own default.
struct utils_ca_data {
    std::string file;              // a PEM bundle
    std::string directory;         // hashed certificates, as c_rehash makes them
    const char *origin = nullptr;  // the option or variable that chose them; null: the system's
    bool system_directory = false; // the system's hashed directory stands for its whole store
};
utils_ca_data utils_ca_store(const settings_data &settings);

// Whether a URL's host names this machine: 127.0.0.0/8, [::1] (or a mapped 127.x) or
// localhost, in any case.
bool utils_is_loopback_host(std::string_view host);

// Escapes a value for a URL query.
std::string utils_url_escape(const std::string &value);

// How much the console is told: set once by main before the turn.
struct console_data {
    bool quiet = false;         // only the transcript and answer lines, and errors
    bool verbose = false;       // diagnostics on standard error as well
    bool conversation = false;  // many turns: every message ends its line
    bool stdout_closed = false; // descriptor 1 was closed at start: standard output is lost
    bool stdin_closed = false;  // descriptor 0 was closed at start: it now reads /dev/null
};
console_data &utils_console();

// Opens /dev/null on each closed standard descriptor, so that no file the program opens takes
// its place, and sends standard output through a stream that keeps the reason of the first
// write that failed (every write fails when descriptor 1 was closed). Called first in main.
void utils_console_open();

// Buffers standard output as suits what descriptor 1 now is; called after pointing it
// elsewhere, before anything more is printed.
void utils_console_follow_stdout();

// Sends standard error through a stream that clears the live status line before each write
// and keeps the last diagnostic line written; called before the status line starts.
void utils_console_watch_stderr();

// Once standard error is watched, the line that best says why the turn failed, from what
// was printed since the last forgetting (verbose reports left out), without its line break:
// the last of the program's own ("voiceqa: ...") on standard error, else on standard output,
// else the last line, even unfinished, of standard error, else of standard output.
std::string utils_console_last_diagnostic();
void utils_console_forget_diagnostic();

// Flushes standard output; when some of it could not be written, says why on standard error
// and returns false.
bool utils_console_close();

// Prints a line of the running account unless quiet.
void utils_account(const char *format, ...) __attribute__((format(printf, 1, 2)));

// Prints a line of the running account unless quiet, with `text` shown as
// utils_terminal_text shows it for the format's one %s.
void utils_account_text(const char *format, std::string_view text)
    __attribute__((format(printf, 1, 0)));

// Catches SIGINT, SIGTERM and SIGHUP (unless started with hang-ups ignored): the first only
// marks the turn interrupted, a second ends the process at once. Every signal that ends the
// process first removes the pending files below; SIGXFSZ is ignored, so a write past the
// file size limit fails as a write.
void utils_install_interrupt_handlers();

// Runs `hook` (async-signal-safe, idempotent) before a signal ends the process at once; up to
// four hooks.
void utils_on_signal_exit(void (*hook)() noexcept);

// A file written beside its target under a private temporary name and renamed over the
// target once complete, so the target is only ever its old self or the whole new file. The
// temporary is removed if never renamed: by the destructor, or by a signal that ends the
// process.
struct utils_pending_file_data {
    utils_pending_file_data() = default;
    utils_pending_file_data(const utils_pending_file_data &) = delete;
    utils_pending_file_data &operator=(const utils_pending_file_data &) = delete;
    ~utils_pending_file_data();

    file_ptr file; // open for reading and writing
    int slot = -1; // where the signal handlers find the temporary's name
};

// Creates the temporary beside `target` ("TARGET.XXXXXX", mode 0600); false with errno set.
bool utils_pending_open(utils_pending_file_data &pending, const std::string &target);

// Renames the temporary over `target`; the stream stays open. False with errno set, the
// temporary left for the destructor to remove. The caller flushes first.
bool utils_pending_commit(utils_pending_file_data &pending, const std::string &target);

// The signal that interrupted the turn, or 0.
int utils_interrupted();

// Forgets an interrupt that has been dealt with (an answer stopped), so the run goes on.
void utils_clear_interrupt();

// Sleeps for up to `seconds`, waking early when the turn is interrupted; false if it was.
bool utils_sleep(double seconds);

// Prints a diagnostic line on standard error in verbose mode.
void utils_verbose(const char *format, ...) __attribute__((format(printf, 1, 2)));
