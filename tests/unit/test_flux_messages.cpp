// The turn-taking socket's messages as the service writes them, and what is read from them;
// its address for each model, and what the run's settings ask of it.
#include "app/plan.hpp"
#include "services/deepgram_flux.hpp"
#include "services/deepgram_flux_messages.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace {

// Feeds whole messages to the parser and compares the fields it returns. Unreadable JSON, JSON
// that is not an object, another type and an unknown event must all give an empty result.
TEST(FluxMessages, TurnInfoIsReadForItsEventWordsAndPlace)
{
    struct row {
        const char *message;
        // When this is empty the remaining columns are not compared; they only fill the row.
        std::optional<dg_flux_event> event; // nothing: not a TurnInfo read
        const char *transcript;
        // Zero also stands for a turn_index that is missing or is not a number, as with the string
        // "1" below.
        long turn_index;
        double window_end;
        // The first entry of the message's languages list, or empty when there is none:
        // ["es","en"] gives "es".
        const char *language;
    };
    const row rows[] = {
        {R"({"type":"TurnInfo","request_id":"r","sequence_id":3,"event":"EagerEndOfTurn",
            "turn_index":2,"audio_window_start":0.5,"audio_window_end":2.4,
            "transcript":"What is it?","words":[{"word":"What","confidence":0.9}],
            "end_of_turn_confidence":0.55})",
         dg_flux_event::eager_end_of_turn, "What is it?", 2, 2.4, ""},
        {R"({"type":"TurnInfo","event":"StartOfTurn","turn_index":0,"transcript":""})",
         dg_flux_event::start_of_turn, "", 0, 0, ""},
        {R"({"type":"TurnInfo","event":"Update","transcript":"Wie"})", dg_flux_event::update, "Wie",
         0, 0, ""},
        {R"({"type":"TurnInfo","event":"TurnResumed","transcript":"a b"})",
         dg_flux_event::turn_resumed, "a b", 0, 0, ""},
        // The multilingual model names the languages heard, most first.
        {R"({"type":"TurnInfo","event":"EndOfTurn","transcript":"Hola","turn_index":1,
            "languages":["es","en"]})",
         dg_flux_event::end_of_turn, "Hola", 1, 0, "es"},
        // Fields of another type read as missing; the event still counts.
        {R"({"type":"TurnInfo","event":"EndOfTurn","transcript":7,"turn_index":"1"})",
         dg_flux_event::end_of_turn, "", 0, 0, ""},
        // Not a TurnInfo, or an event it does not know: nothing.
        {R"({"type":"TurnInfo","event":"SomethingNew","transcript":"x"})", std::nullopt, "", 0, 0,
         ""},
        {R"({"type":"Connected","request_id":"r","sequence_id":0})", std::nullopt, "", 0, 0, ""},
        {R"({"type":"Results","channel":{"alternatives":[{"transcript":"x"}]}})", std::nullopt, "",
         0, 0, ""},
        {R"({"event":"EndOfTurn","transcript":"x"})", std::nullopt, "", 0, 0, ""},
        {R"([1,2])", std::nullopt, "", 0, 0, ""},
        {R"({"type":"TurnInfo","event":"EndOfTurn")", std::nullopt, "", 0, 0, ""},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.message);
        const auto info = dg_flux_parse_turn_info(r.message);
        // This has to be an ASSERT: if only one side held a value, the lines below would
        // dereference an empty optional. When both are empty the row is done.
        ASSERT_EQ(info.has_value(), r.event.has_value());
        if (!info)
            continue;
        EXPECT_EQ(info->event, *r.event);
        EXPECT_EQ(info->transcript, r.transcript);
        EXPECT_EQ(info->turn_index, r.turn_index);
        EXPECT_DOUBLE_EQ(info->audio_window_end, r.window_end);
        EXPECT_EQ(info->language, r.language);
    }
}

// The code and the description are joined with a colon and a space; when one is missing the other
// stands alone, without the separator. Other messages and unreadable text give nothing, which
// keeps them apart from an error.
TEST(FluxMessages, FatalErrorSaysWhatWentWrong)
{
    struct row {
        const char *message;
        std::optional<std::string> said;
    };
    const row rows[] = {
        {R"({"type":"FatalError","sequence_id":4,"code":"INTERNAL_SERVER_ERROR",
            "description":"Audio could not be read."})",
         "INTERNAL_SERVER_ERROR: Audio could not be read."},
        {R"({"type":"FatalError","description":"Gone."})", "Gone."},
        {R"({"type":"FatalError","code":"NET-0001"})", "NET-0001"},
        {R"({"type":"TurnInfo","event":"Update"})", std::nullopt},
        {"not json", std::nullopt},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.message);
        EXPECT_EQ(dg_flux_parse_fatal_error(r.message), r.said);
    }
}

