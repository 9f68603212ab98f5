"""Runs the built program in a private home with the test sound devices and the loopback mock."""
import os
import re
import shutil
import subprocess
import sys
import tempfile
import time
import unittest
from dataclasses import dataclass

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "mock"))
from mock_service import MockService, Reply  # noqa: E402,F401  (re-exported for the tests)

ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))
BINARY = os.environ.get("VOICEQA_BINARY", os.path.join(ROOT, "build", "voiceqa"))
FAULT_BINARY = os.environ.get("VOICEQA_FAULT_BINARY",
                              os.path.join(ROOT, "build", "tests", "voiceqa_fault_injected"))
ASOUNDRC = os.environ.get(
    "VOICEQA_ASOUNDRC", os.path.join(os.path.dirname(__file__), "..", "alsa", "asoundrc.in"))
REALTIME_ASOUNDRC = os.path.join(os.path.dirname(__file__), "..", "alsa", "realtime.asoundrc.in")
REALTIME_PLUGIN = os.environ.get("VOICEQA_REALTIME_PLUGIN",
                                 os.path.join(ROOT, "build", "tests", "voiceqa_realtime_pcm.so"))

# How much slower the program runs here (under valgrind, say); stretches every time limit.
SLOWDOWN = float(os.environ.get("VOICEQA_TEST_SLOWDOWN", "1"))

DEEPGRAM_KEY = "dg-test-key"
ANTHROPIC_KEY = "sk-ant-test"
SANITIZER_REPORT = re.compile(rb"ERROR: (Address|Leak)Sanitizer|runtime error:|SUMMARY: \w+Sanitizer")
PROXY_VARIABLES = ("http_proxy", "https_proxy", "HTTP_PROXY", "HTTPS_PROXY", "ALL_PROXY",
                   "all_proxy", "NO_PROXY", "no_proxy")

RECORDING_BYTES = 234 * 2048


def memory_limit_holds(binary=BINARY):
    """Whether an address space limit bounds the program's memory as it runs here: not under
    valgrind, nor with AddressSanitizer, whose shadow memory reserves terabytes."""
    if SLOWDOWN != 1:
        return False
    with open(binary, "rb") as f:
        return b"__asan_init" not in f.read()


def fixture_pcm(frames=48000 * 6, step=7919):
    """Every sample differs from its neighbours, so a lost, repeated or stale frame shows."""
    out = bytearray(frames * 2)
    for i in range(frames):
        sample = (i * step + 13) & 0xFFFF
        out[2 * i] = sample & 0xFF
        out[2 * i + 1] = sample >> 8
    return bytes(out)


FIXTURE = fixture_pcm()
SECOND_FIXTURE = fixture_pcm(step=104729)


@dataclass
class Result:
    status: int
    stdout: bytes
    stderr: bytes
    played: bytes | None
    recorded: bytes | None

    def out_lines(self):
        """Standard output without the per-chunk progress lines, which depend on chunking."""
        return [line for line in self.stdout.split(b"\n")
                if not line.startswith(b"read an extra ")]


@dataclass
class DeviceLog:
    """What a real-time test device did, as (event, time, frames); times are time.monotonic()."""
    events: list

    def times(self, event):
        return [time for name, time, _ in self.events if name == event]

    @property
    def started(self):
        """When the stream first started, or None."""
        return next(iter(self.times("start")), None)

    @property
    def ended(self):
        """When the last frame was played or captured, or None."""
        return max(self.times("play") + self.times("capture"), default=None)

    @property
    def frames(self):
        return sum(frames for name, _, frames in self.events if name in ("play", "capture"))

    @property
    def xruns(self):
        return len(self.times("xrun"))


def realtime_limits(name, value):
    """Config lines limiting a real-time device: a frame count, or a (min, max) pair."""
    if value is None:
        return ""
    low, high = (value, value) if isinstance(value, int) else value
    return f"{name}_min {low} {name}_max {high}"


