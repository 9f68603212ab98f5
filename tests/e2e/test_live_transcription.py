"""Live transcription: the question streamed over the listen socket while it is recorded, in a
room that runs in real time; the upload of the recording whenever the socket lets it down."""
import os
import re
import signal
import subprocess
import tempfile
import unittest

from harness import (DEEPGRAM_KEY, ANTHROPIC_KEY, SLOWDOWN, MockService, Reply, TurnTestCase, finish,
                     run, start, wait_until, Workdir)
from mock_service import Live, listen_body, pcm_tone
from test_hostile_services import LoggingProxy

SPEECH = os.path.join(os.path.dirname(__file__), "..", "data", "speech")
with open(os.path.join(SPEECH, "question_after_silence.pcm"), "rb") as f:
    QUESTION = f.read()  # half a second of room, speech until 2.18 s, then quiet
SPEECH_END_S = 104461 / 48000
QUESTION_TEXT = "what is the capital of france"
FRAME_BYTES_20MS = 48000 * 2 // 50
FRAME_BYTES_100MS = 48000 * 2 // 10


def transcript_lines(result):
    return [line for line in result.stdout.split(b"\n") if line.startswith(b"Transcript: ")]


class LiveCase(TurnTestCase):
    realtime = True

    def setUp(self):
        super().setUp()
        self.workdir.write("fixture.pcm", QUESTION)
        self.mock.live = Live(transcripts=[QUESTION_TEXT])

    def listen(self, args=(), env=None):
        return self.run_turn(args=["--stream", "--stop-on-silence", *args], env=env)

    def session(self):
        self.assertEqual(len(self.mock.live_sessions), 1, "one socket")
        return self.mock.live_sessions[0]


class LiveTranscription(LiveCase):
    # Under valgrind, which runs one thread at a time, the program cannot keep up with a room
    # in real time and loses what it missed; there the protocol is checked on the fast devices.
    realtime = SLOWDOWN == 1

    def test_sent_while_speaking_and_transcribed_from_the_finals(self):
        # The upload would give other words: the transcript shows which path it took.
        self.mock.set_reply("listen", Reply(body=listen_body("words of the upload")))
        result = self.listen(args=["-v"])
        self.assertEqual(result.status, 0, result.stderr)
        session = self.session()
        self.assertEqual(session.problems, [])
        self.assertEqual(self.requests("listen"), [], "nothing uploaded")
        self.assertEqual(transcript_lines(result), [b"Transcript: " + QUESTION_TEXT.encode()])
        finals = [doc["channel"]["alternatives"][0]["transcript"] for _, doc in session.sent
                  if doc.get("type") == "Results" and doc["is_final"]]
        self.assertEqual(len(finals), 2)
        self.assertEqual(" ".join(finals), QUESTION_TEXT)
        self.assertIn(b"voiceqa: live transcription: interim: what\n", result.stderr)

        # The first frame arrived while the fixture was still speaking.
        if self.realtime:
            capture = self.workdir.device_log(self.workdir.capture_log)
            first_audio = session.audio[0][0]
            self.assertLess(first_audio, capture.started + SPEECH_END_S)
        # The whole recording went, in frames of 20 to 100 ms, then Finalize, then the end.
        self.assertEqual(session.audio_bytes, len(result.recorded))
        for _, size in session.audio[:-1]:
            self.assertGreaterEqual(size, FRAME_BYTES_20MS)
            self.assertLessEqual(size, FRAME_BYTES_100MS)
        self.assertEqual([kind for _, kind in session.messages], ["Finalize", "CloseStream"])
        self.assertGreater(session.times("Finalize")[0], session.audio[-1][0])
        self.assertEqual(session.client_close, 1000)

    def test_timings_report_the_live_exchange(self):
        result = self.listen(args=["--timings"])
        self.assertEqual(result.status, 0, result.stderr)
        self.assertRegex(result.stderr.decode(),
                         r"voiceqa: timings: live listen connect \d+\.\d{3} s, first word "
                         r"\d+\.\d{3} s, Finalize to transcript (\d+\.\d{3}) s\n")
        final_s = float(re.search(rb"Finalize to transcript (\S+) s", result.stderr).group(1))
        self.assertGreaterEqual(final_s, self.mock.live.final_delay)

    def test_the_end_of_speech_the_service_called_is_not_waited_for_again(self):
        # The service calls the end of speech (endpointing) before the detector ends the
        # recording; Finalize's own result is slow to come back, so waiting is waiting for
        # the half second after Finalize that stands for it.
        with open(os.path.join(SPEECH, "question_with_pause.pcm"), "rb") as f:
            paused = f.read()  # speech until 3.28 s, with a pause of 0.40 s from 1.90 s
        cases = [
            # fixture, waits for Finalize's result
            (QUESTION, False),
            # The service called it in the pause, but the speaker went on after it.
            (paused, True),
        ]
        for fixture, waits in cases:
            with self.subTest(waits=waits):
                self.mock.forget()
                self.mock.live_sessions.clear()
                self.mock.live = Live(transcripts=[QUESTION_TEXT], endpointing=0.3,
                                      final_delay=1.5)
                self.workdir.write("fixture.pcm", fixture)
                result = self.listen(args=["--timings"])
                self.assertEqual(result.status, 0, result.stderr)
                self.assertEqual(transcript_lines(result),
                                 [b"Transcript: " + QUESTION_TEXT.encode()])
                final_s = float(re.search(rb"Finalize to transcript (\S+) s",
                                          result.stderr).group(1))
                if waits:  # the half second, as the program's clock and the report's differ
                    self.assertGreaterEqual(final_s, 0.45)
                else:
                    self.assertLess(final_s, 0.4)
                self.assertEqual(self.session().problems, [])
                self.assertEqual(self.requests("listen"), [], "nothing uploaded")

    def test_each_failure_of_the_socket_falls_back_to_the_upload(self):
        cases = [
            # what the socket does, environment, what -v says
            (Live(refuse=500), {}, r"refused the socket with HTTP 500"),
            (Live(refuse="drop"), {}, r"upgrade: "),
            (Live(behaviour="close_1011", close_after=0.5), {}, r"closed the socket with 1011"),
            (Live(behaviour="no_final"), {"VOICEQA_STALL_TIMEOUT": "1"},
             r"no final transcript within 1 s"),
            (Live(idle_timeout=0.3, final_delay=2.0), {}, r"closed the socket with 1011 NET-0001"),
        ]
        for live, env, said in cases:
            with self.subTest(live=live):
                self.mock.forget()
                self.mock.live_sessions.clear()
                self.mock.live = live
                result = self.listen(args=["-v"], env=env)
                self.assertEqual(result.status, 0, result.stderr)
                self.assertEqual(transcript_lines(result),
                                 [b"Transcript: " + QUESTION_TEXT.encode()])
                self.assertEqual(len(self.requests("listen")), 1, "uploaded once")
                self.assertRegex(result.stderr.decode(), r"voiceqa: live transcription: .*" + said
                                 + r".*; uploading the recording instead\n")
                upload = self.requests("listen")[0]
                self.assertEqual(upload.body, result.recorded, "the recording, whole")
                self.assertNoProblems()

    def test_a_refused_key_is_the_key_error(self):
        for live, status, text in [
                (Live(), 401, b"Invalid credentials."),
                (Live(refuse=403), 403, b"Forbidden")]:
            with self.subTest(status=status):
                self.mock.forget()
                self.mock.live = live
                env = {"DEEPGRAM_API_KEY": "dg-wrong-key"} if status == 401 else None
                result = self.listen(env=env)
                self.assertEqual(result.status, 1)
                self.assertIn(b"voiceqa: speech service: HTTP %d: " % status + text, result.stderr)
                self.assertTrue(result.stderr.endswith(b"unable to get transcript"), result.stderr)
                self.assertEqual(self.requests("listen"), [], "no upload after a refused key")
                self.assertEqual(transcript_lines(result), [])


