"""Speaking over the answer: in a room whose microphone hears the speaker, the answer never
interrupts itself, and the user who talks over it stops it, begins the next question with the
words that did, and leaves in the history only what was heard."""
import json
import math
import os
import resource
import signal
import tempfile
import time
import unittest
import wave
from array import array
from concurrent.futures import ThreadPoolExecutor

from harness import (ANTHROPIC_KEY, DEEPGRAM_KEY, SLOWDOWN, MockService, Reply, Workdir, finish,
                     run, start, wait_until)
from mock_service import Live, messages_stream

RATE = 48000
SPEECH = os.path.join(os.path.dirname(__file__), "..", "data", "speech")
with open(os.path.join(SPEECH, "fixtures.json")) as f:
    FIXTURES = {fixture["name"]: fixture for fixture in json.load(f)["fixtures"]}


def speech(name):
    with open(os.path.join(SPEECH, name + ".pcm"), "rb") as f:
        return f.read()


QUESTION = speech("question_after_silence")      # the first question, from the fixture
WORDS = speech("question_with_pause")            # the user's words over the answer
WORDS_ONSET_S = FIXTURES["question_with_pause"]["speech_start"] / RATE
WORDS_SPOKEN = WORDS[:FIXTURES["question_with_pause"]["speech_end"] * 2]
ANSWER_AUDIO = speech("long_speech")[:RATE * 2 * 7]  # 7 s of a voice, as the answer's
ANSWER = ("The second highest mountain on Earth is K2, which rises to eight thousand six hundred "
          "and eleven metres on the border between Pakistan and China in the Karakoram range.")
QUESTION_TEXT = "what is the highest mountain"
# The same question as the service settles it when it reads as finished.
FINISHED_QUESTION_TEXT = QUESTION_TEXT + "?"
WORDS_TEXT = "no I meant K2"
# What the speech service makes of the answer it overhears, which ends with a Finalize of its
# own: the answer's own words, which stop nothing, and none of which may reach a question.
OVERHEARD_TEXT = "the second highest mountain"
# The question's end is taken from what was said, as it is by default: the stand-in settles these
# rooms' question only at its Finalize, so the question reads unfinished until then.
BARGE_FLAGS = ["-c", "--barge-in", "-v", "--history", "history.json"]
FIXED_END = ["--turn-detection", "fixed"]

# Echo delay (ms), echo attenuation (dB), reverberant tail (ms). In every one of these rooms the
# answer never interrupts itself, and the user is heard over it in time, even in the loud rooms
# with a long tail, where the canceller takes much of the first word for echo.
ROOMS = [(30, 0, 0), (80, 6, 40), (200, 12, 80), (150, 6, 60), (120, 3, 100)]
BARGE_ROOMS = ROOMS
# Where the answer begins moves with the question's length, and in this room the canceller then
# settles on one of two fits: about 42 dB off the echo, or about 25 dB, whose residue the service
# hears, so that it never hears the quiet it needs to say where the user's words begin. The
# default end lands on the poor fit; the room keeps the fixed hangover it was measured with.
FIXED_END_ROOMS = [(120, 3, 100)]
# The loudest rooms, each with an answer at -20 dBFS and a tail of seeded reflections, the user
# as loud as the echo: the echo 6 dB over the answer; the volume turned up 16 dB half a second
# before the user speaks; turned up as much into a speaker that clips, the echo then 6 dB over,
# in the synthetic voice and in a human one.
LOUD_ROOMS = {
    "echo 6 dB over": {"delay_ms": 60, "gain_db": -6, "tail_ms": 150,
                       "extra": {"echo_reflections": 16, "echo_seed": 3}, "answer_dbfs": -20,
                       "user_db": 0},
    "volume step": {"delay_ms": 300, "gain_db": 14, "tail_ms": 120,
                    "extra": {"echo_reflections": 16, "echo_seed": 5, "echo_step_db": 16,
                              "echo_step_ms": 1500}, "answer_dbfs": -20, "user_db": 0},
    "volume step, clipping": {"delay_ms": 150, "gain_db": 10, "tail_ms": 80,
                              "extra": {"echo_reflections": 16, "echo_seed": 9,
                                        "echo_step_db": 16, "echo_step_ms": 1500,
                                        "speaker_clip": 6},
                              "answer_dbfs": -20, "user_db": 0},
}
# Some in a recorded human voice too (where alsa-utils' recordings are installed: see
# natural_voice below): the volume turned up into clipping, as the speaker clips its loud
# vowels for longer; the echo 6 dB over, as its pauses and fades are many, where the room's tail
# dies away faster than the echo the detector predicts; and the volume turned up 4 s in, as one
# of its words fades.
HUMAN_VOICE_ROOMS = {f"{name}, human voice": {**LOUD_ROOMS[name], "voice": "natural"}
                     for name in ("volume step, clipping", "echo 6 dB over")}
