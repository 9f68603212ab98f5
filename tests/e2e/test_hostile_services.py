"""Services and networks that misbehave on purpose: proxies, replies that are not what they
claim, answers with nothing in them, and transfers that stop moving."""
import ctypes
import gzip
import os
import shutil
import socket
import struct
import tempfile
import threading
import time
import unittest

from harness import (ANTHROPIC_KEY, BINARY, DEEPGRAM_KEY, SLOWDOWN, MockService, Reply,
                     TurnTestCase, Workdir, memory_limit_holds, run, wait_until)
from mock_service import (DEFAULT_ANSWER, Live, anthropic_error, deepgram_error, listen_body,
                          messages_body, pcm_tone)

REMOTE = "https://api.voiceqa.invalid"
SPEECH = os.path.join(os.path.dirname(__file__), "..", "data", "speech")


class LoggingProxy:
    """An HTTP proxy on loopback that forwards nothing: it keeps every byte a client sends
    and refuses each request, so a test can see what would have left the machine."""

    def __init__(self):
        self.received = []  # the bytes of each connection
        self._lock = threading.Lock()
        self._server = socket.create_server(("127.0.0.1", 0))
        self._server.settimeout(0.05)
        self.url = "http://127.0.0.1:%d" % self._server.getsockname()[1]
        self._stopping = threading.Event()
        self._thread = threading.Thread(target=self._serve, daemon=True)
        self._thread.start()

    def _serve(self):
        while not self._stopping.is_set():
            try:
                conn, _ = self._server.accept()
            except TimeoutError:
                continue
            threading.Thread(target=self._refuse, args=(conn,), daemon=True).start()

    def _refuse(self, conn):
        data = b""
        # A slow client (under valgrind) may take a while to send its head after connecting.
        conn.settimeout(10)
        try:
            # A request head, and whatever body follows it soon after.
            while b"\r\n\r\n" not in data:
                piece = conn.recv(65536)
                if not piece:
                    break
                data += piece
            conn.settimeout(0.5)
            try:
                while piece := conn.recv(65536):
                    data += piece
            except TimeoutError:
                pass
            conn.sendall(b"HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\nConnection: close\r\n\r\n")
        except OSError:
            pass
        finally:
            conn.close()
            with self._lock:
                self.received.append(data)

    def stop(self):
        self._stopping.set()
        self._thread.join()
        self._server.close()


class Proxies(TurnTestCase):
    def setUp(self):
        super().setUp()
        self.proxy = LoggingProxy()
        self.addCleanup(self.proxy.stop)

    def assertNoKeyLeft(self):
        for data in self.proxy.received:
            for secret in (DEEPGRAM_KEY.encode(), ANTHROPIC_KEY.encode(), b"x-api-key",
                           b"Authorization"):
                self.assertNotIn(secret, data)

    def test_a_loopback_service_is_never_reached_through_a_proxy(self):
        cases = [
            {"http_proxy": self.proxy.url},
            {"HTTP_PROXY": self.proxy.url},
            {"ALL_PROXY": self.proxy.url},
            {"all_proxy": self.proxy.url},
            {"https_proxy": self.proxy.url, "HTTPS_PROXY": self.proxy.url},
            # The user's own exceptions name other hosts: loopback is still spared.
            {"http_proxy": self.proxy.url, "ALL_PROXY": self.proxy.url,
             "NO_PROXY": "example.com", "no_proxy": "example.com"},
            {"ALL_PROXY": self.proxy.url, "http_proxy": self.proxy.url,
             "DEEPGRAM_BASE_URL": self.mock.url.replace("127.0.0.1", "localhost"),
             "ANTHROPIC_BASE_URL": self.mock.url.replace("127.0.0.1", "localhost")},
        ]
        for env in cases:
            with self.subTest(env=sorted(env)):
                self.mock.requests.clear()
                self.proxy.received.clear()
                result = self.run_turn(env=env)
                self.assertEqual(self.proxy.received, [])
                self.assertEqual(result.status, 0, result.stderr)
                self.assertEqual([r.route for r in self.mock.requests],
                                 ["listen", "messages", "speak"])
                self.assertNoProblems()
                self.assertIsNotNone(result.played)

    def test_a_remote_service_is_reached_only_through_a_tunnel(self):
        cases = [
            # variable, the base URL that names the remote host, arguments
            ("HTTPS_PROXY", "DEEPGRAM_BASE_URL", ()),
            ("https_proxy", "DEEPGRAM_BASE_URL", ()),
            ("ALL_PROXY", "DEEPGRAM_BASE_URL", ()),
            ("all_proxy", "ANTHROPIC_BASE_URL", ("--text", "what is the capital of france")),
            ("HTTPS_PROXY", "ANTHROPIC_BASE_URL", ("--text", "what is the capital of france")),
        ]
        for variable, base, args in cases:
            with self.subTest(variable=variable, base=base):
                self.proxy.received.clear()
                result = self.run_turn(env={variable: self.proxy.url, base: REMOTE}, args=args)
                self.assertEqual(result.status, 1)
                self.assertNotEqual(self.proxy.received, [])
                for data in self.proxy.received:
                    self.assertTrue(data.startswith(b"CONNECT api.voiceqa.invalid:443 HTTP/1.1\r\n"),
                                    data[:200])
                    self.assertTrue(data.endswith(b"\r\n\r\n"), "a body followed the CONNECT")
                self.assertNoKeyLeft()


