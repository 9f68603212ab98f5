"""The configuration file: its place, its precedence under the environment and the options, its
keys only from a private file, and its mistakes named by file and line."""
import os
import unittest

from harness import ANTHROPIC_KEY, DEEPGRAM_KEY, SECOND_FIXTURE, TurnTestCase

HINT = "Try 'voiceqa --help' for more information.\n"


class ConfigFile(TurnTestCase):
    def write_config(self, text, path=None, mode=0o600):
        path = path or os.path.join(self.workdir.home, ".config", "voiceqa", "config")
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "w") as f:
            f.write(text)
        os.chmod(path, mode)
        return path

    def test_precedence_options_then_environment_then_file_then_defaults(self):
        other = os.path.join(self.workdir.path, "other.conf")
        xdg = os.path.join(self.workdir.path, "xdg")
        self.write_config("model = xdg-model\n", os.path.join(xdg, "voiceqa", "config"))
        self.write_config("model = other-model\n", other)
        file_lines = "# mine\n\nmodel = file-model\n  voice=file-voice  \nstream = true\n"
        cases = [  # file, environment, options: model, voice, streamed
            (None, {}, [], "claude-haiku-4-5", "aura-2-thalia-en", False),
            (file_lines, {}, [], "file-model", "file-voice", True),
            (file_lines, {"ANTHROPIC_MODEL": "env-model", "VOICEQA_STREAM": "0"}, [],
             "env-model", "file-voice", False),
            (file_lines, {"ANTHROPIC_MODEL": "env-model"}, ["-m", "opt-model", "--no-stream"],
             "opt-model", "file-voice", False),
            (file_lines, {"ANTHROPIC_MODEL": ""}, [], "file-model", "file-voice", True),
            (file_lines, {}, ["--no-config"], "claude-haiku-4-5", "aura-2-thalia-en", False),
            (file_lines, {}, ["--config", other], "other-model", "aura-2-thalia-en", False),
            (file_lines, {}, ["--config", other, "--no-config"], "claude-haiku-4-5",
             "aura-2-thalia-en", False),
            (None, {"XDG_CONFIG_HOME": xdg}, [], "xdg-model", "aura-2-thalia-en", False),
        ]
        for text, env, args, model, voice, streamed in cases:
            with self.subTest(text=text, env=env, args=args):
                config = os.path.join(self.workdir.home, ".config", "voiceqa", "config")
                if text is None:
                    if os.path.exists(config):
                        os.remove(config)
                else:
                    self.write_config(text)
                self.mock.forget()
                result = self.run_turn(args=["-t", "why?", *args], env=env)
                self.assertEqual(result.status, 0, result.stderr)
                messages, speak = self.mock.requests
                self.assertEqual(messages.json["model"], model)
                out = result.stdout  # a streamed answer opens the speaker before it is all here
                self.assertEqual(out.index(b"found this device: default") <
                                 out.index(b"received audio of"), streamed)
                self.assertEqual(speak.info["voice"], voice)
                self.assertNoProblems()

    def test_devices_and_recording_settings_from_the_file(self):
        self.write_config("capture-device = voiceqa_mic\nseconds = 1\nquiet = yes\n")
        result = self.run_turn()
        self.assertEqual(result.status, 0, result.stderr)
        self.assertEqual(self.mock.requests[0].body, SECOND_FIXTURE[:46 * 2048])
        self.assertNotIn(b"found this device", result.stdout)

    def test_keys_only_from_a_file_no_one_else_can_read(self):
        keys = f"deepgram-api-key = {DEEPGRAM_KEY}\nanthropic-api-key = {ANTHROPIC_KEY}\n"
        unset = ("DEEPGRAM_API_KEY", "ANTHROPIC_API_KEY")
        for mode in (0o600, 0o400):
            with self.subTest(mode=oct(mode)):
                self.mock.forget()
                self.write_config(keys, mode=mode)
                result = self.run_turn(args=["-t", "why?"], unset=unset)
                self.assertEqual(result.status, 0, result.stderr)
                self.assertEqual(len(self.mock.requests), 2)
                self.assertNoProblems()
        for mode in (0o640, 0o604, 0o644, 0o602, 0o622, 0o620):
            with self.subTest(mode=oct(mode)):
                self.mock.forget()
                path = self.write_config(keys, mode=mode)
                result = self.run_turn(args=["-t", "why?"], unset=unset)
                self.assertEqual(result.status, 2)
                self.assertEqual(result.stderr.decode(),
                                 f"voiceqa: {path}:1: 'deepgram-api-key' is read only from a file "
                                 f"that others cannot read or change; run chmod 600 {path}\n")
                self.assertEqual(self.mock.requests, [])
        # The environment's key wins over the file's; an empty variable counts as unset.
        self.write_config("deepgram-api-key = dg-stale\nanthropic-api-key = sk-ant-stale\n")
        self.mock.forget()
        result = self.run_turn(args=["-t", "why?"], env={"DEEPGRAM_API_KEY": DEEPGRAM_KEY})
        self.assertEqual(result.status, 0, result.stderr)
        self.mock.forget()
        result = self.run_turn(args=["-t", "why?"], env={"ANTHROPIC_API_KEY": ""})
        self.assertEqual(result.status, 1)
        self.assertIn(b"HTTP 401", result.stderr)
        self.assertNotIn(b"stale", result.stdout + result.stderr)

    def test_what_a_file_may_hold_besides_its_settings(self):
        keys = f"deepgram-api-key = {DEEPGRAM_KEY} # mine\nanthropic-api-key={ANTHROPIC_KEY}#\n"
        cases = [  # file (then the keys), the answer request's model and system, the voice
            ("\ufeffmodel = marked-model\nvoice = v\n", "marked-model", None, "v"),
            ("\ufeff# a comment first\nmodel = m\n", "m", None, "aura-2-thalia-en"),
            # A '#' starts a comment where a value cannot hold one.
            ("model = m # the fast one\nvoice = \"v\"  # quoted\nstream = true # on\n"
             "seconds = 3#\n", "m", None, "v"),
            # Free text and file names keep theirs.
            ("model = m\nsystem = Answer in #hashtags. # all of it\nhistory = talk#1.json\n",
             "m", "Answer in #hashtags. # all of it", "aura-2-thalia-en"),
            ("model = m#1\n", "m", None, "aura-2-thalia-en"),
        ]
        for text, model, system, voice in cases:
            with self.subTest(text=text):
                self.mock.forget()
                self.write_config(text + keys)
                result = self.run_turn(args=["-t", "why?"],
                                       unset=("DEEPGRAM_API_KEY", "ANTHROPIC_API_KEY"))
                self.assertEqual(result.status, 0, result.stderr)
                messages, speak = self.mock.requests
                self.assertEqual(messages.json["model"], model)
                self.assertEqual(messages.json.get("system"), system)
                self.assertEqual(speak.info["voice"], voice)
                self.assertNoProblems()
                history = os.path.join(self.workdir.path, "talk#1.json")
                self.assertEqual(os.path.exists(history), system is not None)
                if system is not None:
                    os.remove(history)

    def test_mistakes_are_named_by_file_and_line(self):
        cases = [
            ("colour = red\n", "unknown setting 'colour'; the names are the long options "
                               "(see man voiceqa)"),
            ("strem = true\n", "unknown setting 'strem'; did you mean 'stream'?"),
            ("Stop_On_Silence = yes\n",
             "unknown setting 'Stop_On_Silence'; did you mean 'stop-on-silence'?"),
            ("histroy = talk.json\n", "unknown setting 'histroy'; did you mean 'history'?"),
            ("# fine\n\nseconds = 61\n", "'seconds' must be a whole number from 1 to 60, not '61'",
             3),
            ("stream = maybe\n", "'stream' must be true or false (or yes, no, on, off, 1, 0), "
                                 "not 'maybe'"),
            ("silence-ms = 50\n", "'silence-ms' must be a whole number from 100 to 10000, not '50'"),
            ("model =\n", "'model' needs a value"),
            ("text = why?\n", "'text' is given on the command line only"),
            ("capture-device plughw:1\n", "not a 'name = value' line"),
            ("deepgram-api-key dg-secret-value\n", "not a 'name = value' line"),
            ("anthropic-api-key = sk-ant-secret value\n",
             "'anthropic-api-key' holds white space or a control character; give the key alone"),
            ("system = a\x1b[2Jb\n", "'system' holds a control character"),
        ]
        for text, message, *line in cases:
            with self.subTest(text=text):
                self.mock.forget()
                path = self.write_config(text)
                result = self.run_turn(args=["-t", "why?"])
                self.assertEqual(result.status, 2)
                self.assertEqual(result.stderr.decode(),
                                 f"voiceqa: {path}:{line[0] if line else 1}: {message}\n")
                self.assertEqual(result.stdout, b"")
                self.assertNotIn(b"secret", result.stderr)
                self.assertEqual(self.mock.requests, [])

    def test_a_named_file_must_exist_the_usual_one_need_not(self):
        result = self.run_turn(args=["--config", "missing.conf", "-t", "why?"])
        self.assertEqual(result.status, 2)
        self.assertEqual(result.stderr, b"voiceqa: config file 'missing.conf' cannot be read: "
                                        b"No such file or directory\n")
        self.assertEqual(self.mock.requests, [])
        result = self.run_turn(args=["--config", self.workdir.path, "-t", "why?"])
        self.assertEqual(result.status, 2)
        self.assertIn(b"Is a directory", result.stderr)

    def test_only_a_small_regular_file_is_read(self):
        fifo = os.path.join(self.workdir.path, "fifo.conf")
        os.mkfifo(fifo)
        large = self.write_config("# padding\n" * 200000, os.path.join(self.workdir.path, "big"))
        usual = os.path.join(self.workdir.home, ".config", "voiceqa", "config")
        os.makedirs(os.path.dirname(usual), exist_ok=True)
        cases = [  # --config (None: the usual file, a FIFO), what is said after the name
            (fifo, "not a regular file"),
            (None, "not a regular file"),
            ("/dev/zero", "not a regular file"),
            (self.workdir.path, "Is a directory"),
            (large, "larger than 1024 KiB"),
        ]
        for path, reason in cases:
            with self.subTest(path=path):
                if path is None:
                    os.mkfifo(usual)
                    self.addCleanup(os.remove, usual)
                args = ["--config", path] if path else []
                # Without a writer a FIFO would block its reader for ever.
                result = self.run_turn(args=[*args, "-t", "why?"], timeout=20)
                self.assertEqual(result.status, 2)
                self.assertEqual(result.stderr.decode(),
                                 f"voiceqa: config file '{path or usual}' cannot be read: "
                                 f"{reason}\n")
                self.assertEqual(self.mock.requests, [])

    def test_the_man_page_names_every_setting(self):
        root = os.path.join(os.path.dirname(__file__), "..", "..")
        source = ""
        for path in __import__("glob").glob(os.path.join(root, "src", "**", "*.cpp"),
                                            recursive=True):
            with open(path) as f:
                source += f.read()
        names = set(__import__("re").findall(
            r'\{"([a-z-]+)", setting_kind::\w+,\s*(?:\w+\s*\|\s*)*in_file\b', source))
        self.assertGreater(len(names), 15)
        with open(os.path.join(root, "man", "voiceqa.1")) as f:
            man = f.read().replace("\\-", "-")
        section = man[man.index(".SH CONFIGURATION FILE"):]
        for name in names:
            self.assertIn(f"\\fB{name}\\fR", section, name)


if __name__ == "__main__":
    unittest.main()