HUMAN_VOICE_ROOMS["volume step as a word fades, human voice"] = {
    **LOUD_ROOMS["volume step"], "delay_ms": 80, "tail_ms": 100, "voice": "natural",
    "extra": {**LOUD_ROOMS["volume step"]["extra"], "echo_step_ms": 4000}}
LOUD_ROOMS.update(HUMAN_VOICE_ROOMS)
# A finished question the service ends with its own end of speech, soon after the words, in a
# plain room.
SERVICE_ENDED_ROOMS = {"ended by the service": {"delay_ms": 80, "gain_db": 6, "tail_ms": 40,
                                                "endpointed": True}}
# A quiet talker: the echo 20 dB under an answer at -30 dBFS, the user 6 dB under the echo (about
# -56 dBFS), with no more of the canceller's residue to stand over than a quiet microphone holds.
QUIET_ROOMS = {"quiet user": {"delay_ms": 20, "gain_db": 20, "tail_ms": 50,
                              "extra": {"echo_reflections": 16, "echo_seed": 1},
                              "answer_dbfs": -30, "user_db": -6}}
# Under valgrind the program cannot listen in real time: one room, and only that it works.
if SLOWDOWN != 1:
    ROOMS = BARGE_ROOMS = ROOMS[1:2]
    LOUD_ROOMS = SERVICE_ENDED_ROOMS = QUIET_ROOMS = {}
BARGE_AT_MS = 2000


