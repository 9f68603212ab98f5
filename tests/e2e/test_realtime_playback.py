"""The turn on sound devices that run in real time: every answer heard, in its own time."""
import os
import signal
import time
import unittest
from concurrent.futures import ThreadPoolExecutor

from harness import (ANTHROPIC_KEY, DEEPGRAM_KEY, FAULT_BINARY, FIXTURE, SLOWDOWN, MockService,
                     Reply, Workdir, finish, run, start, wait_until)
from mock_service import pcm_tone

RATE = 48000


class RealTimeTurn(unittest.TestCase):
    def setUp(self):
        self.started = []

    def room(self, **limits):
        workdir = Workdir(realtime=True, **limits)
        self.addCleanup(workdir.remove)
        mock = MockService(deepgram_key=DEEPGRAM_KEY, anthropic_key=ANTHROPIC_KEY)
        self.addCleanup(mock.stop)
        return workdir, mock

    def play(self, seconds, stream, period):
        workdir, mock = self.room(period=period)
        audio = pcm_tone(seconds, freq=440 + 10 * seconds)
        mock.set_reply("speak", Reply(body=audio, content_type="audio/l16", chunked=stream,
                                      chunk_size=8192))
        result = run(workdir, mock, args=["-t", "q", *(["--stream"] if stream else [])],
                     timeout=seconds + 30)
        return audio, result, workdir.device_log(workdir.played_log)

    def test_every_answer_is_played_whole_in_real_time(self):
        # The device's own choice for a 500 ms latency, and a period no write size divides.
        # Under valgrind the program cannot keep a device fed on time, so there only what is
        # played is checked, on fewer and shorter answers.
        lengths = (0.1, 0.5, 1, 10) if SLOWDOWN == 1 else (0.1, 1)
        cases = [(seconds, stream, period) for period in (None, 1000)
                 for stream in (False, True) for seconds in lengths]
        # Real time costs wall time: the cases play side by side, each in its own room.
        with ThreadPoolExecutor(len(cases)) as pool:
            outcomes = list(pool.map(lambda c: self.play(*c), cases))
        for (seconds, stream, period), (audio, result, log) in zip(cases, outcomes):
            with self.subTest(seconds=seconds, stream=stream, period=period):
                self.assertEqual(result.status, 0, result.stderr)
                self.assertEqual(result.stderr, b"")
                # Every sample, in order; only silence after it, up to a period.
                self.assertEqual(result.played[:len(audio)], audio)
                self.assertEqual(result.played[len(audio):].strip(b"\0"), b"")
                self.assertIsNotNone(log.started, "playback never started")
                if SLOWDOWN == 1:
                    self.assertEqual(log.xruns, 0)
                    self.assertLess(abs(log.ended - log.started - seconds), 0.3)

    def test_ctrl_c_during_playback_silences_it_at_once(self):
        workdir, mock = self.room()
        mock.set_reply("speak", Reply(body=pcm_tone(5), content_type="audio/l16"))
        proc = start(workdir, mock, args=["-t", "q"])
        self.assertTrue(wait_until(lambda: workdir.device_log(workdir.played_log).started,
                                   timeout=20), "playback never started")
        time.sleep(0.5)
        signalled = time.monotonic()
        proc.send_signal(signal.SIGINT)
        result = finish(workdir, proc)
        self.assertEqual(result.status, 130, result.stderr)
        log = workdir.device_log(workdir.played_log)
        self.assertLess(max(log.times("stop")) - signalled, 0.2 * SLOWDOWN)
        self.assertLess(log.frames, 2 * RATE)

    def test_a_device_that_never_plays_out_is_dropped_in_time(self):
        workdir, mock = self.room()
        mock.set_reply("speak", Reply(body=pcm_tone(0.5), content_type="audio/l16"))
        began = time.monotonic()
        result = run(workdir, mock, args=["-t", "q"], binary=FAULT_BINARY,
                     env={"VOICEQA_TEST_ALSA_FAULTS": "drain=stuck"})
        self.assertEqual(result.status, 1)
        self.assertEqual(result.stderr, b"voiceqa: playback device default did not play out in "
                                        b"time; dropped the rest\nfailure in playback")
        # What was queued (at most the 0.5 s answer) and 2 s more.
        self.assertLess(time.monotonic() - began, 2.5 + 1.0 * SLOWDOWN)

    def test_recording_takes_its_real_length_and_holds_the_devices_samples(self):
        workdir, mock = self.room()
        result = run(workdir, mock, args=["-d", "1", "-o", "answer.raw"])
        self.assertEqual(result.status, 0, result.stderr)
        log = workdir.device_log(workdir.capture_log)
        frames = 46 * 1024  # whole periods of 1024 frames, as the recording reads them
        self.assertEqual(result.recorded, FIXTURE[:frames * 2])
        self.assertEqual(mock.requests[0].body, result.recorded)
        self.assertGreaterEqual(log.ended - log.started, frames / RATE - 0.05)
        self.assertEqual(log.xruns, 0)


if __name__ == "__main__":
    unittest.main()
