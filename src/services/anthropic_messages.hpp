// The language model's messages endpoint: the request body with the conversation, the answer
// in a reply, and one question asked.
#pragma once

#include "net/exchange.hpp"
#include "net/session.hpp"
#include "runtime/cancel.hpp"
#include "services/history.hpp"

#include <optional>
#include <string>
#include <string_view>

// A conversation the question continues: the instruction and the exchanges so far.
struct ai_conversation_data {
    const history_data *history = nullptr;
    std::string system;
    std::size_t turns = 20; // the most recent exchanges sent with the question
};

// Where the language model is asked, and which model.
struct ai_options {
    std::string base_url; // https://HOST[:PORT], no path
    std::string model;
    bool in_question_language = false; // ask for the answer in the language of the question
};

// Asks the language model for a one-sentence answer to the question, within the conversation
// when one is given; returns the answer, or nothing when the key, the transfer or the reply
// fails, with `why` saying so.
std::optional<std::string> ai_ask(std::string_view question, const ai_options &options,
                                  curl_session_data &session, const cancel_scope *cancel,
                                  failure &why, const ai_conversation_data *conversation = nullptr);

// A messages request ready to send.
using ai_request_data = curl_request_data;

// Builds the request for the question, within the conversation when one is given, asking for
// the answer as an event stream when `stream` is set; false when it cannot be made (the key is
// unset, as `why` says, or memory ran out).
bool ai_request_prepare(ai_request_data &request, std::string_view question,
                        const ai_options &options, curl_session_data &session,
                        const ai_conversation_data *conversation, bool stream, failure &why);

// The answer in a whole (not streamed) success reply, after printing the reply as the
// one-question run does; or nothing, with `why` saying why the reply holds none.
std::optional<std::string> ai_answer_of_reply(std::string_view body, failure &why);

// The JSON body of a messages request asking the model for a one-sentence answer (in the
// language of the question, when `in_question_language`).
std::string ai_request_body(std::string_view question, const std::string &model,
                            bool in_question_language = false);

// The JSON body of a messages request within a conversation: the system instruction (asking
// for the answer in the language of the question, when `in_question_language`), the last
// `conversation.turns` exchanges, then the question on its own.
std::string ai_conversation_body(std::string_view question, const std::string &model,
                                 const ai_conversation_data &conversation,
                                 bool in_question_language = false);

// Prints the zero-terminated messages reply and returns the text of its first text block,
// or nothing when the reply is not JSON or has none (out of memory: `why` says so).
std::optional<std::string> find_ai_response(const char *json_response, failure &why);
