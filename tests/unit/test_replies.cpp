// Reading service replies and building request bodies.
#include "app/settings.hpp"
#include "net/http_reply.hpp"
#include "services/anthropic_messages.hpp"
#include "services/deepgram_listen.hpp"
#include "services/deepgram_speak.hpp"
#include "text/error_text.hpp"
#include "text/utf8.hpp"
#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace {

using nlohmann::json;

// One row of the tables below, used for whichever function a test drives: `body` is its input, be
// that a reply, a text to speak or a URL.
struct reply_case {
    const char *name;
    std::string body;
    // `nullopt` means the function must find nothing or refuse the input. An empty string is a
    // different outcome: an empty transcript was found.
    std::optional<std::string> expected;
};

// Runs one finder with stdout captured, because finders print the reply they are given. The finder
// comes in as a function pointer, so both reply tests share the check on the printed line, which
// must appear even when nothing is found.
std::optional<std::string> quietly(std::optional<std::string> (*find)(const char *, failure &),
                                   const std::string &body)
{
    testing::internal::CaptureStdout();
    failure why;
    auto found = find(body.c_str(), why);
    // The capture has to end before the next call starts one, since GoogleTest allows a single
    // stdout capture at a time.
    auto printed = testing::internal::GetCapturedStdout();
    // EXPECT rather than ASSERT: the fatal macros return without a value, so they only compile in
    // functions returning void.
    EXPECT_FALSE(failed(why)); // memory never ran out here
    // The whole reply, as a terminal may show it.
    EXPECT_EQ(printed, "Parsing response: " + terminal_text(body) + " \n");
    return found;
}

TEST(ListenReply, TakesTheFirstTranscript)
{
    // The finder must follow results, channels[0], alternatives[0], transcript, and give up when a
    // step is missing or has the wrong type. It does not move on to a second channel. The invalid
    // UTF-8 row is an ordinary literal because a raw string would keep \xFF as four characters.
    // The 100000 nested brackets check that depth alone ends in `nullopt` rather than an exhausted
    // stack.
    const reply_case cases[] = {
        {"plain", R"({"results":{"channels":[{"alternatives":[{"transcript":"hi there"}]}]}})",
         "hi there"},
        {"spaced and reordered",
         R"({ "results" : { "channels" : [ { "alternatives" : [ { "confidence": 0.9,
              "transcript" : "hi" } ] } ] }, "metadata": {"request_id": "x"} })",
         "hi"},
        {"escapes decoded",
         R"({"results":{"channels":[{"alternatives":[{"transcript":"a \"q\" \\ \n caf\u00e9"}]}]}})",
         "a \"q\" \\ \n caf\xC3\xA9"},
        {"empty transcript", R"({"results":{"channels":[{"alternatives":[{"transcript":""}]}]}})",
         ""},
        {"first of two alternatives",
         R"({"results":{"channels":[{"alternatives":[{"transcript":"one"},{"transcript":"two"}]}]}})",
         "one"},
        {"invalid UTF-8 replaced",
         "{\"results\":{\"channels\":[{\"alternatives\":[{\"transcript\":\"a\xFF\"}]}]}}",
         "a\xEF\xBF\xBD"},
        {"no alternatives", R"({"results":{"channels":[{"alternatives":[]}]}})", std::nullopt},
        {"transcript not a string",
         R"({"results":{"channels":[{"alternatives":[{"transcript":5}]}]}})", std::nullopt},
        {"channels not an array", R"({"results":{"channels":{"0":1}}})", std::nullopt},
        {"objects posing as arrays",
         R"({"results":{"channels":{"0":{"alternatives":{"0":{"transcript":"x"}}}}}})",
         std::nullopt},
        {"a key posing as a path", R"({"results.channels[0].alternatives[0].transcript":"x"})",
         std::nullopt},
        {"first channel only",
         R"({"results":{"channels":[{"alternatives":[{"words":[]}]},{"alternatives":[{"transcript":"2nd"}]}]}})",
         std::nullopt},
        {"transcript elsewhere", R"({"other":{"transcript":"x"}})", std::nullopt},
        {"deepgram error", R"({"err_code":"INVALID_AUTH","err_msg":"Invalid credentials."})",
         std::nullopt},
        {"not JSON", "Bad Gateway", std::nullopt},
        {"empty", "", std::nullopt},
        {"deeply nested", std::string(100000, '[') + std::string(100000, ']'), std::nullopt},
    };
    for (const auto &c : cases) {
        // Adds the row's name to a failure message, which would otherwise show only this shared
        // line.
        SCOPED_TRACE(c.name);
        EXPECT_EQ(quietly(dg_find_transcript, c.body), c.expected);
    }
}

