// The language model's messages endpoint: sends the question and reads the answer.
#include "services/anthropic_messages.hpp"
#include "net/session.hpp"

#include "console/account.hpp"
#include "console/messages.hpp"
#include "net/exchange.hpp"
#include "net/http_reply.hpp"
#include "services/credentials.hpp"
#include "text/error_text.hpp"
#include "text/json_scan.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>

using nlohmann::json;

namespace {

// What the instruction adds when the question may be in any language.
constexpr char in_language[] = " Answer in the language of the question.";

} // namespace

// Builds the body for a lone question: a single user message in which the instruction comes before
// the question itself. With `in_question_language` set, the content reads "Make it one sentence
// answer. Answer in the language of the question. The question: ..."; `in_language` brings its own
// leading space.
std::string ai_request_body(std::string_view question, const std::string &model,
                            bool in_question_language)
{
    nlohmann::ordered_json body;
    body["model"] = model;
    body["max_tokens"] = 256;
    const std::string instruction =
        in_question_language
            ? std::string("Make it one sentence answer.") + in_language + " The question: "
            : std::string("Make it one sentence answer: ");
    body["messages"] = nlohmann::ordered_json::array(
        {{{"role", "user"}, {"content", instruction + std::string(question)}}});
    // Invalid UTF-8 in the question becomes a replacement character; the default handler would
    // throw. Indent -1 keeps the output compact and ending in the closing brace, which
    // `ai_request_prepare` cuts off when it adds the stream flag.
    return body.dump(-1, ' ', false, json::error_handler_t::replace);
}

// Within a conversation the instruction travels in `system`, so the question and the past messages
// go out unaltered, oldest first and the new question last.
std::string ai_conversation_body(std::string_view question, const std::string &model,
                                 const ai_conversation_data &conversation,
                                 bool in_question_language)
{
    nlohmann::ordered_json body;
    body["model"] = model;
    body["max_tokens"] = 256;
    body["system"] = in_question_language ? conversation.system + in_language : conversation.system;
    auto messages = nlohmann::ordered_json::array();
    if (conversation.history != nullptr) {
        const auto &past = conversation.history->messages;
        // A turn counts as two messages, the question and its answer. With 10 past messages and 3
        // turns, 6 are kept and the loop starts at index 4; with 2 past messages both are kept, so
        // the start never falls before the beginning.
        const std::size_t kept = std::min(past.size(), 2 * conversation.turns);
        for (auto message = past.end() - static_cast<std::ptrdiff_t>(kept); message != past.end();
             ++message)
            messages.push_back({{"role", message->role}, {"content", message->content}});
    }
    messages.push_back({{"role", "user"}, {"content", std::string(question)}});
    body["messages"] = std::move(messages);
    return body.dump(-1, ' ', false, json::error_handler_t::replace);
}

namespace {

// The content blocks of a reply, read one at a time: the first whose type is "text" holds
// the answer (blocks of other kinds, thinking or tool use, may come before it).
struct answer_search_data {
    // Type and text of the block being read; `end_block` empties both so that nothing leaks into
    // the next block.
    std::string block_type;
    // Empty optional when the block has no text field, which differs from a text that is the empty
    // string.
    std::optional<std::string> block_text;
    std::optional<std::string> answer;
};

// ".content[N].type" or ".content[N].text": the field of block N, or nothing.
std::optional<std::string_view> block_field(std::string_view path)
{
    constexpr std::string_view prefix = ".content[";
    if (path.rfind(prefix, 0) != 0)
        return std::nullopt;
    auto close = path.find("].", prefix.size());
    // The index must be digits only, and at least one. For ".content[12].text" the prefix is 9
    // long, `close` is 11 and the result is "text". A deeper path such as ".content[0].input.text"
    // yields "input.text", which `take_block_field` ignores.
    if (close == std::string_view::npos || close == prefix.size() ||
        path.find_first_not_of("0123456789", prefix.size()) != close)
        return std::nullopt;
    return path.substr(close + 2);
}

// Whether the path is that of a block itself: ".content[N]".
bool is_block(std::string_view path)
{
    constexpr std::string_view prefix = ".content[";
    // The first non-digit after the prefix must be the final bracket, so ".content[0]" passes
    // while ".content[]" and the nested ".content[0].content[1]" do not.
    return path.rfind(prefix, 0) == 0 && path.size() > prefix.size() + 1 && path.back() == ']' &&
           path.find_first_not_of("0123456789", prefix.size()) == path.size() - 1;
}

// Only stores the field: a block's text may come before its type, so whether it is the answer is
// decided in `end_block`.
void take_block_field(void *context, const std::string &pointer, std::string &value)
{
    auto &search = *static_cast<answer_search_data *>(context);
    auto field = block_field(pointer);
    if (!field)
        return;
    if (*field == "type")
        search.block_type = std::move(value);
    else if (*field == "text")
        search.block_text = std::move(value);
}

void end_block(void *context, const std::string &pointer)
{
    auto &search = *static_cast<answer_search_data *>(context);
    if (!is_block(pointer))
        return;
    // The first text block wins; later ones are dropped because `answer` is already set.
    if (!search.answer && search.block_type == "text" && search.block_text)
        search.answer = std::move(search.block_text);
    search.block_type.clear();
    // Moving the string out leaves the optional engaged, so it has to be reset explicitly.
    search.block_text.reset();
}

// What reading a reply found: the answer, or what kept it from being read.
struct answer_reading_data {
    std::optional<std::string> answer;
    enum { found, not_json, no_text, out_of_memory } outcome = found;
};

// Scans a zero-terminated reply and sorts the result into one outcome without reporting it,
// leaving each caller to choose what to say. Running out of memory becomes an outcome too, so
// `std::bad_alloc` from the scan goes no further.
answer_reading_data read_answer(const char *json_response)
{
    account_note_text(msg::parsing_response, json_response);
    answer_reading_data reading;
    try {
        answer_search_data search;
        // A scan that fails discards an answer already collected from the earlier part: a broken
        // reply counts as no answer at all.
        if (!json_scan(json_response, {take_block_field, end_block, &search}))
            reading.outcome = answer_reading_data::not_json;
        else if (!search.answer)
            reading.outcome = answer_reading_data::no_text;
        else
            reading.answer = std::move(search.answer);
    } catch (const std::bad_alloc &) {
        reading.outcome = answer_reading_data::out_of_memory;
    }
    return reading;
}

// Says, in one line, why a success reply gave no answer.
void report_no_answer(failure &why, const answer_reading_data &reading, std::string_view body)
{
    const char *service = msg::language_model_service;
    switch (reading.outcome) {
    case answer_reading_data::found:
        return;
    case answer_reading_data::not_json:
        failure_say(why, failure_stream::error,
                    body.empty() ? msg::reply_empty : msg::reply_not_json, service);
        return;
    case answer_reading_data::no_text:
        // An error under a success status still carries its message.
        if (auto text = reply_error_text(body))
            failure_say(why, failure_stream::error, msg::reply_without_answer_with_text, service,
                        text->c_str());
        else
            failure_say(why, failure_stream::error, msg::reply_without_answer, service);
        return;
    case answer_reading_data::out_of_memory:
        failure_say(why, failure_stream::error, msg::reply_out_of_memory, service);
        return;
    }
}

} // namespace