class LiveInterrupt(LiveCase):
    def test_ctrl_c_while_listening_live(self):
        proc = start(self.workdir, self.mock, args=["--stream", "--stop-on-silence"])
        self.assertTrue(wait_until(lambda: self.mock.live_sessions and
                                   self.mock.live_sessions[0].audio_bytes > FRAME_BYTES_100MS))
        proc.send_signal(signal.SIGINT)
        result = finish(self.workdir, proc)
        self.assertEqual(result.status, 130, result.stderr)
        self.assertEqual(result.stderr, b"voiceqa: interrupted\n")
        session = self.session()
        self.assertTrue(wait_until(lambda: session.ended_at is not None), "socket left open")
        self.assertEqual(self.requests("listen"), [])
        # What was heard before the signal is kept, as sent.
        self.assertIsNotNone(result.recorded)
        self.assertGreaterEqual(len(result.recorded), session.audio_bytes)
        if SLOWDOWN == 1:  # under valgrind the room overruns, and loses what it heard meanwhile
            self.assertEqual(result.recorded, QUESTION[:len(result.recorded)])


class LiveConversation(LiveCase):
    @unittest.skipIf(SLOWDOWN > 1, "the room runs in real time, which the program cannot keep "
                                   "up with under valgrind")
    def test_one_socket_kept_alive_through_a_long_answer(self):
        # Closed after 5 s without audio or KeepAlive; the answer plays for 7 s.
        self.workdir.write("fixture.pcm", QUESTION * 2)
        self.mock.live = Live(transcripts=[QUESTION_TEXT, "goodbye"], idle_timeout=5)
        self.mock.queue("speak", Reply(body=pcm_tone(7), content_type="audio/l16"))
        result = self.run_turn(args=["-c"], timeout=120)
        self.assertEqual(result.status, 0, result.stderr)
        self.assertEqual(transcript_lines(result),
                         [b"Transcript: " + QUESTION_TEXT.encode(), b"Transcript: goodbye"])
        session = self.session()
        self.assertEqual(session.problems, [])
        self.assertEqual(self.requests("listen"), [])
        self.assertEqual(session.mock_close, 1000, "closed only after CloseStream")
        kinds = [kind for _, kind in session.messages]
        self.assertEqual([k for k in kinds if k != "KeepAlive"],
                         ["Finalize", "Finalize", "CloseStream"])
        keep_alives = session.times("KeepAlive")
        self.assertGreaterEqual(len(keep_alives), 1)
        # No quiet stretch reached the service's limit.
        heard = sorted([t for t, _ in session.audio] + keep_alives)
        self.assertLess(max(b - a for a, b in zip(heard, heard[1:])), 4.5)