// The whole address is compared as one string, so the order of the parameters and the format of
// the numbers count too: a threshold of 0.5 is written "0.50". The scheme follows the base
// address, https becoming wss and http becoming ws, and a port is kept.
TEST(FluxMessages, TheAddressAsksForTheTurnTheRunWants)
{
    struct row {
        // Filled by position: the base address, the model, then the language, where an empty one
        // adds no parameter.
        dg_listen_options listen;
        // Also by position: the end-of-turn timeout in milliseconds, then the eager threshold.
        // Reordering the fields of either struct would change what these rows mean.
        dg_flux_options_data options;
        const char *url;
    };
    const row rows[] = {
        {{"https://api.deepgram.com", "flux-general-en", ""},
         {1200, 0.5},
         "wss://api.deepgram.com/v2/listen?model=flux-general-en&encoding=linear16&sample_rate="
         "48000&eot_timeout_ms=1200&eager_eot_threshold=0.50"},
        // Not eager: the service is not asked for eager ends. A language is not the English
        // model's to take.
        {{"http://127.0.0.1:8080", "flux-general-en", "de"},
         {700, std::nullopt},
         "ws://127.0.0.1:8080/v2/listen?model=flux-general-en&encoding=linear16&sample_rate=48000&"
         "eot_timeout_ms=700"},
        // The multilingual model takes it as a hint; "multi" is what it does anyway.
        {{"https://h", "flux-general-multi", "es"},
         {700, std::nullopt},
         "wss://h/v2/listen?model=flux-general-multi&encoding=linear16&sample_rate=48000&eot_"
         "timeout_ms=700&language_hint=es"},
        {{"https://h", "flux-general-multi", "multi"},
         {700, std::nullopt},
         "wss://h/v2/listen?model=flux-general-multi&encoding=linear16&sample_rate=48000&eot_"
         "timeout_ms=700"},
    };
    for (const row &r : rows)
        EXPECT_EQ(dg_flux_url(r.listen, r.options), r.url);
    // The model's name alone decides whether it belongs to this socket.
    EXPECT_TRUE(dg_flux_model("flux-general-en"));
    EXPECT_FALSE(dg_flux_model("nova-3"));
}

// Covers the step from the run's settings to the options that the address is built from, and the
// choice of model where an upload and live listening differ.
TEST(FluxMessages, TheSettingsChooseTheTurnsEndAndTheUploadsModel)
{
    struct row {
        const char *turn_detection;
        // Used for the timeout only with "fixed" detection: 700 stays 700, and 100 is raised to
        // the lower limit of 500. With "semantic" the same 700 gives 1200.
        unsigned silence_ms;
        bool eager;
        unsigned eot_timeout_ms;
    };
    // An unfinished sentence waits as long as the detector would have waited, within the
    // service's range.
    const row rows[] = {
        {"semantic", 700, true, 1200},
        {"fixed", 700, false, 700},
        {"fixed", 100, false, 500},
        {"fixed", 10000, true, 10000},
    };
    for (const row &r : rows) {
        // Fresh settings for each row, so nothing carries over from the row before and the fields
        // not set here keep their defaults.
        settings_data settings;
        settings.turn_detection = r.turn_detection;
        settings.silence_ms = r.silence_ms;
        const dg_flux_options_data options = plan_flux(settings, r.eager);
        EXPECT_EQ(options.eot_timeout_ms, r.eot_timeout_ms) << r.turn_detection << r.silence_ms;
        // Only the presence of a threshold is checked, not its value; without one, dg_flux_url
        // leaves the eager parameter out.
        EXPECT_EQ(options.eager_eot_threshold.has_value(), r.eager);
    }
    settings_data settings;
    settings.stt_model = "flux-general-multi";
    // A model of the turn-taking socket is replaced by "nova-3" for uploads, while listening keeps
    // it. Any change to one plan must leave the other as it is.
    EXPECT_EQ(plan_upload(settings).model, "nova-3");
    EXPECT_EQ(plan_listen(settings).model, "flux-general-multi");
    settings.stt_model = "nova-2";
    // A model that is not of that socket passes through to the upload unchanged, so the
    // replacement does not override the user's choice.
    EXPECT_EQ(plan_upload(settings).model, "nova-2");
}

} // namespace