TEST(MessagesReply, TakesTheFirstTextBlock)
{
    // The answer is the first block whose type is "text" and whose text is a string, whatever the
    // order of its keys. In the "not carried over" row, the tool_use block has the wrong type and
    // the next block has no text, so neither may lend its half to the other and the third block
    // gives "ok".
    const reply_case cases[] = {
        {"plain",
         R"({"id":"msg_1","type":"message","role":"assistant","content":[{"type":"text","text":"Paris."}],"stop_reason":"end_turn"})",
         "Paris."},
        {"after a thinking block",
         R"({"content":[{"type":"thinking","thinking":"hm","text":"no"},{"type":"text","text":"Yes."}]})",
         "Yes."},
        {"escapes decoded", R"({"content":[{"type":"text","text":"say \"hi\"\n\u00e9"}]})",
         "say \"hi\"\n\xC3\xA9"},
        {"empty text", R"({"content":[{"type":"text","text":""}]})", ""},
        {"no text block", R"({"content":[{"type":"tool_use","id":"t"}]})", std::nullopt},
        {"content not an array", R"({"content":"text"})", std::nullopt},
        {"text not a string", R"({"content":[{"type":"text","text":["a"]}]})", std::nullopt},
        {"type after text", R"({"content":[{"text":"first","type":"text"}]})", "first"},
        {"text of a non-text block is not carried over",
         R"({"content":[{"type":"tool_use","text":"no"},{"type":"text"},{"type":"text","text":"ok"}]})",
         "ok"},
        {"nested content is not the reply's", R"({"x":{"content":[{"type":"text","text":"no"}]}})",
         std::nullopt},
        {"error reply",
         R"({"type":"error","error":{"type":"authentication_error","message":"invalid x-api-key"}})",
         std::nullopt},
        {"not JSON", "<html>oops</html>", std::nullopt},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(quietly(find_ai_response, c.body), c.expected);
    }
}

TEST(ErrorMessage, FindsEachServicesOwnText)
{
    // The message may sit in err_msg, in a top-level message or in error.message. A body that is
    // not JSON gives its first line, unless it is HTML. Control characters turn into spaces, so
    // \x1b[31m leaves " [31m", while leading line breaks are dropped and a message of blanks
    // counts as none.
    const reply_case cases[] = {
        {"deepgram auth",
         R"({"err_code":"INVALID_AUTH","err_msg":"Invalid credentials.","request_id":"r"})",
         "Invalid credentials."},
        {"deepgram category", R"({"category":"INVALID_JSON","message":"Bad body.","details":"d"})",
         "Bad body."},
        {"anthropic",
         R"({"type":"error","error":{"type":"overloaded_error","message":"Overloaded"},"request_id":"req_1"})",
         "Overloaded"},
        {"plain text, first line", "upstream timed out\nmore detail", "upstream timed out"},
        {"control characters blanked", "bad\x1b[31m thing", "bad [31m thing"},
        {"html page", "  <html><body>502</body></html>", std::nullopt},
        {"json without a message", R"({"code":5})", std::nullopt},
        {"message starting with a line break",
         R"({"type":"error","error":{"type":"api_error","message":"\r\nretry later"}})",
         "retry later"},
        {"blank message", R"({"err_msg":" \t "})", std::nullopt},
        {"empty", "", std::nullopt},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(reply_error_text(c.body), c.expected);
    }
}

TEST(SpeakBody, CleansTheTextAndAlwaysBuildsValidJson)
{
    // Double quotes and line feeds each become one space, so the quote and line feed ending the
    // first row leave two. Backslashes and other control characters must survive through JSON
    // escaping. The "b" is a separate literal because "\x01b" would be read as the single
    // character 0x1b.
    const reply_case cases[] = {
        {"quotes and line feed", "say \"hi\"\n", "say  hi  "},
        {"backslash at the end", "a\\", "a\\"},
        {"other control characters", std::string("a\x01") + "b",
         "a\x01"
         "b"},
        {"empty", "", ""},
        {"invalid UTF-8", "caf\xC3", "caf\xEF\xBF\xBD"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        std::string body = dg_speak_body(c.body);
        // With exceptions turned off, bad JSON comes back as a discarded value, so the next check
        // can print the offending body.
        json parsed = json::parse(body, nullptr, false);
        ASSERT_FALSE(parsed.is_discarded()) << body;
        ASSERT_EQ(parsed.size(), 1u);
        // Dereferencing `expected` requires each row of this table to hold a value; `nullopt` here
        // would be undefined behaviour.
        EXPECT_EQ(parsed["text"], *c.expected);
    }
    EXPECT_EQ(dg_speak_body(""), R"({"text":""})");
}

TEST(SpeakBody, CutsLongTextOnACharacterBoundary)
{
    std::string accented;
    for (int i = 0; i < 1999; ++i)
        accented += "a";
    // The text is now 2001 characters in 2003 bytes. The expected result keeps 1999 letters and
    // one accented character, 2000 characters in 2001 bytes, so the limit counts characters and
    // not bytes.
    accented += "\xC3\xA9\xC3\xA9"; // two 2-byte characters straddle the limit
    json parsed = json::parse(dg_speak_body(accented));
    EXPECT_EQ(parsed["text"], std::string(1999, 'a') + "\xC3\xA9");

    // Exactly at the limit, nothing may be cut.
    json exact = json::parse(dg_speak_body(std::string(2000, 'b')));
    EXPECT_EQ(exact["text"].get<std::string>().size(), 2000u);
}

TEST(MessagesBody, CarriesAnyQuestionAsOneJsonString)
{
    const std::string question = "a \"quote\", a \\ and a\nline \x01 and \xFF";
    std::string body = ai_request_body(question, "claude-haiku-4-5");
    // `rfind` with position 0 only tries a match at the start, so this is a prefix test. It pins
    // the key order and the lack of spaces, which the parsed value below can't show.
    EXPECT_EQ(
        body.rfind(
            R"({"model":"claude-haiku-4-5","max_tokens":256,"messages":[{"role":"user","content":")",
            0),
        0u);
    json parsed = json::parse(body);
    ASSERT_EQ(parsed["messages"].size(), 1u);
    EXPECT_EQ(parsed["messages"][0]["content"],
              "Make it one sentence answer: a \"quote\", a \\ and a\nline \x01 and \xEF\xBF\xBD");

    // No cut: a long question arrives whole.
    json long_body = json::parse(ai_request_body(std::string(5000, 'q'), "m"));
    // 5029 is the 29 characters of the fixed instruction, including its trailing space, plus the
    // 5000 of the question.
    EXPECT_EQ(long_body["messages"][0]["content"].get<std::string>().size(), 5029u);
}

