// Each allocation of a call failed in turn, as curl's torture tests do: each must fail cleanly.
#include "alloc_failure.hpp"
#include "console/streams.hpp"
#include "net/exchange.hpp"
#include "net/http_reply.hpp"
#include "net/session.hpp"
#include "services/anthropic_messages.hpp"
#include "services/deepgram_listen.hpp"
#include "text/error_text.hpp"
#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <new>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace {

// The running account would allocate stdout's buffer on first use, once per process.
class AllocationFailure : public testing::Test {
  protected:
    void SetUp() override
    {
        // The quiet flag belongs to the whole process, so its old value is kept here and put back
        // in TearDown; without that, tests run later in the same process would inherit the
        // silence.
        was_quiet_ = console_state().quiet;
        console_state().quiet = true;
    }
    void TearDown() override { console_state().quiet = was_quiet_; }

  private:
    bool was_quiet_ = false;
};

// Fills a record through the real init and write callback, so its size, capacity and terminator
// are what a transfer would leave. It must be called before arming, or its own allocations would
// be counted. The checks are EXPECT because gtest's ASSERT macros cannot be used in a function
// that returns a value.
curl_response_data record_holding(const std::string &body)
{
    curl_response_data response;
    EXPECT_TRUE(curl_response_init(response, curl_json_reply_cap));
    std::string copy = body;
    EXPECT_EQ(curl_write_callback_response(copy.data(), 1, copy.size(), &response), copy.size());
    return response;
}

// Each case runs twice over: once with nothing failing, to learn how many allocations the append
// makes, then once per allocation with that one failing. A failed append must leave the record
// exactly as it was, apart from the out-of-memory flag.
TEST_F(AllocationFailure, WriteCallbackKeepsTheRecordWhenItCannotGrow)
{
    if (!alloc_failure_covers_malloc())
        GTEST_SKIP() << "AddressSanitizer owns malloc in this build";
    struct growth_case {
        const char *name;
        std::string before;
        std::size_t chunk;
    };
    // Every case has to force a growth. In the last, 100 bytes are held and 1000 arrive, so 1101
    // are needed with the terminator, well past twice what was held.
    const growth_case cases[] = {
        {"first bytes of a fresh record", "", 5},
        {"one byte past a full record", "1234567", 1},
        {"chunk larger than doubling", std::string(100, 'b'), 1000},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // Built before arming, so that the chunk's own heap storage is not among the counted
        // allocations.
        std::string chunk(c.chunk, 'x');

        curl_response_data counted = record_holding(c.before);
        // Armed with 0, nothing fails and the allocations are only counted.
        alloc_failure_arm(0);
        const std::size_t taken =
            curl_write_callback_response(chunk.data(), 1, chunk.size(), &counted);
        const alloc_failure_report baseline = alloc_failure_disarm();
        ASSERT_EQ(taken, chunk.size());
        // With a count of zero the loop below would not run at all and the case would pass without
        // testing anything.
        ASSERT_GE(baseline.allocations, 1) << "the chunk should make the record grow";

        // Allocations are numbered from 1. Each round takes a fresh record, because the retry at
        // the end of a round changes it.
        for (long fail_at = 1; fail_at <= baseline.allocations; ++fail_at) {
            SCOPED_TRACE("allocation " + std::to_string(fail_at));
            curl_response_data response = record_holding(c.before);
            // The address is compared as well as the contents, so a record that moved to new
            // storage despite the failure is noticed.
            const char *old_data = response.data.get();
            const auto old_size = response.size;
            const auto old_capacity = response.capacity;

            alloc_failure_arm(fail_at);
            const std::size_t result =
                curl_write_callback_response(chunk.data(), 1, chunk.size(), &response);
            const alloc_failure_report report = alloc_failure_disarm();

            ASSERT_TRUE(report.failed);
            // libcurl takes any count other than the chunk's size as an error and ends the
            // transfer; zero also says that no part of the chunk was kept.
            EXPECT_EQ(result, 0u);
            EXPECT_TRUE(response.out_of_memory);
            EXPECT_EQ(report.live, 0) << "storage made while failing was not freed";
            EXPECT_EQ(response.data.get(), old_data);
            EXPECT_EQ(response.size, old_size);
            EXPECT_EQ(response.capacity, old_capacity);
            EXPECT_EQ(std::string(response.data.get(), response.size), c.before);
            // Reading at index size stays within the storage because the record keeps a terminator
            // after its last byte, and this must survive the failure too.
            EXPECT_EQ(response.data.get()[response.size], '\0');

            // The transfer may fail, but the record stays usable for its report.
            EXPECT_EQ(curl_write_callback_response(chunk.data(), 1, chunk.size(), &response),
                      chunk.size());
            EXPECT_EQ(std::string(response.data.get(), response.size), c.before + chunk);
        }
    }
}

