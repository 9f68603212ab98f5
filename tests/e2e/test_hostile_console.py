"""The console against hostile replies and settings: control bytes from the services shown as
escapes, secrets kept out of messages, results that cannot be written, misused options and
variables named, and bad keys refused before anything is recorded."""
import json
import os
import re
import subprocess
import unittest

from harness import (ANTHROPIC_KEY, BINARY, DEEPGRAM_KEY, FIXTURE, RECORDING_BYTES, SLOWDOWN, Reply,
                     TurnTestCase, environment_for, result_of)
from mock_service import deepgram_error, listen_body, messages_body, pcm_tone

HINT = b"Try 'voiceqa --help' for more information.\n"
SPEECH = os.path.join(os.path.dirname(__file__), "..", "data", "speech")

# What a terminal would act on: C0 controls but line feed and tab, DEL, and C1 controls.
TERMINAL_CONTROL = re.compile("[\x00-\x08\x0b-\x1f\x7f\x80-\x9f]")


class ConsoleTestCase(TurnTestCase):
    def assertTerminalSafe(self, data):
        text = data.decode("utf-8")  # raises on bytes that are not UTF-8
        self.assertIsNone(TERMINAL_CONTROL.search(text), text[-300:])

    def assertNothingStarted(self, result):
        self.assertEqual(self.mock.requests, [])
        self.assertIsNone(result.recorded)
        self.assertIsNone(result.played)


class ControlBytesFromTheServices(ConsoleTestCase):
    def test_transcript_and_answer_are_shown_escaped_and_passed_on_intact(self):
        cases = [
            # name, text from the service, how it is shown, how it is spoken
            ("screen and title", "\x1b[2J\x1b]0;owned\x07hi", rb"\x1b[2J\x1b]0;owned\x07hi",
             "\x1b[2J\x1b]0;owned\x07hi"),
            ("a NUL inside", "before\x00after", rb"before\x00after", "before\x00after"),
            ("DEL, carriage return, C1", "a\x7fb\rc\u009b31m", rb"a\x7fb\x0dc\xc2\x9b31m",
             "a\x7fb c\u009b31m"),
            ("UTF-8, tab and line feed", "caf\u00e9 \U0001F600\tok\nnext",
             "caf\u00e9 \U0001F600\tok\nnext".encode(), "caf\u00e9 \U0001F600 ok next"),
        ]
        for name, text, shown, spoken in cases:
            with self.subTest(name):
                self.mock.requests.clear()
                self.mock.set_reply("listen", Reply(body=listen_body(text)))
                self.mock.set_reply("messages", Reply(body=messages_body(text, ensure_ascii=True)))
                result = self.run_turn()
                self.assertEqual(result.status, 0, result.stderr)
                self.assertNoProblems()
                self.assertIn(b"\nTranscript: " + shown + b"\n", result.stdout)
                self.assertIn(b"\nAI answer: " + shown + b"\n", result.stdout)
                self.assertTerminalSafe(result.stdout)
                _, messages, speak = self.mock.requests
                self.assertEqual(messages.json["messages"][0]["content"],
                                 "Make it one sentence answer: " + text)
                self.assertEqual(speak.json["text"], spoken)

    def test_whole_replies_are_shown_escaped(self):
        cases = [
            # route, reply, line on stdout, stderr, exit status
            ("listen", Reply(body=b"\x1b[2J\x9b\xff oops"),
             rb"Parsing response: \x1b[2J\x9b\xff oops ", b"unable to get transcript", 1),
            ("messages", Reply(body=messages_body("x\u009by\u00e9", ensure_ascii=False)),
             rb'"text":"x\xc2\x9by' + "\u00e9".encode() + b'"', b"", 0),
            ("listen", Reply(status=400, body=b"\x1b]0;owned\x07denied"),
             rb"Parsing response: \x1b]0;owned\x07denied ",
             b"voiceqa: speech service: HTTP 400:  ]0;owned denied\nunable to get transcript", 1),
            ("listen", Reply(status=401, body=deepgram_error("INVALID_AUTH", "bad\u009b2Jkey")),
             b'"err_msg":"bad\\u009b2Jkey"',
             rb"voiceqa: speech service: HTTP 401: bad\xc2\x9b2Jkey" + b"\nunable to get transcript",
             1),
        ]
        for route, reply, line, err, status in cases:
            with self.subTest(route=route, body=reply.body):
                self.mock.set_reply(route, reply)
                try:
                    result = self.run_turn()
                finally:
                    self.mock.set_reply(route, Reply())
                self.assertEqual(result.status, status, result.stderr)
                self.assertEqual(result.stderr, err)
                self.assertIn(line, result.stdout)
                self.assertTerminalSafe(result.stdout)

    def test_audio_preview_and_request_id_are_shown_escaped(self):
        audio = b"\x1b[31mRED\x9b\x00" + pcm_tone(0.1)
        self.mock.set_reply("speak", Reply(body=audio))
        self.mock.set_reply("listen", Reply(body=listen_body("hi"),
                                            headers={"dg-request-id": "\x1b]0;id\x07"}))
        result = self.run_turn(args=["-v"])
        self.assertEqual(result.status, 0, result.stderr)
        self.assertIn(b"\n" + rb"First 100 chars: \x1b[31mRED\x9b" + b"\n", result.stdout)
        self.assertIn(rb"voiceqa: speech service: HTTP 200, request id \x1b]0;id\x07, ",
                      result.stderr)
        self.assertTerminalSafe(result.stdout)
        self.assertTerminalSafe(result.stderr)
        self.assertPlayed(result, audio)


