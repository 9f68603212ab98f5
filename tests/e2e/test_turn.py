"""A whole turn on the built program: microphone to speaker through the loopback services."""
import json
import os
import time
import unittest

from harness import (ANTHROPIC_KEY, DEEPGRAM_KEY, FIXTURE, RECORDING_BYTES, SLOWDOWN, Reply,
                     TurnTestCase)
from mock_service import (DEFAULT_ANSWER, DEFAULT_TRANSCRIPT, anthropic_error, deepgram_error,
                          listen_body, messages_body, pcm_tone, wav_header)

RECORD_LINES = [
    b"State of pcm handle: OPEN",
    b"found this device: hw:3",
    b"got pcm name: null ",
    b"State of pcm handle: OPEN",
    b"State of pcm handle: PREPARED",
    b"State of pcm handle: RUNNING",
    b"======READING FRAMES for 5 seconds========",
    b"done capturing audio",
]
PLAY_LINES = [
    b"State of pcm handle: OPEN",
    b"found this device: default",
    b"got pcm name: null ",
    b"State of pcm handle: OPEN",
]


def first_chars(audio):
    return b"First 100 chars: " + audio[:100].split(b"\0")[0]


class WholeTurn(TurnTestCase):
    def test_turn_plays_exactly_what_speak_returned_and_reports_in_order(self):
        audio = pcm_tone(0.5)
        self.mock.set_reply("speak", Reply(body=audio, content_type="audio/l16"))
        result = self.run_turn()
        self.assertEqual(result.status, 0, result.stderr)
        self.assertEqual(result.stderr, b"")
        self.assertNoProblems()
        self.assertEqual([r.route for r in self.mock.requests], ["listen", "messages", "speak"])

        listen, messages, speak = self.mock.requests
        self.assertEqual(listen.raw_query,
                         "encoding=linear16&sample_rate=48000&channels=1&model=nova-3")
        self.assertEqual(listen.body, FIXTURE[:RECORDING_BYTES])
        self.assertEqual(result.recorded, FIXTURE[:RECORDING_BYTES])
        self.assertEqual(messages.json["model"], "claude-haiku-4-5")
        self.assertEqual(messages.json["messages"][0]["content"],
                         "Make it one sentence answer: " + DEFAULT_TRANSCRIPT)
        self.assertEqual(speak.raw_query, "encoding=linear16&sample_rate=48000&container=none"
                                          "&model=aura-2-thalia-en")
        self.assertEqual(speak.json, {"text": DEFAULT_ANSWER})
        self.assertPlayed(result, audio)

        listen_reply = listen_body(DEFAULT_TRANSCRIPT)
        messages_reply = messages_body(DEFAULT_ANSWER)
        expected = RECORD_LINES + [
            b"done performing curl",
            b"Parsing response: " + listen_reply + b" ",
            b"Transcript: " + DEFAULT_TRANSCRIPT.encode(),
            b"Parsing response: " + messages_reply + b" ",
            b"AI answer: " + DEFAULT_ANSWER.encode(),
            b"received audio of %d length for tts" % len(audio),
        ] + first_chars(audio).split(b"\n") + [
            b"going to play audio of %d bytes of data" % len(audio),
        ] + PLAY_LINES + [b""]
        self.assertEqual(result.out_lines(), expected)
        # The progress lines account for every byte of each reply.
        counts = [int(line.split()[3]) for line in result.stdout.split(b"\n")
                  if line.startswith(b"read an extra ")]
        self.assertEqual(sum(counts), len(listen_reply) + len(messages_reply) + len(audio))

    def test_one_connection_serves_every_exchange(self):
        result = self.run_turn(args=["-v"])
        self.assertEqual(result.status, 0, result.stderr)
        self.assertEqual(self.mock.connections, 1)
        self.assertEqual({r.connection_id for r in self.mock.requests}, {self.mock.requests[0].connection_id})
        self.assertRegex(result.stderr, rb"voiceqa: speech service: HTTP 200, request id \S+, "
                                        rb"[0-9.]+ s, 0 new connections\nvoiceqa: speech synthesis")

    def test_models_and_voice_come_from_the_environment(self):
        result = self.run_turn(env={"ANTHROPIC_MODEL": "claude-sonnet-4-5",
                                    "DEEPGRAM_TTS_MODEL": "aura-2-zeus-en",
                                    "DEEPGRAM_STT_MODEL": "nova-2&x=1"})
        self.assertEqual(result.status, 0, result.stderr)
        listen, messages, speak = self.mock.requests
        self.assertEqual(listen.raw_query,
                         "encoding=linear16&sample_rate=48000&channels=1&model=nova-2%26x%3D1")
        self.assertEqual(messages.json["model"], "claude-sonnet-4-5")
        self.assertTrue(speak.raw_query.endswith("&model=aura-2-zeus-en"))

    def test_a_turn_taking_model_is_uploaded_with_the_default_model(self):
        # The turn-taking models are served live only: an upload goes with the default model.
        with open(os.path.join(os.path.dirname(__file__), "..", "data", "speech",
                               "question_after_silence.pcm"), "rb") as f:
            self.workdir.write("fixture.pcm", f.read())
        for args in (["-s"], ["-i", "question.wav"]):
            with self.subTest(args=args):
                self.mock.forget()
                self.workdir.write("question.wav", wav_header(rate=48000) + pcm_tone(0.5))
                result = self.run_turn(args=[*args, "-v", "--stt-model", "flux-general-en"])
                self.assertEqual(result.status, 0, result.stderr)
                self.assertIn(b"voiceqa: speech service: flux-general-en is served live only; "
                              b"uploading with nova-3\n", result.stderr)
                listen = self.requests("listen")
                self.assertEqual([dict(r.query)["model"] for r in listen], ["nova-3"])
                self.assertNoProblems()

    def test_a_wav_header_on_the_audio_is_not_played(self):
        audio = pcm_tone(0.1)
        self.mock.set_reply("speak", Reply(body=wav_header() + audio))
        result = self.run_turn()
        self.assertEqual(result.status, 0, result.stderr)
        self.assertPlayed(result, audio)
        self.assertIn(b"received audio of %d length for tts" % len(audio), result.stdout)

    def test_awkward_text_travels_intact_between_the_services(self):
        transcript = 'he said "hi" \\ then\nleft, caf\u00e9 \u2603'
        answer = 'Say "yes"\tand \\ go\r\non, na\u00efve.'
        self.mock.set_reply("listen", Reply(body=listen_body(transcript)))
        self.mock.set_reply("messages", Reply(body=messages_body(answer, ensure_ascii=True)))
        result = self.run_turn()
        self.assertEqual(result.status, 0, result.stderr)
        self.assertNoProblems()
        _, messages, speak = self.mock.requests
        self.assertEqual(messages.json["messages"][0]["content"],
                         "Make it one sentence answer: " + transcript)
        self.assertEqual(speak.json["text"], "Say  yes  and \\ go  on, na\u00efve.")
        self.assertIn(b"Transcript: " + transcript.encode() + b"\n", result.stdout)
        # A carriage return would move the cursor: it is shown as an escape.
        self.assertIn(b"AI answer: " + answer.encode().replace(b"\r", rb"\x0d") + b"\n",
                      result.stdout)

    def test_an_empty_transcript_is_printed_and_asked(self):
        self.mock.set_reply("listen", Reply(body=listen_body("")))
        result = self.run_turn()
        self.assertEqual(result.status, 0, result.stderr)
        self.assertIn(b"\nTranscript: \n", result.stdout)
        messages = self.requests("messages")[0]
        self.assertEqual(messages.json["messages"][0]["content"], "Make it one sentence answer: ")

    def test_long_answer_is_cut_for_the_speak_endpoint(self):
        answer = "\u00e9" * 2500
        self.mock.set_reply("messages", Reply(body=messages_body(answer)))
        result = self.run_turn()
        self.assertEqual(result.status, 0, result.stderr)
        self.assertNoProblems()
        self.assertEqual(self.requests("speak")[0].json["text"], "\u00e9" * 2000)


