"""The real-time test device itself, driven by alsa-utils and by libasound as a program would."""
import json
import subprocess
import sys
import time
import unittest

from harness import FIXTURE, SLOWDOWN, Workdir, environment_for

RATE = 48000
RAW = ["-t", "raw", "-f", "S16_LE", "-c", "1", "-r", str(RATE)]

# Plays through libasound: configures as snd_pcm_set_params does for a 500 ms latency, then
# waits for room before each write of 1024 frames, on a device that is never started by it.
PREPARED_WRITER = r"""
import ctypes, json, os, sys, time
asound = ctypes.CDLL("libasound.so.2")
asound.snd_pcm_writei.restype = ctypes.c_long
fixture, played = sys.argv[1], sys.argv[2]
audio = open(fixture, "rb").read()
pcm = ctypes.c_void_p()
assert asound.snd_pcm_open(ctypes.byref(pcm), b"default", 0, 0) == 0
assert asound.snd_pcm_set_params(pcm, 2, 3, 1, 48000, 1, 500000) == 0  # S16_LE, RW interleaved
buffer, period, avail_min, start = (ctypes.c_ulong() for _ in range(4))
asound.snd_pcm_get_params(pcm, ctypes.byref(buffer), ctypes.byref(period))
sw = ctypes.c_void_p()
asound.snd_pcm_sw_params_malloc(ctypes.byref(sw))
asound.snd_pcm_sw_params_current(pcm, sw)
asound.snd_pcm_sw_params_get_avail_min(sw, ctypes.byref(avail_min))
asound.snd_pcm_sw_params_get_start_threshold(sw, ctypes.byref(start))
asound.snd_pcm_sw_params_free(sw)
written = 0
while asound.snd_pcm_wait(pcm, 300) == 1:
    written += asound.snd_pcm_writei(pcm, audio[written * 2:], 1024)
report = {"buffer": buffer.value, "period": period.value, "avail_min": avail_min.value,
          "start_threshold": start.value, "written": written, "state": asound.snd_pcm_state(pcm),
          "played": os.path.getsize(played) if os.path.exists(played) else 0}
began = time.monotonic()
asound.snd_pcm_start(pcm)
report["woken"] = asound.snd_pcm_wait(pcm, 1000)
report["waited"] = time.monotonic() - began
time.sleep(0.25)
asound.snd_pcm_drop(pcm)
report["dropped_after"] = time.monotonic() - began
report["played_at_drop"] = os.path.getsize(played)
time.sleep(0.2)
asound.snd_pcm_close(pcm)
print(json.dumps(report))
"""


