"""Conversation mode: many questions in one run, each carrying the exchanges before it."""
import json
import os
import shutil
import signal
import socket
import stat
import time
import unittest

from harness import (FAULT_BINARY, FIXTURE, SLOWDOWN, Reply, TurnTestCase, finish, start,
                     wait_until)
from mock_service import (DEFAULT_ANSWER, anthropic_error, listen_body, messages_body,
                          pcm_tone)
from terminal import Terminal, split_status

SPEECH = os.path.join(os.path.dirname(__file__), "..", "data", "speech")
with open(os.path.join(SPEECH, "question_after_silence.pcm"), "rb") as f:
    QUESTION = f.read()  # half a second of room, speech, then three seconds of quiet

# A history file whose pending copy cannot be made beside it: its name is as long as a name
# can be, so the copy's is too long (even for root, who may write anywhere).
UNWRITABLE = "h" * 250 + ".json"

EXCHANGES = [
    ("what is the tallest mountain", "Mount Everest is the tallest mountain."),
    ("and the second tallest", "K2 is the second tallest."),
    ("how high is it", "K2 is 8611 metres high."),
    ("who climbed it first", "Lino Lacedelli and Achille Compagnoni, in 1954."),
]


class ConversationCase(TurnTestCase):
    played_appends = True

    def converse(self, transcripts, answers=(), args=(), env=None, extra_questions=0):
        """One capture stream holding a question for each transcript; the mock answers in turn."""
        self.workdir.write("fixture.pcm", QUESTION * (len(transcripts) + extra_questions))
        self.mock.queue("listen", *[Reply(body=listen_body(t)) for t in transcripts])
        self.mock.queue("messages", *[a if isinstance(a, Reply) else Reply(body=messages_body(a))
                                      for a in answers])
        self.speech = {}
        replies = []
        for i, answer in enumerate(answers):
            audio = pcm_tone(0.1, freq=300 + 100 * i)
            self.speech[i] = audio
            replies.append(Reply(body=audio, content_type="audio/l16"))
        self.mock.queue("speak", *replies)
        return self.run_turn(args=["-c", *args], env=env, timeout=120)

    def messages_sent(self):
        return [r.json for r in self.requests("messages")]


