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
            name, verdict = re.match(r"^(.*?): ((?:ok|present) \(.*\)|failed: .*)$",
                                     line).groups()
            verdicts[name] = verdict
        self.assertEqual(len(verdicts), len(lines), "a check printed twice")
        # Nothing recorded, transcribed, asked or spoken.
        self.assertIsNone(result.recorded)
        self.assertEqual({r.route for r in self.mock.requests}
                         - {"projects", "project_models", "models", "model"}, set())
        return result, verdicts

    def test_all_good(self):
        result, verdicts = self.check()
        self.assertEqual(result.status, 0, result.stdout + result.stderr)
        self.assertEqual(verdicts, {
            # Present: whether a key is good is the service's to say, on its own line.
            "speech service key": "present (from DEEPGRAM_API_KEY)",
            "language model service key": "present (from ANTHROPIC_API_KEY)",
            "certificates": "ok (the system store)",
            "proxy": "ok (none)",
            "speech service": f"ok (key accepted by {self.mock.url}/v1/projects)",
            "language model service": f"ok (key accepted by {self.mock.url}/v1/models)",
            "transcription model nova-3": "ok (offered to project Test project)",
            "voice aura-2-thalia-en": "ok (offered to project Test project)",
            "language model claude-haiku-4-5": "ok (the service knows it as "
                                               "claude-haiku-4-5-20251001)",
            "capture device hw:3": "ok (opens for S16_LE mono 48000 Hz)",
            "recording file output.pcm": "ok (writable)",
            "playback device default": "ok (opens for S16_LE mono 48000 Hz)",
            "voice": "ok (aura-2-thalia-en, transcription in the model's default)",
        })
        self.assertEqual(result.stderr, b"")
        self.assertEqual([r.route for r in self.mock.requests],
                         ["projects", "project_models", "models", "model"])
        self.assertNoProblems()
        self.assertEqual(sorted(os.listdir(self.workdir.path)),
                         sorted(["home", "fixture.pcm", "second-fixture.pcm", "played.raw"]))

    def test_each_failure_names_its_fix(self):
        dg_refused = ("key refused (HTTP 401: Invalid credentials.); make a key in the Deepgram "
                      "console and set it")
        untried = "not tried until the service takes the key"
        ai_refused = ("key refused (HTTP 401: invalid x-api-key); make a key in the Anthropic "
                      "console and set it")
        cases = [  # environment, options, unset, expected verdicts
            ({"DEEPGRAM_API_KEY": "dg-wrong"}, [], (), {
                "speech service": "failed: " + dg_refused,
                "transcription model nova-3": "failed: " + untried,
                "voice aura-2-thalia-en": "failed: " + untried}),
            ({"ANTHROPIC_API_KEY": "sk-ant-wrong"}, [], (), {
                "language model service": "failed: " + ai_refused,
                "language model claude-haiku-4-5": "failed: " + untried}),
            ({}, [], ("DEEPGRAM_API_KEY",), {
                "speech service key": "failed: not set; set DEEPGRAM_API_KEY or deepgram-api-key "
                                      "in the configuration file",
                "speech service": "failed: not tried without a usable key",
                "transcription model nova-3": "failed: not tried without a usable key",
                "voice aura-2-thalia-en": "failed: not tried without a usable key"}),
            ({"ANTHROPIC_API_KEY": "sk-ant-test\n"}, [], (), {
                "language model service key": "failed: the key in ANTHROPIC_API_KEY holds white "
                                              "space or a control character (a stray newline?); "
                                              "set it to the key alone",
                "language model service": "failed: not tried without a usable key",
                "language model claude-haiku-4-5": "failed: not tried without a usable key"}),
            ({}, ["-m", "claude-bogus"], (), {
                "language model claude-bogus": "failed: HTTP 404: model: claude-bogus; choose "
                                               "another with --model (the Anthropic "
                                               "documentation lists them)"}),
            ({}, ["--voice", "aura-2-nobody-en", "--stt-model", "nova-9"], (), {
                "voice aura-2-nobody-en": "failed: not offered to project Test project; choose "
                                          "another with --voice (the Deepgram documentation "
                                          "lists them)",
                "transcription model nova-9": "failed: not offered to project Test project; "
                                              "choose another with --stt-model (the Deepgram "
                                              "documentation lists them)"}),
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
                self.assertEqual([v for v in verdicts.values()
                                  if not v.startswith(("ok", "present"))], [])
                self.assertNotIn(b"wrong", result.stdout + result.stderr)

    def test_models_known_by_another_name(self):
        # A model's alias and a transcription model's canonical name are as good as its id.
        result, verdicts = self.check(args=["-m", "claude-sonnet-4-5", "--stt-model",
                                            "nova-3-medical", "--voice", "aura-asteria-en"])
        self.assertEqual(result.status, 0, result.stdout)
        self.assertEqual(verdicts["language model claude-sonnet-4-5"],
                         "ok (the service knows it as claude-sonnet-4-5-20250929)")
        self.assertEqual(verdicts["transcription model nova-3-medical"],
                         "ok (offered to project Test project)")
        self.assertEqual(verdicts["voice aura-asteria-en"], "ok (offered to project Test project)")

    def test_a_key_from_the_configuration_file_names_the_file(self):
        config = os.path.join(self.workdir.home, ".config", "voiceqa", "config")
        os.makedirs(os.path.dirname(config))
        with open(config, "w") as f:
            f.write("deepgram-api-key = dg-test-key\n")
        os.chmod(config, 0o600)
        result, verdicts = self.check(unset=("DEEPGRAM_API_KEY",))
        self.assertEqual(result.status, 0, result.stdout)
        self.assertEqual(verdicts["speech service key"],
                         f"present (from the configuration file {config})")
        self.assertTrue(verdicts["speech service"].startswith("ok"))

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
        # A typed question is not transcribed.
        self.assertNotIn("transcription model nova-3", verdicts)
        self.assertTrue(verdicts["voice aura-2-thalia-en"].startswith("ok"))
        self.assertEqual(verdicts["answer audio file -"], "ok (standard output)")


if __name__ == "__main__":
    unittest.main()
