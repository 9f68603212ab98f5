"""--check: every check on one line, the keys tried on each service's cheapest authenticated
read, the devices opened, and nothing recorded or asked."""
import os
import re
import unittest

from harness import TurnTestCase


class CheckMode(TurnTestCase):
    def check(self, **kwargs):
        result = self.run_turn(args=["--check", *kwargs.pop("args", [])], **kwargs)
        lines = result.stdout.decode().splitlines()
        verdicts = {}
        for line in lines:
            name, verdict = re.match(r"^(.*?): (ok \(.*\)|failed: .*)$", line).groups()
            verdicts[name] = verdict
        self.assertEqual(len(verdicts), len(lines), "a check printed twice")
        # Nothing recorded, transcribed, asked or spoken.
        self.assertIsNone(result.recorded)
        self.assertEqual({r.route for r in self.mock.requests} - {"projects", "models"}, set())
        return result, verdicts

    def test_all_good(self):
        result, verdicts = self.check()
        self.assertEqual(result.status, 0, result.stdout + result.stderr)
        self.assertEqual(verdicts, {
            "speech service key": "ok (from DEEPGRAM_API_KEY)",
            "language model service key": "ok (from ANTHROPIC_API_KEY)",
            "certificates": "ok (the system store)",
            "proxy": "ok (none)",
            "speech service": f"ok (key accepted by {self.mock.url}/v1/projects)",
            "language model service": f"ok (key accepted by {self.mock.url}/v1/models)",
            "capture device hw:3": "ok (opens for S16_LE mono 48000 Hz)",
            "recording file output.pcm": "ok (writable)",
            "playback device default": "ok (opens for S16_LE mono 48000 Hz)",
            "voice": "ok (aura-2-thalia-en, transcription in the model's default)",
        })
        self.assertEqual(result.stderr, b"")
        self.assertEqual([r.route for r in self.mock.requests], ["projects", "models"])
        self.assertNoProblems()
        self.assertEqual(sorted(os.listdir(self.workdir.path)),
                         sorted(["home", "fixture.pcm", "second-fixture.pcm", "played.raw"]))

    def test_each_failure_names_its_fix(self):
        dg_refused = ("key refused (HTTP 401: Invalid credentials.); make a key in the Deepgram "
                      "console and set it")
        ai_refused = ("key refused (HTTP 401: invalid x-api-key); make a key in the Anthropic "
                      "console and set it")
        cases = [  # environment, options, unset, expected verdicts
            ({"DEEPGRAM_API_KEY": "dg-wrong"}, [], (), {"speech service": "failed: " + dg_refused}),
            ({"ANTHROPIC_API_KEY": "sk-ant-wrong"}, [], (),
             {"language model service": "failed: " + ai_refused}),
            ({}, [], ("DEEPGRAM_API_KEY",), {
                "speech service key": "failed: not set; set DEEPGRAM_API_KEY or deepgram-api-key "
                                      "in the configuration file",
                "speech service": "failed: not tried without a usable key"}),
            ({"ANTHROPIC_API_KEY": "sk-ant-test\n"}, [], (), {
                "language model service key": "failed: the key in ANTHROPIC_API_KEY holds white "
                                              "space or a control character (a stray newline?); "
                                              "set it to the key alone",
                "language model service": "failed: not tried without a usable key"}),
            ({}, ["-D", "nosuch", "-P", "nosuch"], (), {
                "capture device nosuch": "failed: cannot be opened: No such file or directory; "
                                         "choose another with --capture-device (--list-devices "
                                         "shows them)",
                "playback device nosuch": "failed: cannot be opened: No such file or directory; "
                                          "choose another with --playback-device "
                                          "(--list-devices shows them)"}),
            ({}, ["-o", "/nonexistent/answer.wav", "--history", "/"], (), {
                "answer audio file /nonexistent/answer.wav":
                    "failed: No such file or directory; choose a path in a directory you can "
                    "write",
                "history file /": "failed: cannot be read: Is a directory; mend it or choose "
                                  "another file"}),
            ({"https_proxy": "ftp://proxy.example:21"}, [], (), {
                "proxy": "failed: https_proxy is not a proxy URL libcurl can use (scheme ftp); "
                         "give scheme://host:port or unset it"}),
            ({"CURL_CA_BUNDLE": "/nonexistent.pem"}, [], (), {
                "certificates": "failed: CURL_CA_BUNDLE names /nonexistent.pem, which cannot be "
                                "read: No such file or directory; correct or unset it"}),
        ]
        for env, args, unset, expected in cases:
            with self.subTest(env=env, args=args, unset=unset):
                self.mock.forget()
                result, verdicts = self.check(env=env, args=args, unset=unset)
                self.assertEqual(result.status, 1)
                for name, verdict in expected.items():
                    self.assertEqual(verdicts.pop(name), verdict)
                # Everything else still passed.
                self.assertEqual([v for v in verdicts.values() if not v.startswith("ok")], [])
                self.assertNotIn(b"wrong", result.stdout + result.stderr)

    def test_a_missing_capture_device(self):
        self.workdir.remove()
        from harness import Workdir
        self.workdir = Workdir(capture_device=False)
        result, verdicts = self.check()
        self.assertEqual(result.status, 1)
        self.assertRegex(verdicts["capture device hw:3"], r"^failed: cannot be opened: ")
        self.assertTrue(verdicts["playback device default"].startswith("ok"))

    def test_files_it_does_not_need_are_not_checked(self):
        result, verdicts = self.check(args=["-t", "why?", "-o", "-"])
        self.assertEqual(result.status, 0, result.stdout)
        self.assertNotIn("capture device hw:3", verdicts)
        self.assertNotIn("playback device default", verdicts)
        self.assertEqual(verdicts["answer audio file -"], "ok (standard output)")


if __name__ == "__main__":
    unittest.main()
