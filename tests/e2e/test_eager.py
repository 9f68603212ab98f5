"""Answering during a pause: the answer is asked for while the speaker is silent and held until
the question has ended; dropped unheard when the speaker goes on or the final words differ."""
import json
import os
import re
import unittest
from concurrent.futures import ThreadPoolExecutor

from harness import (ANTHROPIC_KEY, DEEPGRAM_KEY, SLOWDOWN, MockService, Reply, TurnTestCase,
                     Workdir, run)
from mock_service import Live, anthropic_error, pcm_tone

SPEECH = os.path.join(os.path.dirname(__file__), "..", "data", "speech")
RATE = 48000
# Speech 0.50 to 2.18 s, then quiet.
CLEAN = "question_after_silence.pcm"
# Speech 0.50 to 3.28 s, with a pause of 0.40 s from 1.90 s.
PAUSED = "question_with_pause.pcm"
# The answers, long enough to be still streaming when they are dropped.
FIRST = "The first answer is long enough to be streaming still when it is dropped."
SECOND = "The second answer is the one for the whole question."
TONES = {FIRST: pcm_tone(0.3, freq=330), SECOND: pcm_tone(0.3, freq=550)}


def fixture(name):
    with open(os.path.join(SPEECH, name), "rb") as f:
        return f.read()


def answer_reply(text):
    # The language model's pace: 400 ms to the first token, then a delta every 30 ms.
    return Reply(stream_text=text, first_event_delay=0.4, event_delay=0.03)


def converse(case):
    """Runs one conversation turn in a room of its own; returns what the case needs to check."""
    workdir = Workdir(realtime=True)
    mock = MockService(deepgram_key=DEEPGRAM_KEY, anthropic_key=ANTHROPIC_KEY)
    try:
        workdir.write("fixture.pcm", fixture(case["fixture"]))
        mock.live = case["live"]
        # When the program runs slow (valgrind) the words come late and a pause may be asked
        # about more than once: later asks get the second answer too.
        first = case.get("first_reply") or answer_reply(FIRST)
        mock.queue("messages", first, *[answer_reply(SECOND)] * 4)
        for text, tone in TONES.items():
            mock.speak_reply_for(text, Reply(body=tone, content_type="audio/l16"))
        result = run(workdir, mock, args=["-c", "--max-turns", "1", "--timings", *case["args"]],
                     timeout=60)
        return (result, [r for r in mock.requests if r.route == "messages"],
                workdir.device_log(workdir.capture_log), workdir.device_log(workdir.played_log),
                mock._t0)
    finally:
        mock.stop()
        workdir.remove()


def answer_lines(result):
    return [line for line in result.stdout.split(b"\n") if line.startswith(b"AI answer: ")]


