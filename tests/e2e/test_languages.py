"""Languages and voices: --language on both listen paths and in the voice chosen, the voice
table, multilingual mode's language per turn, and the local voice when the speech service fails
or is not wanted."""
import json
import os
import unittest

from harness import SLOWDOWN, Reply, TurnTestCase
from mock_service import NO_SUCH_LANGUAGE, Live, deepgram_error, messages_body, pcm_tone

SPEECH = os.path.join(os.path.dirname(__file__), "..", "data", "speech")
with open(os.path.join(SPEECH, "question_after_silence.pcm"), "rb") as f:
    QUESTION = f.read()  # half a second of room, speech until 2.18 s, then quiet
FAST = {"retry-after-ms": "1"}
LOCAL_LINE = b"voiceqa: spoke with the local voice instead: "


def lines_starting(result, prefix):
    return [line for line in result.stdout.split(b"\n") if line.startswith(prefix)]


class LanguageOnTheCommandLine(TurnTestCase):
    def test_the_language_goes_to_listen_and_picks_its_voice(self):
        # (arguments, environment, the listen language sent, the voice asked for)
        cases = [
            ([], {}, None, "aura-2-thalia-en"),
            (["--language", "es"], {}, "es", "aura-2-celeste-es"),
            ([], {"VOICEQA_LANGUAGE": "de"}, "de", "aura-2-elara-de"),
            (["--language", "es-419"], {}, "es-419", "aura-2-celeste-es"),
            # A named voice wins, and lets a language without one of its own through.
            (["--language", "pt", "--voice", "aura-2-thalia-en"], {}, "pt", "aura-2-thalia-en"),
            (["--language", "multi"], {}, "multi", "aura-2-thalia-en"),
        ]
        for args, env, language, voice in cases:
            with self.subTest(args=args, env=env):
                self.mock.forget()
                result = self.run_turn(args=args, env=env)
                self.assertEqual(result.status, 0, result.stderr)
                self.assertNoProblems()
                (listen,) = self.requests("listen")
                self.assertEqual(listen.info.get("language"), language)
                (speak,) = self.requests("speak")
                self.assertEqual(speak.info["voice"], voice)
                (ask,) = self.requests("messages")
                asks_in_language = "in the language of the question" in json.dumps(ask.json)
                self.assertEqual(asks_in_language, language is not None)

    def test_a_language_without_a_voice_is_refused_before_anything_is_sent(self):
        for args in (["--language", "pt"], ["--language", "x y"], ["--language", "klingon-tlh-x"]):
            with self.subTest(args=args):
                result = self.run_turn(args=[*args, "-t", "hello"])
                self.assertEqual(result.status, 2)
                self.assertEqual(self.mock.requests, [])
                self.assertIsNone(result.played)
        result = self.run_turn(args=["--language", "pt"])
        self.assertEqual(result.stderr.split(b"\n")[0],
                         b"voiceqa: no voice speaks language 'pt'; the voices speak en, es, de, "
                         b"fr, nl, it, ja (--list-voices shows them), or name one with --voice")

    def test_the_service_refuses_a_language_it_does_not_know(self):
        result = self.run_turn(args=["--language", "tlh", "--voice", "aura-2-thalia-en"])
        self.assertEqual(result.status, 1)
        self.assertIn(NO_SUCH_LANGUAGE.encode(), result.stderr)
        self.assertEqual(self.requests("speak"), [])

    def test_list_voices_prints_the_table(self):
        result = self.run_turn(args=["--list-voices"], env={"VOICEQA_LANGUAGE": "pt"})
        self.assertEqual(result.status, 0, result.stderr)
        self.assertEqual(self.mock.requests, [])
        rows = [line.split() for line in result.stdout.decode().splitlines()]
        defaults = {row[0]: row[1] for row in rows if row[2:] == ["default"]}
        self.assertEqual(defaults, {"en": "aura-2-thalia-en", "es": "aura-2-celeste-es",
                                    "de": "aura-2-elara-de", "fr": "aura-2-agathe-fr",
                                    "nl": "aura-2-beatrix-nl", "it": "aura-2-cinzia-it",
                                    "ja": "aura-2-ama-ja"})
        self.assertEqual(rows[0], ["en", "aura-2-thalia-en", "default"])
        self.assertIn(["es", "aura-2-nestor-es"], rows)
        self.assertEqual(rows[-1][:2], ["any", "local"])

    def test_check_says_which_voice_and_language(self):
        cases = [(["--language", "es"], "voice: ok (aura-2-celeste-es, transcription in es)"),
                 ([], "voice: ok (aura-2-thalia-en, transcription in the model's default)"),
                 (["--voice", "local", "--language", "fr"],
                  "voice: ok (the local voice in fr, transcription in fr)")]
        for args, line in cases:
            with self.subTest(args=args):
                result = self.run_turn(args=["--check", *args])
                self.assertIn(line, result.stdout.decode().splitlines())


