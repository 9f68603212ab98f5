// The answer spoken by the local voice, whole or a piece at a time, when it is asked for or
// when the speech service could not be had, and what the user is told of it.
#pragma once

#include "app/settings.hpp"
#include "app/turn_record.hpp"
#include "net/http_reply.hpp"
#include "runtime/failure.hpp"

#include <optional>
#include <string>
#include <string_view>

// The answer's audio from the local voice, as a speak reply holds it; `service_failed` is what
// the speech service did, when it failed (told once, in one line, and kept in the record), or
// nullptr when the local voice was asked for. Nothing after saying why not.
std::optional<curl_response_data> local_speech_whole(std::string_view answer,
                                                     const settings_data &settings,
                                                     turn_record &record,
                                                     const failure *service_failed);

// A piece of the answer spoken by the local voice into `audio`; false, with `why` saying so
// (after what the speech service did, when `service_failed`), when it cannot be.
bool local_speech_piece(std::string_view text, const std::string &language,
                        const failure *service_failed, std::string &audio, failure &why);

// Tells, unless `told` says it was already, that the local voice spoke instead of the failed
// speech service and why, in one line; returns that reason, to keep.
std::string local_speech_tell(bool &told, const failure &service_failed);