class Conversation(ConversationCase):
    def test_each_question_carries_the_conversation_so_far(self):
        transcripts = [q for q, _ in EXCHANGES] + ["Goodbye."]
        result = self.converse(transcripts, [a for _, a in EXCHANGES])
        self.assertEqual(result.status, 0, result.stderr)
        self.assertEqual(result.stderr, b"")
        self.assertNoProblems()
        # Nothing is sent for the closing phrase, and one connection serves the whole run.
        self.assertEqual([self.mock.count(r) for r in ("listen", "messages", "speak")], [5, 4, 4])
        self.assertEqual(self.mock.connections, 1)

        for turn, body in enumerate(self.messages_sent()):
            with self.subTest(turn=turn):
                # A conversation asks for its answers as they are written.
                self.assertEqual(list(body), ["model", "max_tokens", "system", "messages", "stream"])
                self.assertIs(body["stream"], True)
                self.assertEqual(body["system"], "Make it one sentence answer.")
                expected = []
                for question, answer in EXCHANGES[:turn]:
                    expected += [{"role": "user", "content": question},
                                 {"role": "assistant", "content": answer}]
                expected.append({"role": "user", "content": EXCHANGES[turn][0]})
                self.assertEqual(body["messages"], expected)

        lines = []
        for question, answer in EXCHANGES:
            lines += [b"Transcript: " + question.encode(), b"AI answer: " + answer.encode()]
        lines += [b"Transcript: Goodbye.", b""]
        self.assertEqual(result.stdout.split(b"\n"), lines)
        # Every answer was played, in order (each padded to a whole period).
        played = result.played
        for i in range(len(EXCHANGES)):
            at = played.find(self.speech[i])
            self.assertGreaterEqual(at, 0, f"answer {i} not played")
            played = played[at + len(self.speech[i]):]

    def test_what_ends_a_conversation(self):
        quiet = b"no speech for 15 s; conversation ended\n"
        cases = [
            # (transcripts, answers given, args, messages requests, status, standard error)
            (["q one", "q two", "q three"], 2, ["--max-turns", "2"], 2, 0, b""),
            # Then the room stays quiet for a whole window, which the end says (not "no speech
            # heard", as a dead microphone would leave a one-turn run).
            (["q one"], 1, [], 1, 0, quiet),
            (["q one"], 1, ["-d", "4"], 1, 0, b"no speech for 4 s; conversation ended\n"),
            (["q one", ""], 1, [], 1, 0, b""),  # heard only noise: no words
            (["q one", "bye!"], 1, [], 1, 0, b""),
            (["q one", "Stop."], 1, [], 1, 0, b""),
            (["q one", "That's all."], 1, [], 1, 0, b""),
            (["Thank you, goodbye!"], 0, [], 0, 0, b""),
            (["q one", "goodbye", "over and out"], 2, ["--stop-phrase", "Over and out"], 2, 0,
             b""),
            # Every answer is counted, though its turn failed after it: no history is written
            # (what went wrong is said, and checked elsewhere).
            (["q one", "q two", "q three"], 2, ["--max-turns", "2", "--history", UNWRITABLE],
             2, 1, None),
        ]
        for transcripts, given, args, asked, status, said in cases:
            with self.subTest(transcripts=transcripts, args=args):
                self.mock.forget()
                answers = [f"answer {i}." for i in range(len(transcripts))]
                result = self.converse(transcripts, answers, args=args)
                self.assertEqual(result.status, status, result.stderr)
                self.assertEqual(self.mock.count("messages"), asked)
                self.assertEqual(result.stdout.count(b"AI answer: "), given)
                if said is not None:
                    self.assertEqual(result.stderr, said)
                self.assertNoProblems()

    def test_system_instruction(self):
        for args, env, system in [(["--system", "Answer in French."], {}, "Answer in French."),
                                  ([], {"VOICEQA_SYSTEM": "Be terse."}, "Be terse.")]:
            with self.subTest(args=args, env=env):
                self.mock.requests.clear()
                result = self.converse(["q one", "bye"], ["a one."], args=args, env=env)
                self.assertEqual(result.status, 0, result.stderr)
                self.assertEqual(self.messages_sent()[0]["system"], system)

    def test_a_failed_turn_is_reported_and_the_conversation_goes_on(self):
        failure = Reply(400, anthropic_error("invalid_request_error", "Bad question."))
        result = self.converse(["q one", "q two", "bye"], [failure, "a two."])
        self.assertEqual(result.status, 0, result.stderr)
        self.assertEqual(result.stderr,
                         b"voiceqa: language model service: HTTP 400: Bad question.\n")
        # The failed turn added nothing: the second question goes alone.
        self.assertEqual(self.messages_sent()[1]["messages"],
                         [{"role": "user", "content": "q two"}])
        self.assertIn(b"AI answer: a two.\n", result.stdout)

    def test_a_conversation_that_answered_nothing_has_failed(self):
        failure = Reply(400, anthropic_error("invalid_request_error", "Bad question."))
        cases = [  # transcripts, answers, args, status, what the end says
            (["q one", "bye"], [failure], [], 1, b"1 turn failed"),
            (["q one", "q two"], [failure] * 2, [], 1, b"2 turns failed"),  # then silence
            # Answered, but no turn went through: the history could not be written.
            (["q one", "q two", "bye"], ["a one.", "a two."], ["--history", UNWRITABLE], 1,
             b"2 turns failed"),
            (["q one", "q two", "bye"], [failure, "a two."], [], 0, None),
        ]
        for transcripts, answers, args, status, said in cases:
            with self.subTest(transcripts=transcripts, args=args):
                self.mock.forget()
                result = self.converse(transcripts, answers, args=args)
                self.assertEqual(result.status, status, result.stderr)
                end = b"voiceqa: the conversation ended with no question answered: "
                if said is None:
                    self.assertNotIn(end, result.stderr)
                else:
                    self.assertTrue(result.stderr.endswith(end + said + b"\n"), result.stderr)

    def test_a_service_out_of_reach_is_named_with_its_host_and_retries(self):
        closed = socket.socket()  # bound but not listening: every connection is refused
        self.addCleanup(closed.close)
        closed.bind(("127.0.0.1", 0))
        env = {"ANTHROPIC_BASE_URL": "http://127.0.0.1:%d" % closed.getsockname()[1]}
        result = self.converse(["q one"], env=env)
        self.assertEqual(result.status, 1)
        self.assertTrue(result.stderr.startswith(
            b"curl failed: Couldn't connect to server (language model service at 127.0.0.1, "
            b"after 2 retries)\n"), result.stderr)

    def test_three_failed_turns_in_a_row_end_it(self):
        failure = Reply(400, anthropic_error("invalid_request_error", "Bad question."))
        result = self.converse(["q one", "q two", "q three", "q four"], [failure] * 3)
        self.assertEqual(result.status, 1)
        self.assertEqual(self.mock.count("messages"), 3)
        self.assertEqual(result.stderr.count(b"HTTP 400: Bad question.\n"), 3)

    def test_what_is_missing_is_found_before_the_first_listening(self):
        cases = [
            ({}, ["ANTHROPIC_API_KEY"], b"ANTHROPIC_API_KEY not set\n"),
            ({"VOICEQA_PLAYBACK_DEVICE": "nosuch"}, [], b"unable to open playback device"),
            ({"VOICEQA_CAPTURE_DEVICE": "nosuch"}, [], b"unable to open pcm device"),
        ]
        for env, unset, said in cases:
            with self.subTest(env=env, unset=unset):
                self.mock.requests.clear()
                result = self.run_turn(args=["-c"], env=env, unset=unset)
                self.assertEqual(result.status, 2, result.stderr)
                self.assertIn(said, result.stdout + result.stderr)
                self.assertEqual(self.mock.requests, [])
                self.assertIsNone(result.recorded)

    def test_a_speaker_that_cannot_play_is_found_before_anything_is_asked(self):
        unusable = (b"unable to open playback device\nvoiceqa: playback device nosuch cannot be "
                    b"opened: No such file or directory; choose another with --playback-device "
                    b"(--list-devices shows them)\n")
        busy = (b"unable to open playback device\nvoiceqa: playback device default is busy: "
                b"another program is using it; close it or choose another device\n")
        cases = [  # options, faults, status, what standard error says
            (["-c", "-P", "nosuch"], None, 2, unusable),
            (["--stream", "-P", "nosuch"], None, 1, unusable),
            (["--stream", "-t", "why?"], "open_playback=ebusy", 1, busy),
            (["-c"], "open_playback=ebusy", 2, busy),
        ]
        for args, faults, status, said in cases:
            with self.subTest(args=args, faults=faults):
                self.mock.forget()
                extra = {"binary": FAULT_BINARY, "env": {"VOICEQA_TEST_ALSA_FAULTS": faults}}
                result = self.run_turn(args=args, **(extra if faults else {}))
                self.assertEqual(result.status, status, result.stderr)
                self.assertEqual(result.stderr, said)
                self.assertEqual(self.mock.requests, [])
                self.assertIsNone(result.recorded)

    def test_a_conversation_takes_no_single_question(self):
        for args in (["-t", "hi"], ["-i", "q.pcm"], ["-o", "a.wav"]):
            with self.subTest(args=args):
                result = self.run_turn(args=["-c", *args])
                self.assertEqual(result.status, 2)
                self.assertIn(b"--conversation", result.stderr)
                self.assertEqual(self.mock.requests, [])


