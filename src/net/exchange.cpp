// HTTP exchanges with a service: the request, the blocking exchange with its retries, and
// judging the status of its reply.
#include "net/exchange.hpp"

#include "console/account.hpp"
#include "console/messages.hpp"
#include "net/transfer.hpp"
#include "text/error_text.hpp"
#include "text/utf8.hpp"

#include <cstdio>
#include <utility>

// Runs attempts in a loop over one transfer object, one reply record and one session until an
// attempt gives a status, a failure or an interruption. A refusal such as 404 still comes back as
// a status, so it takes curl_check_status, given the same reply record, to turn it into a report.
std::optional<long> curl_post(const curl_exchange_data &exchange, curl_response_data &response,
                              curl_session_data &session, failure &why)
{
    curl_transfer_data transfer;
    // The loop has no bound of its own: the count goes to each attempt, and only an outcome of
    // retry leads to another.
    for (int attempt = 0;; ++attempt) {
        if (!curl_transfer_begin(transfer, exchange, response, attempt, session)) {
            failure_append(why, std::move(transfer.why));
            return std::nullopt;
        }
        // The transfer blocks, so buffered output would otherwise stay unseen until it ends.
        std::fflush(stdout);
        const CURLcode code = curl_easy_perform(transfer.curl.get());
        const curl_result_data result = curl_transfer_end(transfer, code, session);
        if (result.outcome == curl_outcome::retry) {
            // A cancelled wait adds nothing to `why`, unlike the failure paths.
            if (!cancel_sleep(result.delay_s, exchange.cancel))
                return std::nullopt;
            continue;
        }
        if (result.outcome == curl_outcome::failed) {
            failure_append(why, std::move(transfer.why));
            return std::nullopt;
        }
        return result.status;
    }
}

namespace {

// The one-line report of a non-2xx reply, with the service's own message when the body
// carries one.
void report_http_error(failure &why, const char *service, long status, std::string_view body)
{
    if (auto text = reply_error_text(body))
        failure_say(why, failure_stream::error, msg::http_error_with_text, service, status,
                    terminal_text(*text).c_str());
    else
        failure_say(why, failure_stream::error, msg::http_error, service, status);
}

} // namespace

bool curl_check_status(long status, const char *service, const curl_response_data &response,
                       bool show_reply, failure &why)
{
    // 204 passes, while 304 is reported as an error.
    if (status >= 200 && status < 300)
        return true;
    if (show_reply)
        account_note_text(msg::parsing_response, response.data.get());
    // The explicit size keeps a body with a zero byte inside it whole.
    report_http_error(why, service, status, std::string_view(response.data.get(), response.size));
    return false;
}
