// Language model client: one question in, one short answer out.
#pragma once

#include "settings.hpp"
#include "utils.hpp"

#include <optional>
#include <string>
#include <string_view>

// Asks the language model for a one-sentence answer to the question; returns the answer, or
// nothing when the key, the transfer or the reply fails.
std::optional<std::string> ai_ask(std::string_view question, const settings_data &settings,
                                  curl_session_data &session);

// The JSON body of a messages request asking the model for a one-sentence answer.
std::string ai_request_body(std::string_view question, const std::string &model);

// Prints the zero-terminated messages reply and returns the text of its first text block,
// or nothing when the reply is not JSON or has none.
std::optional<std::string> find_ai_response(const char *json_response);
