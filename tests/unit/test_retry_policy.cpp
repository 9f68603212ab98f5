// The retry policy as a table: how each way an attempt can end is decided.
#include "net/retry_policy.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace {

// An HTTP date five seconds after `now` below, and others around it.
constexpr std::time_t now = 1700000000; // Tue, 14 Nov 2023 22:13:20 GMT
constexpr const char *in_5_s = "Tue, 14 Nov 2023 22:13:25 GMT";
// This date and the next lie either side of the one-minute limit: 60 seconds ahead is still
// obeyed, 61 is not.
constexpr const char *in_60_s = "Tue, 14 Nov 2023 22:14:20 GMT";
constexpr const char *in_61_s = "Tue, 14 Nov 2023 22:14:21 GMT";
constexpr const char *ago_5_s = "Tue, 14 Nov 2023 22:13:15 GMT";

using header = std::optional<std::string>;

// Rows are filled by position, so the order of these fields matters. The last two have defaults
// and appear only in rows that need them.
struct row {
    const char *name;
    CURLcode code;
    long status;
    // Counts from 0. The rows treat 2 as the last attempt, which makes three tries in all.
    int attempt;
    // The header fields hold raw text as a server would send it, and `none` stands for an absent
    // header. This one may be seconds or an HTTP date.
    header retry_after;
    header retry_after_ms;
    header should_retry;
    // In these rows `done` ends an attempt that got a reply, even an error status, while `failed`
    // ends one that curl reported as an error.
    retry_verdict verdict;
    double delay_s; // when retried
    bool repeatable = true;
    // The share of the jitter to apply. In the row that uses it, 0.5 turns a backoff of 1.0 into
    // 0.875, an eighth less.
    double jitter = 0;
};

const retry_verdict done = retry_verdict::done;
const retry_verdict retry = retry_verdict::retry;
const retry_verdict failed = retry_verdict::failed;
// Must stay above `rows`: objects in one source file are initialised in order of definition, and
// the table copies this one.
const header none = std::nullopt;

