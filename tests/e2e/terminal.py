"""Runs the program in a real terminal: a tmux pane on a private tmux server, its output logged."""
import os
import re
import shlex
import subprocess
import sys
import uuid

from harness import BINARY, environment_for, wait_until

# A status drawing ("\r" TEXT "\033[K") or a clearing ("\r\033[K"), as the pane receives them.
STATUS_SEQUENCE = re.compile(rb"\r([^\r\n\033]*)\033\[K")


class Terminal:
    """The program in a tmux pane of the given size, started once the pane's output is logged.

    The pane runs a wrapper that notes the terminal's modes before and after the program
    (stty -a), its pid and its exit status (128 + N for a signal N, as a shell says), then keeps
    the pane open for capture-pane. In the background, the program has a process group of
    its own, as a shell's "&" gives it.
    """

    def __init__(self, workdir, mock=None, args=(), env=None, width=100, height=40, binary=None,
                 stderr_to=None, background=False):
        self.workdir = workdir
        self.socket = f"voiceqa-test-{os.getpid()}-{uuid.uuid4().hex[:8]}"
        self.log = os.path.join(workdir.path, f"pane-{self.socket}.log")
        for stale in ("go", "exit-status", "program.pid", "stty-before", "stty-after"):
            if os.path.exists(os.path.join(workdir.path, stale)):
                os.remove(os.path.join(workdir.path, stale))
        # The terminal tmux makes, whatever the tests were started from.
        environment = environment_for(workdir, mock, {"TERM": "screen", **(env or {})})
        command = [binary or BINARY, *args]
        # The pane runs this wrapper, which Ctrl-C does not end: it is the program's to handle.
        wrapper = f"""
import os, signal, subprocess, sys, time
signal.signal(signal.SIGINT, signal.SIG_IGN)
os.chdir({workdir.path!r})
while not os.path.exists("go"):
    time.sleep(0.01)
def stty(name):
    with open(name, "wb") as f:
        subprocess.run(["stty", "-a"], stdout=f)
stty("stty-before")
stderr = open({stderr_to!r}, "wb") if {stderr_to!r} else None
proc = subprocess.Popen({command!r}, env={environment!r}, stderr=stderr,
                        preexec_fn=lambda: signal.signal(signal.SIGINT, signal.SIG_DFL),
                        process_group=0 if {background!r} else None)
with open("program.pid", "w") as f:
    f.write(str(proc.pid))
code = proc.wait()
stty("stty-after")
with open("status.tmp", "w") as f:
    f.write(str(code if code >= 0 else 128 - code))
os.rename("status.tmp", "exit-status")
time.sleep(3600)
"""
        script = workdir.write("in-terminal.py", wrapper.encode())
        self.tmux("-f", "/dev/null", "new-session", "-d", "-s", "t", "-x", str(width), "-y",
                  str(height), shlex.quote(sys.executable) + " " + shlex.quote(script))
        self.tmux("pipe-pane", "-t", "t", "cat >> " + shlex.quote(self.log))
        workdir.write("go", b"")

    def tmux(self, *args):
        return subprocess.run(["tmux", "-u", "-L", self.socket, *args], capture_output=True,
                              check=True, timeout=10).stdout

    def close(self):
        subprocess.run(["tmux", "-L", self.socket, "kill-server"], capture_output=True,
                       timeout=10)

    def screen(self):
        """The pane's visible lines, without the blank ones at its end."""
        text = self.tmux("capture-pane", "-p", "-t", "t").decode("utf-8", errors="replace")
        return text.rstrip("\n").split("\n")

    def send_keys(self, *keys):
        self.tmux("send-keys", "-t", "t", *keys)

    def resize(self, width, height=40):
        self.tmux("resize-window", "-t", "t", "-x", str(width), "-y", str(height))

    def stty_now(self):
        """The pane terminal's modes at this moment."""
        tty = self.tmux("display-message", "-p", "-t", "t", "#{pane_tty}").decode().strip()
        return subprocess.run(["stty", "-a", "-F", tty], capture_output=True, check=True,
                              timeout=10).stdout

    def pid(self):
        text = self.workdir.read("program.pid")
        return int(text) if text else None

    def wait_for_screen(self, condition, timeout=20):
        """Waits until a capture of the screen satisfies the condition; the last capture."""
        seen = []

        def check():
            seen[:] = self.screen()
            return condition(seen)
        wait_until(check, timeout)
        return seen

    def wait_for_exit(self, timeout=60):
        """The program's exit status, or None if it did not end in time."""
        if not wait_until(lambda: self.workdir.read("exit-status") is not None, timeout):
            return None
        return int(self.workdir.read("exit-status"))

    def output(self):
        """All the pane received, with the terminal's "\\r\\n" back to "\\n"."""
        with open(self.log, "rb") as f:
            return f.read().replace(b"\r\n", b"\n")

    def stty(self, when):
        """The terminal's modes as stty -a printed them "before" or "after" the program."""
        return self.workdir.read(f"stty-{when}")


def split_status(output):
    """The pane's output as (account, drawings): the bytes outside every status sequence, and
    the text of each drawing (an empty text is a clearing), each with where it stood."""
    account = STATUS_SEQUENCE.sub(b"", output)
    drawings = [(m.start(), m.group(1).decode("utf-8", errors="replace"))
                for m in STATUS_SEQUENCE.finditer(output)]
    return account, drawings
