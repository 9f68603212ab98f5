"""Taking the turn from what was said, against a live socket that endpoints as the service does:
the early answer asked again when a final result changes the question, the Finalize reply not
awaited when the finals already hold all the speech, a finished sentence ended sooner than an
unfinished one, and a breath inside a sentence never taken for its end. With the turn-taking
listen model (--stt-model flux-general-en) the service takes the turn: its end of turn ends the
question, its eager end asks early and its resumed turn drops that answer unheard; a socket that
fails leaves the question to the upload, with the default model."""
import json
import os
import unittest
from concurrent.futures import ThreadPoolExecutor

from harness import ANTHROPIC_KEY, DEEPGRAM_KEY, SLOWDOWN, MockService, Reply, Workdir, run
from flux_listen import Flux  # noqa: E402  (found through the harness's path)
from mock_service import Live, listen_body, pcm_tone

SPEECH = os.path.join(os.path.dirname(__file__), "..", "data", "speech")
RATE = 48000
WHOLE = "What is the tallest mountain in the world?"
# Each request's answer, in the order asked, with a tone of its own to tell which was heard.
ANSWERS = [f"Answer {n} is long enough to be streaming still when it is dropped." for n in range(8)]
TONES = {text: pcm_tone(0.2, freq=300 + 70 * n) for n, text in enumerate(ANSWERS)}


def clean():
    """Speech 0.50 to 2.18 s, then quiet."""
    with open(os.path.join(SPEECH, "question_after_silence.pcm"), "rb") as f:
        return f.read()


def with_breath():
    """The same speech broken by 600 ms of the room's quiet at 1.40 s: speech 0.50 to 1.40 s and
    2.00 to 2.78 s."""
    audio, cut, quiet = clean(), int(1.4 * RATE) * 2, int(2.4 * RATE) * 2
    return audio[:cut] + audio[quiet:quiet + int(0.6 * RATE) * 2] + audio[cut:]


def endpointing(*utterances):
    # The service's endpointing=300: a final with speech_final about 400 ms after the words end.
    return Live(utterances=list(utterances), endpointing=0.4, interim_lag=2)


def converse(case):
    """One conversation turn in a room of its own; what the case checks."""
    workdir = Workdir(realtime=True)
    mock = MockService(deepgram_key=DEEPGRAM_KEY, anthropic_key=ANTHROPIC_KEY)
    try:
        workdir.write("fixture.pcm", case["audio"])
        mock.live = case["live"]
        # The language model's pace: 400 ms to the first token, then a piece every 30 ms.
        mock.queue("messages", *[Reply(stream_text=text, first_event_delay=0.4, event_delay=0.03)
                                 for text in ANSWERS])
        for text, tone in TONES.items():
            mock.speak_reply_for(text, Reply(body=tone, content_type="audio/l16"))
        result = run(workdir, mock, timeout=60,
                     args=["-c", "--max-turns", "1", "--json", "-v", *case["args"]])
        return result, [r for r in mock.requests if r.route == "messages"], mock.live_sessions
    finally:
        mock.stop()
        workdir.remove()