class LocalVoice(TurnTestCase):
    def test_every_speak_try_failing_is_answered_by_the_local_voice(self):
        self.mock.set_reply("speak", Reply(503, deepgram_error("UNAVAILABLE", "Down."),
                                           headers=FAST))
        for args in ([], ["--stream"], ["--json"], ["-o", "answer.wav"]):
            with self.subTest(args=args):
                self.mock.forget()
                result = self.run_turn(args=["--language", "es", *args])
                self.assertEqual(result.status, 0, result.stderr)
                self.assertEqual(result.stderr.count(LOCAL_LINE), 1, result.stderr)
                self.assertIn(b"HTTP 503", result.stderr.split(LOCAL_LINE)[1].split(b"\n")[0])
                self.assertEqual(len(self.requests("speak")), 3, "tried three times first")
                audio = self.workdir.read("answer.wav") if "-o" in args else result.played
                self.assertIsNotNone(audio)
                self.assertGreater(len(audio), 48000 // 2, "half a second of speech at least")
                if "--json" in args:
                    report = json.loads(result.stdout)
                    self.assertEqual(report["status"], "answered")
                    self.assertTrue(report["local_voice"])
                    self.assertIn("HTTP 503", report["local_voice_reason"])
                    self.assertEqual(list(report)[:10],
                                     ["turn", "status", "stage", "reason", "question",
                                      "transcript", "answer", "model", "voice", "request_ids"])

    def test_a_refused_request_is_still_a_failure(self):
        self.mock.set_reply("speak", Reply(401, deepgram_error("INVALID_AUTH",
                                                               "Invalid credentials.")))
        result = self.run_turn()
        self.assertEqual(result.status, 1)
        self.assertNotIn(LOCAL_LINE, result.stderr)
        self.assertIsNone(result.played)

    def test_asked_for_it_makes_no_speech_request(self):
        for args in (["--voice", "local"], ["--local-voice"], ["--voice", "local", "--stream"]):
            with self.subTest(args=args):
                self.mock.forget()
                result = self.run_turn(args=args)
                self.assertEqual(result.status, 0, result.stderr)
                self.assertEqual(result.stderr, b"")
                self.assertEqual(self.requests("speak"), [])
                self.assertGreater(len(result.played or b""), 48000 // 2)

    def test_a_streamed_piece_that_fails_is_spoken_here_and_the_next_try_the_service(self):
        first, second = "Uno es el primero.", "Dos es el segundo."
        self.mock.set_reply("messages", Reply(stream_text=f"{first} {second}"))
        self.mock.speak_reply_for(first, Reply(503, headers=FAST))
        tone = pcm_tone(0.5)
        self.mock.speak_reply_for(second, Reply(body=tone, content_type="audio/l16"))
        result = self.run_turn(args=["--stream", "--language", "es", "-t", "q"])
        self.assertEqual(result.status, 0, result.stderr)
        self.assertEqual(result.stderr.count(LOCAL_LINE), 1, result.stderr)
        texts = [r.info.get("text") for r in self.requests("speak")]
        self.assertEqual(texts.count(first), 3)
        self.assertEqual(texts.count(second), 1)
        # The local speech plays first, then the service's audio of the second sentence.
        self.assertGreater(result.played.index(tone), 48000 // 2)


class RealTimeLocalVoice(TurnTestCase):
    realtime = True

    def test_the_local_voice_is_heard_on_the_device(self):
        self.mock.set_reply("speak", Reply(503, headers=FAST))
        result = self.run_turn(args=["-t", "¿Qué hora es?", "--language", "es"])
        self.assertEqual(result.status, 0, result.stderr)
        self.assertEqual(result.stderr.count(LOCAL_LINE), 1, result.stderr)
        log = self.workdir.device_log(self.workdir.played_log)
        self.assertIsNotNone(log.started, "playback never started")
        heard = result.played.strip(b"\0")
        self.assertGreater(len(heard), 48000 // 2)
        if SLOWDOWN == 1:
            self.assertEqual(log.xruns, 0)


class Multilingual(TurnTestCase):
    realtime = SLOWDOWN == 1

    def test_each_answer_is_spoken_in_the_language_heard(self):
        self.workdir.write("fixture.pcm", QUESTION * 3)
        self.mock.live = Live(transcripts=["¿qué hora es?", "wie spät ist es", "goodbye"],
                              languages=[["es", "en"], ["de"], []])
        self.mock.queue("messages", Reply(body=messages_body("Son las tres.")),
                        Reply(body=messages_body("Es ist drei Uhr.")))
        result = self.run_turn(args=["-c", "--no-eager", "--language", "multi", "--json"],
                               timeout=120)
        self.assertEqual(result.status, 0, result.stderr)
        self.assertEqual(len(self.mock.live_sessions), 1)
        session = self.mock.live_sessions[0]
        self.assertEqual(session.problems, [])
        self.assertEqual(session.request.info["language"], "multi")
        voices = [r.info["voice"] for r in self.requests("speak")]
        self.assertEqual(voices, ["aura-2-celeste-es", "aura-2-elara-de"])
        reports = [json.loads(line) for line in result.stdout.splitlines()]
        self.assertEqual([r["voice"] for r in reports][:2], voices)


if __name__ == "__main__":
    unittest.main()