class MissingPieces(TurnTestCase):
    def test_keys(self):
        cases = [
            ("DEEPGRAM_API_KEY unset", {}, ["DEEPGRAM_API_KEY"],
             b"", b"DEEPGRAM_API_KEY environment variable not set\nunable to get transcript", []),
            ("ANTHROPIC_API_KEY unset", {}, ["ANTHROPIC_API_KEY"],
             b"ANTHROPIC_API_KEY not set\n", b"", ["listen"]),
            # Refused before recording, so no service is asked.
            ("speech key with a line feed", {"DEEPGRAM_API_KEY": DEEPGRAM_KEY + "\nX-Evil: 1"}, [],
             b"", b"voiceqa: DEEPGRAM_API_KEY holds a control character (a stray newline?); "
                  b"set it to the key alone\n", []),
            ("model key with a carriage return", {"ANTHROPIC_API_KEY": ANTHROPIC_KEY + "\r"}, [],
             b"", b"voiceqa: ANTHROPIC_API_KEY holds a control character (a stray newline?); "
                  b"set it to the key alone\n", []),
        ]
        for name, env, unset, out_tail, err, routes in cases:
            with self.subTest(name):
                self.mock.requests.clear()
                result = self.run_turn(env=env, unset=unset)
                self.assertEqual(result.status, 1)
                self.assertEqual(result.stderr, err)
                self.assertTrue(result.stdout.endswith(out_tail), result.stdout[-200:])
                self.assertEqual([r.route for r in self.mock.requests], routes)
                self.assertIsNone(result.played)
                for secret in (DEEPGRAM_KEY.encode(), ANTHROPIC_KEY.encode()):
                    self.assertNotIn(secret, result.stdout + result.stderr)

    def test_bad_base_url_stops_before_recording(self):
        for variable in ("DEEPGRAM_BASE_URL", "ANTHROPIC_BASE_URL"):
            with self.subTest(variable):
                result = self.run_turn(env={variable: "http://api.example.com"})
                self.assertEqual(result.status, 2)
                self.assertEqual(result.stdout, b"")
                self.assertEqual(result.stderr, (
                    "voiceqa: %s must be https://HOST[:PORT] (plain http:// only for a loopback "
                    "host): http://api.example.com\n"
                    "Try 'voiceqa --help' for more information.\n" % variable).encode())
                self.assertIsNone(result.recorded)
                self.assertEqual(self.mock.requests, [])