TEST_F(AllocationFailure, RecordInitReportsItsFirstByte)
{
    if (!alloc_failure_covers_malloc())
        GTEST_SKIP() << "AddressSanitizer owns malloc in this build";
    curl_response_data response;
    // Armed with 1, the very first allocation fails. The record must then still look empty, with
    // no pointer and no capacity that later code could take for real storage.
    alloc_failure_arm(1);
    const bool initialised = curl_response_init(response, curl_json_reply_cap);
    const alloc_failure_report report = alloc_failure_disarm();
    ASSERT_TRUE(report.failed);
    EXPECT_FALSE(initialised);
    EXPECT_EQ(response.data, nullptr);
    EXPECT_EQ(response.size, 0u);
    EXPECT_EQ(response.capacity, 0u);
}

// Serves one loopback HTTP exchange: takes a request with a small body and answers with
// `reply`, in a thread of its own.
class one_reply_server {
  public:
    // The socket is already listening when the constructor returns, so a client may connect before
    // the thread reaches accept. Any failing step returns early with port_ still 0 and no thread
    // started, which is what listening() reports.
    explicit one_reply_server(std::string reply) : reply_(std::move(reply))
    {
        listener_ = socket(AF_INET, SOCK_STREAM, 0);
        // The port stays zero, which lets the kernel pick a free one; getsockname then reads back
        // which it was.
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        if (listener_ < 0 || bind(listener_, reinterpret_cast<sockaddr *>(&address), length) != 0 ||
            listen(listener_, 1) != 0 ||
            getsockname(listener_, reinterpret_cast<sockaddr *>(&address), &length) != 0)
            return;
        port_ = ntohs(address.sin_port);
        thread_ = std::thread([this] { serve(); });
    }
    // The thread holds this object's address, so the object must not be copied.
    one_reply_server(const one_reply_server &) = delete;
    one_reply_server &operator=(const one_reply_server &) = delete;
    // Joins before closing, since the thread uses the listener. The join lasts until serve()
    // returns, so a test that starts a server has to connect to it, or accept keeps waiting.
    ~one_reply_server()
    {
        if (thread_.joinable())
            thread_.join();
        if (listener_ >= 0)
            close(listener_);
    }
    std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
    bool listening() const { return port_ != 0; }

  private:
    void serve()
    {
        const int connection = accept(listener_, nullptr, nullptr);
        if (connection < 0)
            return;
        std::string request;
        char buffer[4096];
        // Waits for the blank line, 4 bytes long, and a body of 2: with the blank line found at
        // offset 150, reading goes on until 156 bytes are in. Closing a socket with unread input
        // can reset the connection and cost the client the reply.
        while (request.find("\r\n\r\n") == std::string::npos ||
               request.size() < request.find("\r\n\r\n") + 4 + 2) {
            const ssize_t got = recv(connection, buffer, sizeof buffer, 0);
            if (got <= 0)
                break;
            request.append(buffer, static_cast<std::size_t>(got));
        }
        // The client may stop reading at any point; that must not end the test process.
        for (std::size_t sent = 0; sent < reply_.size();) {
            // send may take only part of a large reply, hence the loop. MSG_NOSIGNAL turns a
            // closed connection into an error return instead of SIGPIPE.
            const ssize_t put =
                send(connection, reply_.data() + sent, reply_.size() - sent, MSG_NOSIGNAL);
            if (put <= 0)
                break;
            sent += static_cast<std::size_t>(put);
        }
        close(connection);
    }

    std::string reply_;
    int listener_ = -1;
    unsigned short port_ = 0;
    std::thread thread_;
};