class Workdir:
    """A private working directory and home whose sound devices are the test ones.

    With realtime, "hw:N" and the default device are paced by the clock (tests/alsa/realtime_pcm.c)
    and log what they do to capture.log and played.log; period and periods (frames, each a count
    or a (min, max) pair) narrow the hardware's limits, on both devices. room (realtime only)
    gives the capture device's room settings by name (echo_delay_ms, echo_gain_db, echo_tail_ms,
    noise, barge_file, barge_at_ms; echo_reflections, echo_seed, echo_reverb_db, speaker_clip,
    echo_step_db, echo_step_ms, barge_gain_db): it then hears the played audio echoed.
    """

    def __init__(self, capture_device=True, realtime=False, period=None, periods=None,
                 played_appends=False, room=None):
        self.path = tempfile.mkdtemp(prefix="voiceqa-e2e-")
        self.home = os.path.join(self.path, "home")
        os.mkdir(self.home)
        self.fixture = os.path.join(self.path, "fixture.pcm")
        self.played = os.path.join(self.path, "played.raw")
        self.second_fixture = os.path.join(self.path, "second-fixture.pcm")
        with open(self.fixture, "wb") as f:
            f.write(FIXTURE)
        with open(self.second_fixture, "wb") as f:
            f.write(SECOND_FIXTURE)
        self.played_log = os.path.join(self.path, "played.log")
        self.capture_log = os.path.join(self.path, "capture.log")
        with open(ASOUNDRC) as f:
            config = f.read()
        if realtime:
            if not os.path.exists(REALTIME_PLUGIN):
                raise FileNotFoundError(f"{REALTIME_PLUGIN}: build the tests first")
            # Its "pcm.!hw" and "pcm.!default" come later, so they override the file devices.
            with open(REALTIME_ASOUNDRC) as f:
                config += f.read()
            limits = realtime_limits("period", period) + " " + realtime_limits("periods", periods)
            config = config.replace("@REALTIME_PLUGIN@", REALTIME_PLUGIN)
            config = config.replace("@CAPTURE_LOG@", self.capture_log)
            config = config.replace("@PLAYED_LOG@", self.played_log)
            heard = " ".join(f'{name} "{value}"' if isinstance(value, str) else f"{name} {value}"
                             for name, value in (room or {}).items())
            config = config.replace("@CAPTURE_LIMITS@", limits + " " + heard)
            config = config.replace("@PLAYBACK_LIMITS@", limits)
        config = config.replace("@CAPTURE_FIXTURE@", self.fixture)
        # The file device starts its file again at each opening; through a pipe every
        # opening's audio is added to the end, so all the answers of a run are kept.
        config = config.replace("@PLAYED_FILE@",
                                f"|cat >> {self.played}" if played_appends else self.played)
        config = config.replace("@SECOND_FIXTURE@", self.second_fixture)
        config = config.replace("@SECOND_PLAYED_FILE@", os.path.join(self.path, "played-second.raw"))
        if not capture_device:
            # Leave "hw" to alsa-lib's own definition: no card answers on this machine.
            config = re.sub(r"pcm\.!hw \{.*?\n\}\n", "", config, flags=re.S)
        with open(os.path.join(self.home, ".asoundrc"), "w") as f:
            f.write(config)

    def remove(self):
        shutil.rmtree(self.path, ignore_errors=True)

    def write(self, name, data):
        path = os.path.join(self.path, name)
        with open(path, "wb") as f:
            f.write(data)
        return path

    def device_log(self, path):
        """The log of a real-time device (played_log or capture_log); empty if it never opened."""
        events = []
        if os.path.exists(path):
            with open(path) as f:
                for line in f:
                    name, time, *frames = line.split()
                    events.append((name, float(time), int(frames[0]) if frames else 0))
        return DeviceLog(events)

    def read(self, name):
        path = os.path.join(self.path, name)
        if not os.path.exists(path):
            return None
        with open(path, "rb") as f:
            return f.read()


