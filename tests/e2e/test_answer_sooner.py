"""Answering sooner: recording that stops with the speaker, the answer played while it
downloads, and the timings report."""
import json
import os
import re
import unittest

from harness import FAULT_BINARY, Reply, TurnTestCase
from mock_service import deepgram_error, pcm_tone

SPEECH = os.path.join(os.path.dirname(__file__), "..", "data", "speech")
with open(os.path.join(SPEECH, "fixtures.json")) as f:
    FIXTURES = {entry["name"]: entry for entry in json.load(f)["fixtures"]}
MS = 48  # frames per millisecond


class StopOnSilence(TurnTestCase):
    def use_fixture(self, name):
        with open(os.path.join(SPEECH, FIXTURES[name]["file"]), "rb") as f:
            audio = f.read()
        self.workdir.write("fixture.pcm", audio)
        return FIXTURES[name], audio

    def test_recording_ends_soon_after_the_speech(self):
        cases = [
            ("question_after_silence", ["-s"], {}, 700),
            ("question_in_noise", ["--stop-on-silence"], {}, 700),
            ("question_with_pause", ["-s"], {}, 700),
            ("question_after_silence", [], {"VOICEQA_STOP_ON_SILENCE": "1"}, 700),
            ("question_after_silence", ["-s", "--silence-ms", "300"], {}, 300),
        ]
        for name, args, env, silence_ms in cases:
            with self.subTest(name=name, args=args, env=env):
                self.mock.requests.clear()
                fixture, audio = self.use_fixture(name)
                result = self.run_turn(args=args, env=env)
                self.assertEqual(result.status, 0, result.stderr)
                frames = len(result.recorded) // 2
                after_speech_ms = (frames - fixture["speech_end"]) / MS
                self.assertGreaterEqual(after_speech_ms, 0)
                self.assertLessEqual(after_speech_ms, silence_ms + 100)
                self.assertEqual(result.recorded, audio[:len(result.recorded)])
                self.assertEqual(self.requests("listen")[0].body, result.recorded)
                # "READING FRAMES" names the longest recording in this mode.
                self.assertIn(b"======READING FRAMES for 15 seconds========\n", result.stdout)

    def test_nothing_heard_sends_nothing(self):
        self.use_fixture("noise_only")
        result = self.run_turn(args=["-s", "-d", "2"])
        self.assertEqual(result.status, 1)
        self.assertEqual(result.stderr, b"no speech heard\n")
        self.assertEqual(self.mock.requests, [])
        self.assertEqual(len(result.recorded), 93 * 2048)

    def test_speech_past_the_longest_recording_is_cut_there(self):
        _, audio = self.use_fixture("long_speech")
        result = self.run_turn(args=["-s", "-d", "10"])
        self.assertEqual(result.status, 0, result.stderr)
        self.assertEqual(result.recorded, audio[:468 * 2048])