// Backoff doubles from 0.5 to 1.0 between attempts 0 and 1. A server delay outside its range is
// ignored, not clamped: "61" gives 0.5, not 60. A usable retry-after-ms wins over retry-after, but
// "60001" falls back to it and gives 2. The should_retry header can turn a 418 into a retry or
// stop a 500, yet it can't revive a 404 or go past the last attempt.
const std::vector<row> rows = {
    // Replies that succeeded or that asking again would not change.
    {"ok", CURLE_OK, 200, 0, none, none, none, done, 0},
    {"no content", CURLE_OK, 204, 1, none, none, none, done, 0},
    {"bad request", CURLE_OK, 400, 0, none, none, none, done, 0},
    {"unauthorised", CURLE_OK, 401, 0, none, none, none, done, 0},
    {"payment required", CURLE_OK, 402, 0, none, none, none, done, 0},
    {"forbidden", CURLE_OK, 403, 0, none, none, none, done, 0},
    {"not found, even when told to", CURLE_OK, 404, 0, none, none, "true", done, 0},
    {"too large", CURLE_OK, 413, 0, none, none, none, done, 0},
    {"unsupported type", CURLE_OK, 415, 0, none, none, none, done, 0},
    {"another 4xx", CURLE_OK, 418, 0, none, none, none, done, 0},
    {"a redirect", CURLE_OK, 307, 0, none, none, none, done, 0},
    // Statuses worth another try, after the backoff: half a second, then one.
    {"rate limited", CURLE_OK, 429, 0, none, none, none, retry, 0.5},
    {"rate limited again", CURLE_OK, 429, 1, none, none, none, retry, 1.0},
    {"timeout status", CURLE_OK, 408, 0, none, none, none, retry, 0.5},
    {"conflict", CURLE_OK, 409, 0, none, none, none, retry, 0.5},
    {"server error", CURLE_OK, 500, 0, none, none, none, retry, 0.5},
    {"unavailable", CURLE_OK, 503, 1, none, none, none, retry, 1.0},
    {"overloaded", CURLE_OK, 529, 0, none, none, none, retry, 0.5},
    {"jitter shortens the backoff", CURLE_OK, 503, 1, none, none, none, retry, 0.875, true, 0.5},
    {"another 4xx when told to", CURLE_OK, 418, 0, none, none, "true", retry, 0.5},
    {"told not to", CURLE_OK, 500, 0, none, none, "false", done, 0},
    {"the last attempt", CURLE_OK, 500, 2, none, none, none, done, 0},
    {"the last attempt, even when told to", CURLE_OK, 429, 2, "1", none, "true", done, 0},
    {"already heard", CURLE_OK, 503, 0, none, none, none, done, 0, false},
    // The server's own delay, of at most a minute.
    {"retry-after seconds", CURLE_OK, 429, 0, "3", none, none, retry, 3},
    {"retry-after zero", CURLE_OK, 529, 0, "0", none, none, retry, 0},
    {"retry-after a fraction", CURLE_OK, 503, 0, "1.5", none, none, retry, 1.5},
    {"retry-after a minute", CURLE_OK, 429, 0, "60", none, none, retry, 60},
    {"retry-after past a minute", CURLE_OK, 429, 0, "61", none, none, retry, 0.5},
    {"retry-after negative", CURLE_OK, 429, 1, "-1", none, none, retry, 1.0},
    {"retry-after not a number", CURLE_OK, 429, 0, "soon", none, none, retry, 0.5},
    {"retry-after a date", CURLE_OK, 503, 0, in_5_s, none, none, retry, 5},
    {"retry-after a date a minute ahead", CURLE_OK, 503, 0, in_60_s, none, none, retry, 60},
    {"retry-after a date past a minute", CURLE_OK, 503, 0, in_61_s, none, none, retry, 0.5},
    {"retry-after a date gone by", CURLE_OK, 503, 0, ago_5_s, none, none, retry, 0.5},
    {"retry-after-ms", CURLE_OK, 429, 0, none, "10", none, retry, 0.01},
    {"retry-after-ms before retry-after", CURLE_OK, 429, 0, "3", "250", none, retry, 0.25},
    {"retry-after-ms a minute", CURLE_OK, 429, 0, none, "60000", none, retry, 60},
    {"retry-after-ms past a minute", CURLE_OK, 429, 0, "2", "60001", none, retry, 2},
    {"retry-after-ms not a number", CURLE_OK, 429, 0, "2", "soon", none, retry, 2},
    {"retry-after-ms negative", CURLE_OK, 429, 0, none, "-5", none, retry, 0.5},
    // Failures of the connection, without a reply.
    {"cannot connect", CURLE_COULDNT_CONNECT, 0, 0, none, none, none, retry, 0.5},
    {"cannot resolve", CURLE_COULDNT_RESOLVE_HOST, 0, 1, none, none, none, retry, 1.0},
    {"handshake failed", CURLE_SSL_CONNECT_ERROR, 0, 0, none, none, none, retry, 0.5},
    {"send failed", CURLE_SEND_ERROR, 0, 0, none, none, none, retry, 0.5},
    {"receive failed", CURLE_RECV_ERROR, 0, 0, none, none, none, retry, 0.5},
    {"nothing came", CURLE_GOT_NOTHING, 0, 0, none, none, none, retry, 0.5},
    {"cut short", CURLE_PARTIAL_FILE, 0, 0, none, none, none, retry, 0.5},
    {"cut short, out of attempts", CURLE_PARTIAL_FILE, 0, 2, none, none, none, failed, 0},
    {"cut short, already heard", CURLE_PARTIAL_FILE, 0, 0, none, none, none, failed, 0, false},
    // Failures that another try would meet again.
    {"timed out", CURLE_OPERATION_TIMEDOUT, 0, 0, none, none, none, failed, 0},
    {"write refused", CURLE_WRITE_ERROR, 0, 0, none, none, none, failed, 0},
    {"certificate not trusted", CURLE_PEER_FAILED_VERIFICATION, 0, 0, none, none, none, failed, 0},
    {"aborted", CURLE_ABORTED_BY_CALLBACK, 0, 0, none, none, none, failed, 0},
    {"out of memory", CURLE_OUT_OF_MEMORY, 0, 0, none, none, none, failed, 0},
};

TEST(RetryPolicy, DecidesEachWayAnAttemptEnds)
{
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        // A fresh query for each row, so no header or flag carries over from the row before.
        retry_query_data query;
        query.code = r.code;
        query.status = r.status;
        query.repeatable = r.repeatable;
        query.retry_after = r.retry_after;
        query.retry_after_ms = r.retry_after_ms;
        query.should_retry = r.should_retry;
        query.attempt = r.attempt;
        // Jitter and the current time are passed in rather than read by the policy here, which
        // keeps the delays exact and the fixed dates meaningful.
        query.jitter_fraction = r.jitter;
        query.now = now;
        const retry_decision_data decision = retry_policy_decide(query);
        EXPECT_EQ(decision.verdict, r.verdict);
        // Without a retry the delay must be 0, whatever the row says. The comparison allows a few
        // units of rounding, as when 10 milliseconds become 0.01 seconds.
        EXPECT_DOUBLE_EQ(decision.delay_s, r.verdict == retry ? r.delay_s : 0);
    }
}

TEST(RetryPolicy, JitterStaysInItsRange)
{
    // The values are random, so many draws are checked. ASSERT stops at the first one out of range
    // instead of reporting up to a thousand.
    for (int i = 0; i < 1000; ++i) {
        const double fraction = retry_policy_jitter();
        ASSERT_GE(fraction, 0.0);
        // The upper end is excluded: 0 is a valid fraction, 1 is not.
        ASSERT_LT(fraction, 1.0);
    }
}

} // namespace
