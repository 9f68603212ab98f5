"""The live status line in a real terminal (a tmux pane), and its absence everywhere else."""
import shutil
import unittest

from harness import (ANTHROPIC_KEY, DEEPGRAM_KEY, SLOWDOWN, MockService, Reply, TurnTestCase,
                     Workdir, run)
from mock_service import DEFAULT_ANSWER, DEFAULT_TRANSCRIPT, listen_body, messages_body, pcm_tone
from terminal import Terminal, split_status

READING = "======READING FRAMES for %d seconds========"
LISTENING = "\u25cf listening"
TRANSCRIBING = "transcribing\u2026"
THINKING = "thinking\u2026"
FETCHING = "fetching speech\u2026"
SPEAKING = "speaking\u2026 (Ctrl-C to stop)"
SLOW_ANSWER = Reply(body=messages_body(DEFAULT_ANSWER), delay=max(1.0, 0.3 * SLOWDOWN))


@unittest.skipUnless(shutil.which("tmux"), "tmux is not installed")
class TerminalCase(TurnTestCase):
    def terminal(self, args=(), env=None, width=100, stderr_to=None):
        terminal = Terminal(self.workdir, self.mock, args=args, env=env, width=width,
                            stderr_to=stderr_to)
        self.addCleanup(terminal.close)
        return terminal

    def account_of_a_piped_run(self, args=()):
        """What the same turn prints into a pipe, as a terminal shows it."""
        workdir = Workdir(realtime=self.realtime)
        self.addCleanup(workdir.remove)
        workdir.write("fixture.pcm", self.workdir.read("fixture.pcm"))
        mock = MockService(deepgram_key=DEEPGRAM_KEY, anthropic_key=ANTHROPIC_KEY)
        self.addCleanup(mock.stop)
        result = run(workdir, mock, args=args)
        self.assertEqual(result.stderr, b"")
        self.assertNotIn(b"\033", result.stdout)
        return result

    def assertAccountUntouched(self, output, expected_stdout):
        """The pane got the piped run's account byte for byte (chunk lines aside), each drawing
        of the status started on a line of its own and was cleared before anything else came,
        and none is left at the end."""
        account, drawings = split_status(output)

        def lines(data):
            return [line for line in data.split(b"\n") if not line.startswith(b"read an extra ")]
        self.assertEqual(lines(account), lines(expected_stdout))
        self.assertTrue(drawings, "the status was never drawn")
        drawn = False
        position = 0
        for start, text in drawings:
            if start != position:  # account bytes came in between
                self.assertFalse(drawn, f"account written over the status at byte {start}")
                self.assertEqual(output[start - 1:start], b"\n", "status drawn mid-line")
            drawn = bool(text)
            position = start + len(("\r" + text + "\033[K").encode())
        self.assertFalse(drawn, "the status was left on the screen")


class LiveStatusFastDevices(TerminalCase):
    def test_each_wait_is_named_below_the_account_and_cleared(self):
        self.mock.set_reply("listen", Reply(body=listen_body(DEFAULT_TRANSCRIPT),
                                            delay=SLOW_ANSWER.delay))
        self.mock.set_reply("messages", SLOW_ANSWER)
        self.mock.set_reply("speak", Reply(body=pcm_tone(0.25), content_type="audio/l16",
                                           delay=SLOW_ANSWER.delay))
        terminal = self.terminal()
        # Nothing plays until the speech has come: the wait for it is not "speaking".
        for above, status in ((None, TRANSCRIBING),
                              ("Transcript: what is the capital of france", THINKING),
                              ("AI answer: " + DEFAULT_ANSWER, FETCHING)):
            screen = terminal.wait_for_screen(lambda s: s[-1].startswith(status)
                                              and above in (None, s[-2]))
            self.assertTrue(screen[-1].startswith(status), screen)
            if above is not None:
                self.assertEqual(screen[-2], above)
        self.assertEqual(terminal.wait_for_exit(), 0)
        screen = terminal.screen()
        self.assertEqual(screen[-1], "State of pcm handle: OPEN")
        self.assertFalse([line for line in screen
                          if any(status in line for status in
                                 (TRANSCRIBING, THINKING, FETCHING, LISTENING, SPEAKING))])
        self.assertAccountUntouched(terminal.output(), self.account_of_a_piped_run().stdout)

    def test_no_status_where_it_is_not_wanted(self):
        rows = [
            # args, env, stderr to a file
            (["-q"], {}, False),
            ([], {"VOICEQA_NO_STATUS": "1"}, False),
            (["--json"], {}, False),
            ([], {"TERM": "dumb"}, False),
            ([], {}, True),
        ]
        for args, env, to_file in rows:
            with self.subTest(args=args, env=env, to_file=to_file):
                self.mock.set_reply("messages", SLOW_ANSWER)
                errors = self.workdir.path + "/errors" if to_file else None
                terminal = self.terminal(args=args, env=env, stderr_to=errors)
                self.assertEqual(terminal.wait_for_exit(), 0)
                terminal.close()
                self.assertNotIn(b"\033[K", terminal.output())
                self.assertNotIn(THINKING.encode(), terminal.output())
                if errors:
                    with open(errors, "rb") as f:
                        self.assertEqual(f.read(), b"")

    def test_a_pipe_gets_no_status(self):
        self.mock.set_reply("messages", SLOW_ANSWER)
        result = self.run_turn()
        self.assertEqual(result.status, 0, result.stderr)
        self.assertEqual(result.stderr, b"")
        self.assertNotIn(b"\033", result.stdout)
        self.assertNotIn(b"\r", result.stdout)


class LiveStatusRealTime(TerminalCase):
    realtime = True

    def test_listening_shows_time_left_and_the_level_meter(self):
        rows = [
            # what the microphone hears, the meter bars expected
            ("loud", None, "\u2588"),
            ("dead", bytes(48000 * 2 * 4), "\u2581"),
        ]
        for name, fixture, bar in rows:
            with self.subTest(microphone=name):
                if fixture is not None:
                    self.workdir.write("fixture.pcm", fixture)
                terminal = self.terminal(args=["-d", "3"])
                screen = terminal.wait_for_screen(
                    lambda s: s[-1].startswith(LISTENING) and "s left" in s[-1]
                    and bar * 3 in s[-1])
                self.assertEqual(screen[-2], READING % 3)
                status = screen[-1]
                self.assertRegex(status, r"^\u25cf listening \d+\.\d s [\u2581-\u2588]+  "
                                         r"\d\.\d s left$")
                self.assertEqual(set(status.split()[4]), {bar})
                self.assertEqual(terminal.wait_for_exit(30), 0)
                self.assertAccountUntouched(terminal.output(),
                                            self.account_of_a_piped_run(["-d", "3"]).stdout)
                terminal.close()

    def test_fits_the_terminal_and_follows_its_resizing(self):
        terminal = self.terminal(args=["-d", "4"], width=100)
        terminal.wait_for_screen(lambda s: s[-1].startswith(LISTENING) and "left" in s[-1])
        terminal.resize(22)
        screen = terminal.wait_for_screen(lambda s: s[-1].startswith(LISTENING)
                                          and s[-1].endswith("\u2026"))
        self.assertLessEqual(len(screen[-1]), 21, screen)
        self.assertEqual(terminal.wait_for_exit(30), 0)
        _, drawings = split_status(terminal.output())
        self.assertTrue(all(len(text) <= 99 for _, text in drawings))
        self.assertTrue(any(0 < len(text) <= 21 for _, text in drawings))


if __name__ == "__main__":
    unittest.main()
