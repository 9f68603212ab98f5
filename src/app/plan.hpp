// What each layer is told of the settings: the small option records the services and the
// transfers take, built from the run's settings in one place.
#pragma once

#include "app/settings.hpp"
#include "net/session.hpp"
#include "services/anthropic_messages.hpp"
#include "services/deepgram_flux.hpp"
#include "services/deepgram_listen.hpp"
#include "services/deepgram_speak.hpp"

// How the run's exchanges connect, wait and trust.
transfer_options plan_transfer(const settings_data &settings);

// Where and by which model questions are transcribed, uploaded or live.
dg_listen_options plan_listen(const settings_data &settings);

// The same for an upload: a turn-taking model is served only live, so the default one stands in.
dg_listen_options plan_upload(const settings_data &settings);

// How the turn-taking model is to judge a turn's end: after a finished sentence as the model
// hears it, else after the silence the local detector would wait for; with `eager`, it says
// where a turn may end too.
dg_flux_options_data plan_flux(const settings_data &settings, bool eager);

// Where and in which voice answers are spoken.
dg_speak_options plan_speak(const settings_data &settings);

// Where and by which model questions are answered.
ai_options plan_answer(const settings_data &settings);
