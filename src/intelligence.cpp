// Language model client: sends the question to the messages endpoint and reads the answer.
#include "intelligence.hpp"

#include "messages.hpp"
#include "utils.hpp"

using nlohmann::json;

// Wraps the question as a single user message behind a fixed instruction: "Why?" is sent as "Make
// it one sentence answer: Why?". The ordered type writes the keys in the order they are set here,
// and max_tokens bounds the length of the answer.
std::string ai_request_body(std::string_view question, const std::string &model)
{
    nlohmann::ordered_json body;
    body["model"] = model;
    body["max_tokens"] = 256;
    body["messages"] = nlohmann::ordered_json::array(
        {{{"role", "user"}, {"content", "Make it one sentence answer: " + std::string(question)}}});
    return body.dump(-1, ' ', false, json::error_handler_t::replace);
}

std::optional<std::string> find_ai_response(const char *json_response)
{
    utils_account(msg::parsing_response, json_response);
    json reply = utils_parse_json(json_response);
    const json *content = utils_json_member(&reply, "content");
    if (content == nullptr || !content->is_array())
        return std::nullopt;
    // Blocks of other kinds (thinking, tool use) may come before the text.
    for (const json &block : *content) {
        // The first text block wins and later ones are ignored: a thinking block followed by a
        // text block holding "Four." gives "Four.". A type that is missing or not a string just
        // fails the comparison, and the search goes on.
        const json *type = utils_json_member(&block, "type");
        const json *text = utils_json_member(&block, "text");
        if (type != nullptr && *type == "text" && text != nullptr && text->is_string())
            return text->get<std::string>();
    }
    return std::nullopt;
}

std::optional<std::string> ai_ask(std::string_view question, const settings_data &settings,
                                  curl_session_data &session)
{
    auto key = utils_read_key("ANTHROPIC_API_KEY", msg::anthropic_key_unset, stdout);
    if (!key)
        return std::nullopt;
    std::string auth_header = "x-api-key: " + *key;
    curl_slist_ptr headers(curl_slist_append(nullptr, "content-type: application/json"));
    // Each append returns the head that headers already owns, so the results are only tested for
    // null.
    if (!headers || curl_slist_append(headers.get(), auth_header.c_str()) == nullptr ||
        curl_slist_append(headers.get(), "anthropic-version: 2023-06-01") == nullptr)
        return std::nullopt;
    std::string json_payload = ai_request_body(question, settings.anthropic_model);

    curl_exchange_data exchange;
    exchange.service = msg::language_model_service;
    exchange.endpoint = "messages";
    exchange.url = settings.anthropic_base_url + "/v1/messages";
    // A borrowed pointer: headers keeps the list and must outlive curl_post.
    exchange.headers = headers.get();
    exchange.body = json_payload;
    exchange.reply_cap = curl_json_reply_cap;

    curl_response_data response;
    auto status = curl_post(exchange, response, settings, session);
    // The order matters: status may be read only once it is known to hold a value.
    if (!status || !curl_check_status(*status, msg::language_model_service, response, true))
        return std::nullopt;
    return find_ai_response(response.data.get());
}
