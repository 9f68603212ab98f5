"""The answer spoken while it is written: sentences spoken in order, sooner, with the stream's failures."""
import os
import signal
import unittest

from harness import (BINARY, SLOWDOWN, MockService, memory_limit_holds, Reply, TurnTestCase, DEEPGRAM_KEY, ANTHROPIC_KEY, finish,
                     start, wait_until)
from mock_service import messages_body, messages_stream, pcm_tone

ANSWER = ("Mount Everest is the tallest mountain on Earth, at 8,849.5 metres. "
          "It stands on the border between Nepal and China! Climbers first reached its summit in 1953.")
PIECES = ["Mount Everest is the tallest mountain on Earth, at 8,849.5 metres.",
          "It stands on the border between Nepal and China!",
          "Climbers first reached its summit in 1953."]
OVERLOADED = b"voiceqa: language model service: the answer stream failed: Overloaded (overloaded_error)\n"


class StreamedAnswerCase(TurnTestCase):
    def setUp(self):
        super().setUp()
        # Each piece has its own sound, so order and completeness show in what is played.
        self.tones = [pcm_tone(0.2 + 0.1 * n, freq=300.0 + 200 * n) for n in range(len(PIECES))]
        for text, tone in zip(PIECES, self.tones):
            self.mock.speak_reply_for(text, Reply(body=tone, content_type="audio/l16"))

    def ask(self, *replies, args=(), **kwargs):
        self.mock.queue("messages", *replies)
        return self.run_turn(args=["-t", "How high is Everest?", "--stream", *args], **kwargs)

    def spoken_texts(self):
        return [r.info.get("text") for r in self.requests("speak")]


class SpokenPieces(StreamedAnswerCase):
    def test_each_sentence_is_spoken_in_order_on_one_device(self):
        # The first piece's audio comes last, and the pieces still play in order.
        self.mock.speak_reply_for(PIECES[0], Reply(body=self.tones[0], content_type="audio/l16",
                                                   delay=0.3))
        for name, reply in (("event stream", messages_stream(ANSWER, delta_size=1000)),
                            ("whole JSON reply", Reply(body=messages_body(ANSWER)))):
            with self.subTest(reply=name):
                self.mock.forget()
                self.mock.speak_reply_for(PIECES[0], Reply(body=self.tones[0],
                                                           content_type="audio/l16", delay=0.3))
                for text, tone in zip(PIECES[1:], self.tones[1:]):
                    self.mock.speak_reply_for(text, Reply(body=tone, content_type="audio/l16"))
                result = self.ask(reply, args=["--timings"])
                self.assertEqual(result.status, 0, result.stderr)
                self.assertNoProblems()
                self.assertEqual(sorted(self.spoken_texts()), sorted(PIECES))
                self.assertPlayed(result, b"".join(self.tones))
                # The device was opened once for the whole answer.
                self.assertEqual(result.stdout.count(b"found this device: default"), 1)
                self.assertIn(b"AI answer: " + ANSWER.encode() + b"\n", result.stdout)
                self.assertEqual(b"Parsing response: " in result.stdout, name == "whole JSON reply")
                self.assertEqual(self.requests("messages")[0].json.get("stream"), True)
                self.assertIn(b"first answer audio byte", result.stderr)
                self.assertEqual(b"first answer token" in result.stderr, name == "event stream")

    def test_the_first_sentence_is_spoken_before_the_answer_is_complete(self):
        result = self.ask(messages_stream(ANSWER, delta_size=3, event_delay=0.01 * SLOWDOWN))
        self.assertEqual(result.status, 0, result.stderr)
        stream = self.requests("messages")[0]
        stop_sent = next(at for name, at in stream.sent if name == "message_stop")
        first_speak = self.requests("speak")[0]
        self.assertEqual(first_speak.info["text"], PIECES[0])
        self.assertLess(first_speak.at, stop_sent)
        self.assertPlayed(result, b"".join(self.tones))

    def test_one_connection_per_host_and_at_most_two_to_the_speech_host(self):
        language = MockService(deepgram_key=DEEPGRAM_KEY, anthropic_key=ANTHROPIC_KEY)
        self.addCleanup(language.stop)
        env = {"ANTHROPIC_BASE_URL": language.url}
        for name, stream, speak_delay, most in (
                ("one after another", messages_stream(ANSWER, event_delay=0.02 * SLOWDOWN), 0, 1),
                ("all pieces at once, slow speech", messages_stream(ANSWER, delta_size=1000), 0.3, 2)):
            with self.subTest(name):
                self.mock.forget()
                self.mock.connections = 0
                language.forget()
                language.connections = 0
                for text, tone in zip(PIECES, self.tones):
                    self.mock.speak_reply_for(text, Reply(body=tone, content_type="audio/l16",
                                                          delay=speak_delay))
                language.queue("messages", stream)
                result = self.run_turn(args=["-t", "How high is Everest?", "--stream"], env=env)
                self.assertEqual(result.status, 0, result.stderr)
                self.assertPlayed(result, b"".join(self.tones))
                self.assertEqual(language.connections, 1)
                self.assertEqual(self.mock.connections, most)
                if speak_delay:
                    # The third piece is asked for only once one of the first two has its audio.
                    speak = self.requests("speak")
                    self.assertGreaterEqual(speak[2].at - speak[0].at, speak_delay * 0.8)