class TurnTaking(unittest.TestCase):
    def test_the_turn_is_taken_from_what_was_said(self):
        cases = [
            # The pause is first answered with the interim words, which lag; the final result
            # brings the rest, and the question is asked again with it: that answer is heard.
            # The finals then hold all the speech, so Finalize's reply is not awaited.
            dict(name="re-asked when the final comes", audio=clean(), args=[],
                 live=endpointing(WHOLE), asked=["What is the tallest mountain in", WHOLE],
                 settled=True, ends="sooner"),
            # The same with a fixed hangover, longer than the service takes to settle.
            dict(name="fixed hangover", audio=clean(), args=["--silence-ms", "700"],
                 live=endpointing(WHOLE), asked=["What is the tallest mountain in", WHOLE],
                 settled=True, ends="fixed"),
            # Without endpointing the finals never reach the end of speech: Finalize settles it.
            dict(name="a service that does not endpoint", audio=clean(), args=["--no-eager"],
                 live=Live(transcripts=[WHOLE]), asked=[WHOLE], settled=False, ends="later"),
            # Words that lead on: the speaker may go on, so the question waits longer.
            dict(name="an unfinished question", audio=clean(), args=["--no-eager"],
                 live=endpointing("Tell me about the tallest mountain and."),
                 asked=["Tell me about the tallest mountain and."], settled=True, ends="later"),
            # A breath inside the sentence: its first part is settled, but it does not read as
            # finished, so the question goes on and is asked whole; only that answer is heard.
            dict(name="a breath inside a sentence", audio=with_breath(), args=[],
                 live=endpointing("What is the tallest", "mountain in the world?"),
                 asked=["What is", "What is the tallest", "What is the tallest mountain in", WHOLE],
                 settled=True, ends="sooner"),
            dict(name="a breath, not eager", audio=with_breath(), args=["--no-eager"],
                 live=endpointing("What is the tallest", "mountain in the world?"),
                 asked=[WHOLE], settled=True, ends="sooner"),
        ]
        # Real time costs wall time: the rows run side by side, each in its own room.
        with ThreadPoolExecutor(len(cases)) as pool:
            outcomes = list(pool.map(converse, cases))
        for case, (result, asked, sessions) in zip(cases, outcomes):
            with self.subTest(case["name"]):
                self.assertEqual(result.status, 0, result.stderr)
                whole = case["asked"][-1]
                report = json.loads(result.stdout.splitlines()[0])
                self.assertEqual(report["transcript"], whole)
                # The last question asked is the whole one: only its answer is shown and played.
                questions = [r.info["question"] for r in asked]
                self.assertEqual(questions[-1], whole)
                for request in asked:
                    self.assertEqual(request.problems, [])
                heard = ANSWERS[len(asked) - 1]
                self.assertEqual(report["answer"], heard)
                self.assertEqual(result.played[:len(TONES[heard])], TONES[heard])
                self.assertEqual(result.played[len(TONES[heard]):].strip(b"\0"), b"")
                self.assertEqual([len(s.times("Finalize")) for s in sessions], [1])
                if SLOWDOWN != 1:
                    continue  # the words come too late for the pauses to be foreseen
                self.assertEqual(questions, case["asked"])
                # Each answer asked before the whole question was cancelled, unheard.
                self.assertEqual([r.cancelled for r in asked], [True] * (len(asked) - 1) + [False])
                if report["early_answers"] is not None:
                    self.assertEqual(report["early_answers"],
                                     {"asked": len(case["asked"]), "played": 1})
                self.assertEqual(b"Finalize's reply is not awaited" in result.stderr,
                                 case["settled"], result.stderr)
                # Where in the audio the recording ended, against the speech's own end: a
                # finished sentence before the 1.2 s an unfinished one waits.
                after_speech = report["timings"]["recording_s"] - (
                    2.78 if case["audio"] != clean() else 2.18)
                if case["ends"] == "sooner":
                    self.assertLess(after_speech, 1.1)
                elif case["ends"] == "fixed":
                    self.assertAlmostEqual(after_speech, 0.7, delta=0.1)
                else:
                    self.assertGreater(after_speech, 1.15)


FLUX = ["--stt-model", "flux-general-en"]


def flux_converse(case):
    """One conversation turn in a room of its own; what the case checks."""
    workdir = Workdir(realtime=True)
    mock = MockService(deepgram_key=DEEPGRAM_KEY, anthropic_key=ANTHROPIC_KEY)
    try:
        workdir.write("fixture.pcm", case["audio"])
        mock.flux = case["flux"]
        mock.set_reply("listen", Reply(body=listen_body(WHOLE)))
        # The first token comes well after the service's word on the turn: an answer dropped
        # when the turn resumed has sent none.
        mock.queue("messages", *[Reply(stream_text=text, first_event_delay=1.0, event_delay=0.03)
                                 for text in ANSWERS])
        for text, tone in TONES.items():
            mock.speak_reply_for(text, Reply(body=tone, content_type="audio/l16"))
        result = run(workdir, mock, timeout=60,
                     args=[*case.get("run", ["-c", "--max-turns", "1"]), "--json", "-v", *FLUX,
                           *case["args"]])
        return result, mock
    finally:
        mock.stop()
        workdir.remove()


def events(session):
    return [doc.get("event", doc["type"]) for _, doc in session.sent if doc.get("event") != "Update"]


