// The option records of the lower layers, from the settings.
#include "app/plan.hpp"

#include <algorithm>

transfer_options plan_transfer(const settings_data &settings)
{
    return {settings.connect_timeout_s, settings.stall_timeout_s, settings.ca_file};
}

dg_listen_options plan_listen(const settings_data &settings)
{
    return {settings.deepgram_base_url, settings.stt_model, settings.language.value_or("")};
}

dg_listen_options plan_upload(const settings_data &settings)
{
    dg_listen_options listen = plan_listen(settings);
    if (dg_flux_model(listen.model))
        listen.model = settings_data{}.stt_model;
    return listen;
}

dg_flux_options_data plan_flux(const settings_data &settings, bool eager)
{
    // The silence the local detector gives an unfinished sentence, in the semantic mode.
    constexpr unsigned unfinished_ms = 1200;
    // The range the service takes.
    constexpr unsigned shortest_ms = 500;
    constexpr unsigned longest_ms = 60000;
    dg_flux_options_data options;
    const unsigned wanted =
        settings.turn_detection == "semantic" ? unfinished_ms : settings.silence_ms;
    options.eot_timeout_ms = std::clamp(wanted, shortest_ms, longest_ms);
    // Low enough to be worth asking on, as the service suggests; high enough to be seldom
    // wrong: a wrong one costs an answer asked and dropped.
    if (eager)
        options.eager_eot_threshold = 0.5;
    return options;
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
