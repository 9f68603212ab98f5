// The language model's answer as an event stream, run on the loop's curl multi.
#include "services/answer_stream.hpp"
#include "net/exchange.hpp"
#include "net/http_reply.hpp"
#include "net/session.hpp"
#include "net/transfer.hpp"
#include "text/utf8.hpp"

#include "console/messages.hpp"

#include <strings.h>

#include <cstdio>
#include <new>

namespace {

using clock_type = std::chrono::steady_clock;

constexpr long overloaded_status = 529; // what an error event counts as for the retry policy
// The whole answer asked for (256 tokens) streams well within this even from the slowest
// model, once its first words have come within the stall time.
constexpr long answer_seconds_after_stall = 30;

bool is_json(const char *content_type)
{
    return ::strncasecmp(content_type, "application/json", 16) == 0;
}

bool spoken(const answer_stream_data &stream)
{
    return stream.hooks.spoken(stream.hooks.context);
}

// Takes what one event of the stream says; false when memory ran out. May throw std::bad_alloc.
bool take_event(answer_stream_data &stream, const sse_messages_event_data &event)
{
    const answer_stream_hooks_data &hooks = stream.hooks;
    switch (event.kind) {
    case sse_messages_kind::text:
        stream.text += event.text;
        return hooks.on_text(hooks.context, stream.text, event.kind);
    case sse_messages_kind::text_end:
        // The block's last sentence needs no word after it to be complete.
        return hooks.on_text(hooks.context, stream.text, event.kind);
    case sse_messages_kind::stop:
        stream.complete = true;
        return hooks.on_text(hooks.context, stream.text, event.kind);
    case sse_messages_kind::error:
        stream.error = event;
        return true;
    }
    return true;
}

bool take_chunk(void *context, const char *bytes, std::size_t size) noexcept
{
    auto &stream = *static_cast<answer_stream_data *>(context);
    try {
        if (stream.first_chunk) {
            stream.first_chunk = false;
            stream.json_reply = is_json(stream.response.content_type);
        }
        if (stream.json_reply) {
            stream.json_body.append(bytes, size);
            curl_watch_progress(stream.transfer.watch);
            return true;
        }
        stream.events.clear();
        stream.stream_status = sse_messages_feed(stream.reader, bytes, size, stream.events);
        // Pings and comments say the connection lives, not that the answer does.
        if (!stream.events.empty())
            curl_watch_progress(stream.transfer.watch);
        for (const auto &event : stream.events) {
            if (!stream.complete && !stream.error && !take_event(stream, event)) {
                stream.out_of_memory = true;
                return false;
            }
        }
    } catch (const std::bad_alloc &) {
        stream.out_of_memory = true;
        return false;
    }
    if (stream.stream_status != sse_status::ok)
        return false;
    if (stream.error) {
        // Nothing of the answer is spoken yet: it may be asked for again.
        if (!spoken(stream))
            stream.transfer.refusal_status = overloaded_status;
        return false;
    }
    return true;
}

// Puts the stream back to its start, for another attempt.
void restart(answer_stream_data &stream)
{
    stream.first_chunk = true;
    stream.json_reply = false;
    stream.json_body.clear();
    stream.reader = {};
    stream.text.clear();
    stream.complete = false;
    stream.error.reset();
    stream.stream_status = sse_status::ok;
}

// Says why the stream ended without the whole answer.
void report_failure(answer_stream_data &stream)
{
    const char *service = msg::language_model_service;
    if (stream.error) {
        failure_say(stream.why, failure_stream::error, msg::stream_error, service,
                    terminal_text(stream.error->text.empty() ? stream.error->error_type
                                                             : stream.error->text)
                        .c_str(),
                    terminal_text(stream.error->error_type).c_str());
    } else if (stream.out_of_memory || stream.stream_status == sse_status::out_of_memory) {
        failure_say(stream.why, failure_stream::error, msg::reply_out_of_memory, service);
    } else if (stream.stream_status == sse_status::too_large) {
        failure_say(stream.why, failure_stream::error, msg::stream_event_too_large, service,
                    sse_event_cap);
    } else {
        failure_say(stream.why, failure_stream::error, msg::stream_ended_early, service);
    }
}

// Takes a whole JSON reply (or an empty body) as the answer; false after saying why not.
bool take_whole_reply(answer_stream_data &stream)
{
    auto answer = ai_answer_of_reply(stream.json_body, stream.why);
    if (!answer)
        return false;
    bool taken = false;
    try {
        stream.text = std::move(*answer);
        stream.complete = true;
        taken = stream.hooks.on_text(stream.hooks.context, stream.text, sse_messages_kind::stop);
    } catch (const std::bad_alloc &) {
    }
    if (!taken)
        failure_say(stream.why, failure_stream::error, msg::reply_out_of_memory,
                    msg::language_model_service);
    return taken;
}

} // namespace