@unittest.skipUnless(shutil.which("tmux"), "tmux is not installed")
class AtATerminal(ConversationCase):
    def test_it_says_how_to_end_it_and_why_it_ended(self):
        self.workdir.write("fixture.pcm", QUESTION)
        self.mock.queue("listen", Reply(body=listen_body("q one")))
        self.mock.queue("messages", Reply(body=messages_body("a one.")))
        self.mock.set_reply("speak", Reply(body=pcm_tone(0.1), content_type="audio/l16"))
        for args, phrase in (([], "goodbye"), (["--stop-phrase", "over and out"], "over and out")):
            with self.subTest(args=args):
                terminal = Terminal(self.workdir, self.mock, args=["-c", *args])
                self.addCleanup(terminal.close)
                self.assertEqual(terminal.wait_for_exit(60), 0)
                account = split_status(terminal.output())[0].decode()
                lines = [line for line in account.split("\n") if line.strip()]
                self.assertEqual(lines[0], f'voiceqa: conversation: say "{phrase}" or nothing for '
                                           f'15 s to end it; Ctrl-C stops an answer')
                self.assertEqual(sum("conversation:" in line for line in lines), 1)
                self.assertIn("no speech for 15 s; conversation ended", lines[-1])
                terminal.close()


class HistoryFile(ConversationCase):
    def history(self):
        with open(os.path.join(self.workdir.path, "talk.json")) as f:
            return json.load(f)

    def test_written_after_each_turn_and_continued_by_the_next_run(self):
        result = self.converse(["q one", "q two", "bye"], ["a one.", "a two."],
                               args=["--history", "talk.json", "--system", "Be brief."])
        self.assertEqual(result.status, 0, result.stderr)
        path = os.path.join(self.workdir.path, "talk.json")
        self.assertEqual(stat.S_IMODE(os.stat(path).st_mode), 0o600)
        self.assertEqual(self.history(), {"system": "Be brief.", "messages": [
            {"role": "user", "content": "q one"}, {"role": "assistant", "content": "a one."},
            {"role": "user", "content": "q two"}, {"role": "assistant", "content": "a two."}]})
        self.assertEqual(sorted(os.listdir(self.workdir.path)),
                         sorted(["fixture.pcm", "second-fixture.pcm", "home", "output.pcm",
                                 "played.raw", "talk.json"]))

        # A one-turn run continues it: its request carries the file's turns and instruction.
        self.mock.requests.clear()
        result = self.run_turn(args=["-t", "q three", "--history", "talk.json"])
        self.assertEqual(result.status, 0, result.stderr)
        body = self.messages_sent()[0]
        self.assertEqual(body["system"], "Be brief.")
        self.assertEqual([m["content"] for m in body["messages"]],
                         ["q one", "a one.", "q two", "a two.", "q three"])
        self.assertEqual(len(self.history()["messages"]), 6)

        # Only the latest exchanges are sent.
        self.mock.requests.clear()
        result = self.run_turn(args=["-t", "q four", "--history", "talk.json",
                                     "--history-turns", "1"])
        self.assertEqual(result.status, 0, result.stderr)
        self.assertEqual([m["content"] for m in self.messages_sent()[0]["messages"]],
                         ["q three", self.history()["messages"][5]["content"], "q four"])

    def test_a_file_that_is_not_a_conversation_is_refused_untouched(self):
        for text in (b"{not json", b'{"messages": [{"role": "assistant", "content": "x"}]}',
                     b'{"messages": [{"role": "user", "content": "x"}]}'):
            with self.subTest(text=text):
                self.workdir.write("talk.json", text)
                for args in (["-c"], ["-t", "hi"]):
                    result = self.run_turn(args=[*args, "--history", "talk.json"])
                    self.assertEqual(result.status, 2)
                    self.assertTrue(result.stderr.startswith(b"voiceqa: history file 'talk.json' "),
                                    result.stderr)
                    self.assertEqual(result.stderr.count(b"\n"), 1)
                    self.assertEqual(self.workdir.read("talk.json"), text)
                    self.assertEqual(self.mock.requests, [])
                    self.assertIsNone(result.recorded)


    def test_kept_readable_by_dropping_the_oldest_exchanges(self):
        """A file at the size the program reads: each run keeps it so, and says so once."""
        limit = 16 << 20
        # Small exchanges first, so each turn drops one or two of them, then big ones.
        old = [{"role": role, "content": f"old {n} " + ("x" * (1 << 19) if n >= 8 else "")}
               for n in range(23) for role in ("user", "assistant")]
        document = {"system": "Be brief.", "messages": old}
        short = limit - 10 - len(json.dumps(document, indent=2, ensure_ascii=False) + "\n")
        old[-1]["content"] += "x" * short
        self.workdir.write("talk.json",
                           (json.dumps(document, indent=2, ensure_ascii=False) + "\n").encode())
        self.assertEqual(os.path.getsize(os.path.join(self.workdir.path, "talk.json")), limit - 10)
        said = (b"voiceqa: history file 'talk.json' reached 16 MiB: its oldest exchanges are "
                b"dropped to keep it readable\n")

        result = self.converse(["q one", "q two", "bye"], ["a one.", "a two."],
                               args=["--history", "talk.json", "--history-turns", "1"])
        self.assertEqual(result.status, 0, result.stderr)
        self.assertEqual(result.stderr, said)  # once, though both turns dropped one
        self.assertLessEqual(os.path.getsize(os.path.join(self.workdir.path, "talk.json")), limit)
        history = self.history()
        self.assertEqual(history["system"], "Be brief.")
        self.assertEqual([m["content"] for m in history["messages"][-4:]],
                         ["q one", "a one.", "q two", "a two."])
        # What is left of the old ones is the newest of them, whole.
        kept = history["messages"][:-4]
        self.assertLessEqual(len(kept), len(old) - 4)
        self.assertEqual(kept, old[len(old) - len(kept):])

        # The next run reads what this one wrote.
        result = self.run_turn(args=["-t", "q three", "--history", "talk.json"])
        self.assertEqual(result.status, 0, result.stderr)
        self.assertEqual(result.stderr, said)
        self.assertEqual(self.history()["messages"][-2]["content"], "q three")

    def test_runs_at_once_keep_every_exchange(self):
        """Eight one-turn runs on one history file, each started before any has written."""
        self.workdir.write("talk.json", json.dumps({"system": "Be brief.", "messages": [
            {"role": "user", "content": "q zero"},
            {"role": "assistant", "content": "a zero."}]}).encode())
        runs = 8
        procs = [start(self.workdir, self.mock,
                       args=["-t", f"q {n}", "--history", "talk.json", "-o", f"answer-{n}.raw"])
                 for n in range(runs)]
        for proc in procs:
            result = finish(self.workdir, proc, timeout=60)
            self.assertEqual(result.status, 0, result.stderr)
        self.assertEqual(self.mock.count("messages"), runs)
        messages = self.history()["messages"]
        self.assertEqual(self.history()["system"], "Be brief.")
        self.assertEqual(messages[:2], [{"role": "user", "content": "q zero"},
                                        {"role": "assistant", "content": "a zero."}])
        self.assertEqual(sorted(m["content"] for m in messages[2::2]),
                         [f"q {n}" for n in range(runs)])
        self.assertEqual([m["content"] for m in messages[3::2]], [DEFAULT_ANSWER] * runs)
        self.assertEqual([n for n in os.listdir(self.workdir.path)
                          if n.startswith("talk.json.")], [])

    def test_what_the_name_leads_to(self):
        """A FIFO is refused at once, not waited on; through a link the file it leads to is
        continued and replaced, the link kept."""
        kept = os.path.join(self.workdir.path, "kept")
        earlier = {"system": "Be brief.", "messages": [{"role": "user", "content": "q zero"},
                                                       {"role": "assistant", "content": "a zero."}]}

        def fifo(path):
            os.mkfifo(path)

        def link(path):
            os.mkdir(kept)
            with open(os.path.join(kept, "real.json"), "w") as f:
                json.dump(earlier, f)
            os.symlink(os.path.join("kept", "real.json"), path)

        cases = (
            (fifo, 2, b"voiceqa: history file 'talk.json' is not a regular file\n"),
            (os.mkdir, 2, b"voiceqa: history file 'talk.json' cannot be read: Is a directory\n"),
            (link, 0, b""),
        )
        for make, status, said in cases:
            with self.subTest(make=make.__name__):
                path = os.path.join(self.workdir.path, "talk.json")
                for leftover in (path, kept):
                    if os.path.isdir(leftover) and not os.path.islink(leftover):
                        shutil.rmtree(leftover)
                    elif os.path.lexists(leftover):
                        os.remove(leftover)
                self.mock.forget()
                make(path)
                result = self.run_turn(args=["-t", "q one", "--history", "talk.json"],
                                       timeout=20)
                self.assertEqual(result.status, status, result.stderr)
                self.assertEqual(result.stderr, said)
                self.assertEqual(self.mock.count("messages"), 1 if status == 0 else 0)
                if make is link:
                    self.assertEqual(os.readlink(path), os.path.join("kept", "real.json"))
                    self.assertEqual([m["content"] for m in self.history()["messages"]],
                                     ["q zero", "a zero.", "q one", DEFAULT_ANSWER])
                    self.assertEqual(os.listdir(kept), ["real.json"])
                self.assertEqual([n for n in os.listdir(self.workdir.path)
                                  if n.startswith("talk.json.")], [])


