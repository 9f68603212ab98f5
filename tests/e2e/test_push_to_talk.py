"""Push-to-talk: keys in a real terminal (a tmux pane) and SIGUSR1 start and end listening."""
import os
import select
import shutil
import signal
import subprocess
import time
import unittest

from harness import BINARY, SLOWDOWN, TurnTestCase, environment_for, finish, wait_until

# valgrind reports the descriptors a process holds when a signal ends it at once.
UNDER_VALGRIND = "valgrind" in BINARY
from mock_service import DEFAULT_ANSWER
from terminal import Terminal

SPEECH = os.path.join(os.path.dirname(__file__), "..", "data", "speech")

WAITING = "\u25cb press Enter or Space to speak"
LISTENING = "\u25cf listening"
FRAME_BYTES = 2
RATE = 48000


@unittest.skipUnless(shutil.which("tmux"), "tmux is not installed")
class PushToTalkKeys(TurnTestCase):
    realtime = True  # the recording lasts as long as the keys say

    def terminal(self, args=()):
        terminal = Terminal(self.workdir, self.mock, args=["--push-to-talk", *args])
        self.addCleanup(terminal.close)
        return terminal

    def wait_for_line(self, terminal, text):
        screen = terminal.wait_for_screen(lambda s: s[-1].startswith(text))
        self.assertTrue(screen[-1].startswith(text), screen)

    def test_a_key_starts_listening_and_another_ends_it(self):
        for start_key, stop_key in (("Space", "Enter"), ("Enter", "Space")):
            with self.subTest(start=start_key, stop=stop_key):
                terminal = self.terminal()
                self.wait_for_line(terminal, WAITING)
                self.assertIsNone(self.workdir.read("output.pcm"))  # nothing recorded yet
                # Single keys, unechoed, and Ctrl-C still a signal.
                modes = terminal.stty_now().split()
                for mode in (b"-icanon", b"-echo", b"isig"):
                    self.assertIn(mode, modes)
                self.assertNotIn(b"-icanon", terminal.stty("before").split())
                terminal.send_keys(start_key)
                self.wait_for_line(terminal, LISTENING)
                time.sleep(1)
                terminal.send_keys(stop_key)
                self.assertEqual(terminal.wait_for_exit(30), 0)
                seconds = len(self.workdir.read("output.pcm")) / FRAME_BYTES / RATE
                # Well short of the 15 s window: the key ended it, not the clock.
                self.assertGreater(seconds, 0.5)
                self.assertLess(seconds, 8)
                self.assertTrue(any(line.startswith("AI answer: ") for line in terminal.screen()))
                self.assertEqual(terminal.stty("after"), terminal.stty("before"))
                terminal.close()
                os.remove(os.path.join(self.workdir.path, "output.pcm"))

    def test_in_a_conversation_the_silence_detector_may_end_it_first(self):
        with open(os.path.join(SPEECH, "question_after_silence.pcm"), "rb") as f:
            self.workdir.write("fixture.pcm", f.read())
        terminal = self.terminal(["-c", "--max-turns", "1"])
        self.wait_for_line(terminal, WAITING)
        terminal.send_keys("Space")
        self.wait_for_line(terminal, LISTENING)
        self.assertEqual(terminal.wait_for_exit(60), 0)  # no second key
        self.assertIn("AI answer: " + DEFAULT_ANSWER, terminal.screen())
        self.assertEqual(terminal.stty("after"), terminal.stty("before"))

    def test_the_terminal_is_restored_on_every_way_out(self):
        rows = [
            # when, how it ends, exit status
            ("waiting", ["C-c"], None, 130),
            ("listening", ["Space", "C-c"], None, 130),
            ("waiting", [], [signal.SIGTERM, signal.SIGTERM], 143),  # the second ends it at once
            ("listening", ["Enter"], [signal.SIGQUIT], -signal.SIGQUIT),
            ("waiting", [], [signal.SIGHUP], 129),
        ]
        for when, keys, signals, status in rows:
            with self.subTest(when=when, keys=keys, signals=signals):
                if UNDER_VALGRIND and status in (143, -signal.SIGQUIT):
                    continue
                terminal = self.terminal()
                self.wait_for_line(terminal, WAITING)
                for key in keys[:-1] if signals is None else keys:
                    terminal.send_keys(key)
                if when == "listening":
                    self.wait_for_line(terminal, LISTENING)
                if signals is None:
                    terminal.send_keys(keys[-1])
                else:
                    for signal_number in signals:
                        os.kill(terminal.pid(), signal_number)
                code = terminal.wait_for_exit(30)
                # A shell reports death by a signal as 128 + its number.
                self.assertEqual(code, status if status >= 0 else 128 - status)
                self.assertEqual(terminal.stty("after"), terminal.stty("before"))
                terminal.close()


    def test_without_the_status_line_one_line_says_which_keys(self):
        for args, env in (([], {"VOICEQA_NO_STATUS": "1"}), (["-q"], {})):
            with self.subTest(args=args, env=env):
                terminal = Terminal(self.workdir, self.mock, args=["--push-to-talk", *args],
                                    env=env)
                self.addCleanup(terminal.close)
                terminal.wait_for_screen(
                    lambda s: s[-1].startswith("voiceqa: push-to-talk: press"))
                self.assertEqual(terminal.screen(), ["voiceqa: push-to-talk: press Enter or "
                                                     "Space to start listening, and again to "
                                                     "end it"])
                terminal.send_keys("Enter")
                self.assertTrue(wait_until(
                    lambda: self.workdir.device_log(self.workdir.capture_log).started
                    is not None, 20))
                time.sleep(0.5)
                terminal.send_keys("Enter")
                self.assertEqual(terminal.wait_for_exit(60), 0)
                self.assertNotIn(b"\033[K", terminal.output())
                self.assertIn("AI answer: " + DEFAULT_ANSWER, terminal.screen())
                terminal.close()
                for name in ("output.pcm", "capture.log"):
                    if os.path.exists(os.path.join(self.workdir.path, name)):
                        os.remove(os.path.join(self.workdir.path, name))

    def test_in_the_background_the_terminal_is_left_alone(self):
        terminal = Terminal(self.workdir, self.mock, args=["--push-to-talk"], background=True)
        self.addCleanup(terminal.close)
        terminal.wait_for_screen(lambda s: s[-1].startswith("voiceqa: push-to-talk: no terminal"))
        self.assertEqual(terminal.stty_now(), terminal.stty("before"))
        os.kill(terminal.pid(), signal.SIGUSR1)
        self.assertTrue(wait_until(
            lambda: self.workdir.device_log(self.workdir.capture_log).started is not None, 20))
        time.sleep(0.5)
        os.kill(terminal.pid(), signal.SIGUSR1)
        self.assertEqual(terminal.wait_for_exit(60), 0)
        self.assertEqual(terminal.stty("after"), terminal.stty("before"))


