"""Speaking over the answer with the turn-taking listen model: the answer's sound, cleaned of its
echo, goes to a turn-taking socket of its own, whose turns are the service's word on the user.
The answer's own echo, which the service transcribes, stops nothing and reaches no question; a
user the service hears (and the program's own ear does not) stops the answer, and what they say
is the next question, on a socket of its own: the overheard turn is never one."""
import unittest
from concurrent.futures import ThreadPoolExecutor

from harness import SLOWDOWN, Reply
from flux_listen import Flux  # noqa: E402  (found through the harness's path)
from test_barge_in import ANSWER, BARGE_FLAGS, QUESTION_TEXT, Room, assistant_texts
from test_barge_in_words import ECHO, QUIET, SHORT_ANSWER_AUDIO, transcripts

FLUX = ["--stt-model", "flux-general-en"]
QUESTION = QUESTION_TEXT + "?"
# The next question's words as the service hears them, with the pause inside them.
NEXT = ["no I meant", "K2."]


def flux_room(test, overheard, barge_at_ms):
    """A room whose turn-taking service hears the first answer's sound as `overheard` says and
    the second's as nothing, and a user who asks the next question at barge_at_ms after the
    answer began; a conversation of two answers in it."""
    place = Room(test, 80, 6, 40, barge_at_ms=barge_at_ms)
    # The sockets in the order they open: the question, the answer overheard, the next
    # question, the second answer overheard.
    place.mock.flux = Flux(utterances=[QUESTION], scripted=[None, overheard, NEXT, []])
    place.mock.speak_reply_for(ANSWER, Reply(body=SHORT_ANSWER_AUDIO, content_type="audio/l16"))
    return place, place.converse([*BARGE_FLAGS, "--max-turns", "2", *FLUX])


def events(session):
    return [doc.get("event", doc["type"]) for _, doc in session.sent if doc.get("event") != "Update"]


@unittest.skipIf(SLOWDOWN != 1, "the service's words are placed in real time")
class TurnTakingOverTheAnswer(unittest.TestCase):
    def test_the_echo_is_let_be_and_the_user_is_heard(self):
        # Side by side: the echo, then the user asking after the answer has played; the quiet
        # user over the answer, who goes on aloud after it stopped.
        with ThreadPoolExecutor(2) as pool:
            echo = pool.submit(flux_room, self, ECHO, 5500)
            quiet = pool.submit(flux_room, self, QUIET, 2500)
            rooms = {"echo": echo.result(), "quiet user": quiet.result()}

        for name, (place, result) in rooms.items():
            with self.subTest(room=name):
                self.assertEqual(result.status, 0, result.stderr)
                # Each question was the words spoken for it, on a socket of its own; the
                # overheard turns, their words transcribed, became none.
                self.assertEqual(transcripts(result), [b"Transcript: " + QUESTION.encode(),
                                                       b"Transcript: " + " ".join(NEXT).encode()])
                self.assertEqual([r for r in place.mock.requests if r.route == "listen"], [])
                sessions = place.mock.flux_sessions
                self.assertEqual(len(sessions), 4)
                for session in sessions:
                    self.assertEqual(session.problems, [])
                self.assertIn("StartOfTurn", events(sessions[1]))
                self.assertEqual(len(assistant_texts(place.history())), 2)

        place, result = rooms["echo"]
        with self.subTest(room="echo"):
            self.assertNotIn(b"spoke over the answer", result.stderr)
            # The service transcribed the echo over the answer: its words were judged, and let be.
            overheard = [doc.get("transcript", "") for _, doc in place.mock.flux_sessions[1].sent]
            self.assertTrue(any("k two" in words for words in overheard), overheard)
            self.assertNotIn(b"that are not the answer's", result.stderr)
            self.assertEqual(result.played[:len(SHORT_ANSWER_AUDIO)], SHORT_ANSWER_AUDIO)
            self.assertEqual(assistant_texts(place.history())[0], ANSWER)

        place, result = rooms["quiet user"]
        with self.subTest(room="quiet user"):
            self.assertIn(b"the speech service heard words that are not the answer's: "
                          b"\"no I\"", result.stderr)
            self.assertIn(b"spoke over the answer", result.stderr)
            heard = assistant_texts(place.history())[0]
            self.assertTrue(ANSWER.startswith(heard) and len(heard) < len(ANSWER), heard)


if __name__ == "__main__":
    unittest.main()