class RealTimeDevice(unittest.TestCase):
    def workdir(self, **kwargs):
        workdir = Workdir(realtime=True, **kwargs)
        self.addCleanup(workdir.remove)
        return workdir

    def assertTookAbout(self, seconds, length):
        """Not faster than the audio: the device runs at its rate; the slack is for start-up."""
        self.assertGreaterEqual(seconds, length)
        self.assertLess(seconds, length + 0.4 * SLOWDOWN)

    def test_playback_takes_its_length_and_plays_every_sample_once(self):
        workdir = self.workdir()
        audio = FIXTURE[:RATE * 2]
        began = time.monotonic()
        subprocess.run(["aplay", "-q", "-D", "default", *RAW, workdir.write("audio.raw", audio)],
                       env=environment_for(workdir), check=True, timeout=10 * SLOWDOWN)
        self.assertTookAbout(time.monotonic() - began, 1.0)
        # aplay pads its last write with silence, up to one period.
        played = workdir.read("played.raw")
        self.assertEqual(played[:len(audio)], audio)
        self.assertEqual(played[len(audio):].strip(b"\0"), b"")
        self.assertLessEqual(len(played) - len(audio), 4800 * 2)
        log = workdir.device_log(workdir.played_log)
        self.assertEqual((log.xruns, log.frames * 2), (0, len(played)))
        self.assertAlmostEqual(log.ended - log.started, log.frames / RATE, places=4)

    def test_recording_takes_its_length_and_holds_the_fixture(self):
        # A period that is no multiple of the usual 1024-frame writes, as some hardware imposes.
        workdir = self.workdir(period=1000)
        began = time.monotonic()
        subprocess.run(["arecord", "-q", "-D", "hw:3", *RAW, "-d", "1",
                        workdir.path + "/recorded.raw"],
                       env=environment_for(workdir), check=True, timeout=10 * SLOWDOWN)
        self.assertTookAbout(time.monotonic() - began, 1.0)
        self.assertEqual(workdir.read("recorded.raw"), FIXTURE[:RATE * 2])
        log = workdir.device_log(workdir.capture_log)
        self.assertEqual(log.xruns, 0)
        self.assertEqual({frames % 1000 for name, _, frames in log.events if name == "capture"},
                         {0})

    def test_a_writer_that_falls_behind_underruns_and_no_silence_is_recorded(self):
        workdir = self.workdir()
        audio = FIXTURE[:RATE * 2 // 2]
        aplay = subprocess.Popen(["aplay", "-D", "default", *RAW, "--buffer-time=100000", "-"],
                                 env=environment_for(workdir), stdin=subprocess.PIPE,
                                 stderr=subprocess.PIPE)
        aplay.stdin.write(audio[:len(audio) // 2])
        aplay.stdin.flush()
        time.sleep(0.5)  # the 100 ms buffer runs dry meanwhile
        _, stderr = aplay.communicate(audio[len(audio) // 2:], timeout=10 * SLOWDOWN)
        self.assertEqual(aplay.returncode, 0, stderr)
        self.assertIn(b"underrun!!!", stderr)
        self.assertEqual(workdir.device_log(workdir.played_log).xruns, 1)
        played = workdir.read("played.raw")
        self.assertEqual(played[:len(audio)], audio)
        self.assertEqual(played[len(audio):].strip(b"\0"), b"")

    def test_a_reader_that_falls_behind_overruns_and_loses_what_it_missed(self):
        workdir = self.workdir()
        arecord = subprocess.Popen(["arecord", "-D", "hw:0", *RAW, "--buffer-time=100000", "-d",
                                    "1", "-"], env=environment_for(workdir),
                                   stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        time.sleep(0.9)  # the pipe fills, then the device's 100 ms buffer
        recorded, stderr = arecord.communicate(timeout=10 * SLOWDOWN)
        self.assertEqual(arecord.returncode, 0, stderr)
        self.assertIn(b"overrun!!!", stderr)
        self.assertEqual(workdir.device_log(workdir.capture_log).xruns, 1)
        # The fixture up to the overrun, then from a later point on.
        self.assertEqual(len(recorded), RATE * 2)
        gap = next(i for i in range(0, len(recorded), 2) if recorded[i:i + 2] != FIXTURE[i:i + 2])
        resumed = FIXTURE.find(recorded[gap:gap + 64], gap)
        self.assertGreater(resumed, gap)
        self.assertEqual(recorded[gap:], FIXTURE[resumed:resumed + len(recorded) - gap])

    def test_a_prepared_device_makes_no_progress_until_started_and_stops_at_once(self):
        workdir = self.workdir()
        fixture = workdir.write("audio.raw", FIXTURE)
        proc = subprocess.run([sys.executable, "-c", PREPARED_WRITER, fixture, workdir.played],
                              env=environment_for(workdir), capture_output=True,
                              timeout=10 * SLOWDOWN)
        self.assertEqual(proc.returncode, 0, proc.stderr)
        report = json.loads(proc.stdout)
        # Filled in writes of 1024 until less than avail_min is free, short of the start threshold.
        self.assertEqual({k: report[k] for k in ("buffer", "period", "avail_min", "start_threshold",
                                                 "written", "state", "played")},
                         {"buffer": 24000, "period": 4800, "avail_min": 4800,
                          "start_threshold": 24000, "written": 19456, "state": 2, "played": 0})
        # Started, it frees a period a period later; dropped, it plays nothing more.
        self.assertEqual(report["woken"], 1)
        self.assertAlmostEqual(report["waited"], 0.1, delta=0.05 * SLOWDOWN)
        played = workdir.read("played.raw")
        self.assertEqual(len(played), report["played_at_drop"])
        self.assertEqual(played, FIXTURE[:len(played)])
        self.assertEqual(len(played) % (4800 * 2), 0)
        self.assertLessEqual(len(played), report["dropped_after"] * RATE * 2)
        self.assertGreaterEqual(len(played), 3 * 4800 * 2)
        log = workdir.device_log(workdir.played_log)
        self.assertEqual([name for name, _, _ in log.events if name != "play"], ["start", "stop"])


if __name__ == "__main__":
    unittest.main()