class SpeakRepliesThatAreNotAudio(TurnTestCase):
    def test_a_reply_without_audio_plays_nothing_and_fails(self):
        audio = pcm_tone(0.1)
        not_audio = b"voiceqa: speech service: the reply is %s, not audio"
        cases = [
            # name, the speak reply, the line on standard error (none: it plays)
            ("200, empty", Reply(body=b""), b"voiceqa: speech service: the reply holds no audio\n"),
            ("204", Reply(status=204), b"voiceqa: speech service: the reply holds no audio\n"),
            ("JSON error under 200",
             Reply(body=deepgram_error("INTERNAL", "Voice unavailable."),
                   content_type="application/json; charset=utf-8"),
             not_audio % b"application/json" + b": Voice unavailable.\n"),
            ("JSON without a message", Reply(body=b'{"ok":true}', content_type="application/json"),
             not_audio % b"application/json" + b"\n"),
            ("problem JSON", Reply(body=b'{"title":"x"}', content_type="application/problem+json"),
             not_audio % b"application/problem+json" + b"\n"),
            ("an HTML page", Reply(body=b"<html>" + b"x" * 200_000, content_type="text/html"),
             not_audio % b"text/html" + b"\n"),
            ("gzip", Reply(body=gzip.compress(audio), headers={"Content-Encoding": "gzip"}),
             b"voiceqa: speech service: the reply is gzip-encoded, which was not asked for\n"),
            ("gzip, chunked",
             Reply(body=gzip.compress(audio), headers={"content-encoding": "GZIP"}, chunked=True),
             b"voiceqa: speech service: the reply is GZIP-encoded, which was not asked for\n"),
            ("identity encoding", Reply(body=audio, headers={"Content-Encoding": "identity"}), None),
            ("JSON, identity encoding",
             Reply(body=b"{}", content_type="application/json",
                   headers={"Content-Encoding": "identity"}), not_audio % b"application/json" + b"\n"),
            ("octet stream", Reply(body=audio, content_type="application/octet-stream"), None),
        ]
        for args in ((), ("--stream",), ("-o", "answer.raw")):
            for name, reply, err in cases:
                with self.subTest(name, args=args):
                    if os.path.exists(self.workdir.played):
                        os.remove(self.workdir.played)
                    self.workdir.write("answer.raw", b"before")
                    self.mock.requests.clear()
                    self.mock.set_reply("speak", reply)
                    result = self.run_turn(args=args)
                    self.assertEqual(self.mock.count("speak"), 1)
                    self.assertNoProblems()
                    written = self.workdir.read("answer.raw")
                    if err is None:
                        self.assertEqual(result.status, 0, result.stderr)
                        self.assertEqual(result.stderr, b"")
                        if args[:1] == ("-o",):
                            self.assertEqual(written, audio)
                        else:
                            self.assertPlayed(result, audio)
                        continue
                    self.assertEqual(result.status, 1)
                    self.assertEqual(result.stderr, err)
                    # With --stream the speaker is tried before anything is asked, and is
                    # given nothing; otherwise it is never opened.
                    self.assertEqual(result.played, b"" if "--stream" in args else None,
                                     "the speaker was given something or opened")
                    self.assertEqual(written, b"before")
                    self.assertNotIn(b"received audio of", result.stdout)