class RealTimePieces(StreamedAnswerCase):
    realtime = True

    def test_the_pieces_play_back_to_back_on_a_device_that_runs_in_real_time(self):
        result = self.ask(messages_stream(ANSWER, event_delay=0.005))
        self.assertEqual(result.status, 0, result.stderr)
        audio = b"".join(self.tones)
        self.assertPlayed(result, audio)
        log = self.workdir.device_log(self.workdir.played_log)
        self.assertEqual(len(log.times("start")), 1, "the device was restarted between pieces")
        if SLOWDOWN == 1:
            self.assertEqual(log.xruns, 0)
            self.assertLess(abs(log.ended - log.started - len(audio) / 96000), 0.3)


class LongAnswers(StreamedAnswerCase):
    @unittest.skipUnless(memory_limit_holds(), "valgrind and sanitizers need the room")
    def test_a_long_answer_plays_in_the_memory_of_a_short_one(self):
        # 300 sentences of two seconds each: 58 MB of audio, under a limit of 64 MB of address
        # space that the program itself nearly fills. Only what each piece holds while it is
        # on its way may be kept, not what every piece had.
        count, tone = 300, pcm_tone(2.0)
        text = " ".join(f"This is sentence number {n} of the answer." for n in range(count))
        self.mock.set_reply("speak", Reply(body=tone, content_type="audio/l16"))
        limited = os.path.join(self.workdir.path, "limited")
        with open(limited, "w") as f:
            f.write(f"#!/bin/sh\nulimit -v 65536\nexec {BINARY} \"$@\"\n")
        os.chmod(limited, 0o755)
        result = self.ask(messages_stream(text, delta_size=200), binary=limited, timeout=120)
        self.assertEqual(result.status, 0, result.stderr)
        self.assertEqual(result.stderr, b"")
        self.assertEqual(self.mock.count("speak"), count)
        self.assertEqual(result.played[:len(tone) * count], tone * count)


class StreamFailures(StreamedAnswerCase):
    def test_an_error_event_is_retried_until_something_was_spoken(self):
        # Before the first sentence ends nothing was spoken: the exchange is asked again.
        result = self.ask(messages_stream(ANSWER, error_after=3), messages_stream(ANSWER))
        self.assertEqual(result.status, 0, result.stderr)
        self.assertEqual(self.mock.count("messages"), 2)
        self.assertEqual(sorted(self.spoken_texts()), sorted(PIECES))
        self.assertPlayed(result, b"".join(self.tones))

        # After it, the turn ends with what was spoken.
        self.mock.forget()
        for text, tone in zip(PIECES, self.tones):
            self.mock.speak_reply_for(text, Reply(body=tone, content_type="audio/l16"))
        result = self.ask(messages_stream(ANSWER, delta_size=3, error_after=30,
                                          event_delay=0.01 * SLOWDOWN))
        self.assertEqual(result.status, 1)
        self.assertEqual(result.stderr, OVERLOADED)
        self.assertEqual(self.mock.count("messages"), 1)
        self.assertEqual(self.spoken_texts(), PIECES[:1])
        self.assertPlayed(result, self.tones[0])
        self.assertNotIn(b"AI answer:", result.stdout)

    def test_a_stream_that_ends_early_or_fails_is_reported(self):
        for name, reply, stderr in (
                ("cut before message_stop", messages_stream(ANSWER, behaviour="truncate"), None),
                ("error status", Reply(status=400, body=b'{"type":"error","error":{"type":'
                                       b'"invalid_request_error","message":"bad"}}'),
                 b"voiceqa: language model service: HTTP 400: bad\n")):
            with self.subTest(name):
                self.mock.forget()
                self.mock.set_reply("messages", reply)  # its retries too
                result = self.ask()
                self.assertEqual(result.status, 1)
                self.assertNotIn(b"AI answer:", result.stdout)
                if stderr is not None:
                    self.assertEqual(result.stderr, stderr)
                else:
                    self.assertTrue(result.stderr.startswith(b"curl failed: ")
                                    or b"ended before the answer was complete" in result.stderr,
                                    result.stderr)

    def test_ctrl_c_mid_answer_stops_every_transfer_and_the_sound(self):
        self.mock.queue("messages", messages_stream(ANSWER, delta_size=2, event_delay=0.05))
        proc = start(self.workdir, self.mock, args=["-t", "How high is Everest?", "--stream"])
        self.assertTrue(wait_until(lambda: self.mock.count("speak") >= 1, timeout=30 * SLOWDOWN),
                        "no piece was spoken")
        proc.send_signal(signal.SIGINT)
        result = finish(self.workdir, proc, timeout=10)
        self.assertEqual(result.status, 130)
        self.assertTrue(result.stderr.endswith(b"voiceqa: interrupted\n"), result.stderr)
        stream = self.requests("messages")[0]
        self.assertNotIn("message_stop", [name for name, _ in stream.sent])
        self.assertNotIn(b"AI answer:", result.stdout)


if __name__ == "__main__":
    unittest.main()
