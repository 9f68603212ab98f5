"""--json: one JSON object per turn on standard output, everything else on standard error."""
import json
import os
import signal
import socket
import unittest

from harness import Reply, TurnTestCase, finish, start, wait_until
from mock_service import (DEFAULT_ANSWER, DEFAULT_TRANSCRIPT, anthropic_error, deepgram_error,
                          listen_body, messages_body, pcm_tone)

FIELDS = ["turn", "status", "stage", "reason", "question", "transcript", "answer", "model",
          "voice", "request_ids", "timings", "early_answers", "local_voice", "local_voice_reason"]
TIMINGS = ["recording_s", "recording_wall_s", "first_sample_s", "turn_s", "exchanges"]
SPEECH = os.path.join(os.path.dirname(__file__), "..", "data", "speech")


class JsonCase(TurnTestCase):
    def reports(self, result):
        """Each line of standard output as JSON, checked for the documented fields."""
        self.assertTrue(result.stdout.endswith(b"\n"), result.stdout)
        reports = [json.loads(line) for line in result.stdout.decode().splitlines()]
        for report in reports:
            self.assertEqual(list(report), FIELDS)
            self.assertEqual(list(report["timings"]), TIMINGS)
            # In milliseconds: a turn that fails at once may take none.
            self.assertGreaterEqual(report["timings"]["turn_s"], 0)
            self.assertIsInstance(report["timings"]["turn_s"], (int, float))
            self.assertEqual(report["model"], "claude-haiku-4-5")
            self.assertEqual(report["voice"], "aura-2-thalia-en")
            for exchange in report["timings"]["exchanges"]:
                self.assertEqual(report["request_ids"][exchange["endpoint"]],
                                 exchange["request_id"])
        return reports


class OneTurn(JsonCase):
    def test_every_way_a_turn_ends(self):
        bad_question = Reply(400, anthropic_error("invalid_request_error", "Bad question."))
        rows = [
            # name, args, replies, exit status, status, stage, reason, question, endpoints
            ("answered", [], {}, 0, "answered", None, None, DEFAULT_TRANSCRIPT,
             ["listen", "messages", "speak"]),
            ("typed", ["-t", "how far is the moon"], {}, 0, "answered", None, None,
             "how far is the moon", ["messages", "speak"]),
            ("no transcript", [], {"listen": Reply(400, deepgram_error("Bad Request", "No audio."))},
             1, "failed", "transcription", "voiceqa: speech service: HTTP 400: No audio.", None,
             ["listen"]),
            ("no answer", [], {"messages": bad_question}, 1, "failed", "answer",
             "voiceqa: language model service: HTTP 400: Bad question.", DEFAULT_TRANSCRIPT,
             ["listen", "messages"]),
            ("no speech audio", [], {"speak": Reply(400, deepgram_error("Bad Request", "Too long."))},
             1, "failed", "speech", "voiceqa: speech service: HTTP 400: Too long.",
             DEFAULT_TRANSCRIPT, ["listen", "messages", "speak"]),
            ("nothing heard", ["-s", "-d", "2"], {}, 1, "no_speech", "recording", "no speech heard",
             None, []),
        ]
        for name, args, replies, code, status, stage, reason, question, endpoints in rows:
            with self.subTest(name):
                self.mock.forget()
                for route in ("listen", "messages", "speak"):
                    self.mock.set_reply(route, replies.get(route, Reply()))
                if name == "nothing heard":  # the last row: the room is silent from here on
                    self.workdir.write("fixture.pcm", bytes(48000 * 2 * 3))
                result = self.run_turn(args=["--json", *args])
                self.assertEqual(result.status, code, result.stderr)
                [report] = self.reports(result)
                self.assertEqual(report["turn"], 1)
                self.assertEqual((report["status"], report["stage"], report["reason"]),
                                 (status, stage, reason))
                self.assertEqual(report["question"], question)
                typed = name == "typed"
                self.assertEqual(report["transcript"],
                                 None if typed or question is None else DEFAULT_TRANSCRIPT)
                self.assertEqual(report["answer"],
                                 DEFAULT_ANSWER if code == 0 or stage == "speech" else None)
                self.assertEqual(list(report["request_ids"]), endpoints)
                timings = report["timings"]
                self.assertEqual(timings["recording_s"] is None, typed)
                self.assertEqual(timings["first_sample_s"] is None, code != 0)
                # The running account is all on standard error.
                if question == DEFAULT_TRANSCRIPT:
                    self.assertIn(b"Transcript: " + DEFAULT_TRANSCRIPT.encode() + b"\n",
                                  result.stderr)
                if code == 0:
                    self.assertIn(b"AI answer: " + DEFAULT_ANSWER.encode() + b"\n", result.stderr)

    def test_a_failure_told_on_standard_output_is_the_reason(self):
        result = self.run_turn(args=["--json"], unset=["ANTHROPIC_API_KEY"])
        self.assertEqual(result.status, 1)
        [report] = self.reports(result)
        self.assertEqual((report["status"], report["stage"], report["reason"]),
                         ("failed", "answer", "ANTHROPIC_API_KEY not set"))

    def test_an_exchange_that_got_no_reply_has_no_request_id(self):
        with socket.socket() as closed:  # a port that refuses connections
            closed.bind(("127.0.0.1", 0))
            port = closed.getsockname()[1]
        result = self.run_turn(args=["--json", "-t", "why?"],
                               env={"ANTHROPIC_BASE_URL": f"http://127.0.0.1:{port}"})
        self.assertEqual(result.status, 1, result.stderr)
        [report] = self.reports(result)
        self.assertEqual(report["request_ids"], {"messages": None})
        self.assertTrue(report["timings"]["exchanges"])
        for exchange in report["timings"]["exchanges"]:
            self.assertIsNone(exchange["request_id"])

    def test_an_interrupted_turn_is_reported(self):
        self.mock.set_reply("messages", Reply(body=messages_body(DEFAULT_ANSWER), delay=30))
        proc = start(self.workdir, self.mock, args=["--json"])
        self.assertTrue(wait_until(lambda: self.mock.count("messages") == 1, 20))
        proc.send_signal(signal.SIGINT)
        result = finish(self.workdir, proc)
        self.assertEqual(result.status, 130, result.stderr)
        [report] = self.reports(result)
        self.assertEqual((report["status"], report["stage"], report["reason"]),
                         ("interrupted", "answer", "interrupted"))
        self.assertEqual(report["question"], DEFAULT_TRANSCRIPT)

    def test_audio_on_standard_output_does_not_go_with_it(self):
        result = self.run_turn(args=["--json", "-o", "-"])
        self.assertEqual(result.status, 2)
        self.assertEqual(result.stdout, b"")
        self.assertTrue(result.stderr.startswith(b"voiceqa: --json writes its reports on "
                                                 b"standard output"), result.stderr)
        self.assertEqual(self.mock.requests, [])