class EagerAnswer(unittest.TestCase):
    def test_the_answer_asked_during_a_pause_plays_only_when_it_answers_the_question(self):
        whole = "what is the capital of france and how many people live there"
        cases = [
            # The speaker pauses mid-question, when only some of the words are in: that answer
            # is cancelled unheard, and the one asked at the end is played.
            dict(name="pause inside the question", fixture=PAUSED, args=[],
                 live=Live(transcripts=[whole], interim_every=0.5),
                 asked=["what is the capital of france and how many people", whole],
                 cancelled=[True, False], played=SECOND, counts=(2, 1)),
            # The final words differ from those asked: asked again with the final ones.
            dict(name="final transcript differs", fixture=CLEAN, args=[],
                 live=Live(transcripts=["what is the capital of france"],
                           revised=["capital of spain"]),
                 asked=["what is the capital of france", "what is the capital of spain"],
                 cancelled=None, played=SECOND, counts=(1, 0)),
            # A clean end: the answer asked in the pause is the one played, asked once; the
            # final words differ only in case and final punctuation.
            dict(name="clean end", fixture=CLEAN, args=[],
                 live=Live(transcripts=["What is the capital of France?"],
                           revised=["capital of  france."]),
                 asked=["What is the capital of France?"], cancelled=[False], played=FIRST,
                 counts=(1, 1)),
            # The answer asked in the pause fails: that is nobody's business while it is held,
            # so nothing is said of it, and the question is asked again once it has ended.
            dict(name="a failed early answer says nothing", fixture=CLEAN, args=[],
                 live=Live(transcripts=["what is the capital of france"]),
                 first_reply=Reply(status=400, body=anthropic_error(
                     "invalid_request_error", "messages: the early one is refused"),
                     content_type="application/json"),
                 asked=["what is the capital of france"] * 2, cancelled=None, played=SECOND,
                 counts=(1, 0)),
            # A closing phrase is never sent, not even early: nothing is asked, nothing played.
            dict(name="a closing phrase is not asked early", fixture=CLEAN, args=[],
                 live=Live(transcripts=["Goodbye."]), asked=[], cancelled=None, played=None,
                 counts=None),
            # Asked only once the question has ended.
            dict(name="not eager", fixture=CLEAN, args=["--no-eager"],
                 live=Live(transcripts=["what is the capital of france"]),
                 asked=["what is the capital of france"], cancelled=[False], played=FIRST,
                 counts=None),
        ]
        # Real time costs wall time: the rows run side by side, each in its own room.
        with ThreadPoolExecutor(len(cases)) as pool:
            outcomes = list(pool.map(converse, cases))
        for case, (result, asked, capture, played, mock_t0) in zip(cases, outcomes):
            with self.subTest(case["name"]):
                self.assertEqual(result.status, 0, result.stderr)
                self.assertNotIn(b"early one", result.stderr)
                if case["played"] is None:
                    self.assertEqual(asked, [])
                    self.assertEqual(answer_lines(result), [])
                    self.assertEqual(result.played.strip(b"\0"), b"")
                    continue
                if SLOWDOWN != 1:
                    self.check_what_was_heard(result, asked, capture, played)
                    continue
                self.assertEqual([r.info["question"] for r in asked], case["asked"])
                for request in asked:
                    self.assertEqual(request.problems, [])
                if case["cancelled"] is not None:
                    self.assertEqual([r.cancelled for r in asked], case["cancelled"])
                # Only the answer played is shown, and only it was heard.
                self.assertEqual(answer_lines(result), [b"AI answer: " + case["played"].encode()])
                tone = TONES[case["played"]]
                self.assertEqual(result.played[:len(tone)], tone)
                self.assertEqual(result.played[len(tone):].strip(b"\0"), b"")
                # Nothing played before the recording ended.
                recording_ended = max(capture.times("stop"))
                self.assertGreater(played.started, recording_ended)
                counts = re.findall(rb"answers asked during a pause (\d+), played (\d+)",
                                    result.stderr)
                if case["counts"] is None:
                    self.assertEqual(counts, [])
                    self.assertGreater(mock_t0 + asked[0].at, recording_ended)
                else:
                    self.assertEqual([tuple(map(int, c)) for c in counts], [case["counts"]])

    def check_what_was_heard(self, result, asked, capture, played):
        """Under valgrind the words come back too late for the pauses to be foreseen, so only
        what must hold whenever they come: at most one answer shown, the one heard, nothing
        heard before the recording ended."""
        for request in asked:
            self.assertEqual(request.problems, [])
        shown = answer_lines(result)
        self.assertLessEqual(len(shown), 1)
        if not shown:
            return
        answer = shown[0][len(b"AI answer: "):].decode()
        tone = TONES[answer]
        self.assertEqual(result.played[:len(tone)], tone)
        self.assertGreater(played.started, max(capture.times("stop")))


class EagerSetting(TurnTestCase):
    def test_the_last_of_eager_and_no_eager_wins_then_the_environment(self):
        self.workdir.write("fixture.pcm", fixture(CLEAN))
        cases = [  # options, environment, asked early
            ([], {}, False),  # one question: off unless asked for
            (["--eager"], {}, True),
            (["--eager", "--no-eager"], {}, False),
            (["--no-eager", "--eager"], {}, True),
            ([], {"VOICEQA_EAGER": "1"}, True),
            (["--no-eager"], {"VOICEQA_EAGER": "1"}, False),
        ]
        for args, env, eager in cases:
            with self.subTest(args=args, env=env):
                self.mock.forget()
                self.mock.live = Live(transcripts=["what is the capital of france"])
                result = self.run_turn(args=["-s", "--stream", "--timings", "--json", *args],
                                       env=env)
                self.assertEqual(result.status, 0, result.stderr)
                # The report says the same as the timings.
                report = json.loads(result.stdout.splitlines()[-1])
                if eager:
                    asked, played = map(int, re.search(
                        rb"answers asked during a pause (\d+), played (\d+)", result.stderr).groups())
                    self.assertEqual(report["early_answers"], {"asked": asked, "played": played})
                else:
                    self.assertIsNone(report["early_answers"])
                # The line is there whenever the turn may ask early (here the room is not
                # paced, so the recording is over before any word comes back).
                said = re.search(rb"voiceqa: timings: answers asked during a pause \d+, played "
                                 rb"\d+\n", result.stderr)
                self.assertEqual(said is not None, eager, result.stderr)


if __name__ == "__main__":
    unittest.main()