class AnswerRepliesWithoutAnAnswer(TurnTestCase):
    def test_the_missing_answer_is_named(self):
        no_text = b"voiceqa: language model service: the reply holds no answer text"
        tool_only = messages_body(DEFAULT_ANSWER, leading_blocks=[
            {"type": "tool_use", "id": "toolu_01", "name": "lookup", "input": {}}]).replace(
            b',{"type":"text","text":"' + DEFAULT_ANSWER.encode() + b'"}', b"")
        cases = [
            ("a tool_use block only", tool_only, no_text + b"\n"),
            ("an error object under 200", anthropic_error("overloaded_error", "Overloaded"),
             no_text + b": Overloaded\n"),
            ("an empty body", b"", b"voiceqa: language model service: the reply is empty\n"),
            ('"text": 5', b'{"type":"message","content":[{"type":"text","text":5}]}',
             no_text + b"\n"),
            ("a cut body", messages_body(DEFAULT_ANSWER)[:60],
             b"voiceqa: language model service: the reply is not valid JSON\n"),
        ]
        for name, body, err in cases:
            with self.subTest(name):
                self.mock.requests.clear()
                self.mock.set_reply("messages", Reply(body=body))
                result = self.run_turn()
                self.assertEqual(result.status, 1)
                self.assertEqual(result.stderr, err)
                self.assertTrue(result.stdout.endswith(b"Parsing response: " + body + b" \n"),
                                result.stdout[-300:])
                self.assertEqual(self.mock.count("speak"), 0)
                self.assertIsNone(result.played)


class StallBound(TurnTestCase):
    def test_a_transfer_that_stops_moving_ends_at_the_stall_timeout(self):
        question = ("--text", "what is the capital of france")
        cases = [
            # route, the reply, arguments
            ("messages", Reply(behaviour="silent"), question),
            ("messages", Reply(behaviour="stall"), question),
            ("speak", Reply(behaviour="stall", body=pcm_tone(1.0)), question),
            ("speak", Reply(behaviour="stall", body=pcm_tone(1.0)), question + ("--stream",)),
            # The connection is kept busy; the answer stands still.
            ("messages", Reply(behaviour="ping_drip", stream_text="Paris is the capital of",
                               drip_interval=0.2), question + ("--stream",)),
            ("messages", Reply(behaviour="comment_drip", stream_text="Paris is the capital of",
                               drip_interval=0.2), question + ("--stream",)),
        ]
        for route, reply, args in cases:
            with self.subTest(route=route, behaviour=reply.behaviour, args=args):
                self.mock.requests.clear()
                self.mock.set_reply(route, reply)
                started = time.monotonic()
                result = self.run_turn(env={"VOICEQA_STALL_TIMEOUT": "2"}, args=args)
                elapsed = time.monotonic() - started
                self.mock.set_reply(route, Reply())
                # A whole answer that stalled before any of it was heard is spoken here instead.
                spoken_here = route == "speak" and "--stream" not in args
                service = b"speech" if route == "speak" else b"language model"
                where = b" (%s service at 127.0.0.1, not retried)" % service
                told = b"curl failed: Timeout was reached%s\n" % (
                    where if "--stream" in args else b"")
                self.assertEqual(result.status, 0 if spoken_here else 1)
                self.assertEqual(result.stderr, (b"voiceqa: spoke with the local voice instead: "
                                                 if spoken_here else b"") + told)
                self.assertGreaterEqual(elapsed, 2.0)
                self.assertLess(elapsed, 3.0 * SLOWDOWN)
                self.assertEqual(self.mock.count(route), 1, "a stall was retried")

    def test_an_answer_that_keeps_coming_ends_at_its_bound(self):
        # Words every half second, for ever: the stall clock never runs out.
        self.mock.set_reply("messages", Reply(behaviour="text_drip", drip_interval=0.5,
                                              stream_text="Paris is the capital of"))
        env = {"VOICEQA_STALL_TIMEOUT": "1", "VOICEQA_CONNECT_TIMEOUT": "1"}
        started = time.monotonic()
        result = self.run_turn(env=env, args=("--text", "what is the capital of france",
                                              "--stream"))
        elapsed = time.monotonic() - started
        self.assertEqual(result.status, 1)
        self.assertEqual(result.stderr, b"curl failed: Timeout was reached (language model "
                                        b"service at 127.0.0.1, not retried)\n")
        self.assertGreaterEqual(elapsed, 32.0)
        self.assertEqual(self.mock.count("messages"), 1, "retried")
        request = self.requests("messages")[0]
        self.assertTrue(wait_until(lambda: request.cancelled), "the stream went on")

    def test_a_handshake_that_never_ends_is_bound_by_the_connect_timeout(self):
        # Connections are taken but never answered: TLS cannot complete.
        server = socket.create_server(("127.0.0.1", 0))
        self.addCleanup(server.close)
        env = {"VOICEQA_STALL_TIMEOUT": "1", "VOICEQA_CONNECT_TIMEOUT": "3",
               "ANTHROPIC_BASE_URL": "https://127.0.0.1:%d" % server.getsockname()[1]}
        started = time.monotonic()
        result = self.run_turn(env=env, args=("--text", "what is the capital of france"))
        elapsed = time.monotonic() - started
        self.assertEqual(result.status, 1)
        self.assertEqual(result.stderr, b"curl failed: Timeout was reached\n")
        self.assertGreaterEqual(elapsed, 3.0)
        self.assertLess(elapsed, 4.0 * SLOWDOWN)