class NoCaptureDevice(JsonCase):
    capture_device = False

    def test_a_missing_microphone_is_the_reason(self):
        result = self.run_turn(args=["--json"])
        self.assertEqual(result.status, 1)
        [report] = self.reports(result)
        self.assertEqual((report["status"], report["stage"]), ("failed", "recording"))
        self.assertTrue(report["reason"].startswith("voiceqa: capture device hw:3 cannot be "
                                                    "opened"), report["reason"])
        self.assertIn(b"unable to open pcm device", result.stderr)


class Conversation(JsonCase):
    played_appends = True

    def test_one_report_for_each_turn(self):
        with open(os.path.join(SPEECH, "question_after_silence.pcm"), "rb") as f:
            self.workdir.write("fixture.pcm", f.read() * 3)
        self.mock.queue("listen", *[Reply(body=listen_body(t)) for t in ("q one", "q two", "bye")])
        self.mock.queue("messages", Reply(body=messages_body("a one.")),
                        Reply(400, anthropic_error("invalid_request_error", "Bad question.")))
        self.mock.queue("speak", Reply(body=pcm_tone(0.1), content_type="audio/l16"))
        result = self.run_turn(args=["-c", "--json"], timeout=120)
        self.assertEqual(result.status, 0, result.stderr)
        reports = self.reports(result)
        self.assertEqual([(r["turn"], r["status"], r["stage"], r["transcript"], r["answer"])
                          for r in reports],
                         [(1, "answered", None, "q one", "a one."),
                          (2, "failed", "answer", "q two", None),
                          (3, "closing_phrase", "transcription", "bye", None)])
        self.assertEqual(reports[1]["reason"],
                         "voiceqa: language model service: HTTP 400: Bad question.")
        self.assertIsNone(reports[2]["question"])  # a closing phrase is not asked
        # Only the last turn's exchanges: each turn's are its own.
        self.assertEqual(list(reports[2]["request_ids"]), ["listen"])


if __name__ == "__main__":
    unittest.main()
