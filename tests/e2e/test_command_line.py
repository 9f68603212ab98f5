"""Options and settings of the built program: choosing devices, files, text, models, verbosity."""
import glob
import os
import re
import shutil
import struct
import subprocess
import unittest

from harness import (BINARY, FIXTURE, RECORDING_BYTES, SECOND_FIXTURE, Reply, TurnTestCase)
from mock_service import DEFAULT_ANSWER, DEFAULT_TRANSCRIPT, pcm_tone

README = os.path.join(os.path.dirname(__file__), "..", "..", "README.md")
MAN_PAGE = os.path.join(os.path.dirname(__file__), "..", "..", "man", "voiceqa.1")


def wav(samples, rate, channels, bits=16, fmt=1, extra_chunk=b""):
    data_rate = rate * channels * bits // 8
    fmt_chunk = struct.pack("<4sIHHIIHH", b"fmt ", 16, fmt, channels, rate, data_rate,
                            channels * bits // 8, bits)
    body = fmt_chunk + extra_chunk + struct.pack("<4sI", b"data", len(samples)) + samples
    return struct.pack("<4sI4s", b"RIFF", 4 + len(body), b"WAVE") + body


class HelpAndVersion(unittest.TestCase):
    def test_help_is_the_readmes_usage_section(self):
        proc = subprocess.run([BINARY, "--help"], capture_output=True, check=True)
        with open(README, encoding="utf-8") as f:
            readme = f.read()
        block = re.search(r"<!-- usage -->\n```\n(.*?)```\n<!-- /usage -->", readme, re.S)
        self.assertIsNotNone(block, "README lacks the usage block")
        self.assertEqual(proc.stdout.decode(), block.group(1))
        self.assertEqual(proc.stderr, b"")

    def test_help_fits_a_terminal_of_80_columns(self):
        proc = subprocess.run([BINARY, "--help"], capture_output=True, check=True)
        text = proc.stdout.decode()
        for line in text.splitlines():
            self.assertLessEqual(len(line), 79, line)
        # Each closing phrase reads whole, the one with a comma in it too.
        for phrase in ("goodbye", "bye", "stop", "that's all", "thank you, goodbye"):
            self.assertIn(f'"{phrase}"', text)

    def test_man_page_covers_every_option(self):
        proc = subprocess.run([BINARY, "--help"], capture_output=True, check=True)
        with open(MAN_PAGE, encoding="utf-8") as f:
            man = f.read().replace("\\-", "-")
        options = re.findall(r"--[a-z-]+", proc.stdout.decode())
        self.assertGreater(len(options), 10)
        for option in options:
            self.assertIn(option, man)

    def test_man_page_renders_without_warnings_in_each_locale(self):
        with open(MAN_PAGE, "rb") as f:
            self.assertTrue(f.read().isascii())
        man = ["man", "--warnings", "-l", MAN_PAGE]
        for name, command, locale, ascii_only in [
                ("man in the C locale", man, "C", True),
                ("man in UTF-8", man, "C.UTF-8", False),
                ("groff to ASCII", ["groff", "-ww", "-man", "-Tascii", MAN_PAGE], "C", True),
                ("groff to UTF-8", ["groff", "-ww", "-man", "-Tutf8", MAN_PAGE], "C", False)]:
            with self.subTest(name):
                if shutil.which(command[0]) is None:
                    self.skipTest(f"{command[0]} is not installed")
                env = dict(os.environ, LC_ALL=locale, MANWIDTH="80")
                proc = subprocess.run(command, capture_output=True, env=env)
                self.assertEqual((proc.returncode, proc.stderr.decode()), (0, ""))
                self.assertIn(b"VOICEQA(1)", proc.stdout)
                if ascii_only:
                    self.assertTrue(proc.stdout.isascii())

    def test_version(self):
        proc = subprocess.run([BINARY, "-V"], capture_output=True, check=True)
        self.assertRegex(proc.stdout, rb"^voiceqa \d+\.\d+\.\d+\n$")


class BadInvocations(TurnTestCase):
    def test_each_is_refused_before_any_device_or_request(self):
        float_wav = self.workdir.write("float.wav", wav(b"\0" * 400, 48000, 1, bits=32, fmt=3))
        raw = self.workdir.write("question.pcm", FIXTURE[:4800])
        hint = "Try 'voiceqa --help' for more information.\n"
        cases = [
            (["-x"], {}, "voiceqa: unknown option '-x'\n"),
            (["--frobnicate"], {}, "voiceqa: unknown option '--frobnicate'\n"),
            (["--strem"], {}, "voiceqa: unknown option '--strem'; did you mean '--stream'?\n"),
            (["--no-eagre", "-t", "why?"], {},
             "voiceqa: unknown option '--no-eagre'; did you mean '--no-eager'?\n"),
            (["--sconds=3"], {},
             "voiceqa: unknown option '--sconds=3'; did you mean '--seconds'?\n"),
            (["-d", "abc"], {}, "voiceqa: invalid recording length 'abc' (a whole number of "
                                "seconds from 1 to 60)\n"),
            (["--seconds=0"], {}, "voiceqa: invalid recording length '0' (a whole number of "
                                  "seconds from 1 to 60)\n"),
            (["-d", "61"], {}, "voiceqa: invalid recording length '61' (a whole number of "
                               "seconds from 1 to 60)\n"),
            ([], {"VOICEQA_SECONDS": "5s"}, "voiceqa: VOICEQA_SECONDS must be a whole number of "
                                            "seconds from 1 to 60: 5s\n"),
            (["--seconds"], {}, "voiceqa: option '--seconds' needs a value\n"),
            (["-i", "missing.pcm"], {}, "voiceqa: input file 'missing.pcm' cannot be read: No "
                                        "such file or directory\n"),
            (["-i", float_wav], {}, f"voiceqa: input file '{float_wav}' is not a 16-bit PCM WAV "
                                    "file (format 3, 32 bits)\n"),
            (["-i", raw, "-t", "why?"], {}, "voiceqa: --input and --text both give the "
                                            "question; use one of them\n"),
            (["stray"], {}, "voiceqa: unexpected argument 'stray'\n"),
        ]
        for args, env, message in cases:
            with self.subTest(args=args, env=env):
                result = self.run_turn(args=args, env=env)
                self.assertEqual(result.status, 2)
                self.assertEqual(result.stderr.decode(), message + hint)
                self.assertEqual(result.stdout, b"")
                self.assertIsNone(result.recorded)
                self.assertEqual(self.mock.requests, [])


class ChoosingDevices(TurnTestCase):
    def test_named_devices_from_flags_and_environment(self):
        cases = [
            (["-D", "voiceqa_mic", "-P", "voiceqa_speaker"], {}),
            ([], {"VOICEQA_CAPTURE_DEVICE": "voiceqa_mic",
                  "VOICEQA_PLAYBACK_DEVICE": "voiceqa_speaker"}),
            (["--capture-device=voiceqa_mic", "--playback-device", "voiceqa_speaker"],
             {"VOICEQA_CAPTURE_DEVICE": "hw:7", "VOICEQA_PLAYBACK_DEVICE": "nosuch"}),
        ]
        audio = pcm_tone(0.1)
        self.mock.set_reply("speak", Reply(body=audio))
        for args, env in cases:
            with self.subTest(args=args, env=env):
                self.mock.requests.clear()
                result = self.run_turn(args=args, env=env)
                self.assertEqual(result.status, 0, result.stderr)
                self.assertIn(b"found this device: voiceqa_mic\n", result.stdout)
                self.assertIn(b"found this device: voiceqa_speaker\n", result.stdout)
                self.assertEqual(result.recorded, SECOND_FIXTURE[:RECORDING_BYTES])
                self.assertEqual(self.mock.requests[0].body, SECOND_FIXTURE[:RECORDING_BYTES])
                self.assertIsNone(result.played)
                played = self.workdir.read("played-second.raw")
                self.assertEqual(played[:len(audio)], audio)

    def test_recording_length(self):
        for args, env, seconds, periods in [(["-d", "1"], {}, 1, 46),
                                            ([], {"VOICEQA_SECONDS": "2"}, 2, 93),
                                            (["--seconds", "1"], {"VOICEQA_SECONDS": "3"}, 1, 46)]:
            with self.subTest(args=args, env=env):
                result = self.run_turn(args=args, env=env)
                self.assertEqual(result.status, 0, result.stderr)
                self.assertIn(b"======READING FRAMES for %d seconds========\n" % seconds,
                              result.stdout)
                self.assertEqual(len(result.recorded), periods * 2048)

    def test_list_devices_shows_the_configured_ones(self):
        result = self.run_turn(args=["-L"])
        self.assertEqual(result.status, 0, result.stderr)
        out = result.stdout.decode()
        self.assertTrue(out.startswith("Capture devices:\n"), out)
        self.assertIn("Playback devices:\n", out)
        self.assertIn("  voiceqa_mic\n      Test microphone\n", out)
        self.assertIn("  voiceqa_speaker\n      Test speaker\n", out)
        self.assertEqual(self.mock.requests, [])
        self.assertIsNone(result.recorded)
        # A machine without a card is told so: what is listed is configuration alone.
        no_card = (b"voiceqa: no sound card found: the devices listed are only those ALSA's "
                   b"configuration defines; check that a card is connected and its driver "
                   b"loaded (aplay -l lists the cards)\n")
        has_card = bool(glob.glob("/dev/snd/controlC*"))
        self.assertEqual(result.stderr, b"" if has_card else no_card)


class QuestionSources(TurnTestCase):
    def test_input_files(self):
        samples = FIXTURE[:16000 * 2 * 2]
        cases = [
            ("raw", "question.pcm", FIXTURE[:96000], FIXTURE[:96000], 48000, 1, None),
            ("wav 16 kHz stereo", "question.wav", wav(samples, 16000, 2), samples, 16000, 2, None),
            ("wav 48 kHz mono with a list chunk", "q.wav",
             wav(FIXTURE[:9600], 48000, 1, extra_chunk=b"LIST\x04\0\0\0abcd"), FIXTURE[:9600],
             48000, 1, None),
            ("wav on standard input", "-", None, samples, 16000, 2, wav(samples, 16000, 2)),
        ]
        for name, file_name, content, body, rate, channels, stdin in cases:
            with self.subTest(name):
                self.mock.requests.clear()
                path = file_name if content is None else self.workdir.write(file_name, content)
                result = self.run_turn(args=["-i", path], stdin=stdin)
                self.assertEqual(result.status, 0, result.stderr)
                self.assertNoProblems()
                listen = self.requests("listen")[0]
                self.assertEqual(listen.raw_query, f"encoding=linear16&sample_rate={rate}"
                                                   f"&channels={channels}&model=nova-3")
                self.assertEqual(listen.body, body)
                self.assertNotIn(b"State of pcm handle: RUNNING", result.stdout)
                self.assertIsNone(result.recorded)

    def test_typed_question_skips_recording_and_transcription(self):
        result = self.run_turn(args=["-t", 'Why is the sky "blue"?'])
        self.assertEqual(result.status, 0, result.stderr)
        self.assertEqual([r.route for r in self.mock.requests], ["messages", "speak"])
        self.assertEqual(self.mock.requests[0].json["messages"][0]["content"],
                         'Make it one sentence answer: Why is the sky "blue"?')
        self.assertNotIn(b"Transcript:", result.stdout)
        self.assertIsNone(result.recorded)

    def test_models_from_flags_win_over_the_environment(self):
        env = {"ANTHROPIC_MODEL": "env-model", "DEEPGRAM_TTS_MODEL": "env-voice",
               "DEEPGRAM_STT_MODEL": "env-stt"}
        result = self.run_turn(args=["-m", "flag-model", "--voice", "flag-voice",
                                     "--stt-model=flag-stt"], env=env)
        self.assertEqual(result.status, 0, result.stderr)
        listen, messages, speak = self.mock.requests
        self.assertTrue(listen.raw_query.endswith("&model=flag-stt"))
        self.assertEqual(messages.json["model"], "flag-model")
        self.assertTrue(speak.raw_query.endswith("&model=flag-voice"))


class AnswerDestinations(TurnTestCase):
    def test_output_files(self):
        audio = pcm_tone(0.2) + b"\x01"  # an odd byte is no frame
        self.mock.set_reply("speak", Reply(body=audio))
        frames = audio[:-1]
        for name in ("answer.wav", "ANSWER.WAV", "answer.pcm"):
            with self.subTest(name):
                result = self.run_turn(args=["-o", name])
                self.assertEqual(result.status, 0, result.stderr)
                self.assertIsNone(result.played)
                self.assertIn(b"writing audio of %d bytes of data to %s\n"
                              % (len(audio), name.encode()), result.stdout)
                written = self.workdir.read(name)
                if name.lower().endswith(".wav"):
                    self.assertEqual(written[:4], b"RIFF")
                    riff_size, = struct.unpack("<I", written[4:8])
                    self.assertEqual(riff_size, len(written) - 8)
                    fmt = struct.unpack("<4sIHHIIHH", written[12:36])
                    self.assertEqual(fmt, (b"fmt ", 16, 1, 1, 48000, 96000, 2, 16))
                    self.assertEqual(written[36:44], struct.pack("<4sI", b"data", len(frames)))
                    self.assertEqual(written[44:], frames)
                else:
                    self.assertEqual(written, frames)

    def test_output_to_standard_output_moves_the_account_to_standard_error(self):
        audio = pcm_tone(0.2)
        self.mock.set_reply("speak", Reply(body=audio))
        result = self.run_turn(args=["-o", "-"])
        self.assertEqual(result.status, 0, result.stderr)
        self.assertEqual(result.stdout, audio)
        self.assertIn(b"AI answer: " + DEFAULT_ANSWER.encode() + b"\n", result.stderr)
        self.assertIn(b"done capturing audio\n", result.stderr)

    def test_an_unwritable_output_is_refused_before_the_turn(self):
        result = self.run_turn(args=["-o", "no/such/dir/answer.wav"])
        self.assertEqual(result.status, 2)
        self.assertEqual(result.stderr, b"voiceqa: cannot write the answer audio to "
                                        b"'no/such/dir/answer.wav': No such file or directory\n"
                                        b"Try 'voiceqa --help' for more information.\n")
        self.assertEqual(self.mock.requests, [])
        self.assertIsNone(result.recorded)


class Verbosity(TurnTestCase):
    def test_quiet_prints_only_the_two_lines(self):
        result = self.run_turn(args=["-q"])
        self.assertEqual(result.status, 0, result.stderr)
        self.assertEqual(result.stdout, b"Transcript: %s\nAI answer: %s\n"
                         % (DEFAULT_TRANSCRIPT.encode(), DEFAULT_ANSWER.encode()))
        self.assertEqual(result.stderr, b"")
        self.assertIsNotNone(result.played)

    def test_quiet_still_prints_errors(self):
        result = self.run_turn(args=["-q", "-D", "nosuchdevice"])
        self.assertEqual(result.status, 1)
        self.assertEqual(result.stdout, b"unable to open pcm device")
        self.assertEqual(result.stderr, b"voiceqa: capture device nosuchdevice cannot be opened: "
                                        b"No such file or directory; choose another with "
                                        b"--capture-device (--list-devices shows them)\n")

    def test_verbose_adds_exchanges_stage_times_and_library_errors(self):
        result = self.run_turn(args=["-v"])
        self.assertEqual(result.status, 0, result.stderr)
        err = result.stderr.decode()
        for service in ("speech service", "language model service"):
            self.assertRegex(err, rf"voiceqa: {service}: HTTP 200, request id \S+, \d+\.\d+ s, "
                                  rf"\d new connections\n")
        for stage in ("recording", "transcription", "answer", "speech synthesis", "playback",
                      "turn"):
            self.assertRegex(err, rf"voiceqa: {stage} took \d+\.\d+ s\n")
        self.assertNotIn("dg-test-key", err)
        self.assertNotIn("sk-ant-test", err)

        missing = self.run_turn(args=["-v", "-D", "nosuchdevice"])
        self.assertIn(b"ALSA lib", missing.stderr)
        quiet_alsa = self.run_turn(args=["-D", "nosuchdevice"])
        self.assertNotIn(b"ALSA lib", quiet_alsa.stderr)


if __name__ == "__main__":
    unittest.main()
