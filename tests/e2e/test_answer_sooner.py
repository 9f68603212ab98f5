"""Answering sooner: the answer played while it downloads, and the timings report."""
import unittest

from harness import Reply, TurnTestCase
from mock_service import deepgram_error, pcm_tone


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
                self.assertIn(b"going to play audio of %d bytes of data\n" % len(audio), out)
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
        for status in (400, 401, 500):
            with self.subTest(status=status):
                self.mock.set_reply("speak", Reply(status, deepgram_error("X", "No audio."),
                                                   chunked=True, chunk_size=7,
                                                   headers={"retry-after-ms": "1"}))
                result = self.run_turn(args=["--stream"])
                self.assertEqual(result.status, 1)
                self.assertIsNone(result.played)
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


class Timings(TurnTestCase):
    def test_one_line_per_stage(self):
        result = self.run_turn(args=["--timings", "-q"])
        self.assertEqual(result.status, 0, result.stderr)
        lines = result.stderr.decode().splitlines()
        patterns = [r"voiceqa: timings: recording 4\.992 s of audio in \d+\.\d{3} s"] + [
            rf"voiceqa: timings: {endpoint} connect \d+\.\d{{3}} s, first byte \d+\.\d{{3}} s, "
            rf"total \d+\.\d{{3}} s" for endpoint in ("listen", "messages", "speak")] + [
            r"voiceqa: timings: end of speech to first answer sample -?\d+\.\d{3} s",
            r"voiceqa: timings: turn \d+\.\d{3} s"]
        self.assertEqual(len(lines), len(patterns), lines)
        for line, pattern in zip(lines, patterns):
            self.assertRegex(line, "^" + pattern + "$")


if __name__ == "__main__":
    unittest.main()
