// The local voice standing in for the speech service.
#include "app/local_speech.hpp"

#include "app/languages.hpp"
#include "app/report.hpp"
#include "audio/local_voice.hpp"
#include "console/account.hpp"
#include "console/messages.hpp"

#include <string_view>
#include <utility>

// Speaks text with the local voice and carries along what the speech service did when its failure
// was the cause. local_speech_whole goes through local_speech_piece, packs the bytes into a
// response buffer through the same callback a transfer would use, and marks the record only once
// that has worked. local_speech_tell prints one line per `told` flag but returns the reason on
// each call, so later pieces still get it.
std::string local_speech_tell(bool &told, const failure &service_failed)
{
    std::string reason = failure_reason(service_failed);
    if (told)
        return reason;
    told = true;
    constexpr std::string_view prefix = "voiceqa: ";
    // Only the shown copy loses the prefix: "voiceqa: timed out" appears as "timed out" inside the
    // line, while the returned reason stays whole.
    std::string shown = reason.rfind(prefix, 0) == 0 ? reason.substr(prefix.size()) : reason;
    failure line;
    failure_say(line, failure_stream::error, msg::local_voice_used, shown.c_str());
    account_failure(line);
    return reason;
}

bool local_speech_piece(std::string_view text, const std::string &language,
                        const failure *service_failed, std::string &audio, failure &why)
{
    if (local_voice_speak(text, language, audio, why))
        return true;
    // The service's failure goes first and the local voice's after it, so the account reads in the
    // order things went wrong.
    if (service_failed != nullptr) {
        failure both = *service_failed;
        failure_append(both, std::move(why));
        why = std::move(both);
    }
    return false;
}

std::optional<curl_response_data> local_speech_whole(std::string_view answer,
                                                     const settings_data &settings,
                                                     turn_record &record,
                                                     const failure *service_failed)
{
    failure why;
    std::string audio;
    if (!local_speech_piece(answer, languages_local_language(settings), service_failed, audio,
                            why)) {
        report_failure(record, std::move(why));
        return std::nullopt;
    }
    curl_response_data response;
    if (!curl_response_init(response, audio.size() + 1) ||
        curl_write_callback_response(audio.data(), 1, audio.size(), &response) != audio.size()) {
        failure_say(why, failure_stream::error, msg::local_voice_failed, "out of memory");
        report_failure(record, std::move(why));
        return std::nullopt;
    }
    record.local_voice = true;
    bool told = false;
    if (service_failed != nullptr)
        record.local_voice_reason = local_speech_tell(told, *service_failed);
    return response;
}