class SecretsInMessages(ConsoleTestCase):
    def test_a_rejected_base_url_is_echoed_without_its_user_and_password(self):
        userinfo = "must not hold a user name or password; give https://HOST[:PORT]"
        cases = [
            ("DEEPGRAM_BASE_URL", "https://user:s3cret@api.example.com", "https://api.example.com"),
            ("ANTHROPIC_BASE_URL", "http://s3cret@127.0.0.1:8080", "http://127.0.0.1:8080"),
            ("ANTHROPIC_BASE_URL", "http://me:s3cret@api.example.com", "http://api.example.com"),
            ("DEEPGRAM_BASE_URL", "https://me:s3/cr#et@s3cret@api.example.com/v1",
             "https://api.example.com/v1"),
        ]
        for variable, url, shown in cases:
            with self.subTest(url):
                result = self.run_turn(env={variable: url})
                self.assertEqual(result.status, 2)
                self.assertEqual(result.stderr, f"voiceqa: {variable} {userinfo}: {shown}\n".encode()
                                 + HINT)
                self.assertNotIn(b"s3", result.stderr)
                self.assertEqual(result.stdout, b"")
                self.assertNothingStarted(result)


class UnwritableStandardOutput(ConsoleTestCase):
    def run_with_stdout(self, target, args=()):
        """Runs with standard output on a full device, a pipe nobody reads, or closed."""
        stdout, preexec_fn, read_end = None, None, None
        if target == "full":
            stdout = open("/dev/full", "wb")
        elif target == "pipe":
            read_end, stdout = os.pipe()
            os.close(read_end)
        else:
            def preexec_fn():
                os.close(1)
        try:
            proc = subprocess.run([BINARY, *args], cwd=self.workdir.path,
                                  env=environment_for(self.workdir, self.mock), stdout=stdout,
                                  stderr=subprocess.PIPE, preexec_fn=preexec_fn,
                                  timeout=60 * SLOWDOWN)
        finally:
            if isinstance(stdout, int):
                os.close(stdout)
            elif stdout is not None:
                stdout.close()
        return result_of(self.workdir, proc.returncode, b"", proc.stderr)

    def test_a_lost_result_fails_the_run_and_says_why(self):
        audio = pcm_tone(0.1)
        self.mock.set_reply("speak", Reply(body=audio))
        cases = [
            ("full", [], "No space left on device"),
            ("full", ["-q"], "No space left on device"),
            ("pipe", [], "Broken pipe"),
            ("closed", [], "Bad file descriptor"),
            ("closed", ["-v"], "Bad file descriptor"),
        ]
        for target, args, reason in cases:
            with self.subTest(target=target, args=args):
                self.mock.requests.clear()
                result = self.run_with_stdout(target, args)
                self.assertEqual(result.status, 1, result.stderr)
                self.assertTrue(result.stderr.endswith(
                    b"voiceqa: cannot write to standard output: %s\n" % reason.encode()),
                    result.stderr[-300:])
                self.assertEqual(result.stderr.count(b"standard output"), 1)
                if "-v" not in args:
                    self.assertEqual(result.stderr.count(b"\n"), 1, result.stderr)
                # The turn itself went through, and no file took the place of standard output.
                self.assertEqual(self.requests("listen")[0].body, FIXTURE[:RECORDING_BYTES])
                self.assertEqual(result.recorded, FIXTURE[:RECORDING_BYTES])
                self.assertPlayed(result, audio)

    def test_the_help_and_version_count_as_results(self):
        for target, args, reason in [("full", ["--help"], "No space left on device"),
                                     ("closed", ["--version"], "Bad file descriptor")]:
            with self.subTest(target=target, args=args):
                result = self.run_with_stdout(target, args)
                self.assertEqual(result.status, 1)
                self.assertEqual(result.stderr, b"voiceqa: cannot write to standard output: %s\n"
                                 % reason.encode())

    def test_nothing_printed_is_nothing_lost(self):
        result = self.run_with_stdout("closed", ["--frobnicate"])
        self.assertEqual(result.status, 2)
        self.assertEqual(result.stderr, b"voiceqa: unknown option '--frobnicate'\n" + HINT)

    def test_audio_for_a_closed_standard_output_is_refused_before_recording(self):
        result = self.run_with_stdout("closed", ["-o", "-"])
        self.assertEqual(result.status, 1)
        self.assertEqual(result.stderr,
                         b"voiceqa: cannot write the answer audio to '-': Bad file descriptor\n")
        self.assertNothingStarted(result)