TEST(WavHeader, IsStrippedFromTheFrontOfAudio)
{
    // The length is passed explicitly because the literal contains NUL bytes, at which the plain
    // constructor would stop. The header comes to 20 + 16 + 8 = 44 bytes. Its RIFF and data sizes
    // are all ones, far more than the 8 bytes that follow, so stripping can't depend on them
    // matching.
    std::string wav("RIFF\xFF\xFF\xFF\xFFWAVEfmt \x10\0\0\0", 20);
    wav += std::string(16, '\x01');
    wav += std::string("data\xFF\xFF\xFF\xFF", 8);
    wav += "PCMBYTES";
    curl_response_data audio;
    // The buffer must be set up before the callback appends to it, hence the fatal check.
    ASSERT_TRUE(curl_response_init(audio, curl_audio_reply_cap));
    testing::internal::CaptureStdout();
    curl_write_callback_response(wav.data(), 1, wav.size(), &audio);
    testing::internal::GetCapturedStdout();
    dg_strip_wav_header(audio);
    EXPECT_EQ(std::string(audio.data.get(), audio.size), "PCMBYTES");
    // Removing the header must also leave a terminator just past the new, shorter size.
    EXPECT_EQ(audio.data.get()[audio.size], '\0');

    curl_response_data raw;
    ASSERT_TRUE(curl_response_init(raw, curl_audio_reply_cap));
    // Starting with RIFF is not enough: these 16 bytes have no WAVE tag after the size field, so
    // they must stay whole.
    std::string pcm = "RIFFnot a header";
    testing::internal::CaptureStdout();
    curl_write_callback_response(pcm.data(), 1, pcm.size(), &raw);
    testing::internal::GetCapturedStdout();
    dg_strip_wav_header(raw);
    EXPECT_EQ(std::string(raw.data.get(), raw.size), pcm);
}

TEST(BaseUrl, AcceptsHttpsAndLoopbackHttpOnly)
{
    // An accepted URL comes back without its trailing slash but with its port and the host's
    // capitals as typed. Plain http passes for localhost, [::1] and addresses in 127.x.x.x, judged
    // on the whole host, so 127.0.0.1.example.com is refused. A path, query or user name rules a
    // URL out even with https.
    const reply_case cases[] = {
        {"https host", "https://api.deepgram.com", "https://api.deepgram.com"},
        {"https with port and slash", "https://example.com:8443/", "https://example.com:8443"},
        {"loopback http", "http://127.0.0.1:5000", "http://127.0.0.1:5000"},
        {"localhost http", "http://localhost:80", "http://localhost:80"},
        {"loopback range", "http://127.4.5.6:80", "http://127.4.5.6:80"},
        {"localhost in capitals", "http://LocalHost:80", "http://LocalHost:80"},
        {"next to loopback", "http://128.0.0.1", std::nullopt},
        {"ipv6 loopback", "http://[::1]:9", "http://[::1]:9"},
        {"remote http", "http://api.deepgram.com", std::nullopt},
        {"loopback lookalike", "http://127.0.0.1.example.com", std::nullopt},
        {"path", "https://api.deepgram.com/v1", std::nullopt},
        {"query", "https://api.deepgram.com?x=1", std::nullopt},
        {"credentials", "https://user:pw@api.deepgram.com", std::nullopt},
        {"other scheme", "ftp://127.0.0.1", std::nullopt},
        {"garbage", "not a url", std::nullopt},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(settings_check_base_url(c.body), c.expected);
    }
}

} // namespace