// A reply too large for the memory left is reported as that, naming the service, not as
// libcurl's failure to "write received data to disk".
TEST_F(AllocationFailure, ExchangeNamesTheServiceThatRanOutOfMemory)
{
    if (!alloc_failure_covers_malloc())
        GTEST_SKIP() << "AddressSanitizer owns malloc in this build";
    // 2 MiB, twice the 1 MiB at which allocations start to fail below, so the growing reply must
    // meet the limit before the body ends.
    constexpr std::size_t body_size = 2 << 20;
    one_reply_server server("HTTP/1.1 200 OK\r\nContent-Type: audio/l16\r\nContent-Length: " +
                            std::to_string(body_size) + "\r\nConnection: close\r\n\r\n" +
                            std::string(body_size, 'a'));
    ASSERT_TRUE(server.listening());
    curl_session_data session;
    ASSERT_TRUE(curl_session_init(session, transfer_options{}));
    curl_exchange_data exchange;
    exchange.service = "speech service";
    exchange.url = server.url() + "/v1/speak";
    // Exactly the two body bytes that serve() waits for.
    exchange.body = "{}";
    exchange.reply_cap = curl_audio_reply_cap;
    exchange.audio_reply = true;
    curl_response_data response;

    failure why;
    // libcurl's own buffers are far smaller; only the growing reply reaches this size.
    alloc_failure_arm_from_size(1 << 20);
    const std::optional<long> status = curl_post(exchange, response, session, why);
    const alloc_failure_report report = alloc_failure_disarm();

    ASSERT_TRUE(report.failed);
    // No status is returned even though the server's headers said 200: a reply cut short does not
    // count as an answer.
    EXPECT_FALSE(status.has_value());
    EXPECT_EQ(failure_reason(why), "voiceqa: speech service: out of memory reading the reply");
    EXPECT_TRUE(response.out_of_memory);
}

// How one call went with one allocation failed, in a child process: nlohmann::json's
// destructor allocates and is noexcept, so a failure there ends the process.
struct failed_call {
    // The values travel as the child's exit status, so they must fit in its eight bits.
    enum { clean, threw, answered, leaked, not_reached } outcome = clean;
    int signal = 0; // the child was killed by this signal
};

// Forks, arms the failure in the child only, and brings the outcome back as the exit status. The
// parent's allocation counts and heap stay untouched, whatever happens to the child.
template <class Call> failed_call call_failing(long fail_at, Call call)
{
    // Empties the stdio buffers first, so the child does not inherit unwritten text that could be
    // printed twice.
    std::fflush(nullptr);
    const pid_t child = fork();
    if (child == 0) {
        const int null_fd = open("/dev/null", O_WRONLY);
        dup2(null_fd, STDERR_FILENO); // std::terminate's own report, once per allocation
        int outcome = failed_call::clean;
        alloc_failure_arm(fail_at);
        try {
            if (call())
                outcome = failed_call::answered;
        } catch (const std::bad_alloc &) {
            outcome = failed_call::threw;
        }
        const alloc_failure_report report = alloc_failure_disarm();
        // An allocation that never came overrides everything else, as nothing was tested. Leaks
        // are looked at only for a call that otherwise ended cleanly; a throw or an answer keeps
        // its own outcome.
        if (!report.failed)
            outcome = failed_call::not_reached;
        else if (outcome == failed_call::clean && (report.live != 0 || report.overflow))
            outcome = failed_call::leaked;
        // _exit skips exit handlers and static destructors, and keeps the child from returning
        // into gtest and running the remaining tests.
        _exit(outcome);
    }
    int status = 0;
    // The fork's result is tested first: waitpid given -1 would wait for any child at all.
    if (child < 0 || waitpid(child, &status, 0) != child) {
        ADD_FAILURE() << "cannot run the call in a child process";
        return {};
    }
    // The outcome stays clean for a killed child, so callers must look at the signal before the
    // outcome.
    if (WIFSIGNALED(status))
        return {failed_call::clean, WTERMSIG(status)};
    failed_call result;
    result.outcome = static_cast<decltype(result.outcome)>(WEXITSTATUS(status));
    return result;
}

