// What each layer is told of the settings: the small option records the services and the
// transfers take, built from the run's settings in one place.
#pragma once

#include "app/settings.hpp"
#include "net/session.hpp"
#include "services/anthropic_messages.hpp"
#include "services/deepgram_listen.hpp"
#include "services/deepgram_speak.hpp"

// How the run's exchanges connect, wait and trust.
transfer_options plan_transfer(const settings_data &settings);

// Where and by which model questions are transcribed, uploaded or live.
dg_listen_options plan_listen(const settings_data &settings);

// Where and in which voice answers are spoken.
dg_speak_options plan_speak(const settings_data &settings);

// Where and by which model questions are answered.
ai_options plan_answer(const settings_data &settings);
