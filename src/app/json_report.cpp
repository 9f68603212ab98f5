// The --json report: field names here are an interface; add new ones, never rename.
#include "app/json_report.hpp"

#include "console/messages.hpp"
#include "console/streams.hpp"
#include "runtime/handles.hpp"

#include <nlohmann/json.hpp>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstring>

namespace {

using ordered_json = nlohmann::ordered_json;

// Null until report_start succeeds and again after report_finish; while it is null, report_write
// and report_finish do nothing, so both may be called without a started report.
file_ptr report_stream;
int report_error = 0; // of the first report that could not be written

// Milliseconds are all a timing needs; more digits would only be noise.
double rounded(double seconds)
{
    // Rounds to the nearest thousandth: 1.23456 becomes 1234.56, then 1235, then 1.235.
    return std::round(seconds * 1000) / 1000;
}

ordered_json text_or_null(const std::optional<std::string> &text)
{
    return text ? ordered_json(*text) : ordered_json(nullptr);
}

ordered_json seconds_or_null(const std::optional<double> &seconds)
{
    return seconds ? ordered_json(rounded(*seconds)) : ordered_json(nullptr);
}

} // namespace

std::string report_json(const report_turn_data &turn)
{
    ordered_json report;
    report["turn"] = turn.turn;
    report["status"] = turn.status;
    // A null char pointer cannot become a JSON string, so it is turned into a JSON null first.
    report["stage"] = turn.stage != nullptr ? ordered_json(turn.stage) : ordered_json(nullptr);
    report["reason"] = text_or_null(turn.reason);
    report["question"] = text_or_null(turn.question);
    report["transcript"] = text_or_null(turn.transcript);
    report["answer"] = text_or_null(turn.answer);
    report["model"] = turn.model;
    report["voice"] = turn.voice;
    ordered_json request_ids = ordered_json::object();
    ordered_json exchanges = ordered_json::array();
    for (const curl_timing_data &exchange : turn.exchanges) {
        // Keyed by endpoint, so a second exchange with the same endpoint replaces the first here,
        // while the array below keeps both.
        request_ids[exchange.endpoint] = text_or_null(exchange.request_id); // the last attempt's
        exchanges.push_back({{"endpoint", exchange.endpoint},
                             {"request_id", text_or_null(exchange.request_id)},
                             {"attempts", exchange.attempts},
                             {"connect_s", rounded(exchange.connect_s)},
                             {"first_byte_s", rounded(exchange.first_byte_s)},
                             {"total_s", rounded(exchange.total_s)}});
    }
    report["request_ids"] = std::move(request_ids);
    report["timings"] = {{"recording_s", seconds_or_null(turn.recording_s)},
                         {"recording_wall_s", seconds_or_null(turn.recording_wall_s)},
                         {"first_sample_s", seconds_or_null(turn.first_sample_s)},
                         {"turn_s", rounded(turn.turn_s)},
                         {"exchanges", std::move(exchanges)}};
    // Null when there is no count at all, which differs from an object with zero asked.
    report["early_answers"] = turn.early_answers
                                  ? ordered_json{{"asked", turn.early_answers->first},
                                                 {"played", turn.early_answers->second}}
                                  : ordered_json(nullptr);
    report["local_voice"] = turn.local_voice;
    report["local_voice_reason"] = text_or_null(turn.local_voice_reason);
    // Indent -1 puts the report on one line, as newlines inside strings are escaped. Invalid UTF-8
    // is replaced; the default handler would throw.
    return report.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace) + "\n";
}

bool report_start()
{
    if (console_state().stdout_closed) {
        std::fprintf(stderr, msg::json_failed, std::strerror(EBADF));
        return false;
    }
    // Text still buffered must leave before descriptor 1 changes, or it would come out on standard
    // error.
    std::fflush(stdout);
    // The copy has to come first, because dup2 closes the old descriptor 1. Afterwards ordinary
    // printf output goes to standard error and only reports reach the original standard output.
    const int fd = ::dup(STDOUT_FILENO);
    if (fd < 0 || ::dup2(STDERR_FILENO, STDOUT_FILENO) < 0) {
        std::fprintf(stderr, msg::json_failed, std::strerror(errno));
        if (fd >= 0)
            ::close(fd);
        return false;
    }
    console_follow_stdout();
    report_stream.reset(::fdopen(fd, "w"));
    if (!report_stream) {
        std::fprintf(stderr, msg::json_failed, std::strerror(errno));
        ::close(fd);
        return false;
    }
    return true;
}

void report_write(const report_turn_data &turn)
{
    // After one failed write no later report is tried, so the failure is told once.
    if (!report_stream || report_error != 0)
        return;
    const std::string line = report_json(turn);
    // Flushed for each report, so a reader gets it at once and a write error shows here.
    if (std::fwrite(line.data(), 1, line.size(), report_stream.get()) != line.size() ||
        std::fflush(report_stream.get()) != 0) {
        // Zero means no failure, so EIO stands in when errno was left unset.
        report_error = errno != 0 ? errno : EIO;
        std::fprintf(stderr, msg::json_failed, std::strerror(report_error));
    }
}

bool report_finish()
{
    if (!report_stream)
        return true;
    // Released first so that the stream is closed once, here, where the result can be checked.
    if (std::fclose(report_stream.release()) != 0 && report_error == 0) {
        report_error = errno;
        std::fprintf(stderr, msg::json_failed, std::strerror(report_error));
    }
    return report_error == 0;
}