class MisusedOptionsAndVariables(ConsoleTestCase):
    def test_each_is_named_and_refused_before_anything_starts(self):
        seconds = "must be a whole number of seconds from 1 to"
        cases = [
            (["--help=1"], {}, "voiceqa: option '--help' takes no value\n"),
            (["--stream=yes"], {}, "voiceqa: option '--stream' takes no value\n"),
            (["--verb=1"], {}, "voiceqa: option '--verbose' takes no value\n"),
            (["--s"], {}, "voiceqa: option '--s' is ambiguous; it could be --seconds, --stt-model, "
                          "--stop-on-silence, --silence-ms, --stream, --stop-phrase or --system\n"),
            (["--st=5"], {}, "voiceqa: option '--st' is ambiguous; it could be --stt-model, "
                             "--stop-on-silence, --stream or --stop-phrase\n"),
            ([], {"VOICEQA_SECONDS": "5s"}, f"voiceqa: VOICEQA_SECONDS {seconds} 60: 5s\n"),
            ([], {"VOICEQA_SECONDS": "61"}, f"voiceqa: VOICEQA_SECONDS {seconds} 60: 61\n"),
        ]
        for args, env, message in cases:
            with self.subTest(args=args, env=env):
                result = self.run_turn(args=args, env=env)
                self.assertEqual(result.status, 2)
                self.assertEqual(result.stderr, message.encode() + HINT)
                self.assertEqual(result.stdout, b"")
                self.assertNothingStarted(result)

    def test_an_empty_key_is_not_set(self):
        cases = [
            ("DEEPGRAM_API_KEY", b"",
             b"DEEPGRAM_API_KEY environment variable not set\nunable to get transcript", []),
            ("ANTHROPIC_API_KEY", b"ANTHROPIC_API_KEY not set\n", b"", ["listen"]),
        ]
        for variable, out_tail, err, routes in cases:
            with self.subTest(variable):
                self.mock.requests.clear()
                result = self.run_turn(env={variable: ""})
                self.assertEqual(result.status, 1)
                self.assertEqual(result.stderr, err)
                self.assertTrue(result.stdout.endswith(out_tail), result.stdout[-200:])
                self.assertEqual([r.route for r in self.mock.requests], routes)
                self.assertIsNone(result.played)

    def test_an_empty_recording_length_leaves_the_longer_default_on_silence(self):
        with open(os.path.join(SPEECH, "fixtures.json")) as f:
            fixture = next(entry for entry in json.load(f)["fixtures"]
                           if entry["name"] == "question_after_silence")
        with open(os.path.join(SPEECH, fixture["file"]), "rb") as f:
            self.workdir.write("fixture.pcm", f.read())
        result = self.run_turn(args=["-s"], env={"VOICEQA_SECONDS": ""})
        self.assertEqual(result.status, 0, result.stderr)
        self.assertIn(b"======READING FRAMES for 15 seconds========\n", result.stdout)


class KeysCheckedFirst(ConsoleTestCase):
    def test_a_key_with_a_control_character_is_refused_before_recording(self):
        def refused(variable):
            return (b"voiceqa: %s holds a control character (a stray newline?); set it to the "
                    b"key alone\n" % variable.encode())
        dg, ai = "DEEPGRAM_API_KEY", "ANTHROPIC_API_KEY"
        question = self.workdir.write("question.pcm", FIXTURE[:9600])
        cases = [
            ("speech key", {dg: DEEPGRAM_KEY + "\n"}, [], refused(dg)),
            ("model key", {ai: ANTHROPIC_KEY + "\x1b"}, [], refused(ai)),
            ("both keys", {dg: "\t" + DEEPGRAM_KEY, ai: ANTHROPIC_KEY + "\r"}, [],
             refused(dg) + refused(ai)),
            ("speech key, question from a file", {dg: DEEPGRAM_KEY + "\r"}, ["-i", question],
             refused(dg)),
        ]
        for name, env, args, err in cases:
            with self.subTest(name):
                result = self.run_turn(env=env, args=args)
                self.assertEqual(result.status, 1)
                self.assertEqual(result.stderr, err)
                self.assertEqual(result.stdout, b"")
                self.assertNothingStarted(result)


if __name__ == "__main__":
    unittest.main()