// Reports only running out of memory; for a reply that is not JSON or has no text it returns
// nothing and leaves `why` untouched, unlike `ai_answer_of_reply`, which explains each case.
std::optional<std::string> find_ai_response(const char *json_response, failure &why)
{
    answer_reading_data reading = read_answer(json_response);
    if (reading.outcome == answer_reading_data::out_of_memory)
        report_no_answer(why, reading, json_response);
    // A member of a local is not moved implicitly on return; without `std::move` the answer would
    // be copied.
    return std::move(reading.answer);
}

// Fills `request` for one exchange, shared by `ai_ask` and the streaming path. The exchange
// borrows the header list that `request` owns, so `request` must outlive the transfer.
bool ai_request_prepare(ai_request_data &request, std::string_view question,
                        const ai_options &options, curl_session_data &session,
                        const ai_conversation_data *conversation, bool stream, failure &why)
{
    auto key = credentials_session_key(session, "ANTHROPIC_API_KEY", msg::anthropic_key_unset,
                                       failure_stream::output, why);
    if (!key)
        return false;
    std::string auth_header = "x-api-key: " + *key;
    // libcurl copies each header string, so `auth_header` may be a local. Appending to a non-empty
    // list returns the same head, so only this first result needs storing, and a failed append
    // leaves the list owned and freed as usual.
    request.headers.reset(curl_slist_append(nullptr, "content-type: application/json"));
    if (!request.headers ||
        curl_slist_append(request.headers.get(), auth_header.c_str()) == nullptr ||
        curl_slist_append(request.headers.get(), "anthropic-version: 2023-06-01") == nullptr)
        return false;
    request.body = conversation != nullptr
                       ? ai_conversation_body(question, options.model, *conversation,
                                              options.in_question_language)
                       : ai_request_body(question, options.model, options.in_question_language);
    if (stream) {
        // A body ending in `...}]}` becomes `...}],"stream":true}`. This relies on the body being
        // a non-empty object with nothing after its brace.
        request.body.pop_back(); // the closing brace: the flag comes last
        request.body += ",\"stream\":true}";
    }
    curl_exchange_data &exchange = request.exchange;
    exchange.service = msg::language_model_service;
    exchange.endpoint = "messages";
    exchange.url = options.base_url + "/v1/messages";
    exchange.headers = request.headers.get();
    exchange.body = request.body;
    exchange.reply_cap = curl_json_reply_cap;
    return true;
}

// Reads a reply already held whole, such as the JSON body a streamed request got instead of
// events; an empty body is reported as an empty reply.
std::optional<std::string> ai_answer_of_reply(std::string_view body, failure &why)
{
    const std::string text(body); // zero-terminated for the parsing line
    answer_reading_data reading = read_answer(text.c_str());
    if (!reading.answer)
        report_no_answer(why, reading, body);
    return std::move(reading.answer);
}

// Asks without streaming and waits for the whole reply. The status is checked before the body is
// parsed, so a refusal is reported as such and not as a reply without an answer.
std::optional<std::string> ai_ask(std::string_view question, const ai_options &options,
                                  curl_session_data &session, const cancel_scope *cancel,
                                  failure &why, const ai_conversation_data *conversation)
{
    ai_request_data request;
    if (!ai_request_prepare(request, question, options, session, conversation, false, why))
        return std::nullopt;
    request.exchange.cancel = cancel;
    curl_response_data response;
    auto status = curl_post(request.exchange, response, session, why);
    // `status` is empty when the exchange itself failed, so it must be tested before it is
    // dereferenced.
    if (!status || !curl_check_status(*status, msg::language_model_service, response, true, why))
        return std::nullopt;
    answer_reading_data reading = read_answer(response.data.get());
    if (!reading.answer)
        report_no_answer(why, reading, std::string_view(response.data.get(), response.size));
    return std::move(reading.answer);
}
