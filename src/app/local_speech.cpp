// The local voice standing in for the speech service.
#include "app/local_speech.hpp"

#include "app/languages.hpp"
#include "app/report.hpp"
#include "audio/local_voice.hpp"
#include "console/account.hpp"
#include "console/messages.hpp"

#include <string_view>
#include <utility>

failure local_speech_told(const failure &service_failed)
{
    std::string reason = failure_reason(service_failed);
    constexpr std::string_view prefix = "voiceqa: ";
    if (reason.rfind(prefix, 0) == 0)
        reason.erase(0, prefix.size());
    failure told;
    failure_say(told, failure_stream::error, msg::local_voice_used, reason.c_str());
    return told;
}

std::optional<curl_response_data> local_speech_whole(std::string_view answer,
                                                     const settings_data &settings,
                                                     turn_record &record,
                                                     const failure *service_failed)
{
    failure why;
    std::string audio;
    if (!local_voice_speak(answer, languages_local_language(settings), audio, why)) {
        if (service_failed != nullptr) {
            failure both = *service_failed;
            failure_append(both, std::move(why));
            why = std::move(both);
        }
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
    if (service_failed != nullptr) {
        const failure told = local_speech_told(*service_failed);
        account_failure(told);
        record.local_voice_reason = failure_reason(*service_failed);
    }
    return response;
}