bool answer_stream_prepare(answer_stream_data &stream, std::string_view question,
                           const ai_options &options, curl_session_data &session,
                           const ai_conversation_data *conversation, CURLM *multi,
                           const answer_stream_hooks_data &hooks, const cancel_scope *cancel)
{
    stream.options = &options;
    stream.session = &session;
    stream.multi = multi;
    stream.hooks = hooks;
    if (!ai_request_prepare(stream.request, question, options, session, conversation, true,
                            stream.why))
        return false;
    stream.request.exchange.cancel = cancel;
    stream.sink = {take_chunk, &stream};
    stream.request.exchange.stream = &stream.sink;
    return true;
}

bool answer_stream_begin(answer_stream_data &stream)
{
    restart(stream);
    if (!curl_transfer_begin(stream.transfer, stream.request.exchange, stream.response,
                             stream.attempt, *stream.session)) {
        failure_append(stream.why, std::move(stream.transfer.why));
        return false;
    }
    stream.transfer.watch.progress_by_reader = true;
    // Even an answer that keeps coming ends: a service could drip words for ever.
    const transfer_options &limits = stream.session->transfer;
    curl_easy_setopt(stream.transfer.curl.get(), CURLOPT_TIMEOUT,
                     limits.connect_timeout_s + limits.stall_timeout_s +
                         answer_seconds_after_stall);
    if (curl_multi_add_handle(stream.multi, stream.transfer.curl.get()) != CURLM_OK) {
        failure_say(stream.why, failure_stream::error, msg::curl_failed,
                    curl_easy_strerror(CURLE_FAILED_INIT));
        return false;
    }
    stream.running = true;
    stream.retry_at.reset();
    return true;
}

bool answer_stream_owns(const answer_stream_data &stream, const CURL *easy)
{
    return stream.transfer.curl && stream.transfer.curl.get() == easy;
}

answer_stream_outcome answer_stream_ended(answer_stream_data &stream, CURLcode code)
{
    stream.running = false;
    // Asked again only while nothing of it has been spoken.
    stream.transfer.may_repeat = !spoken(stream);
    const curl_result_data result = curl_transfer_end(stream.transfer, code, *stream.session);
    if (result.outcome == curl_outcome::retry) {
        ++stream.attempt;
        stream.retry_at = clock_type::now() + std::chrono::duration_cast<clock_type::duration>(
                                                  std::chrono::duration<double>(result.delay_s));
        return answer_stream_outcome::asked_again;
    }
    stream.over = true;
    if (result.outcome == curl_outcome::failed) {
        // The transfer's own failure comes first, then what the stream said.
        failure_append(stream.why, std::move(stream.transfer.why));
        if (!cancel_requested(stream.request.exchange.cancel) &&
            (stream.error || stream.out_of_memory || stream.stream_status != sse_status::ok))
            report_failure(stream);
        return answer_stream_outcome::cut_short;
    }
    // A reply that is no success never reached the stream: nothing of it was handed on.
    if (!curl_check_status(result.status, msg::language_model_service, stream.response, true,
                           stream.why))
        return answer_stream_outcome::failed;
    if ((stream.json_reply || stream.first_chunk) && !take_whole_reply(stream))
        return answer_stream_outcome::failed;
    if (!stream.complete) {
        report_failure(stream);
        return answer_stream_outcome::cut_short;
    }
    return answer_stream_outcome::complete;
}

std::optional<std::chrono::steady_clock::time_point>
answer_stream_retry_at(const answer_stream_data &stream)
{
    if (stream.running || stream.over)
        return std::nullopt;
    return stream.retry_at;
}

bool answer_stream_pending(const answer_stream_data &stream)
{
    return stream.running || (!stream.over && stream.retry_at);
}

void answer_stream_stop(answer_stream_data &stream)
{
    if (stream.running)
        curl_multi_remove_handle(stream.multi, stream.transfer.curl.get());
    stream.running = false;
    stream.over = true;
}