class NoCaptureDevice(TurnTestCase):
    capture_device = False

    def test_missing_capture_device_is_reported_and_fails(self):
        result = self.run_turn()
        self.assertEqual(result.status, 1)
        self.assertEqual(result.stdout, b"unable to open pcm device")
        self.assertEqual(result.stderr, b"voiceqa: capture device hw:3 cannot be opened: No such "
                                        b"file or directory; choose another with "
                                        b"--capture-device (--list-devices shows them)\n")
        self.assertEqual(self.mock.requests, [])


class ServiceErrors(TurnTestCase):
    def test_error_replies_stop_the_turn_with_the_services_message(self):
        dg, ai = "voiceqa: speech service: HTTP", "voiceqa: language model service: HTTP"
        cases = [
            ("listen", 401, deepgram_error("INVALID_AUTH", "Invalid credentials."),
             f"{dg} 401: Invalid credentials.\nunable to get transcript"),
            ("listen", 429, deepgram_error("TOO_MANY_REQUESTS", "Too many requests."),
             f"{dg} 429: Too many requests.\nunable to get transcript"),
            ("listen", 500, b'{"category":"INTERNAL","message":"Internal error.","details":"x"}',
             f"{dg} 500: Internal error.\nunable to get transcript"),
            ("listen", 502, b"Bad Gateway\n", f"{dg} 502: Bad Gateway\nunable to get transcript"),
            ("messages", 401, anthropic_error("authentication_error", "invalid x-api-key"),
             f"{ai} 401: invalid x-api-key\n"),
            ("messages", 429, anthropic_error("rate_limit_error", "Rate limited"),
             f"{ai} 429: Rate limited\n"),
            ("messages", 500, anthropic_error("api_error", "Internal server error"),
             f"{ai} 500: Internal server error\n"),
            ("messages", 503, b"<html><body>503</body></html>", f"{ai} 503\n"),
            ("speak", 401, deepgram_error("INVALID_AUTH", "Invalid credentials."),
             f"{dg} 401: Invalid credentials.\n"),
            ("speak", 429, deepgram_error("TOO_MANY_REQUESTS", "Too many requests."),
             f"{dg} 429: Too many requests.\n"),
            ("speak", 500, deepgram_error("INTERNAL", "Internal error."),
             f"{dg} 500: Internal error.\n"),
        ]
        order = ["listen", "messages", "speak"]
        for route, status, body, err in cases:
            with self.subTest(route=route, status=status):
                self.mock.requests.clear()
                self.mock.set_reply(route, Reply(status=status, body=body,
                                                 content_type="application/json",
                                                 headers={"retry-after-ms": "1"}))
                try:
                    result = self.run_turn()
                finally:
                    self.mock.set_reply(route, Reply())
                if route == "speak" and status >= 500:
                    # Out of tries, the local voice speaks the answer instead.
                    self.assertEqual(result.status, 0, result.stderr)
                    self.assertEqual(result.stderr, b"voiceqa: spoke with the local voice instead: "
                                     + err.encode()[len("voiceqa: "):])
                    self.assertGreater(len(result.played.strip(b"\0")), 48000)
                else:
                    self.assertEqual(result.status, 1)
                    self.assertEqual(result.stderr, err.encode())
                    self.assertIsNone(result.played)
                # Overloads and server errors are tried three times in all.
                attempts = 1 if status == 401 else 3
                self.assertEqual([r.route for r in self.mock.requests],
                                 order[:order.index(route)] + [route] * attempts)
                if route != "speak":
                    self.assertIn(b"Parsing response: " + body + b" \n", result.stdout)

    def test_a_text_left_unended_gets_its_line_break_when_reports_follow(self):
        self.mock.set_reply("listen", Reply(status=401, body=deepgram_error("INVALID_AUTH", "No."),
                                            content_type="application/json"))
        try:
            result = self.run_turn(args=["-v"])
        finally:
            self.mock.set_reply("listen", Reply())
        self.assertEqual(result.status, 1)
        lines = result.stderr.split(b"\n")
        self.assertIn(b"unable to get transcript", lines)  # a line of its own
        self.assertTrue(lines[-1] == b"" and len(lines) > 2, result.stderr)

    def test_replies_without_the_field_yield_nothing(self):
        cases = [
            ("listen", b"not json at all", b"unable to get transcript"),
            ("listen", b'{"results":{"channels":[{"alternatives":[]}]}}',
             b"unable to get transcript"),
            ("messages", b'{"content":[{"type":"tool_use","id":"x"}]}',
             b"voiceqa: language model service: the reply holds no answer text\n"),
        ]
        for route, body, err in cases:
            with self.subTest(body=body):
                self.mock.set_reply(route, Reply(body=body))
                try:
                    result = self.run_turn()
                finally:
                    self.mock.set_reply(route, Reply())
                self.assertEqual(result.status, 1)
                self.assertEqual(result.stderr, err)
                self.assertIn(b"Parsing response: " + body + b" \n", result.stdout)
                self.assertIsNone(result.played)


