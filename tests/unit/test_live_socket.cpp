// The live socket's choices made before any byte is sent: which proxy carries it, where it
// goes, and what the service's messages say.
#include "net/ws_client.hpp"
#include "net/ws_proxy.hpp"
#include "services/deepgram_live.hpp"
#include "services/deepgram_live_messages.hpp"

#include <gtest/gtest.h>

#include <map>
#include <string>

namespace {

// Global because fake_getenv takes only a name, as getenv does, and has nowhere else to find its
// variables.
std::map<std::string, std::string> environment;

// An unset name gives null, as with getenv. The pointer leads into the map's own string, so it is
// good only until environment is next assigned or cleared.
const char *fake_getenv(const char *name)
{
    auto it = environment.find(name);
    return it == environment.end() ? nullptr : it->second.c_str();
}

TEST(LiveSocket, NoProxyListsMatchAsLibcurlDoes)
{
    struct row {
        const char *list;
        const char *host;
        bool exempt;
    };
    for (const row &r : {
             row{"*", "api.deepgram.com", true}, row{"deepgram.com", "api.deepgram.com", true},
             row{".deepgram.com", "api.deepgram.com", true},
             row{"deepgram.com", "deepgram.com", true},
             row{"DEEPGRAM.com.", "api.deepgram.COM", true},
             row{"gram.com", "api.deepgram.com", false}, // not a domain boundary
             row{"example.com, deepgram.com", "api.deepgram.com", true},
             row{"example.com deepgram.com", "api.deepgram.com", true},
             row{"10.0.0.0/8", "10.2.3.4", true}, row{"10.0.0.0/8", "11.2.3.4", false},
             row{"192.168.1.7", "192.168.1.7", true}, row{"", "api.deepgram.com", false},
             row{"*.deepgram.com", "api.deepgram.com", false}, // no wildcards but "*" alone
         }) {
        EXPECT_EQ(ws_no_proxy_matches(r.list, r.host), r.exempt) << r.list << " / " << r.host;
    }
}

TEST(LiveSocket, ProxyChosenFromTheEnvironmentInLibcurlsOrder)
{
    struct row {
        std::map<std::string, std::string> env;
        const char *host;
        std::optional<std::string> proxy;
    };
    const std::vector<row> rows = {
        {{}, "api.deepgram.com", std::nullopt},
        {{{"https_proxy", "http://a:3128"}, {"HTTPS_PROXY", "http://b:3128"}},
         "api.deepgram.com",
         "http://a:3128"},
        {{{"HTTPS_PROXY", "http://b:3128"}, {"ALL_PROXY", "http://c:3128"}},
         "api.deepgram.com",
         "http://b:3128"},
        {{{"all_proxy", "http://c:3128"}}, "api.deepgram.com", "http://c:3128"},
        {{{"ALL_PROXY", "http://c:3128"}}, "api.deepgram.com", "http://c:3128"},
        {{{"http_proxy", "http://d:3128"}}, "api.deepgram.com", std::nullopt}, // not for TLS
        {{{"HTTPS_PROXY", "http://b:3128"}, {"NO_PROXY", "deepgram.com"}},
         "api.deepgram.com",
         std::nullopt},
        // no_proxy, when set, is the list: NO_PROXY is not read then.
        {{{"HTTPS_PROXY", "http://b:3128"}, {"no_proxy", "example.com"}, {"NO_PROXY", "*"}},
         "api.deepgram.com",
         "http://b:3128"},
        {{{"HTTPS_PROXY", "http://b:3128"}}, "127.0.0.1", std::nullopt},
        {{{"HTTPS_PROXY", "http://b:3128"}}, "LocalHost", std::nullopt},
        {{{"HTTPS_PROXY", "http://b:3128"}}, "[::1]", std::nullopt},
    };
    for (const row &r : rows) {
        environment = r.env;
        EXPECT_EQ(ws_proxy_for(r.host, fake_getenv), r.proxy) << r.host;
    }
    environment.clear();
}

TEST(LiveSocket, ProxyUrlParts)
{
    std::string problem;
    auto plain = ws_parse_proxy("proxy.example:3128", problem);
    ASSERT_TRUE(plain);
    EXPECT_EQ(plain->host, "proxy.example");
    EXPECT_EQ(plain->port, "3128");
    EXPECT_EQ(plain->authorization, "");

    // Percent escapes are decoded before the user and password are encoded in base64. The decoded
    // %3A puts a colon in the password, which works because Basic authorization splits at the
    // first colon only. The brackets come off the IPv6 host, the final slash is ignored, and a URL
    // without a port gets 1080.
    auto with_user = ws_parse_proxy("http://us%40er:p%3Ass@[::1]/", problem);
    ASSERT_TRUE(with_user);
    EXPECT_EQ(with_user->host, "::1");
    EXPECT_EQ(with_user->port, "1080");
    EXPECT_EQ(with_user->authorization, "Basic dXNAZXI6cDpzcw=="); // us@er:p:ss

    // A SOCKS proxy is refused, and the problem has to name the scheme so that the user can tell
    // why.
    EXPECT_FALSE(ws_parse_proxy("socks5://proxy.example:1080", problem));
    EXPECT_NE(problem.find("socks5"), std::string::npos);
}

TEST(LiveSocket, AddressFollowsTheBaseUrl)
{
    dg_listen_options listen{"https://api.deepgram.com", "nova-3", ""};
    // https turns into wss. An empty language leaves the parameter out altogether; the es-419 case
    // below shows its place, between the model and interim_results.
    EXPECT_EQ(dg_live_url(listen),
              "wss://api.deepgram.com/v1/listen?encoding=linear16&sample_rate=48000&channels=1"
              "&model=nova-3&interim_results=true&endpointing=300&vad_events=true");
    listen = {"http://127.0.0.1:8080", "nova 3", ""};
    // http turns into ws and the port is kept. The 44 characters end in the middle of "linear16",
    // enough to cover scheme, host, port and path.
    EXPECT_EQ(dg_live_url(listen).substr(0, 44), "ws://127.0.0.1:8080/v1/listen?encoding=linea");
    EXPECT_NE(dg_live_url(listen).find("&model=nova%203&"), std::string::npos);
    listen = {"https://api.deepgram.com", "nova-3", "es-419"};
    EXPECT_EQ(dg_live_url(listen),
              "wss://api.deepgram.com/v1/listen?encoding=linear16&sample_rate=48000&channels=1"
              "&model=nova-3&language=es-419&interim_results=true&endpointing=300&vad_events=true");
}

TEST(LiveSocket, ResultsMessagesRead)
{
    auto final_result = dg_live_parse(
        R"({"type":"Results","start":1.5,"duration":0.75,"is_final":true,"speech_final":true,)"
        R"("from_finalize":true,"channel":{"alternatives":[{"transcript":"of france"}]}})");
    ASSERT_TRUE(final_result);
    EXPECT_EQ(final_result->transcript, "of france");
    EXPECT_TRUE(final_result->is_final);
    EXPECT_TRUE(final_result->from_finalize);
    EXPECT_DOUBLE_EQ(final_result->start, 1.5);
    EXPECT_DOUBLE_EQ(final_result->duration, 0.75);

    // The words' details and the metadata are skipped, wherever they stand.
    auto full = dg_live_parse(
        R"({"type":"Results","metadata":{"request_id":"r","model_info":{"name":"nova-3"}},)"
        R"("channel":{"alternatives":[{"words":[{"word":"of","start":1.5,"transcript":"x"}],)"
        R"("transcript":"of france","confidence":0.98}]},"start":2,"is_final":true})");
    ASSERT_TRUE(full);
    // The word entry also has a "start" and a "transcript". Only those at the right depth may be
    // taken, so the text is not "x" and the start is 2, not 1.5.
    EXPECT_EQ(full->transcript, "of france");
    EXPECT_TRUE(full->is_final);
    EXPECT_DOUBLE_EQ(full->start, 2.0);

    auto interim =
        dg_live_parse(R"({"type":"Results","channel":{"alternatives":[{"transcript":"of"}]}})");
    ASSERT_TRUE(interim);
    EXPECT_FALSE(interim->is_final);
    EXPECT_FALSE(interim->from_finalize);

    // None of these counts as a Results message, so no value comes back at all. In the last,
    // "type" stands twice and the later value decides, which makes it Metadata.
    for (const char *other : {R"({"type":"Metadata","duration":2})", R"({"type":"SpeechStarted"})",
                              R"({"type":"UtteranceEnd"})", "not json", "[1,2]", R"({"type":7})",
                              R"({"type":"Results","type":"Metadata"})"})
        EXPECT_FALSE(dg_live_parse(other)) << other;
    // Shapes that are not what the service documents give no words, and do not throw.
    for (const char *odd :
         {R"({"type":"Results","channel":[]})",
          R"({"type":"Results","channel":{"alternatives":[7]}})",
          R"({"type":"Results","is_final":"yes","channel":{"alternatives":[{"transcript":3}]}})",
          // A repeated key counts as its last value.
          R"({"type":"Results","is_final":true,"channel":{"alternatives":[{"transcript":"a"}]},)"
          R"("is_final":null,"channel":{"alternatives":[]}})"}) {
        // Unlike the messages above, these are still Results, so a value comes back with its
        // fields empty or false. In the last one the later null undoes is_final and the later
        // channel discards the transcript "a".
        auto result = dg_live_parse(odd);
        ASSERT_TRUE(result) << odd;
        EXPECT_EQ(result->transcript, "") << odd;
        EXPECT_FALSE(result->is_final) << odd;
    }
}

TEST(LiveSocket, MultilingualResultsNameTheLanguageMostHeard)
{
    // (message, the language read): the first of the first alternative's languages only.
    const std::pair<const char *, const char *> cases[] = {
        {R"({"type":"Results","channel":{"alternatives":[{"transcript":"hola",)"
         R"("languages":["es","en"],"words":[{"word":"hola","language":"es"}]}]}})",
         "es"},
        {R"({"type":"Results","channel":{"alternatives":[{"languages":["de"]},)"
         R"({"languages":["fr"]}]}})",
         "de"},
        {R"({"type":"Results","channel":{"alternatives":[{"languages":[]}]}})", ""},
        {R"({"type":"Results","channel":{"alternatives":[{"languages":[7,"es"]}]}})", ""},
        {R"({"type":"Results","channel":{"alternatives":[{"languages":"es"}]}})", ""},
        {R"({"type":"Results","languages":["es"],"channel":{"alternatives":[{}]}})", ""},
        {R"({"type":"Results","channel":{"alternatives":[{"languages":["es"]}]},)"
         R"("channel":{"alternatives":[{"transcript":"x"}]}})",
         ""},
    };
    // The search does not go on past the first entry: [7,"es"] gives nothing, not "es". Names in
    // the words, in a second alternative or at the top level are passed over, and a repeated
    // channel without languages erases what the first one gave.
    for (const auto &[message, language] : cases) {
        auto result = dg_live_parse(message);
        ASSERT_TRUE(result) << message;
        EXPECT_EQ(result->language, language) << message;
    }
}

TEST(LiveSocket, SpeechStartedMessagesRead)
{
    // As the service sends it, and with the timestamp before the type.
    EXPECT_EQ(dg_live_parse_speech_started(
                  R"({"type":"SpeechStarted","channel":[0,1],"timestamp":5.46})"),
              5.46);
    // With the timestamp first, the parser must hold on to it until the type is known.
    EXPECT_EQ(dg_live_parse_speech_started(R"({"timestamp":2,"type":"SpeechStarted"})"), 2.0);
    // The timestamp must be a number at the top level beside the right type: the text "5" and the
    // object nested in "channel" both fail, as does a type overridden by a later one.
    for (const char *other :
         {R"({"type":"SpeechStarted"})", R"({"type":"SpeechStarted","timestamp":"5"})",
          R"({"type":"Results","timestamp":1,"channel":{"alternatives":[]}})",
          R"({"type":"SpeechStarted","timestamp":1,"type":"UtteranceEnd"})",
          R"({"channel":{"type":"SpeechStarted","timestamp":1}})", "[1]", "not json"})
        EXPECT_FALSE(dg_live_parse_speech_started(other)) << other;
}

} // namespace
