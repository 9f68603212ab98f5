"""The words the speech service makes of the sound it overhears while the answer plays: the
answer's own echo, even a little misheard, stops nothing and reaches no question; words that are
not the answer's are the user's, who stops it even unheard by the program's own ear, and whose
next question begins in the sound they were heard in."""
import unittest
from concurrent.futures import ThreadPoolExecutor

from harness import SLOWDOWN, Reply
from mock_service import Live
from test_barge_in import (ANSWER, ANSWER_AUDIO, BARGE_FLAGS, QUESTION_TEXT, RATE, WORDS_ONSET_S,
                           WORDS_SPOKEN, WORDS_TEXT, Room, assistant_texts, best_match, levels)

SHORT_ANSWER_AUDIO = ANSWER_AUDIO[:RATE * 2 * 4]  # 4 s of the answer's voice
# What the service hears of the answer's echo, in seconds of the overheard sound (which begins
# a moment before the answer sounds), as a service mishears it: "K2" as "k two", "metres" as
# "meters". The last words end after the answer has: they are settled only by the Finalize that
# ends the overheard sound, too late for any judging, and must not reach the next question.
ECHO = [(0.2, 1.4, "the second highest mountain on earth is k two"),
        (1.4, 2.6, "which rises to eight thousand six hundred and eleven meters"),
        (2.8, 4.6, "on the border between pakistan and china in the karakoram range")]
# A user too quiet for the program's own ear, whom the service hears over the answer (the room
# plays no sound of them: the service's words stand for what it made of it).
QUIET_FROM_S = 1.0
QUIET = [(QUIET_FROM_S, 1.8, WORDS_TEXT)]


def best_lag(recorded, words):
    """Where (s) the words' loudness matches the recording's best."""
    a, b = levels(recorded), levels(words)
    def score(lag):
        x, y = a[lag:lag + len(b)], b
        n = min(len(x), len(y))
        mx, my = sum(x[:n]) / n, sum(y[:n]) / n
        sxy = sum((p - mx) * (q - my) for p, q in zip(x[:n], y[:n]))
        sxx = sum((p - mx) ** 2 for p in x[:n])
        syy = sum((q - my) ** 2 for q in y[:n])
        return sxy / (sxx * syy) ** 0.5 if sxx > 0 and syy > 0 else -1.0
    return max(range(0, max(1, len(a) - len(b) // 2)), key=score) / 100


def transcripts(result):
    return [line for line in result.stdout.split(b"\n") if line.startswith(b"Transcript: ")]


def words_room(test, script, barge_at_ms):
    """A room whose service hears the overheard sound as `script` says, and a user who asks the
    next question at barge_at_ms after the answer began; a conversation of two answers in it."""
    place = Room(test, 80, 6, 40, barge_at_ms=barge_at_ms)
    place.mock.live = Live(transcripts=[QUESTION_TEXT, "", WORDS_TEXT, ""],
                           scripted=[None, script])
    place.mock.speak_reply_for(ANSWER, Reply(body=SHORT_ANSWER_AUDIO, content_type="audio/l16"))
    return place, place.converse([*BARGE_FLAGS, "--max-turns", "2"])


@unittest.skipIf(SLOWDOWN != 1, "the service's words are placed in real time")
class OverheardWords(unittest.TestCase):
    def test_the_echo_is_let_be_and_the_user_is_heard(self):
        # Side by side: the echo, then the user asking after the answer has played; the quiet
        # user over the answer, who goes on aloud after it stopped.
        with ThreadPoolExecutor(2) as pool:
            echo = pool.submit(words_room, self, ECHO, 5500)
            quiet = pool.submit(words_room, self, QUIET, 2500)
            (echo_place, echo_result), (quiet_place, quiet_result) = echo.result(), quiet.result()

        with self.subTest(room="echo"):
            place, result = echo_place, echo_result
            self.assertEqual(result.status, 0, result.stderr)
            self.assertIn(b"the speech service heard the answer's own words", result.stderr)
            self.assertNotIn(b"spoke over the answer", result.stderr)
            self.assertNotIn(b"that are not the answer's", result.stderr)
            self.assertEqual(result.played[:len(SHORT_ANSWER_AUDIO)], SHORT_ANSWER_AUDIO)
            # The echo's last words, settled after the answer, began no question.
            self.assertEqual(transcripts(result), [b"Transcript: " + QUESTION_TEXT.encode(),
                                                   b"Transcript: " + WORDS_TEXT.encode()])
            self.assertEqual(assistant_texts(place.history())[:1], [ANSWER])
            self.assertEqual(len(assistant_texts(place.history())), 2)

        with self.subTest(room="quiet user"):
            place, result = quiet_place, quiet_result
            self.assertEqual(result.status, 0, result.stderr)
            self.assertIn(b"the speech service heard words that are not the answer's: "
                          b"\"no I\"", result.stderr)
            self.assertIn(b"spoke over the answer", result.stderr)
            # It stopped before the user spoke up: the service's word alone stopped it.
            played, captured = place.played(), place.captured()
            aloud = captured.times("barge")[0] + WORDS_ONSET_S
            stops = [t for t in played.times("stop") if t > played.started]
            self.assertTrue(stops and stops[0] < aloud, "the answer played on")
            heard = assistant_texts(place.history())[0]
            self.assertTrue(ANSWER.startswith(heard) and len(heard) < len(ANSWER), heard)
            self.assertEqual(transcripts(result), [b"Transcript: " + QUESTION_TEXT.encode(),
                                                   b"Transcript: " + WORDS_TEXT.encode()])
            # The next question holds the words spoken aloud, the microphone never stopped,
            # and it began half a second before the service heard the quiet words.
            self.assertGreater(best_match(levels(result.recorded), levels(WORDS_SPOKEN)), 0.6)
            session, = place.mock.live_sessions
            asked = session.times("Finalize")[0]
            overheard_from = min(t for t, _ in session.audio if t > asked)
            began = overheard_from + QUIET_FROM_S - 0.5
            words_at = captured.times("barge")[0]
            self.assertAlmostEqual(best_lag(result.recorded, WORDS_SPOKEN), words_at - began,
                                   delta=0.3)


if __name__ == "__main__":
    unittest.main()