// Each extractor on a reply it reads successfully; with any allocation failed it must
// return nothing, without throwing, crashing or leaking.
TEST_F(AllocationFailure, ReplyExtractorsReturnNothing)
{
    using extractor = std::optional<std::string> (*)(const std::string &);
    // Lambdas without captures convert to one plain function pointer type, which lets extractors
    // with different parameters share a table.
    const extractor transcript = [](const std::string &body) {
        failure why;
        return dg_find_transcript(body.c_str(), why);
    };
    const extractor answer = [](const std::string &body) {
        failure why;
        return find_ai_response(body.c_str(), why);
    };
    const extractor error_message = [](const std::string &body) { return reply_error_text(body); };
    struct extractor_case {
        const char *name;
        extractor extract;
        std::string body;
        std::string expected;
    };
    // In the second case the lone byte E9 is not valid UTF-8 and comes back as EF BF BD, the
    // replacement character U+FFFD. The plain-text case expects the leading blanks gone and only
    // the first line kept.
    const extractor_case cases[] = {
        {"dg_find_transcript", transcript,
         R"({"metadata":{"request_id":"r1","duration":2.5},"results":{"channels":[{"alternatives":)"
         R"([{"transcript":"what is the capital of france","confidence":0.98,"words":[]}]}]}})",
         "what is the capital of france"},
        {"dg_find_transcript, invalid UTF-8 reparsed", transcript,
         "{\"results\":{\"channels\":[{\"alternatives\":[{\"transcript\":\"caf\xE9\"}]}]}}",
         "caf\xEF\xBF\xBD"},
        {"find_ai_response", answer,
         R"({"id":"msg_1","type":"message","role":"assistant","content":[{"type":"thinking",)"
         R"("thinking":"hm"},{"type":"text","text":"Paris is the capital of France."}],)"
         R"("stop_reason":"end_turn","usage":{"input_tokens":18,"output_tokens":9}})",
         "Paris is the capital of France."},
        {"reply_error_text, JSON", error_message,
         R"({"type":"error","error":{"type":"authentication_error","message":"invalid x-api-key"}})",
         "invalid x-api-key"},
        {"reply_error_text, plain text", error_message, "  upstream connect error\r\nmore",
         "upstream connect error"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        alloc_failure_arm(0);
        // The comparison is made while still armed, so the returned string is destroyed before the
        // report is taken; kept any longer, it would count as live.
        const bool found = c.extract(c.body) == c.expected;
        const alloc_failure_report baseline = alloc_failure_disarm();
        ASSERT_TRUE(found);
        ASSERT_FALSE(baseline.overflow);
        ASSERT_EQ(baseline.live, 0);
        ASSERT_GE(baseline.allocations, 1);

        // The allocations at which each kind of unclean failure happened.
        std::vector<long> threw, crashed, answered, leaked;
        for (long fail_at = 1; fail_at <= baseline.allocations; ++fail_at) {
            // Any value counts as answered, even the right one: a call that lost an allocation
            // must return nothing.
            const failed_call call =
                call_failing(fail_at, [&c] { return c.extract(c.body).has_value(); });
            ASSERT_NE(call.outcome, failed_call::not_reached)
                << "allocation " << fail_at << " never came";
            // The failures are gathered rather than asserted one by one, so a single run names
            // every allocation that goes wrong, as in "3,7 of 12".
            if (call.signal != 0)
                crashed.push_back(fail_at);
            else if (call.outcome == failed_call::threw)
                threw.push_back(fail_at);
            else if (call.outcome == failed_call::answered)
                answered.push_back(fail_at);
            else if (call.outcome == failed_call::leaked)
                leaked.push_back(fail_at);
        }
        const auto which = [](const std::vector<long> &at) {
            std::string list;
            for (long n : at)
                list += (list.empty() ? "" : ",") + std::to_string(n);
            return list;
        };
        const std::string of = " of " + std::to_string(baseline.allocations);
        EXPECT_TRUE(crashed.empty())
            << "the process died with allocation " << which(crashed) << of << " failed";
        EXPECT_TRUE(threw.empty())
            << "std::bad_alloc escaped with allocation " << which(threw) << of << " failed";
        EXPECT_TRUE(answered.empty())
            << "returned a value with allocation " << which(answered) << of << " failed";
        EXPECT_TRUE(leaked.empty())
            << "leaked with allocation " << which(leaked) << of << " failed";
    }
}

} // namespace