class LiveSocketText(TurnTestCase):
    def test_a_close_reason_reaches_the_terminal_escaped(self):
        self.mock.live = Live(behaviour="close_1011", close_reason="\x1b]0;owned\x07\u009b2J\x7f")
        result = self.run_turn(args=["--stream", "--seconds", "1", "-v"])
        self.assertEqual(result.status, 0, result.stderr)
        self.assertEqual(fallback_lines(result),
                         [b"voiceqa: live transcription: the service closed the socket with 1011 "
                          b"\\x1b]0;owned\\x07\\xc2\\x9b2J\\x7f; uploading the recording instead\n"])
        self.assertEqual(len(self.requests("listen")), 1)


class OpenCounter:
    """Counts the openings of a file, through inotify."""
    IN_CLOSE_NOWRITE, IN_OPEN = 0x10, 0x20

    def __init__(self, path):
        libc = ctypes.CDLL(None, use_errno=True)
        self._fd = libc.inotify_init1(os.O_NONBLOCK | os.O_CLOEXEC)
        # Closes are watched too, or two openings in a row would be told as one.
        if self._fd < 0 or libc.inotify_add_watch(self._fd, path.encode(),
                                                  self.IN_OPEN | self.IN_CLOSE_NOWRITE) < 0:
            raise OSError(ctypes.get_errno(), "inotify")

    def opens(self):
        count = 0
        try:
            data = os.read(self._fd, 65536)
        except BlockingIOError:
            return 0
        at = 0
        while at < len(data):
            _, mask, _, length = struct.unpack_from("iIII", data, at)
            count += bool(mask & self.IN_OPEN)
            at += 16 + length
        return count

    def close(self):
        os.close(self._fd)