class PushToTalkSignal(TurnTestCase):
    realtime = True

    def test_sigusr1_starts_and_ends_listening_without_a_terminal(self):
        # A session of its own: no controlling terminal, as under a desktop hotkey daemon.
        proc = subprocess.Popen([BINARY, "--push-to-talk"], cwd=self.workdir.path,
                                env=environment_for(self.workdir, self.mock),
                                stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                start_new_session=True)
        self.addCleanup(lambda: proc.poll() is None and proc.kill())
        ready = select.select([proc.stderr], [], [], 20 * SLOWDOWN)[0]
        self.assertTrue(ready, "no word about push-to-talk")
        line = proc.stderr.readline()
        self.assertEqual(line, b"voiceqa: push-to-talk: no terminal to read keys from; SIGUSR1 "
                               b"starts and ends listening\n")
        time.sleep(0.3 * SLOWDOWN)
        self.assertIsNone(self.workdir.device_log(self.workdir.capture_log).started)
        proc.send_signal(signal.SIGUSR1)
        self.assertTrue(wait_until(
            lambda: self.workdir.device_log(self.workdir.capture_log).started is not None, 20))
        time.sleep(1)
        proc.send_signal(signal.SIGUSR1)
        result = finish(self.workdir, proc, timeout=60)
        self.assertEqual(result.status, 0, result.stderr)
        seconds = len(result.recorded) / FRAME_BYTES / RATE
        self.assertGreater(seconds, 0.5)
        self.assertLess(seconds, 10)
        self.assertIn(b"AI answer: ", result.stdout)


if __name__ == "__main__":
    unittest.main()