def wait_until(condition, timeout=10):
    """Polls until the condition holds; False if it never did within the (stretched) timeout."""
    deadline = time.monotonic() + timeout * SLOWDOWN
    while time.monotonic() < deadline:
        if condition():
            return True
        time.sleep(0.01)
    return False


def environment_for(workdir, mock=None, env=None, unset=()):
    environment = {k: v for k, v in os.environ.items() if k not in PROXY_VARIABLES}
    environment.update({
        "HOME": workdir.home,
        "DEEPGRAM_API_KEY": DEEPGRAM_KEY,
        "ANTHROPIC_API_KEY": ANTHROPIC_KEY,
        "ASAN_OPTIONS": "detect_leaks=1:exitcode=86",
        "UBSAN_OPTIONS": "halt_on_error=1:exitcode=86:print_stacktrace=1",
    })
    for name in list(environment):
        if name.startswith(("VOICEQA_", "DEEPGRAM_", "ANTHROPIC_")) and name not in (
                "DEEPGRAM_API_KEY", "ANTHROPIC_API_KEY"):
            del environment[name]
    if mock is not None:
        environment["DEEPGRAM_BASE_URL"] = mock.url
        environment["ANTHROPIC_BASE_URL"] = mock.url
    environment.update(env or {})
    # The user's own configuration file and certificate store stay out of the tests.
    for name in ("XDG_CONFIG_HOME", "CURL_CA_BUNDLE", "SSL_CERT_FILE", "SSL_CERT_DIR"):
        if name not in (env or {}):
            environment.pop(name, None)
    for name in unset:
        environment.pop(name, None)
    return environment


def result_of(workdir, returncode, stdout, stderr):
    if SANITIZER_REPORT.search(stderr):
        raise AssertionError("sanitizer report:\n" + stderr.decode(errors="replace"))
    return Result(returncode, stdout, stderr, workdir.read("played.raw"),
                  workdir.read("output.pcm"))


def run(workdir, mock=None, env=None, unset=(), args=(), timeout=60, binary=None, stdin=None,
        cwd=None):
    proc = subprocess.run([binary or BINARY, *args], cwd=cwd or workdir.path,
                          env=environment_for(workdir, mock, env, unset), input=stdin,
                          capture_output=True, timeout=timeout * SLOWDOWN)
    return result_of(workdir, proc.returncode, proc.stdout, proc.stderr)


def start(workdir, mock=None, env=None, args=(), binary=None):
    """Starts the program in the background, for tests that signal it mid-turn."""
    return subprocess.Popen([binary or BINARY, *args], cwd=workdir.path,
                            env=environment_for(workdir, mock, env), stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE)


def finish(workdir, proc, timeout=30):
    stdout, stderr = proc.communicate(timeout=timeout * SLOWDOWN)
    return result_of(workdir, proc.returncode, stdout, stderr)


class TurnTestCase(unittest.TestCase):
    """Each test gets a fresh working directory and a fresh mock service."""

    capture_device = True
    played_appends = False
    realtime = False
    period = None
    periods = None

    def setUp(self):
        self.workdir = Workdir(capture_device=self.capture_device, realtime=self.realtime,
                               period=self.period, periods=self.periods,
                               played_appends=self.played_appends)
        self.addCleanup(self.workdir.remove)
        self.mock = MockService(deepgram_key=DEEPGRAM_KEY, anthropic_key=ANTHROPIC_KEY)
        self.addCleanup(self.mock.stop)

    def run_turn(self, **kwargs):
        kwargs.setdefault("mock", self.mock)
        return run(self.workdir, **kwargs)

    def requests(self, route):
        return [r for r in self.mock.requests if r.route == route]

    def assertNoProblems(self):
        for request in self.mock.requests:
            self.assertEqual(request.problems, [], f"{request.route} request")

    def assertPlayed(self, result, audio):
        """The played file starts with exactly the audio; alsa-lib pads the last period."""
        self.assertIsNotNone(result.played, "nothing was played")
        self.assertEqual(result.played[:len(audio)], audio)
        self.assertEqual(result.played[len(audio):].strip(b"\0"), b"")