class StreamedPlayback(TurnTestCase):
    def test_played_audio_equals_the_payload_whatever_the_chunking(self):
        audio = pcm_tone(0.3) + b"\x7f"  # the odd last byte is no frame
        for chunk_size in (1, 3, 16383):
            with self.subTest(chunk_size=chunk_size):
                self.mock.set_reply("speak", Reply(body=audio, chunked=True,
                                                   chunk_size=chunk_size))
                result = self.run_turn(args=["--stream"], timeout=120)
                self.assertEqual(result.status, 0, result.stderr)
                self.assertPlayed(result, audio[:-1])
                out = result.stdout
                # The report lines still come, after the transfer.
                self.assertIn(b"received audio of %d length for tts\n" % len(audio), out)
                # The count is what was played: the odd byte never was.
                self.assertIn(b"going to play audio of %d bytes of data\n" % (len(audio) - 1),
                              out)
                self.assertLess(out.index(b"found this device: default"),
                                out.index(b"received audio of"))

    def test_environment_turns_it_on(self):
        audio = pcm_tone(0.1)
        self.mock.set_reply("speak", Reply(body=audio, chunked=True, chunk_size=999))
        result = self.run_turn(env={"VOICEQA_STREAM": "1"})
        self.assertEqual(result.status, 0, result.stderr)
        self.assertPlayed(result, audio)
        self.assertLess(result.stdout.index(b"found this device: default"),
                        result.stdout.index(b"received audio of"))

    def test_an_error_reply_is_never_played(self):
        error = deepgram_error("X", "No audio.")
        for status in (400, 401, 500):
            with self.subTest(status=status):
                self.mock.set_reply("speak", Reply(status, error, chunked=True, chunk_size=7,
                                                   headers={"retry-after-ms": "1"}))
                result = self.run_turn(args=["--stream"])
                if status >= 500:
                    # The service could not be had: the local voice speaks instead.
                    self.assertEqual(result.status, 0, result.stderr)
                    self.assertNotIn(error, result.played)
                    self.assertEqual(result.stderr,
                                     b"voiceqa: spoke with the local voice instead: speech "
                                     b"service: HTTP 500: No audio.\n")
                    continue
                self.assertEqual(result.status, 1)
                # The speaker was tried before the question was asked, and given nothing.
                self.assertEqual(result.played, b"")
                self.assertNotIn(b"found this device: default", result.stdout)
                self.assertTrue(result.stderr.startswith(
                    b"voiceqa: speech service: HTTP %d: No audio.\n" % status), result.stderr)

    def test_a_transfer_cut_after_playback_began_is_not_retried(self):
        audio = pcm_tone(0.5)
        self.mock.set_reply("speak", Reply(body=audio, behaviour="reset"))
        result = self.run_turn(args=["--stream"])
        self.assertEqual(result.status, 1)
        self.assertEqual(self.mock.count("speak"), 1)
        self.assertRegex(result.stderr, rb"^curl failed: ")
        # The account counts what reached the speaker before the cut.
        counts = re.findall(rb"going to play audio of (\d+) bytes of data\n", result.stdout)
        self.assertEqual(len(counts), 1, result.stdout)
        played = int(counts[0])
        self.assertTrue(0 < played < len(audio), played)
        self.assertEqual(result.played[:played], audio[:played])


    def test_a_device_failing_mid_stream_is_a_playback_failure(self):
        self.mock.set_reply("speak", Reply(body=pcm_tone(0.5), chunked=True, chunk_size=4096))
        result = self.run_turn(args=["--stream"], binary=FAULT_BINARY,
                               env={"VOICEQA_TEST_ALSA_FAULTS": "writei:2=enodev"})
        self.assertEqual(result.status, 1)
        self.assertEqual(result.stderr, b"failure in playback")
        self.assertIn(b"snd_pcm_writei failed: No such device\n", result.stdout)


class Timings(TurnTestCase):
    def test_one_line_per_stage(self):
        result = self.run_turn(args=["--timings", "-q"])
        self.assertEqual(result.status, 0, result.stderr)
        lines = result.stderr.decode().splitlines()
        patterns = [r"voiceqa: timings: recording 4\.992 s of audio in \d+\.\d{3} s"] + [
            rf"voiceqa: timings: {endpoint} connect \d+\.\d{{3}} s, first byte \d+\.\d{{3}} s, "
            rf"total \d+\.\d{{3}} s" for endpoint in ("listen", "messages", "speak")] + [
            r"voiceqa: timings: end of speech to first answer sample \d+\.\d{3} s \(\d+\.\d{3} s "
            r"of it recorded after the speech\)",
            r"voiceqa: timings: turn \d+\.\d{3} s"]
        self.assertEqual(len(lines), len(patterns), lines)
        for line, pattern in zip(lines, patterns):
            self.assertRegex(line, "^" + pattern + "$")


if __name__ == "__main__":
    unittest.main()
