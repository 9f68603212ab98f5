// The local voice: libespeak-ng synthesising into memory, then one call of libsoxr.
#include "audio/local_voice.hpp"

#include "audio/format.hpp"
#include "console/messages.hpp"

#include <espeak-ng/speak_lib.h>
#include <soxr.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <new>
#include <vector>

namespace {

// The library is one per process: started on first use, terminated at exit.
struct espeak_library {
    int rate = 0; // of the samples it makes; 0 when it could not start
    espeak_library()
    {
        const int started =
            espeak_Initialize(AUDIO_OUTPUT_SYNCHRONOUS, 0, nullptr, espeakINITIALIZE_DONT_EXIT);
        rate = started > 0 ? started : 0;
    }
    ~espeak_library()
    {
        if (rate > 0)
            espeak_Terminate();
    }
    espeak_library(const espeak_library &) = delete;
    espeak_library &operator=(const espeak_library &) = delete;
};

espeak_library &library()
{
    static espeak_library started;
    return started;
}

// Where the synthesis callback puts what it is given.
struct synthesis_data {
    std::vector<std::int16_t> samples;
    bool out_of_memory = false;
};

// libespeak-ng's callback: no exception may leave it, so memory running out stops the
// synthesis (a non-zero return) and is told afterwards.
int take_samples(short *samples, int count, espeak_EVENT *events) noexcept
{
    if (events == nullptr || events->user_data == nullptr)
        return 0;
    auto &synthesis = *static_cast<synthesis_data *>(events->user_data);
    if (samples == nullptr || count <= 0)
        return 0;
    try {
        synthesis.samples.insert(synthesis.samples.end(), samples, samples + count);
    } catch (const std::bad_alloc &) {
        synthesis.out_of_memory = true;
        return 1;
    }
    return 0;
}

// Chooses the voice of `code`, else of its primary subtag; false when the library has neither.
bool choose_voice(std::string_view code)
{
    for (std::string wanted : {std::string(code), std::string(code.substr(0, code.find('-')))}) {
        for (char &c : wanted)
            c = c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
        if (wanted.empty())
            continue;
        espeak_VOICE spec{};
        spec.languages = wanted.c_str();
        if (espeak_SetVoiceByProperties(&spec) == EE_OK) {
            const espeak_VOICE *chosen = espeak_GetCurrentVoice();
            // The library falls back to a voice of its own choosing: only its own language counts.
            if (chosen != nullptr && chosen->languages != nullptr &&
                std::strncmp(chosen->languages + 1, wanted.c_str(), wanted.size()) == 0)
                return true;
        }
    }
    return false;
}

// The samples at the library's rate resampled to the playback rate, as bytes.
bool resample(const std::vector<std::int16_t> &samples, int rate, std::string &audio, failure &why)
{
    const double ratio = static_cast<double>(audio_rate) / rate;
    const std::size_t room =
        static_cast<std::size_t>(static_cast<double>(samples.size()) * ratio) + 64;
    std::vector<std::int16_t> out(room);
    std::size_t done = 0;
    const soxr_io_spec_t io = soxr_io_spec(SOXR_INT16_I, SOXR_INT16_I);
    const soxr_quality_spec_t quality = soxr_quality_spec(SOXR_HQ, 0);
    if (soxr_error_t error =
            soxr_oneshot(rate, audio_rate, audio_channels, samples.data(), samples.size(), nullptr,
                         out.data(), out.size(), &done, &io, &quality, nullptr)) {
        failure_say(why, failure_stream::error, msg::local_voice_failed, error);
        return false;
    }
    audio.assign(reinterpret_cast<const char *>(out.data()), bytes_of(done));
    return true;
}

} // namespace

std::string local_voice_language(std::string_view language)
{
    if (library().rate == 0)
        return {};
    if (!language.empty() && choose_voice(language))
        return std::string(language);
    return "en";
}

bool local_voice_speak(std::string_view text, std::string_view language, std::string &audio,
                       failure &why)
{
    audio.clear();
    const espeak_library &started = library();
    if (started.rate == 0) {
        failure_say(why, failure_stream::error, msg::local_voice_failed,
                    "libespeak-ng could not start (is espeak-ng-data installed?)");
        return false;
    }
    if (language.empty() || !choose_voice(language))
        choose_voice("en");
    synthesis_data synthesis;
    try {
        const std::string said(text); // the library wants it ended by a zero byte
        espeak_SetSynthCallback(take_samples);
        const espeak_ERROR result = espeak_Synth(said.c_str(), said.size() + 1, 0, POS_CHARACTER, 0,
                                                 espeakCHARS_UTF8, nullptr, &synthesis);
        if (synthesis.out_of_memory)
            throw std::bad_alloc();
        if (result != EE_OK) {
            failure_say(why, failure_stream::error, msg::local_voice_failed,
                        "libespeak-ng could not synthesise the text");
            return false;
        }
        return resample(synthesis.samples, started.rate, audio, why);
    } catch (const std::bad_alloc &) {
        failure_say(why, failure_stream::error, msg::local_voice_failed, "out of memory");
        return false;
    }
}
