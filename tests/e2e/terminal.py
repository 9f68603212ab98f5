"""Runs the program in a real terminal: a tmux pane on a private tmux server, its output logged."""
import os
import re
import shlex
import subprocess
import uuid

from harness import BINARY, environment_for, wait_until

# A status drawing ("\r" TEXT "\033[K") or a clearing ("\r\033[K"), as the pane receives them.
STATUS_SEQUENCE = re.compile(rb"\r([^\r\n\033]*)\033\[K")


class Terminal:
    """The program in a tmux pane of the given size, started once the pane's output is logged.

    The pane runs a script that notes the terminal's modes before and after the program
    (stty -a), its exit status and its pid, then keeps the pane open for capture-pane.
    """

    def __init__(self, workdir, mock=None, args=(), env=None, width=100, height=40, binary=None,
                 stderr_to=None):
        self.workdir = workdir
        self.socket = f"voiceqa-test-{os.getpid()}-{uuid.uuid4().hex[:8]}"
        self.log = os.path.join(workdir.path, "pane.log")
        environment = environment_for(workdir, mock, env)
        lines = ["#!/bin/sh"]
        for name, value in environment.items():
            if re.fullmatch(r"[A-Za-z_][A-Za-z0-9_]*", name):
                lines.append(f"export {name}={shlex.quote(value)}")
        command = " ".join(shlex.quote(a) for a in [binary or BINARY, *args])
        redirect = f" 2>{shlex.quote(stderr_to)}" if stderr_to else ""
        lines += [
            f"cd {shlex.quote(workdir.path)}",
            "while [ ! -e go ]; do sleep 0.01; done",
            "stty -a > stty-before",
            # exec keeps the pid the test signals.
            f"sh -c 'echo $$ > program.pid; exec \"$@\"' sh {command}{redirect}",
            "echo $? > status.tmp",
            "stty -a > stty-after",
            "mv status.tmp exit-status",
            "exec sleep 3600",
        ]
        script = workdir.write("in-terminal.sh", "\n".join(lines).encode() + b"\n")
        self.tmux("-f", "/dev/null", "new-session", "-d", "-s", "t", "-x", str(width), "-y",
                  str(height), "sh " + shlex.quote(script))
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