class LiveThroughAProxy(TurnTestCase):
    def test_a_remote_socket_goes_only_through_a_tunnel(self):
        proxy = LoggingProxy()
        self.addCleanup(proxy.stop)
        result = self.run_turn(args=["--stream", "-v", "--seconds", "1"],
                               env={"HTTPS_PROXY": proxy.url,
                                    "DEEPGRAM_BASE_URL": "https://api.voiceqa.invalid"})
        self.assertEqual(result.status, 1)
        self.assertRegex(result.stderr.decode(), r"voiceqa: live transcription: the proxy refused "
                                                 r"the tunnel: .*; uploading the recording instead")
        self.assertGreaterEqual(len(proxy.received), 2)  # the socket's, then the upload's tries
        for data in proxy.received:
            self.assertTrue(data.startswith(b"CONNECT api.voiceqa.invalid:443 HTTP/1.1\r\n"), data)
            self.assertTrue(data.endswith(b"\r\n\r\n"), data)
            self.assertNotIn(DEEPGRAM_KEY.encode(), data)
            self.assertNotIn(b"Authorization", data)


def make_certificates(directory):
    """A CA and a certificate it signs for localhost and 127.0.0.1; returns (ca, cert, key)."""
    ca, ca_key = os.path.join(directory, "ca.pem"), os.path.join(directory, "ca.key")
    cert, key = os.path.join(directory, "server.pem"), os.path.join(directory, "server.key")
    request = os.path.join(directory, "server.csr")
    extensions = os.path.join(directory, "server.ext")
    with open(extensions, "w") as f:
        f.write("subjectAltName=DNS:localhost,IP:127.0.0.1\n")
    quiet = {"stdout": subprocess.DEVNULL, "stderr": subprocess.DEVNULL, "check": True}
    subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", ca_key,
                    "-out", ca, "-days", "2", "-subj", "/CN=voiceqa test CA"], **quiet)
    subprocess.run(["openssl", "req", "-newkey", "rsa:2048", "-nodes", "-keyout", key, "-out",
                    request, "-subj", "/CN=localhost"], **quiet)
    subprocess.run(["openssl", "x509", "-req", "-in", request, "-CA", ca, "-CAkey", ca_key,
                    "-CAcreateserial", "-out", cert, "-days", "2", "-extfile", extensions], **quiet)
    return ca, cert, key


class LiveOverTls(unittest.TestCase):
    """wss:// to a mock with a certificate of the test's own making."""

    @classmethod
    def setUpClass(cls):
        cls.certificates = tempfile.mkdtemp(prefix="voiceqa-tls-")
        cls.ca, cls.cert, cls.key = make_certificates(cls.certificates)

    def setUp(self):
        self.workdir = Workdir()
        self.addCleanup(self.workdir.remove)
        self.mock = MockService(deepgram_key=DEEPGRAM_KEY, anthropic_key=ANTHROPIC_KEY,
                                tls=(self.cert, self.key))
        self.addCleanup(self.mock.stop)
        self.mock.live = Live(transcripts=[QUESTION_TEXT])

    def test_trusted_through_the_same_setting_as_the_requests(self):
        result = run(self.workdir, self.mock, args=["--stream"],
                     env={"CURL_CA_BUNDLE": self.ca})
        self.assertEqual(result.status, 0, result.stderr)
        self.assertEqual(transcript_lines(result), [b"Transcript: " + QUESTION_TEXT.encode()])
        self.assertEqual(len(self.mock.live_sessions), 1)
        self.assertEqual(self.mock.live_sessions[0].problems, [])
        self.assertEqual([r.route for r in self.mock.requests], ["messages", "speak"])
        self.assertIn("localhost", self.mock.server_names, "the host named in SNI")

    def test_untrusted_fails_the_socket_then_the_upload(self):
        result = run(self.workdir, self.mock, args=["--stream", "-v"])
        self.assertEqual(result.status, 1)
        self.assertRegex(result.stderr.decode(),
                         r"voiceqa: live transcription: TLS handshake: .*certificate verify "
                         r"failed.*; uploading the recording instead\n")
        self.assertIn(b"curl failed: SSL peer certificate or SSH remote key was not OK "
                      b"(speech service at localhost, not retried)\n",
                      result.stderr)
        self.assertEqual(self.mock.live_sessions, [])
        self.assertEqual(self.mock.requests, [])


if __name__ == "__main__":
    unittest.main()
