// The option records of the lower layers, from the settings.
#include "app/plan.hpp"

transfer_options plan_transfer(const settings_data &settings)
{
    return {settings.connect_timeout_s, settings.stall_timeout_s, settings.ca_file};
}

dg_listen_options plan_listen(const settings_data &settings)
{
    return {settings.deepgram_base_url, settings.stt_model, settings.language.value_or("")};
}

dg_speak_options plan_speak(const settings_data &settings)
{
    return {settings.deepgram_base_url, settings.tts_model};
}

ai_options plan_answer(const settings_data &settings)
{
    // Told the question's language, the model is asked to answer in it.
    return {settings.anthropic_base_url, settings.anthropic_model, settings.language.has_value()};
}
