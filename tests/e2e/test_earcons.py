"""Earcons: the tones played around listening and on a failed turn, never sent to a service."""
import array
import unittest

from harness import FIXTURE, RECORDING_BYTES, Reply, TurnTestCase
from mock_service import pcm_tone

RATE = 48000


def pitch(samples):
    crossings = sum(1 for a, b in zip(samples, samples[1:]) if (a < 0) != (b < 0))
    return crossings / 2 / (len(samples) / RATE)


def tones(played):
    """The pitches (Hz) of the tones in what was played, in order: 10 ms windows of sound
    grouped while their pitch holds; a group shorter than 30 ms is a seam, not a tone."""
    samples = array.array("h", played[:len(played) // 2 * 2])
    window = RATE // 100
    groups = []  # [first window, last window, pitch of the last], or None for silence
    for at in range(0, len(samples) - window + 1, window):
        part = samples[at:at + window]
        if not any(part):
            groups.append(None)
            continue
        heard = pitch(part)
        if groups and groups[-1] and abs(groups[-1][2] - heard) < 120:
            groups[-1][1:] = [at, heard]
        else:
            groups.append([at, at, heard])
    return [pitch(samples[first:last + window]) for first, last, _ in filter(None, groups)
            if last - first >= 2 * window]


class Earcons(TurnTestCase):
    played_appends = True  # every opening of the playback device is kept

    def test_tones_mark_listening_and_a_failed_turn(self):
        answer = pcm_tone(0.3, freq=200)
        rows = [
            # how beeps are asked for, the messages reply, tones (Hz) before where the answer
            # is (or would be), whether it is, and tones after it
            ("option", ["--beep"], {}, None, [880, 587], True, []),
            ("environment", [], {"VOICEQA_BEEP": "1"}, None, [880, 587], True, []),
            ("failed turn", ["--beep"], {}, Reply(status=400), [880, 587], False, [440, 330]),
            ("asked for none", [], {}, None, [], True, []),
        ]
        for name, args, env, messages_reply, before, answered, after in rows:
            with self.subTest(name):
                self.mock.forget()
                self.workdir.write("played.raw", b"")
                self.mock.set_reply("speak", Reply(body=answer, content_type="audio/l16"))
                self.mock.set_reply("messages", messages_reply or Reply())
                result = self.run_turn(args=args, env=env)
                self.assertEqual(result.status, 0 if answered else 1, result.stderr)
                played = result.played
                if answered:
                    start = played.find(answer)
                    self.assertGreaterEqual(start, 0, "the answer was not played whole")
                    heard = tones(played[:start]) + tones(played[start + len(answer):])
                else:
                    heard = tones(played)
                expected = before + after
                self.assertEqual(len(heard), len(expected), heard)
                for pitch_heard, pitch_expected in zip(heard, expected):
                    self.assertAlmostEqual(pitch_heard, pitch_expected, delta=20)
                # The service heard the recording and nothing else; the account is as without.
                listen = self.requests("listen")[0]
                self.assertEqual(listen.body, FIXTURE[:RECORDING_BYTES])
                self.assertEqual(result.out_lines().count(b"found this device: default"),
                                 1 if answered else 0)

    def test_a_cue_that_cannot_play_says_nothing(self):
        # The answer's playback reports the missing device; its cues add nothing to that.
        args = ["-t", "how far is the moon", "-P", "voiceqa_no_such_speaker"]
        without = self.run_turn(args=args)
        with_beeps = self.run_turn(args=["--beep", *args])
        self.assertEqual(with_beeps.status, 1)
        self.assertEqual((with_beeps.stdout, with_beeps.stderr), (without.stdout, without.stderr))


if __name__ == "__main__":
    unittest.main()
