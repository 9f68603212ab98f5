"""The built program given odd inputs, full disks, swapped files and signals."""
import os
import pty
import signal
import struct
import subprocess
import threading
import time
import unittest

from harness import (BINARY, FAULT_BINARY, FIXTURE, RECORDING_BYTES, SECOND_FIXTURE, SLOWDOWN,
                     Reply, TurnTestCase, environment_for, finish, result_of, start,
                     wait_until)
from mock_service import Live, pcm_tone, wav_header

HINT = b"Try 'voiceqa --help' for more information.\n"
# valgrind reports the descriptors a process holds when a signal ends it at once.
UNDER_VALGRIND = "valgrind" in FAULT_BINARY


def wav(samples, rate=48000, channels=1, bits=16, fmt=1, tag=b"RIFF", data_size=None,
        after=b""):
    """A WAV file; `data_size` overrides the data chunk's length, `after` follows the samples."""
    fmt_chunk = struct.pack("<4sIHHIIHH", b"fmt ", 16, fmt, channels, rate,
                            rate * channels * bits // 8, channels * bits // 8, bits)
    size = len(samples) if data_size is None else data_size
    body = fmt_chunk + struct.pack("<4sI", b"data", size) + samples + after
    return struct.pack("<4sI4s", tag, 4 + len(body), b"WAVE") + body


LIST_CHUNK = b"LIST\x0a\0\0\0INFOISFT\x02\0"


class HostileTestCase(TurnTestCase):
    def run_with(self, args, stdin=None, binary=None, cwd=None, env=None):
        """Runs with `stdin` as given: bytes through a pipe, or an open descriptor."""
        proc = subprocess.run([binary or BINARY, *args], cwd=cwd or self.workdir.path,
                              env=environment_for(self.workdir, self.mock, env),
                              input=stdin if isinstance(stdin, bytes) else None,
                              stdin=stdin if isinstance(stdin, int) else None,
                              capture_output=True, timeout=60 * SLOWDOWN)
        return result_of(self.workdir, proc.returncode, proc.stdout, proc.stderr)

    def temporaries(self, directory=None):
        directory = directory or self.workdir.path
        return [n for n in os.listdir(directory) if ".wav." in n or n.startswith("output.pcm.")]

    def assertRefused(self, result, message):
        self.assertEqual(result.status, 2, result.stderr)
        self.assertEqual(result.stderr, message + HINT)
        self.assertEqual(self.mock.requests, [])
        self.assertIsNone(result.recorded)

    def mount_small_filesystem(self, name):
        """A 64 KiB tmpfs inside the working directory, or a skip when it cannot be had."""
        if os.geteuid() != 0:
            self.skipTest("mounting a small filesystem needs root")
        path = os.path.join(self.workdir.path, name)
        os.mkdir(path)
        mounted = subprocess.run(["mount", "-t", "tmpfs", "-o", "size=64k", "tmpfs", path],
                                 capture_output=True)
        if mounted.returncode != 0:
            self.skipTest("cannot mount a tmpfs here: " + mounted.stderr.decode())
        self.addCleanup(subprocess.run, ["umount", path], check=True)
        return path


class TheRecordingItself(HostileTestCase):
    def test_the_upload_is_what_was_recorded_whatever_stands_at_its_name(self):
        other = self.workdir.write("other.pcm", SECOND_FIXTURE[:RECORDING_BYTES])
        recording = os.path.join(self.workdir.path, "output.pcm")

        def replace_by_a_file():
            swap = os.path.join(self.workdir.path, "swap")
            with open(swap, "wb") as f:
                f.write(SECOND_FIXTURE[:1000])
            os.replace(swap, recording)

        def replace_by_a_link():
            os.remove(recording)
            os.symlink(other, recording)

        for name, tamper in (("a file", replace_by_a_file), ("a link", replace_by_a_link)):
            with self.subTest(name):
                self.mock.requests.clear()
                proc = start(self.workdir, self.mock, binary=FAULT_BINARY,
                             env={"VOICEQA_TEST_PAUSE_BEFORE_UPLOAD_MS": str(1500 * SLOWDOWN)})
                try:
                    self.assertTrue(wait_until(lambda: os.path.exists(recording)))
                    tamper()
                    result = finish(self.workdir, proc)
                finally:
                    if proc.poll() is None:
                        proc.kill()
                        proc.wait()
                self.assertEqual(result.status, 0, result.stderr)
                self.assertNoProblems()
                self.assertEqual(self.requests("listen")[0].body, FIXTURE[:RECORDING_BYTES])
                os.remove(recording)


class QuestionInputs(HostileTestCase):
    def test_inputs_that_cannot_seek_are_read_to_their_end(self):
        samples = FIXTURE[:48000]
        fifo = os.path.join(self.workdir.path, "question.fifo")
        os.mkfifo(fifo)
        source = self.workdir.write("source.pcm", samples)

        def feed_fifo():
            with open(fifo, "wb") as f:
                f.write(samples)

        cases = [
            # name, command line, standard input, writer to start, body expected, query rate
            ("/dev/stdin", ["-i", "/dev/stdin"], samples, None, samples, 48000),
            ("a WAV on /dev/stdin", ["-i", "/dev/stdin"], wav(samples, 16000), None, samples,
             16000),
            ("process substitution", ["-c", 'exec "$0" -i <(cat "$1")', BINARY, source], None,
             None, samples, 48000),
            ("a FIFO", ["-i", fifo], None, feed_fifo, samples, 48000),
        ]
        for name, args, stdin, writer, body, rate in cases:
            with self.subTest(name):
                self.mock.requests.clear()
                if writer:
                    threading.Thread(target=writer, daemon=True).start()
                result = self.run_with(args, stdin=stdin,
                                       binary="bash" if args[0] == "-c" else None)
                self.assertEqual(result.status, 0, result.stderr)
                self.assertNoProblems()
                listen = self.requests("listen")[0]
                self.assertEqual(listen.body, body)
                self.assertTrue(listen.raw_query.startswith(
                    f"encoding=linear16&sample_rate={rate}&channels=1"))

    def test_inputs_without_samples_or_beyond_reading_are_refused(self):
        empty = self.workdir.write("empty.pcm", b"")
        empty_wav = self.workdir.write("empty.wav", wav(b""))
        one_byte_wav = self.workdir.write("one-byte.wav", wav(b"\x01"))
        huge = os.path.join(self.workdir.path, "huge.pcm")
        with open(huge, "wb") as f:
            f.truncate((2 << 30) + 2)  # sparse: costs no disk
        master, terminal = pty.openpty()
        self.addCleanup(os.close, master)
        self.addCleanup(os.close, terminal)
        terminal_name = os.ttyname(terminal)
        cases = [
            (["-i", empty], None, f"'{empty}' holds no audio samples"),
            (["-i", empty_wav], None, f"'{empty_wav}' holds no audio samples"),
            (["-i", one_byte_wav], None, f"'{one_byte_wav}' holds no audio samples"),
            (["-i", "-"], b"", "'-' holds no audio samples"),
            (["-i", "/dev/null"], None, "'/dev/null' holds no audio samples"),
            (["-i", huge], None, f"'{huge}' is larger than 2 GiB; give a shorter question"),
            (["-i", "-"], terminal, "'-' is a terminal; give a file, or pipe or redirect the "
                                    "audio in"),
            (["-i", terminal_name], None, f"'{terminal_name}' is a terminal; give a file, or "
                                          "pipe or redirect the audio in"),
            (["-c", 'exec "$0" -i - <&-', BINARY], None,
             "'-' cannot be read: standard input is closed"),
        ]
        if SLOWDOWN == 1:  # 2 GiB through the program: too slow under valgrind
            cases.append((["-i", "/dev/zero"], None,
                          "'/dev/zero' is larger than 2 GiB; give a shorter question"))
        for args, stdin, problem in cases:
            with self.subTest(args=args):
                result = self.run_with(args, stdin=stdin,
                                       binary="bash" if args[0] == "-c" else None)
                self.assertRefused(result, f"voiceqa: input file {problem}\n".encode())


class WavContainers(HostileTestCase):
    def test_question_files_send_their_samples_alone_or_are_refused(self):
        samples = FIXTURE[:9600]
        cases = [
            # name, file content, body expected or the problem reported
            ("a LIST chunk after the samples", wav(samples, after=LIST_CHUNK), samples),
            ("a LIST chunk after odd samples", wav(samples[:-1], after=b"\0" + LIST_CHUNK),
             samples[:-2]),
            ("RF64", wav(samples, tag=b"RF64", data_size=0xFFFFFFFF),
             "is an RF64 WAV file, which is not supported; convert it to a 16-bit PCM WAV file"),
            ("RIFX", wav(samples, tag=b"RIFX"),
             "is a big-endian (RIFX) WAV file, which is not supported; convert it to a 16-bit "
             "PCM WAV file"),
            ("0 channels", wav(samples, channels=0), "has 0 channels"),
            ("sample rate 0", wav(samples, rate=0), "has sample rate 0"),
        ]
        for name, content, expected in cases:
            for via_stdin in (False, True):
                with self.subTest(name, via_stdin=via_stdin):
                    self.mock.requests.clear()
                    path = self.workdir.write("question.wav", content)
                    result = self.run_with(["-i", "-" if via_stdin else path],
                                           stdin=content if via_stdin else None)
                    if isinstance(expected, str):
                        shown = "-" if via_stdin else path
                        self.assertRefused(
                            result, f"voiceqa: input file '{shown}' {expected}\n".encode())
                        continue
                    self.assertEqual(result.status, 0, result.stderr)
                    self.assertNoProblems()
                    self.assertEqual(self.requests("listen")[0].body, expected)

    def test_answer_audio_plays_its_samples_alone(self):
        audio = pcm_tone(0.02)
        exact = struct.pack("<4sI4s", b"RIFF", 36 + len(audio) + len(LIST_CHUNK), b"WAVE") + \
            wav_header()[12:40] + struct.pack("<I", len(audio))
        cases = [
            # name, reply, how it is sent
            ("a streamed header", wav_header() + audio, {}),
            ("a streamed header split over network chunks", wav_header() + audio,
             {"chunked": True, "chunk_size": 7, "chunk_delay": 0.002}),
            ("a LIST chunk after the samples", exact + audio + LIST_CHUNK, {}),
            ("a LIST chunk after the samples, in small chunks", exact + audio + LIST_CHUNK,
             {"chunked": True, "chunk_size": 5, "chunk_delay": 0.002}),
            ("no header, in small chunks", audio,
             {"chunked": True, "chunk_size": 3, "chunk_delay": 0.002}),
        ]
        for name, body, sending in cases:
            for args in ((), ("--stream",)):
                with self.subTest(name, args=args):
                    if os.path.exists(self.workdir.played):
                        os.remove(self.workdir.played)
                    self.mock.set_reply("speak", Reply(body=body, **sending))
                    result = self.run_with(args)
                    self.assertEqual(result.status, 0, result.stderr)
                    self.assertPlayed(result, audio)


class AnswerFiles(HostileTestCase):
    def test_a_full_disk_keeps_the_previous_answer(self):
        full = self.mount_small_filesystem("full")
        previous = b"the previous answer" * 50
        target = os.path.join(full, "answer.wav")
        with open(target, "wb") as f:
            f.write(previous)
        self.mock.set_reply("speak", Reply(body=pcm_tone(1.0)))  # more than the disk holds
        result = self.run_with(["-o", "full/answer.wav"])
        self.assertEqual(result.status, 1)
        self.assertEqual(result.stderr, b"voiceqa: cannot write the answer audio to "
                                        b"'full/answer.wav': No space left on device\n")
        self.assertEqual(os.listdir(full), ["answer.wav"])
        with open(target, "rb") as f:
            self.assertEqual(f.read(), previous)

    def test_the_output_is_checked_before_the_turn(self):
        os.mkdir(os.path.join(self.workdir.path, "adir"))
        if os.geteuid() == 0:
            locked, reason = "/sys", b"Permission denied"  # even root cannot create files here
        else:
            locked, reason = os.path.join(self.workdir.path, "locked"), b"Permission denied"
            os.mkdir(locked, 0o555)
        cases = [
            ("adir", b"Is a directory"),
            ("adir/", b"Is a directory"),
            (os.path.join(locked, "answer.wav"), reason),
            ("", b"No such file or directory"),
        ]
        for path, reason in cases:
            with self.subTest(path):
                result = self.run_with(["-o", path])
                self.assertRefused(result, b"voiceqa: cannot write the answer audio to '%s': %s\n"
                                   % (path.encode(), reason))
                self.assertEqual(self.temporaries(), [])

    def test_streams_are_written_through_and_links_kept(self):
        audio = pcm_tone(0.1)
        self.mock.set_reply("speak", Reply(body=audio))
        real = self.workdir.write("real.pcm", b"old")
        link = os.path.join(self.workdir.path, "link.pcm")
        os.symlink(real, link)
        result = self.run_with(["-o", "link.pcm"])
        self.assertEqual(result.status, 0, result.stderr)
        self.assertTrue(os.path.islink(link))
        self.assertEqual(self.workdir.read("real.pcm"), audio)

        result = self.run_with(["-o", "/dev/null"])
        self.assertEqual(result.status, 0, result.stderr)
        self.assertTrue(os.path.exists("/dev/null") and not os.path.isfile("/dev/null"))
        self.assertEqual([n for n in os.listdir("/dev") if n.startswith("null.")], [])


class Signals(HostileTestCase):
    def recording_started(self):
        return self.temporaries() != []

    def test_no_temporary_file_survives_a_signal(self):
        cases = [
            # signals sent during the recording, exit statuses expected
            ([signal.SIGHUP], {129}),
            # The second ends it at once; which of the two is handled last is the kernel's choice.
            ([signal.SIGINT, signal.SIGTERM], {130, 143}),
            ([signal.SIGHUP, signal.SIGINT], {129, 130}),
            ([signal.SIGUSR1], {-signal.SIGUSR1}),
        ]
        for signals, statuses in cases:
            with self.subTest(signals=signals):
                if UNDER_VALGRIND and signals != [signal.SIGHUP]:
                    self.skipTest("valgrind reports the descriptors open when the process ends")
                for name in self.temporaries() + ["output.pcm"]:
                    if os.path.exists(os.path.join(self.workdir.path, name)):
                        os.remove(os.path.join(self.workdir.path, name))
                proc = start(self.workdir, self.mock, binary=FAULT_BINARY,
                             env={"VOICEQA_TEST_ALSA_FAULTS": "readi=delay:20"})
                try:
                    self.assertTrue(wait_until(self.recording_started))
                    for signal_number in signals:
                        proc.send_signal(signal_number)
                    result = finish(self.workdir, proc, timeout=10)
                finally:
                    if proc.poll() is None:
                        proc.kill()
                        proc.wait()
                self.assertIn(result.status, statuses, result.stderr)
                self.assertEqual(self.temporaries(), [])
                self.assertEqual(self.mock.requests, [])
                if signals == [signal.SIGHUP]:
                    self.assertTrue(result.stderr.endswith(b"voiceqa: interrupted\n"),
                                    result.stderr)
                    self.assertEqual(result.recorded, FIXTURE[:len(result.recorded)])


class CaptureMessages(HostileTestCase):
    def test_each_failure_names_what_failed(self):
        setup = (b"voiceqa: capture device hw:3 could not be set up for recording; choose "
                 b"another with --capture-device\n")
        cases = [
            # fault script, command line, standard error expected
            ("", ["-D", "nosuchdevice"],
             b"voiceqa: capture device nosuchdevice cannot be opened: No such file or "
             b"directory; choose another with --capture-device (--list-devices shows them)\n"),
            ("open_capture=ebusy", [],
             b"voiceqa: capture device hw:3 is busy: another program is using it; close it or "
             b"choose another device\n"),
            ("info=eio", [], setup),
        ]
        for faults, args, stderr in cases:
            with self.subTest(faults=faults, args=args):
                result = self.run_with(args, binary=FAULT_BINARY,
                                       env={"VOICEQA_TEST_ALSA_FAULTS": faults})
                self.assertEqual(result.status, 1)
                self.assertEqual(result.stderr, stderr)
                self.assertEqual(self.mock.requests, [])

    def test_saving_the_recording_names_the_step_that_failed(self):
        elsewhere = os.path.join(self.workdir.path, "elsewhere")
        os.makedirs(os.path.join(elsewhere, "output.pcm"))
        result = self.run_with([], cwd=elsewhere)
        self.assertEqual(result.status, 1)
        self.assertEqual(result.stderr, b"voiceqa: renaming the recording to output.pcm failed: "
                                        b"Is a directory\n")
        self.assertEqual(self.temporaries(elsewhere), [])
        self.assertEqual(self.mock.requests, [])

        # Transcribed live, the recording is put in place while the answer goes on: that it
        # could not be still fails the turn, and leaves nothing behind.
        self.mock.live = Live(transcripts=["what is the capital of france"])
        result = self.run_with(["--stream"], cwd=elsewhere)
        self.assertEqual(result.status, 1)
        self.assertTrue(result.stderr.endswith(b"voiceqa: renaming the recording to output.pcm "
                                               b"failed: Is a directory\n"), result.stderr)
        self.assertEqual(self.temporaries(elsewhere), [])
        self.mock.live = None
        self.mock.forget()

        full = self.mount_small_filesystem("full")
        with open(os.path.join(full, "output.pcm"), "wb") as f:
            f.write(b"the previous recording")
        result = self.run_with([], cwd=full)
        self.assertEqual(result.status, 1)
        self.assertEqual(result.stderr, b"voiceqa: writing the recording to output.pcm failed: "
                                        b"No space left on device\n")
        self.assertEqual(self.temporaries(full), [])
        with open(os.path.join(full, "output.pcm"), "rb") as f:
            self.assertEqual(f.read(), b"the previous recording")
        self.assertEqual(self.mock.requests, [])


if __name__ == "__main__":
    unittest.main()