def samples_of(pcm):
    return array("h", pcm[:len(pcm) // 2 * 2])


def level_dbfs(samples):
    """Root mean square level against a full-scale square wave."""
    return 10 * math.log10(sum(float(s) * s for s in samples) / max(1, len(samples)) + 1e-9) \
        - 20 * math.log10(32768)


def at_level(pcm, dbfs):
    """The sound scaled to an RMS level of dbfs."""
    samples = samples_of(pcm)
    gain = 10 ** ((dbfs - level_dbfs(samples)) / 20)
    return array("h", (max(-32768, min(32767, round(s * gain))) for s in samples)).tobytes()


WORDS_DBFS = level_dbfs(samples_of(WORDS_SPOKEN))
# Recorded human speech that alsa-utils installs, read as the tests run.
NATURAL_VOICE = [os.path.join("/usr/share/sounds/alsa", name + ".wav")
                 for name in ("Front_Center", "Front_Left", "Front_Right", "Rear_Center",
                              "Rear_Left", "Rear_Right", "Side_Left", "Side_Right")]
if not all(os.path.exists(path) for path in NATURAL_VOICE):
    for name in HUMAN_VOICE_ROOMS:
        LOUD_ROOMS.pop(name, None)


def resampled(samples, rate):
    """Linear interpolation to 48 kHz: enough for an answer's voice."""
    if rate == RATE:
        return samples
    n = len(samples) * RATE // rate
    out = array("h")
    for i in range(n):
        x = i * rate / RATE
        j = int(x)
        b = samples[j + 1] if j + 1 < len(samples) else samples[j]
        out.append(round(samples[j] + (b - samples[j]) * (x - j)))
    return out


def natural_voice(frames=len(ANSWER_AUDIO) // 2):
    """A human voice, 48 kHz mono, `frames` long (its recordings one after another), or None
    where they are not installed."""
    out = array("h")
    while len(out) < frames:
        for path in NATURAL_VOICE:
            if not os.path.exists(path):
                return None
            with wave.open(path, "rb") as w:
                if w.getsampwidth() != 2:
                    return None
                channels, rate = w.getnchannels(), w.getframerate()
                data = array("h", w.readframes(w.getnframes()))
            if channels > 1:
                data = array("h", (sum(data[i:i + channels]) // channels
                                   for i in range(0, len(data), channels)))
            out.extend(resampled(data, rate))
    return out[:frames].tobytes()


def fixed_tail_energy():
    """What the room's fixed taps carry against the direct sound (see realtime_room.c)."""
    return sum(((0.35 if k % 2 else 0.3) * math.exp(-3.0 * k / 8)) ** 2 for k in range(1, 9))


def echo_dbfs(answer, gain_db, tail_ms, extra, at_ms):
    """The echo's level at_ms after the answer began: what the speaker sends (turned up, softly
    clipped, as the room does it), the reflections' energy and the attenuation."""
    step = 10 ** (extra.get("echo_step_db", 0) / 20) \
        if at_ms >= extra.get("echo_step_ms", 0) else 1.0
    drive = 10 ** (extra.get("speaker_clip", 0) / 20)
    sent = [s * step for s in samples_of(answer)]
    if extra.get("speaker_clip"):
        sent = [32768 / drive * math.tanh(drive * x / 32768) for x in sent]
    tail = 0.0
    if tail_ms:
        tail = 10 ** (extra.get("echo_reverb_db", -6) / 10) if extra.get("echo_reflections") \
            else fixed_tail_energy()
    return level_dbfs(sent) + 10 * math.log10(1 + tail) - gain_db


def words_heard(gain_db):
    """The user's words as the microphone holds them at barge_gain_db, before noise."""
    gain = 10 ** (gain_db / 20)
    return array("h", (max(-32768, min(32767, round(w * gain))) for w in samples_of(WORDS)))


def levels(pcm, frame=480):
    """Loudness (dB) of each 10 ms frame."""
    samples = array("h", pcm[:len(pcm) // 2 * 2])
    out = []
    for i in range(0, len(samples) - frame + 1, frame):
        power = sum(s * s for s in samples[i:i + frame]) / frame
        out.append(10 * math.log10(power + 1))
    return out


def best_match(a, b):
    """The largest correlation of loudness between b and a stretch of a, over every lag."""
    best = -1.0
    for lag in range(0, max(1, len(a) - len(b) // 2)):
        x, y = a[lag:lag + len(b)], b[:len(a) - lag]
        n = min(len(x), len(y))
        if n < 50:
            break
        x, y = x[:n], y[:n]
        mx, my = sum(x) / n, sum(y) / n
        sxy = sum((p - mx) * (q - my) for p, q in zip(x, y))
        sxx = sum((p - mx) ** 2 for p in x)
        syy = sum((q - my) ** 2 for q in y)
        if sxx > 0 and syy > 0:
            best = max(best, sxy / math.sqrt(sxx * syy))
    return best


def offset_of_words(recorded, at, length=2400, noise=16, words=None):
    """Where the recording from sample `at` on is the user's words as heard (to within the room's
    noise): their index minus the recording's, or None."""
    r, w = array("h", recorded[:len(recorded) // 2 * 2]), words or samples_of(WORDS)
    for offset in range(-at, len(w) - at - length):
        if abs(r[at] - w[at + offset]) <= noise and abs(r[at + 1] - w[at + 1 + offset]) <= noise \
                and all(abs(r[at + i] - w[at + i + offset]) <= noise for i in range(length)):
            return offset
    return None


def correlation(recorded, at, offset, length):
    x = array("h", recorded[at * 2:(at + length) * 2])
    y = array("h", WORDS[(at + offset) * 2:(at + offset + length) * 2])  # any level will do
    sxy, sxx, syy = (sum(a * b for a, b in zip(x, y)), sum(a * a for a in x),
                     sum(b * b for b in y))
    return sxy / math.sqrt(sxx * syy) if sxx and syy else 0.0


def words_lost(recorded, words=None, echo_gone_s=1.0):
    """How the question skips some of the words (as the microphone holds them), or "" where it
    does not: where the sound cleaned of the echo (the half second before the onset and the onset
    itself) gives way to the sound as heard, or where the next question's recording takes over
    the microphone. The speech in the cleaned part must sit where the rest puts it, and the rest
    be the words as heard throughout, from when the echo of the stopped answer has died away."""
    # Words made louder or quieter are rounded as well.
    noise = 16 if words is None else 17
    offset = offset_of_words(recorded, round(RATE * echo_gone_s), noise=noise, words=words)
    if offset is None:
        return f"not the words as heard {echo_gone_s:.2f} s in"
    later = offset_of_words(recorded, RATE * 5 // 2, noise=noise, words=words)
    if later != offset:
        return (f"the words as heard skip: {offset} samples off at {echo_gone_s:.2f} s, "
                f"{later} at 2.5 s")
    # From 0.5 s to 0.7 s the question holds the onset and the 200 ms that confirmed it, cleaned.
    alike = [correlation(recorded, at, offset, RATE // 20)
             for at in range(RATE // 2, RATE * 7 // 10, RATE // 20)]
    if max(alike) < 0.6:
        return (f"the cleaned onset is not the words {offset} samples off: 50 ms from 0.5 s "
                f"alike by {', '.join(f'{a:.2f}' for a in alike)}")
    return ""


def words_file(test):
    """The user's words, where a room's configuration can name them."""
    handle, path = tempfile.mkstemp(prefix="voiceqa-words-", suffix=".pcm")
    with os.fdopen(handle, "wb") as f:
        f.write(WORDS)
    test.addCleanup(os.remove, path)
    return path


class Room:
    """A working directory whose microphone hears the speaker, and a mock to answer in it.
    extra: more of the device's room settings (see realtime_pcm.c); answer_dbfs: the answer's
    level (default as the fixture has it), voice: "natural" for a recorded human voice in place
    of the synthetic one; user_db: the user's words that much louder than the echo where they
    begin (default: as the fixture has them); endpointed: the service settles a finished question
    with its own end of speech, so the question ends soon after the words."""

    def __init__(self, test, delay_ms, gain_db, tail_ms, extra=None, barge_at_ms=None,
                 answer_dbfs=None, voice="synthetic", user_db=None, endpointed=False):
        extra = dict(extra or {})
        settings = {"echo_delay_ms": delay_ms, "echo_gain_db": gain_db, "echo_tail_ms": tail_ms,
                    "noise": 16, **extra}
        answer = ANSWER_AUDIO if voice == "synthetic" else natural_voice()
        if answer is None:
            test.skipTest("no recorded human voice: alsa-utils is not installed")
        if answer_dbfs is not None:
            answer = at_level(answer, answer_dbfs)
        self.answer_audio = answer
        self.delay_ms, self.tail_ms = delay_ms, tail_ms
        self.barge_gain_db = 0
        if barge_at_ms is not None:
            settings.update(barge_file=words_file(test), barge_at_ms=barge_at_ms)
            if user_db is not None:
                at_ms = barge_at_ms + WORDS_ONSET_S * 1000
                self.barge_gain_db = round(echo_dbfs(answer, gain_db, tail_ms, extra, at_ms)
                                           + user_db - WORDS_DBFS)
                settings["barge_gain_db"] = self.barge_gain_db
        self.words = words_heard(self.barge_gain_db) if self.barge_gain_db else None
        self.workdir = Workdir(realtime=True, room=settings)
        test.addCleanup(self.workdir.remove)
        self.workdir.write("fixture.pcm", QUESTION)
        self.mock = MockService(deepgram_key=DEEPGRAM_KEY, anthropic_key=ANTHROPIC_KEY)
        test.addCleanup(self.mock.stop)
        # The second answer is short: the service makes nothing of its echo.
        self.question = FINISHED_QUESTION_TEXT if endpointed else QUESTION_TEXT
        self.mock.live = Live(transcripts=[self.question, OVERHEARD_TEXT, WORDS_TEXT, ""],
                              endpointing=0.4 if endpointed else None)
        self.mock.queue("messages", messages_stream(ANSWER, delta_size=40),
                        messages_stream("It is K2.", delta_size=40))
        self.mock.speak_reply_for(ANSWER, Reply(body=answer, content_type="audio/l16"))
        self.mock.speak_reply_for("It is K2.", Reply(body=answer[:RATE // 2],
                                                     content_type="audio/l16"))

    def converse(self, args):
        return run(self.workdir, self.mock, args=args, timeout=60)

    def played(self):
        return self.workdir.device_log(self.workdir.played_log)

    def captured(self):
        return self.workdir.device_log(self.workdir.capture_log)

    def history(self):
        with open(os.path.join(self.workdir.path, "history.json")) as f:
            return json.load(f)


def assistant_texts(history):
    return [m["content"] for m in history["messages"] if m["role"] == "assistant"]


class ClassScope:
    """Lets a class's rooms be cleaned up once its tests are done."""

    def __init__(self, cls):
        self.cls = cls

    def addCleanup(self, function, *args):  # noqa: N802  (as unittest names it)
        self.cls.addClassCleanup(function, *args)

    def skipTest(self, reason):  # noqa: N802
        raise unittest.SkipTest(reason)


def converse_in_rooms(test, rooms, turns, **room):
    """(room, (Room, result)) of a conversation of `turns` answers in each room, given by its
    echo delay, attenuation and tail or by a dict of Room's arguments; the rooms run side by
    side, as real time costs wall time, but no more of them than there are cores: a room that
    waits for a core hears its speaker late, as a real one never does."""
    def row(shape):
        place = Room(test, **shape, **room) if isinstance(shape, dict) else \
            Room(test, *shape, **room)
        fixed = FIXED_END if shape in FIXED_END_ROOMS else []
        return place, place.converse([*BARGE_FLAGS, *fixed, "--max-turns", str(turns)])
    with ThreadPoolExecutor(min(len(rooms), max(2, len(os.sched_getaffinity(0))))) as pool:
        return list(zip(rooms, pool.map(row, rooms)))


def in_rooms(cls, turns, more=None, **room):
    """Runs the class's rooms, ROOMS, LOUD_ROOMS then `more` (named like LOUD_ROOMS), side by side
    once for all its tests."""
    more = more or {}
    runs = converse_in_rooms(ClassScope(cls), [*cls.rooms, *LOUD_ROOMS.values(), *more.values()],
                             turns, **room)
    rest = runs[len(cls.rooms):]
    cls.runs, cls.loud_runs = runs[:len(cls.rooms)], dict(zip(LOUD_ROOMS, rest))
    cls.more_runs = dict(zip(more, rest[len(LOUD_ROOMS):]))


class AnswerAlone(unittest.TestCase):
    rooms = ROOMS

    @classmethod
    def setUpClass(cls):
        in_rooms(cls, 1)  # one answer of 7 s per room

    def played_through(self, place, result):
        self.assertEqual(result.status, 0, result.stderr)
        if SLOWDOWN != 1:
            return
        self.assertNotIn(b"spoke over the answer", result.stderr)
        self.assertEqual(result.played[:len(place.answer_audio)], place.answer_audio)
        self.assertEqual(assistant_texts(place.history()), [ANSWER])
        self.assertRegex(result.stderr.decode(), r"barge-in: listening took .* room "
                                                 r"delay \d+ ms\n")

    def test_the_answer_never_interrupts_itself(self):
        for room, (place, result) in self.runs:
            with self.subTest(room=room):
                self.played_through(place, result)

    @unittest.skipIf(SLOWDOWN != 1, "real time only")
    def test_the_answer_plays_through_an_echo_louder_than_itself(self):
        self.played_through(*self.loud_runs["echo 6 dB over"][1])

    @unittest.skipIf(SLOWDOWN != 1, "real time only")
    def test_the_answer_plays_through_the_volume_turned_up(self):
        self.played_through(*self.loud_runs["volume step"][1])

    @unittest.skipIf(SLOWDOWN != 1, "real time only")
    def test_the_answer_plays_through_the_volume_turned_up_into_clipping(self):
        self.played_through(*self.loud_runs["volume step, clipping"][1])

    @unittest.skipIf(SLOWDOWN != 1, "real time only")
    def test_a_human_voice_plays_through_the_loudest_rooms(self):
        if not set(HUMAN_VOICE_ROOMS) & set(self.loud_runs):
            self.skipTest("no recorded human voice: alsa-utils is not installed")
        for name in HUMAN_VOICE_ROOMS:
            with self.subTest(room=name):
                self.played_through(*self.loud_runs[name][1])


class SpeakingOver(unittest.TestCase):
    rooms = BARGE_ROOMS

    @classmethod
    def setUpClass(cls):
        in_rooms(cls, 2, {**SERVICE_ENDED_ROOMS, **QUIET_ROOMS}, barge_at_ms=BARGE_AT_MS)

    def onset_and_stops(self, place, result):
        """Where the words began and when the speaker stopped from half a second before on,
        once the run says the user spoke over the answer."""
        self.assertIn(b"spoke over the answer", result.stderr)
        onset = place.captured().times("barge")[0] + WORDS_ONSET_S
        stops = [t for t in place.played().times("stop") if t > onset - 0.5]
        self.assertTrue(stops, "the answer never stopped")
        return onset, stops

    @staticmethod
    def account(place, result, onset, stops):
        """What a failure needs to be understood: the stop against the words, the devices' xruns
        and the run's own account of the barge-in."""
        lines = [line for line in result.stderr.decode().split("\n")
                 if "barge-in" in line or "spoke" in line]
        return (f"stopped {stops[0] - onset:.3f} s after the words began; xruns: "
                f"{place.played().xruns} played, {place.captured().xruns} captured\n"
                + "\n".join(lines))

    def stopped_by_the_words(self, place, result, loud=False):
        self.assertEqual(result.status, 0, result.stderr)
        if SLOWDOWN != 1:
            return
        onset, stops = self.onset_and_stops(place, result)
        played = place.played()
        self.assertGreater(stops[0], onset, "stopped before the words: "
                           + self.account(place, result, onset, stops))
        if not loud:
            self.assertLess(stops[0] - onset, 0.3 * SLOWDOWN,
                            [line for line in result.stderr.decode().split("\n")
                             if "barge-in" in line])
        # The next question holds the interrupting words, and was transcribed as usual.
        transcripts = [line for line in result.stdout.split(b"\n")
                       if line.startswith(b"Transcript: ")]
        self.assertEqual(transcripts, [b"Transcript: " + place.question.encode(),
                                       b"Transcript: " + WORDS_TEXT.encode()])
        self.assertGreater(best_match(levels(result.recorded), levels(WORDS_SPOKEN)), 0.6)
        # The question's recording begins half a second before the onset; the stopped answer's
        # echo comes for the room's delay and tail more.
        echo_gone = 0.5 + stops[0] - onset + (place.delay_ms + place.tail_ms) / 1000 + 0.05
        lost = words_lost(result.recorded, place.words, max(1.0, echo_gone) if loud else 1.0)
        self.assertFalse(lost, self.account(place, result, onset, stops))
        # The history holds what was heard of the answer: the words up to the cut.
        heard = assistant_texts(place.history())[0]
        self.assertTrue(ANSWER.startswith(heard), heard)
        share = (stops[0] - played.started) / (len(place.answer_audio) / 2 / RATE)
        words = len(ANSWER.split())
        self.assertLess(abs(len(heard.split()) - share * words), 0.15 * words, heard)
        self.assertNotIn("interrupt", heard.lower())
        if loud:
            return  # where the echo is as loud as the answer, its residue may well be heard
        # The speech service heard the answer cleaned of its echo, as it was made, and said
        # where the words began before the answer stopped: the second opinion.
        session, = place.mock.live_sessions
        alone = sorted(level for t, level in session.levels
                       if played.started + 1.5 < t < onset - 0.1)
        self.assertTrue(alone, "the service heard nothing of the answer")
        # (The echo itself is -31 to -43 dBFS in these rooms.)
        self.assertLess(alone[len(alone) // 2], -50, "the service heard the echo")
        said = [t for t, message in session.sent
                if message.get("type") == "SpeechStarted" and onset <= t < stops[0]]
        self.assertTrue(said, "the service never heard the words begin before the stop")
        self.assertIn(b"the speech service heard speech begin", result.stderr)

    def test_the_user_stops_the_answer_and_begins_the_next_question(self):
        for room, (place, result) in self.runs:
            with self.subTest(room=room):
                self.stopped_by_the_words(place, result)

    @unittest.skipIf(SLOWDOWN != 1, "real time only")
    def test_the_user_stops_the_answer_to_a_question_the_service_ended(self):
        # The question's stream stops soon after the words, and the service's reply to its
        # Finalize comes while it hears the answer: its word on the user's onset still comes,
        # and nothing of the question reaches the next.
        place, result = self.more_runs["ended by the service"][1]
        self.assertIn(b"the final results hold all the speech; Finalize's reply is not awaited",
                      result.stderr)
        self.stopped_by_the_words(place, result)

    @unittest.skipIf(SLOWDOWN != 1, "real time only")
    def test_a_user_quieter_than_a_quiet_echo_stops_it(self):
        # Not in time: the canceller mutes most of the first words of a voice as the answer's.
        # (The question's first half second holds more echo than words, so its levels are not
        # compared with the words'.)
        place, result = self.more_runs["quiet user"][1]
        self.assertEqual(result.status, 0, result.stderr)
        onset, stops = self.onset_and_stops(place, result)
        self.assertGreater(stops[0], onset, "stopped before the words")
        self.assertLess(stops[0] - onset, 1.5)

    @unittest.skipIf(SLOWDOWN != 1, "real time only")
    def test_the_user_as_loud_as_an_echo_louder_than_the_answer_stops_it(self):
        self.stopped_by_the_words(*self.loud_runs["echo 6 dB over"][1], loud=True)

    @unittest.skipIf(SLOWDOWN != 1, "real time only")
    def test_the_user_stops_the_answer_after_the_volume_was_turned_up(self):
        self.stopped_by_the_words(*self.loud_runs["volume step"][1], loud=True)

    @unittest.skipIf(SLOWDOWN != 1, "real time only")
    def test_the_user_stops_the_answer_turned_up_into_clipping(self):
        self.stopped_by_the_words(*self.loud_runs["volume step, clipping"][1], loud=True)

    @unittest.skipIf(SLOWDOWN != 1, "real time only")
    def test_the_user_stops_a_human_voice_in_the_loudest_rooms(self):
        if not set(HUMAN_VOICE_ROOMS) & set(self.loud_runs):
            self.skipTest("no recorded human voice: alsa-utils is not installed")
        for name in HUMAN_VOICE_ROOMS:
            with self.subTest(room=name):
                self.stopped_by_the_words(*self.loud_runs[name][1], loud=True)


class SocketLostWhileListening(unittest.TestCase):
    @unittest.skipIf(SLOWDOWN != 1, "the processor time of a run under valgrind says nothing")
    def test_the_answer_plays_on_without_the_service(self):
        # The service closes the socket 1.5 s after the question's audio (some 2.9 s of it),
        # while it hears the answer: the detector goes on alone, the answer plays out, and no
        # loop spins on the socket that is gone.
        place = Room(self, 80, 6, 40)
        speech_end_s = FIXTURES["question_after_silence"]["speech_end"] / RATE
        place.mock.live = Live(transcripts=[QUESTION_TEXT, OVERHEARD_TEXT], behaviour="close_1011",
                               close_after=speech_end_s + 2.2)
        before = resource.getrusage(resource.RUSAGE_CHILDREN)
        result = place.converse([*BARGE_FLAGS, "--max-turns", "1"])
        after = resource.getrusage(resource.RUSAGE_CHILDREN)
        self.assertEqual(result.status, 0, result.stderr)
        self.assertEqual(result.stdout.split(b"\n")[0], b"Transcript: " + QUESTION_TEXT.encode())
        session, = place.mock.live_sessions
        self.assertEqual(session.mock_close, 1011)
        self.assertGreater(session.audio[-1][0], place.played().started, "lost before the answer")
        self.assertNotIn(b"spoke over the answer", result.stderr)
        self.assertEqual(result.played[:len(ANSWER_AUDIO)], ANSWER_AUDIO)
        self.assertEqual(assistant_texts(place.history()), [ANSWER])
        used = (after.ru_utime + after.ru_stime) - (before.ru_utime + before.ru_stime)
        self.assertLess(used, len(ANSWER_AUDIO) / 2 / RATE / 3, "processor time of the run")


class CtrlCWhileBothDevicesRun(unittest.TestCase):
    @unittest.skipIf(SLOWDOWN != 1, "both devices run in real time, which the program cannot "
                                    "keep up with under valgrind")
    def test_ctrl_c_stops_the_answer_then_the_conversation_and_frees_both_devices(self):
        place = Room(self, 80, 6, 40)
        proc = start(place.workdir, place.mock, args=BARGE_FLAGS)
        self.assertTrue(wait_until(lambda: place.played().started, timeout=20),
                        "playback never started")
        time.sleep(1.0)
        self.assertNotIn("stop", [name for name, _, _ in place.captured().events][-1:],
                         "the microphone listens while the answer plays")
        signalled = time.monotonic()
        proc.send_signal(signal.SIGINT)
        self.assertTrue(wait_until(lambda: [t for t in place.played().times("stop")
                                            if t > signalled], timeout=5))
        self.assertLess(min(t for t in place.played().times("stop") if t > signalled) - signalled,
                        0.1 * SLOWDOWN)
        if SLOWDOWN != 1:
            time.sleep(1.0)  # the microphone is dropped and started again, slowly
        # The conversation listens again; the next Ctrl-C ends it (more than a second later,
        # or it would be the insisting kind that ends the process at once).
        self.assertTrue(wait_until(lambda: place.captured().times("start")
                                   and max(place.captured().times("start")) > signalled,
                                   timeout=10))
        time.sleep(max(0.0, signalled + 1.3 - time.monotonic()))
        proc.send_signal(signal.SIGINT)
        result = finish(place.workdir, proc)
        self.assertEqual(result.status, 130, result.stderr)
        self.assertIn(b"voiceqa: interrupted\n", result.stderr)
        # Both devices were stopped and let go: the last thing each did was stop.
        self.assertEqual(place.captured().events[-1][0], "stop")
        self.assertEqual(place.played().events[-1][0], "stop")


if __name__ == "__main__":
    unittest.main()