class TurnTakingModel(unittest.TestCase):
    def test_the_service_takes_the_turn(self):
        cases = [
            # A finished question: the service's end of turn ends it; the eager end before it
            # asked the same words, and that answer is the one heard.
            dict(name="ended by the service", audio=clean(), args=[], flux=Flux(utterances=[WHOLE]),
                 asked=[WHOLE], events=["Connected", "StartOfTurn", "EagerEndOfTurn", "EndOfTurn"]),
            # A breath inside the sentence: the service thinks the turn may have ended and the
            # words are asked early; the speaker goes on, the turn resumes, that answer is
            # dropped unheard, and the whole question is asked and answered.
            dict(name="a breath inside a sentence", audio=with_breath(), args=[],
                 flux=Flux(utterances=["What is the tallest", "mountain in the world?"]),
                 asked=["What is the tallest", WHOLE],
                 events=["Connected", "StartOfTurn", "EagerEndOfTurn", "TurnResumed", "EagerEndOfTurn",
                         "EndOfTurn"]),
            # Not eager: no early answer is asked, and the service is not asked for eager ends.
            dict(name="not eager", audio=clean(), args=["--no-eager"], flux=Flux(utterances=[WHOLE]),
                 asked=[WHOLE], events=["Connected", "StartOfTurn", "EndOfTurn"]),
            # A one-turn run ends on the service's end of turn too.
            dict(name="one turn", run=["--stream", "-s"], audio=clean(), args=["--no-eager"],
                 flux=Flux(utterances=[WHOLE]), asked=[WHOLE],
                 events=["Connected", "StartOfTurn", "EndOfTurn"]),
            # A socket that fails mid-question: the recording ends on the detector's silence and
            # is uploaded with the default model.
            dict(name="a fatal error", audio=clean(), args=[], flux=Flux(behaviour="fatal", fail_after=1.0),
                 asked=[WHOLE], upload="the service failed: INTERNAL_SERVER_ERROR"),
            dict(name="a refused socket", audio=clean(), args=[], flux=Flux(refuse=503),
                 asked=[WHOLE], upload="the service refused the socket with HTTP 503"),
        ]
        with ThreadPoolExecutor(len(cases)) as pool:
            outcomes = list(pool.map(flux_converse, cases))
        for case, (result, mock) in zip(cases, outcomes):
            with self.subTest(case["name"]):
                self.assertEqual(result.status, 0, result.stderr)
                report = json.loads(result.stdout.splitlines()[0])
                self.assertEqual(report["transcript"], WHOLE)
                asked = [r for r in mock.requests if r.route == "messages"]
                for request in asked + mock.flux_sessions:
                    self.assertEqual(request.problems, [])
                # (The one-turn run asks its question with the instruction before it.)
                questions = [r.info["question"].removeprefix("Make it one sentence answer: ")
                             for r in asked]
                self.assertEqual(questions[-1], WHOLE)
                heard = ANSWERS[len(asked) - 1]
                self.assertEqual(report["answer"], heard)
                self.assertEqual(result.played[:len(TONES[heard])], TONES[heard])
                self.assertEqual(result.played[len(TONES[heard]):].strip(b"\0"), b"")
                self.assertEqual(len(mock.flux_sessions), 1)
                uploads = [r for r in mock.requests if r.route == "listen"]
                if "upload" in case:
                    self.assertIn(("voiceqa: live transcription: " + case["upload"]).encode(), result.stderr)
                    self.assertIn(b"voiceqa: speech service: flux-general-en is served live only; uploading with nova-3",
                                  result.stderr)
                    self.assertEqual([r.info.get("model", dict(r.query).get("model")) for r in uploads],
                                     ["nova-3"])
                    continue
                self.assertEqual(uploads, [])
                session = mock.flux_sessions[0]
                eager = "--no-eager" not in case["args"]
                self.assertEqual("eager_eot_threshold" in dict(session.request.query), eager)
                if SLOWDOWN != 1:
                    continue  # the events come too late for the pauses to be foreseen
                self.assertEqual(events(session), case["events"])
                self.assertEqual(questions, case["asked"])
                # Each answer asked before the whole question was cancelled, unheard, when the
                # turn resumed: before its first word.
                self.assertEqual([r.cancelled for r in asked], [True] * (len(asked) - 1) + [False])
                for request in asked[:-1]:
                    self.assertNotIn("content_block_delta", [name for name, _ in request.sent])
                # The recording ended on the service's end of turn, not on the detector's silence.
                self.assertEqual(session.times("ForceEndTurn"), [])


if __name__ == "__main__":
    unittest.main()