class Interrupts(ConversationCase):
    def slow_first_answer(self, second_speech=None):
        """Starts a conversation whose first answer plays slowly; returns once it is playing."""
        self.workdir.write("fixture.pcm", QUESTION * 3)
        self.mock.queue("listen", *[Reply(body=listen_body(t)) for t in ("q one", "q two", "bye")])
        self.mock.queue("messages", Reply(body=messages_body("a one.")),
                        Reply(body=messages_body("a two.")))
        self.mock.queue("speak", Reply(body=pcm_tone(2.0), bytes_per_second=48000),
                        second_speech or Reply(body=pcm_tone(0.1), content_type="audio/l16"))
        proc = start(self.workdir, self.mock, args=["-c", "--stream", "--history", "talk.json"])
        # Interrupted once the answer is being heard: its first audio has reached the device.
        self.assertTrue(wait_until(lambda: os.path.exists(self.workdir.played)
                                   and os.path.getsize(self.workdir.played) > 0, timeout=30),
                        "the first answer was never heard")
        time.sleep(0.1)
        return proc

    @unittest.skipIf(SLOWDOWN > 1, "a second is a second: too short a window under valgrind")
    def test_two_ctrl_c_within_a_second_end_the_run(self):
        # The next answer is slow too, so the run is still going when the second one comes.
        proc = self.slow_first_answer(Reply(body=pcm_tone(2.0), bytes_per_second=48000))
        proc.send_signal(signal.SIGINT)
        first = time.monotonic()
        # Once the first has been dealt with (listening again), so the two are not one signal.
        while self.mock.count("listen") < 2 and time.monotonic() < first + 10 * SLOWDOWN:
            time.sleep(0.01)
        if time.monotonic() - first > 0.8:
            proc.kill()
            proc.communicate()
            self.skipTest("too slow here to send two signals within a second")
        proc.send_signal(signal.SIGINT)
        result = finish(self.workdir, proc, timeout=10)
        self.assertEqual(result.status, 130)
        # The second answer was cut short by the end: only the first is kept.
        with open(os.path.join(self.workdir.path, "talk.json")) as f:
            self.assertEqual(len(json.load(f)["messages"]), 2)

    def test_ctrl_c_during_an_answer_stops_it_and_listening_resumes(self):
        proc = self.slow_first_answer()
        proc.send_signal(signal.SIGINT)
        result = finish(self.workdir, proc, timeout=60)
        self.assertEqual(result.status, 0, result.stderr)
        self.assertEqual(self.mock.count("messages"), 2)
        # What was heard of the first answer stays in the conversation.
        self.assertEqual([m["content"] for m in self.messages_sent()[1]["messages"]],
                         ["q one", "a one.", "q two"])
        with open(os.path.join(self.workdir.path, "talk.json")) as f:
            self.assertEqual(len(json.load(f)["messages"]), 4)