class TrustReadOnce(unittest.TestCase):
    def test_the_socket_and_the_exchanges_share_one_reading_of_the_certificates(self):
        from test_live_transcription import make_certificates  # which imports this module
        directory = tempfile.mkdtemp(prefix="voiceqa-tls-")
        self.addCleanup(shutil.rmtree, directory, True)
        ca, cert, key = make_certificates(directory)
        bundle = OpenCounter(ca)
        self.addCleanup(bundle.close)
        workdir = Workdir()
        self.addCleanup(workdir.remove)
        mock = MockService(deepgram_key=DEEPGRAM_KEY, anthropic_key=ANTHROPIC_KEY, tls=(cert, key))
        self.addCleanup(mock.stop)
        mock.live = Live(transcripts=["what is the capital of france"])
        result = run(workdir, mock, args=["--stream"], env={"CURL_CA_BUNDLE": ca})
        self.assertEqual(result.status, 0, result.stderr)
        self.assertIn(b"Transcript: what is the capital of france\n", result.stdout)
        self.assertEqual(len(mock.live_sessions), 1)
        self.assertEqual([r.route for r in mock.requests], ["messages", "speak"])
        self.assertEqual(bundle.opens(), 1)


def fallback_lines(result):
    return [line + b"\n" for line in result.stderr.split(b"\n")
            if line.startswith(b"voiceqa: live transcription: ") and b"; uploading" in line]


@unittest.skipUnless(memory_limit_holds(), "no address space limit under valgrind or ASan")
class LiveSocketBounds(TurnTestCase):
    """A speech service that sends more than a client may hold, in a room that runs in real
    time, under a limit of the program's address space: the socket is dropped and the
    recording uploaded."""
    realtime = True
    memory_limit = 512 << 20  # a few times what a turn takes

    def setUp(self):
        super().setUp()
        with open(os.path.join(SPEECH, "question_after_silence.pcm"), "rb") as f:
            self.question = f.read()
        self.workdir.write("fixture.pcm", self.question)
        self.mock.set_reply("listen", Reply(body=listen_body("words of the upload")))

    def run_limited(self, args):
        return self.run_turn(binary="prlimit",
                             args=["--as=%d" % self.memory_limit, "--", BINARY, *args])

    def test_a_service_that_sends_too_much_is_dropped(self):
        said = "voiceqa: live transcription: %s; uploading the recording instead\n"
        cases = [
            # what the socket does, what -v says
            (Live(behaviour="flood"), "more than 4 MiB of messages left unread"),
            (Live(behaviour="flood", flood_interval=0.03), "the transcript passed 4 MiB"),
            (Live(behaviour="huge"),
             "reading: The WebSocket message exceeded the locally configured limit"),
        ]
        for live, reason in cases:
            with self.subTest(reason):
                self.mock.forget()
                self.mock.live_sessions.clear()
                self.mock.live = live
                result = self.run_limited(["--stream", "--stop-on-silence", "-v"])
                self.assertEqual(result.status, 0, result.stderr[-2000:])
                self.assertEqual(fallback_lines(result), [(said % reason).encode()])
                self.assertIn(b"Transcript: words of the upload\n", result.stdout)
                self.assertEqual(self.requests("listen")[0].body, result.recorded)
                self.assertNoProblems()
                session = self.mock.live_sessions[0]
                self.assertTrue(wait_until(lambda: session.ended_at is not None), "left open")

    def test_what_piles_up_between_questions_drops_the_socket(self):
        # The first question is answered from the socket; while its answer is asked for and
        # spoken, the service floods; the second is uploaded, and ends the conversation.
        self.workdir.write("fixture.pcm", self.question * 2)
        self.mock.live = Live(transcripts=["what is the capital of france"],
                              behaviour="flood_between")
        self.mock.set_reply("listen", Reply(body=listen_body("goodbye")))
        self.mock.queue("speak", Reply(body=pcm_tone(1), content_type="audio/l16", delay=2))
        result = self.run_limited(["-c", "-v"])
        self.assertEqual(result.status, 0, result.stderr[-2000:])
        self.assertEqual([line for line in result.stdout.split(b"\n")
                          if line.startswith(b"Transcript: ")],
                         [b"Transcript: what is the capital of france", b"Transcript: goodbye"])
        self.assertEqual(fallback_lines(result),
                         [b"voiceqa: live transcription: more than 4 MiB of messages left unread; "
                          b"uploading the recording instead\n"])
        self.assertEqual(len(self.requests("listen")), 1)
        self.assertGreater(self.mock.live_sessions[0].flooded, 4 << 20)


if __name__ == "__main__":
    unittest.main()