class BrokenTransfers(TurnTestCase):
    def test_a_silent_server_ends_within_the_stall_timeout(self):
        self.mock.set_reply("messages", Reply(behaviour="silent"))
        started = time.monotonic()
        result = self.run_turn(env={"VOICEQA_STALL_TIMEOUT": "2"}, timeout=30)
        self.assertLess(time.monotonic() - started, 15 * SLOWDOWN)
        self.assertEqual(result.status, 1)
        self.assertEqual(result.stderr, b"curl failed: Timeout was reached\n")

    def test_transfers_cut_short_fail_the_stage(self):
        cases = [
            ("truncate", b"curl failed: Transferred a partial file\n"),
            ("reset", None),
            ("close", b"curl failed: Server returned nothing (no headers, no data)\n"),
        ]
        for behaviour, err in cases:
            with self.subTest(behaviour):
                self.mock.set_reply("speak", Reply(behaviour=behaviour))
                try:
                    result = self.run_turn()
                finally:
                    self.mock.set_reply("speak", Reply())
                # Nothing of the answer was heard: the local voice speaks it instead.
                local = b"voiceqa: spoke with the local voice instead: "
                self.assertEqual(result.status, 0, result.stderr)
                if err is not None:
                    self.assertEqual(result.stderr, local + err)
                self.assertRegex(result.stderr, rb"^" + local + rb"curl failed: [^\n]*\n$")
                self.assertGreater(len(result.played.strip(b"\0")), 48000)

    def test_replies_over_the_cap_are_refused(self):
        cases = [
            ("listen", 4 << 20, False, b"unable to get transcript"),
            ("speak", 32 << 20, True, b""),
        ]
        for route, cap, chunked, tail in cases:
            with self.subTest(route):
                body = b"x" * (cap + 1)
                self.mock.set_reply(route, Reply(body=body, chunked=chunked, chunk_size=1 << 20))
                try:
                    result = self.run_turn(timeout=120)
                finally:
                    self.mock.set_reply(route, Reply())
                self.assertEqual(result.status, 1)
                self.assertEqual(result.stderr, b"voiceqa: speech service: reply larger than %d "
                                                b"bytes; transfer stopped\ncurl failed: Failed "
                                                b"writing received data to disk/application\n"
                                 % cap + tail)
                self.assertIsNone(result.played)


if __name__ == "__main__":
    unittest.main()