class ListeningInRealTime(ConversationCase):
    realtime = True
    played_appends = False

    def test_a_signal_while_listening_ends_the_run_and_keeps_the_completed_turns(self):
        for sig, status in ((signal.SIGINT, 130), (signal.SIGTERM, 143), (signal.SIGHUP, 129)):
            with self.subTest(sig=sig):
                self.mock.forget()
                history = os.path.join(self.workdir.path, "talk.json")
                if os.path.exists(history):
                    os.remove(history)
                # A question, then a room that never quiets.
                self.workdir.write("fixture.pcm", QUESTION + FIXTURE)
                self.mock.queue("listen", Reply(body=listen_body("q one")))
                self.mock.queue("messages", Reply(body=messages_body("a one.")))
                self.mock.set_reply("speak", Reply(body=pcm_tone(0.1), content_type="audio/l16"))
                # Under valgrind, which runs one thread at a time, the socket's thread would
                # take turns with the capture and the room would overrun: listen by upload.
                args = ["-c", "--history", "talk.json"] + (["--no-stream"] if SLOWDOWN > 1 else [])
                proc = start(self.workdir, self.mock, args=args)
                self.assertTrue(wait_until(lambda: os.path.exists(history), timeout=30),
                                "the first turn never completed")
                time.sleep(0.5)  # listening for the second question
                proc.send_signal(sig)
                result = finish(self.workdir, proc, timeout=10)
                self.assertEqual(result.status, status, result.stderr)
                self.assertEqual(result.stderr, b"voiceqa: interrupted\n")
                self.assertEqual(self.mock.count("listen"), 1)
                with open(history) as f:
                    self.assertEqual([m["content"] for m in json.load(f)["messages"]],
                                     ["q one", "a one."])
                self.assertEqual([n for n in os.listdir(self.workdir.path)
                                  if n.startswith(("output.pcm.", "talk.json."))], [])


if __name__ == "__main__":
    unittest.main()
