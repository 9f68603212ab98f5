# Checks that the loopback service judges requests and misbehaves the way the end-to-end tests rely on.
import http.client
import json
import os
import signal
import socket
import subprocess
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from mock_service import (TOO_LONG, MockService, Reply, make_certificate, messages_body,  # noqa: E402
                          messages_stream, pcm_tone)

LISTEN_PATH = "/v1/listen?encoding=linear16&sample_rate=16000&channels=1&model=nova-3"
LISTEN_HEADERS = {"Authorization": "Token dg-test-key", "Content-Type": "application/octet-stream"}
SPEAK_PATH = "/v1/speak?encoding=linear16&sample_rate=48000&container=none&model=aura-2-thalia-en"
SPEAK_HEADERS = {"Authorization": "Token dg-test-key", "Content-Type": "application/json"}
MESSAGES_HEADERS = {"content-type": "application/json", "x-api-key": "sk-ant-test",
                    "anthropic-version": "2023-06-01"}
QUESTION = json.dumps({"model": "claude-haiku-4-5", "max_tokens": 256,
                       "messages": [{"role": "user", "content": "what is the capital of france"}]})
AUDIO = b"\x01\x00" * 1600
STREAMED = json.dumps({**json.loads(QUESTION), "stream": True})


def read_events(body):
    """(event name, parsed data) for each event of a text/event-stream body."""
    events = []
    for block in body.decode("utf-8").replace("\r\n", "\n").split("\n\n"):
        fields = dict(line.split(": ", 1) for line in block.split("\n") if line and not line.startswith(":"))
        if "data" in fields:
            events.append((fields.get("event", "message"), json.loads(fields["data"])))
    return events


def streamed_text(events):
    return "".join(d["delta"]["text"] for n, d in events if n == "content_block_delta"
                   and d["delta"]["type"] == "text_delta")


class MockServiceTest(unittest.TestCase):
    def setUp(self):
        self.svc = MockService()
        self.addCleanup(self.svc.stop)

    def conn(self, timeout=5.0):
        c = http.client.HTTPConnection("127.0.0.1", self.svc.port, timeout=timeout)
        self.addCleanup(c.close)
        return c

    def call(self, c, path, body, headers):
        c.request("POST", path, body, headers)
        resp = c.getresponse()
        return resp, resp.read()

    def test_correct_requests_share_one_connection_and_get_recorded_bodies(self):
        c = self.conn()
        resp, body = self.call(c, LISTEN_PATH, AUDIO, LISTEN_HEADERS)
        self.assertEqual(resp.status, 200)
        self.assertTrue(resp.getheader("dg-request-id"))
        alt = json.loads(body)["results"]["channels"][0]["alternatives"][0]
        self.assertEqual(alt["transcript"], "what is the capital of france")

        resp, body = self.call(c, "/v1/messages", QUESTION, MESSAGES_HEADERS)
        self.assertEqual(resp.status, 200)
        self.assertTrue(resp.getheader("request-id").startswith("req_"))
        self.assertEqual(json.loads(body)["content"][0]["text"], "Paris is the capital of France.")

        resp, body = self.call(c, SPEAK_PATH, json.dumps({"text": "Paris."}), SPEAK_HEADERS)
        self.assertEqual(resp.status, 200)
        self.assertEqual(resp.getheader("content-type"), "audio/l16")
        self.assertEqual(body, pcm_tone(0.25))
        self.assertEqual(len(body), 24000)

        self.assertEqual(self.svc.connections, 1)
        self.assertEqual([r.problems for r in self.svc.requests], [[], [], []])
        self.assertEqual({r.connection_id for r in self.svc.requests}, {1})
        listen, messages, speak = self.svc.requests
        self.assertEqual(listen.info, {"sample_rate": 16000, "channels": 1, "model": "nova-3"})
        self.assertEqual(messages.info["question"], "what is the capital of france")
        self.assertEqual(speak.info["voice"], "aura-2-thalia-en")

    def test_wrong_keys_get_401_with_each_service_error(self):
        resp, body = self.call(self.conn(), LISTEN_PATH, AUDIO, {**LISTEN_HEADERS, "Authorization": "Token nope"})
        self.assertEqual(resp.status, 401)
        doc = json.loads(body)
        self.assertEqual((doc["err_code"], doc["err_msg"]), ("INVALID_AUTH", "Invalid credentials."))

        headers = {k: v for k, v in MESSAGES_HEADERS.items() if k != "x-api-key"}
        resp, body = self.call(self.conn(), "/v1/messages", QUESTION, headers)
        self.assertEqual(resp.status, 401)
        self.assertEqual(json.loads(body)["error"], {"type": "authentication_error", "message": "invalid x-api-key"})
        self.assertTrue(all(r.problems for r in self.svc.requests))

    def test_order_query_and_text_problems_get_400(self):
        c = self.conn()
        swapped = {"x-api-key": "sk-ant-test", "content-type": "application/json", "anthropic-version": "2023-06-01"}
        resp, body = self.call(c, "/v1/messages", QUESTION, swapped)
        self.assertEqual(resp.status, 400)
        self.assertEqual(json.loads(body)["error"]["type"], "invalid_request_error")
        self.assertIn("order", json.loads(body)["error"]["message"])

        resp, body = self.call(c, "/v1/listen?sample_rate=16000&encoding=linear16&channels=1", AUDIO,
                               LISTEN_HEADERS)
        self.assertEqual(resp.status, 400)
        self.assertIn("query must start", json.loads(body)["err_msg"])

        after = {"Content-Type": "application/octet-stream", "Authorization": "Token dg-test-key"}
        resp, _ = self.call(c, LISTEN_PATH, AUDIO[:-1], after)
        self.assertEqual(resp.status, 400)
        self.assertEqual(len(self.svc.requests[-1].problems), 2)

        resp, body = self.call(c, SPEAK_PATH, json.dumps({"text": "é" * 2001}), SPEAK_HEADERS)
        self.assertEqual((resp.status, json.loads(body)["err_msg"]), (400, TOO_LONG))

        # Left out, the container comes back as WAV rather than an error.
        resp, body = self.call(c, SPEAK_PATH.replace("&container=none", ""), '{"text":"hi"}', SPEAK_HEADERS)
        self.assertEqual((resp.status, body[:4], len(body)), (200, b"RIFF", 24044))

    def test_queued_replies_come_first_then_the_default(self):
        self.svc.queue("messages", Reply(status=529, headers={"retry-after": "0"}))
        c = self.conn()
        resp, body = self.call(c, "/v1/messages", QUESTION, MESSAGES_HEADERS)
        self.assertEqual((resp.status, resp.getheader("retry-after")), (529, "0"))
        self.assertEqual(json.loads(body)["error"]["type"], "overloaded_error")
        resp, _ = self.call(c, "/v1/messages", QUESTION, MESSAGES_HEADERS)
        self.assertEqual(resp.status, 200)
        self.assertEqual(self.svc.count("messages"), 2)

    def test_chunked_both_ways_and_expect_continue(self):
        self.svc.set_reply("speak", Reply(chunked=True, chunk_size=1000, chunk_delay=0.001))
        c = self.conn()
        c.request("POST", SPEAK_PATH, iter([b'{"text":', b'"hi"}']), SPEAK_HEADERS, encode_chunked=True)
        resp = c.getresponse()
        self.assertEqual(resp.getheader("transfer-encoding"), "chunked")
        self.assertEqual(resp.read(), pcm_tone(0.25))
        self.assertEqual(self.svc.requests[-1].info["text"], "hi")

        with socket.create_connection(("127.0.0.1", self.svc.port), timeout=5) as s:
            s.sendall(f"POST {LISTEN_PATH} HTTP/1.1\r\nHost: x\r\nAuthorization: Token dg-test-key\r\n"
                      f"Content-Type: application/octet-stream\r\nContent-Length: {len(AUDIO)}\r\n"
                      "Expect: 100-continue\r\n\r\n".encode())
            self.assertEqual(s.recv(100), b"HTTP/1.1 100 Continue\r\n\r\n")
            s.sendall(AUDIO)
            self.assertTrue(s.recv(100).startswith(b"HTTP/1.1 200 OK\r\n"))

    def test_broken_replies(self):
        self.svc.queue("listen", Reply(behaviour="truncate"), Reply(behaviour="reset"), Reply(behaviour="silent"))
        c = self.conn()
        c.request("POST", LISTEN_PATH, AUDIO, LISTEN_HEADERS)
        with self.assertRaises(http.client.IncompleteRead):
            c.getresponse().read()

        c = self.conn()
        c.request("POST", LISTEN_PATH, AUDIO, LISTEN_HEADERS)
        resp = c.getresponse()
        self.assertEqual(resp.status, 200)
        with self.assertRaises((ConnectionResetError, http.client.IncompleteRead)):
            resp.read()

        c = self.conn(timeout=0.3)
        c.request("POST", LISTEN_PATH, AUDIO, LISTEN_HEADERS)
        with self.assertRaises(TimeoutError):
            c.getresponse()
        # A stalled reply sends its head and half its body, then holds the connection open.
        self.svc.set_reply("speak", Reply(behaviour="stall", body=AUDIO))
        c = self.conn(timeout=0.3)
        c.request("POST", SPEAK_PATH, json.dumps({"text": "Paris."}), SPEAK_HEADERS)
        resp = c.getresponse()
        self.assertEqual((resp.status, resp.getheader("content-length")), (200, str(len(AUDIO))))
        self.assertEqual(resp.read(len(AUDIO) // 2), AUDIO[:len(AUDIO) // 2])
        with self.assertRaises(TimeoutError):
            resp.read(1)
        held = self.conn(timeout=5)
        self.svc.set_reply("messages", Reply(behaviour="silent"))
        held.request("POST", "/v1/messages", QUESTION, MESSAGES_HEADERS)
        time.sleep(0.1)
        started = time.monotonic()
        self.svc.stop()
        self.assertLess(time.monotonic() - started, 1.0)

    def test_close_on_accept_drops_the_next_connection_only(self):
        self.svc.queue("listen", Reply(behaviour="close_on_accept"))
        with self.assertRaises((http.client.RemoteDisconnected, ConnectionResetError)):
            self.call(self.conn(), LISTEN_PATH, AUDIO, LISTEN_HEADERS)
        resp, _ = self.call(self.conn(), LISTEN_PATH, AUDIO, LISTEN_HEADERS)
        self.assertEqual((resp.status, self.svc.connections, self.svc.count("listen")), (200, 2, 1))


    def test_a_stream_request_gets_events_of_the_vendor_shape(self):
        c = self.conn()
        resp, body = self.call(c, "/v1/messages", STREAMED, MESSAGES_HEADERS)
        self.assertEqual((resp.status, resp.getheader("content-type"), resp.getheader("transfer-encoding")),
                         (200, "text/event-stream; charset=utf-8", "chunked"))
        events = read_events(body)
        self.assertEqual([n for n, _ in events][:3], ["message_start", "content_block_start", "ping"])
        self.assertEqual([n for n, _ in events][-3:], ["content_block_stop", "message_delta", "message_stop"])
        self.assertEqual(events[0][1]["message"]["model"], "claude-haiku-4-5")
        self.assertIn("output_tokens", events[0][1]["message"]["usage"])
        self.assertEqual(streamed_text(events), "Paris is the capital of France.")
        self.assertTrue(all(len(d["delta"]["text"]) <= 3 for n, d in events if n == "content_block_delta"))
        self.assertIn(b'"text_delta","text":"Par"}  }', body)  # the service's padding
        req = self.svc.requests[-1]
        self.assertEqual((req.problems, req.info["stream"]), ([], True))
        self.assertEqual([n for n, _ in req.sent], [n for n, _ in events])
        self.assertEqual(req.sent, sorted(req.sent, key=lambda e: e[1]))

        # The same scripted answer to a request that does not stream is one JSON body.
        self.svc.set_reply("messages", messages_stream("Hi there."))
        resp, body = self.call(c, "/v1/messages", QUESTION, MESSAGES_HEADERS)
        self.assertEqual(json.loads(body)["content"], [{"type": "text", "text": "Hi there."}])
        # A gateway that does not stream answers a stream request with JSON.
        self.svc.set_reply("messages", Reply(body=messages_body("Plain.")))
        resp, body = self.call(c, "/v1/messages", STREAMED, MESSAGES_HEADERS)
        self.assertEqual((resp.getheader("content-type"), json.loads(body)["content"][0]["text"]),
                         ("application/json", "Plain."))

        for bad in (False, "true", 1):
            resp, body = self.call(c, "/v1/messages", json.dumps({**json.loads(QUESTION), "stream": bad}),
                                   MESSAGES_HEADERS)
            self.assertEqual(resp.status, 400)
            self.assertIn("stream must be true", json.loads(body)["error"]["message"])
        resp, _ = self.call(c, "/v1/messages", json.dumps({"stream": True, **json.loads(QUESTION)}), MESSAGES_HEADERS)
        self.assertEqual(resp.status, 400)

    def test_scripted_streams_pace_fail_and_cut(self):
        thinking = [{"type": "thinking", "thinking": "The user asks."}]
        self.svc.queue("messages",
                       messages_stream("Paris is big.", delta_size=4, error_after=2, leading_blocks=thinking,
                                       first_event_delay=0.2, event_delay=0.05),
                       messages_stream("Paris is big.", behaviour="truncate"))
        c = self.conn()
        started = time.monotonic()
        resp, body = self.call(c, "/v1/messages", STREAMED, MESSAGES_HEADERS)
        events = read_events(body)
        self.assertEqual([d["content_block"]["type"] for n, d in events if n == "content_block_start"],
                         ["thinking", "text"])
        self.assertEqual(streamed_text(events), "Paris is")
        self.assertEqual(events[-1], ("error", {"type": "error", "error": {"type": "overloaded_error",
                                                                              "message": "Overloaded"}}))
        sent = [at for _, at in self.svc.requests[-1].sent]
        self.assertGreater(sent[0] - (started - self.svc._t0), 0.19)
        self.assertTrue(all(b - a > 0.04 for a, b in zip(sent, sent[1:])))

        c = self.conn()
        c.request("POST", "/v1/messages", STREAMED, MESSAGES_HEADERS)
        with self.assertRaises(http.client.IncompleteRead):
            c.getresponse().read()

    def test_a_stream_left_by_its_client_is_marked_cancelled(self):
        slow = Reply(stream_text="Paris is the capital of France.", first_event_delay=0.05,
                     event_delay=0.05)
        self.svc.queue("messages", slow, slow)
        c = self.conn()
        c.request("POST", "/v1/messages", STREAMED, MESSAGES_HEADERS)
        c.getresponse().read(1)
        c.close()  # gone after the first bytes
        c = self.conn()
        self.call(c, "/v1/messages", STREAMED, MESSAGES_HEADERS)  # read to its end
        left, read = self.svc.requests
        deadline = time.monotonic() + 5
        while not left.cancelled and time.monotonic() < deadline:
            time.sleep(0.02)
        self.assertEqual((left.cancelled, read.cancelled), (True, False))
        self.assertLess(len(left.sent), len(read.sent))

    def test_an_upload_paced_as_over_a_slower_link(self):
        self.svc.set_reply("listen", Reply(upload_bytes_per_second=len(AUDIO) / 0.3))
        started = time.monotonic()
        resp, _ = self.call(self.conn(), LISTEN_PATH, AUDIO, LISTEN_HEADERS)
        self.assertEqual(resp.status, 200)
        self.assertGreater(time.monotonic() - started, 0.29)


class CommandLineTest(unittest.TestCase):
    def test_serves_config_and_logs_until_sigterm(self):
        with tempfile.TemporaryDirectory() as tmp:
            port_file, log = os.path.join(tmp, "port"), os.path.join(tmp, "log.jsonl")
            config = os.path.join(tmp, "scenario.json")
            with open(config, "w") as f:
                json.dump({"speak": {"tone_seconds": 0.1, "bytes_per_second": 200000}}, f)
            proc = subprocess.Popen([sys.executable, os.path.join(os.path.dirname(__file__), "mock_service.py"),
                                     "--port-file", port_file, "--config", config, "--log", log])
            self.addCleanup(proc.kill)
            deadline = time.monotonic() + 10
            while not os.path.exists(port_file):
                self.assertLess(time.monotonic(), deadline)
                time.sleep(0.02)
            with open(port_file) as f:
                c = http.client.HTTPConnection("127.0.0.1", int(f.read()), timeout=5)
            c.request("POST", SPEAK_PATH, '{"text":"hi"}', SPEAK_HEADERS)
            started = time.monotonic()
            self.assertEqual(len(c.getresponse().read()), 9600)
            self.assertGreater(time.monotonic() - started, 0.03)
            c.request("GET", "/v1/nothing")
            self.assertEqual(c.getresponse().status, 404)
            c.close()
            proc.send_signal(signal.SIGTERM)
            self.assertEqual(proc.wait(5), 0)
            with open(log) as f:
                lines = [json.loads(line) for line in f]
        self.assertEqual([line["type"] for line in lines], ["request", "request", "summary"])
        self.assertEqual(lines[0]["body_length"], 13)
        summary = lines[-1]
        self.assertEqual((summary["counts"]["speak"], summary["counts"]["other"], summary["connections"]),
                         (1, 1, 1))
        self.assertEqual([p["problem"] for p in summary["problems"]], ["unknown path /v1/nothing"])


class KeyCheckRoutesTest(unittest.TestCase):
    """The two cheapest authenticated reads, judged as the services judge them, over HTTPS too."""

    def test_each_route_takes_only_its_own_key_and_a_bodiless_get(self):
        tmp = tempfile.mkdtemp()
        self.addCleanup(lambda: subprocess.run(["rm", "-rf", tmp]))
        certificate = make_certificate(tmp)
        models = {"x-api-key": "sk-ant-test", "anthropic-version": "2023-06-01"}
        cases = [  # method, path, headers, body, status, problem
            ("GET", "/v1/projects", {"Authorization": "Token dg-test-key"}, None, 200, None),
            ("GET", "/v1/projects", {"Authorization": "Token wrong"}, None, 401,
             "Authorization is not 'Token <deepgram key>'"),
            ("POST", "/v1/projects", {"Authorization": "Token dg-test-key"}, "{}", 400,
             "method must be GET, got POST"),
            ("GET", "/v1/models", models, None, 200, None),
            ("GET", "/v1/models", {**models, "x-api-key": "sk-ant-other"}, None, 401, "x-api-key is wrong"),
            ("GET", "/v1/models", {"x-api-key": "sk-ant-test"}, None, 400,
             "anthropic-version must be 2023-06-01, got []"),
        ]
        for tls in (False, True):
            svc = MockService(certificate=certificate if tls else None)
            self.addCleanup(svc.stop)
            if tls:
                context = __import__("ssl").create_default_context(cafile=certificate[0])
                c = http.client.HTTPSConnection("127.0.0.1", svc.port, timeout=5, context=context)
            else:
                c = http.client.HTTPConnection("127.0.0.1", svc.port, timeout=5)
            self.addCleanup(c.close)
            for method, path, headers, body, status, problem in cases:
                with self.subTest(tls=tls, method=method, path=path, headers=headers):
                    svc.forget()
                    c.request(method, path, body, headers)
                    resp = c.getresponse()
                    doc = json.loads(resp.read())
                    self.assertEqual(resp.status, status)
                    self.assertEqual(svc.requests[0].problems[:1], [problem] if problem else [])
                    if status == 200:
                        self.assertIn("projects" if path == "/v1/projects" else "data", doc)


if __name__ == "__main__":
    unittest.main()


# --- the turn-taking listen socket (/v2/listen) ---

FLUX_QUERY = "model=flux-general-en&encoding=linear16&sample_rate=48000&eot_timeout_ms=1200"


def flux_socket(port, query, key="dg-test-key"):
    """(status, socket) of a /v2/listen upgrade asked for with a plain client."""
    sock = socket.create_connection(("127.0.0.1", port), timeout=5)
    sock.sendall((f"GET /v2/listen?{query} HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\n"
                  "Connection: Upgrade\r\nSec-WebSocket-Version: 13\r\n"
                  "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
                  f"Authorization: Token {key}\r\n\r\n").encode())
    head = b""
    while b"\r\n\r\n" not in head:
        more = sock.recv(1)
        if not more:
            sock.close()
            raise ConnectionError("closed unanswered")
        head += more
    return int(head.split()[1]), sock


def flux_send(sock, opcode, payload):
    mask = b"\x01\x02\x03\x04"
    n = len(payload)
    head = bytes([0x80 | opcode]) + (bytes([0x80 | n]) if n < 126 else bytes([0xFE]) + n.to_bytes(2, "big"))
    sock.sendall(head + mask + bytes(b ^ mask[i % 4] for i, b in enumerate(payload)))


def flux_messages(sock):
    """The server's messages until it closes or goes quiet for a second."""
    data, out = b"", []
    sock.settimeout(1.0)
    while True:
        while len(data) < 2 or len(data) < 2 + (data[1] & 0x7F if data[1] & 0x7F < 126 else 2):
            try:
                more = sock.recv(65536)
            except socket.timeout:
                return out
            if not more:
                return out
            data += more
        n, at = data[1] & 0x7F, 2
        if n == 126:
            n, at = int.from_bytes(data[2:4], "big"), 4
        while len(data) < at + n:
            data += sock.recv(65536)
        opcode, payload, data = data[0] & 0x0F, data[at:at + n], data[at + n:]
        if opcode == 8:
            return out
        out.append(json.loads(payload))


def speech(seconds, loud):
    """Audio with a loud 300 Hz tone, or the quiet between words."""
    tone = pcm_tone(seconds, rate=48000, freq=300.0) if loud else b"\0\0" * int(48000 * seconds)
    return tone


class FluxListenTest(unittest.TestCase):
    def setUp(self):
        from flux_listen import Flux
        self.Flux = Flux
        self.svc = MockService()
        self.addCleanup(self.svc.stop)

    def stream(self, query, audio, then=None):
        status, sock = flux_socket(self.svc.port, query)
        self.addCleanup(sock.close)
        self.assertEqual(status, 101)
        for at in range(0, len(audio), 7680):  # 80 ms chunks
            flux_send(sock, 2, audio[at:at + 7680])
        if then:
            flux_send(sock, 1, json.dumps({"type": then}).encode())
        return flux_messages(sock)

    def test_requests_the_service_would_refuse(self):
        self.svc.flux = self.Flux()
        for query, key, status in [
                (FLUX_QUERY.replace("flux-general-en", "nova-3"), "dg-test-key", 400),
                (FLUX_QUERY + "&eager_eot_threshold=0.95", "dg-test-key", 400),
                (FLUX_QUERY + "&channels=1", "dg-test-key", 400),
                (FLUX_QUERY + "&language_hint=de", "dg-test-key", 400),
                (FLUX_QUERY.replace("linear16", "opus"), "dg-test-key", 400),
                (FLUX_QUERY, "wrong-key", 401)]:
            with self.subTest(query=query, key=key):
                got, sock = flux_socket(self.svc.port, query, key)
                sock.close()
                self.assertEqual(got, status)
        self.svc.flux = None
        got, sock = flux_socket(self.svc.port, FLUX_QUERY)
        sock.close()
        self.assertEqual(got, 404)

    def test_turns_follow_the_audio_as_the_state_machine_allows(self):
        self.svc.flux = self.Flux(utterances=["what is the", "tallest mountain?"])
        audio = speech(0.3, False) + speech(0.9, True) + speech(0.6, False) + speech(0.9, True) + \
            speech(0.8, False)
        messages = self.stream(FLUX_QUERY + "&eager_eot_threshold=0.5", audio)
        turns = [m for m in messages if m["type"] == "TurnInfo"]
        self.assertEqual(messages[0]["type"], "Connected")
        self.assertEqual([m["event"] for m in turns if m["event"] != "Update"],
                         ["StartOfTurn", "EagerEndOfTurn", "TurnResumed", "EagerEndOfTurn", "EndOfTurn"])
        eager = [m for m in turns if m["event"] == "EagerEndOfTurn"]
        self.assertEqual([m["transcript"] for m in eager], ["what is the", "what is the tallest mountain?"])
        self.assertEqual(turns[-1]["transcript"], eager[-1]["transcript"])
        self.assertTrue(all(m["transcript"] for m in eager))
        # Updates about every 0.25 s of the turn's audio, and the sequence counts every message.
        self.assertGreaterEqual(len([m for m in turns if m["event"] == "Update"]), 8)
        self.assertEqual([m["sequence_id"] for m in messages], list(range(len(messages))))
        # Without eager_eot_threshold no eager events; an unfinished turn ends at the timeout;
        # the next turn has the next index.
        self.svc.flux = self.Flux(utterances=["tell me about the", "and then"])
        audio = speech(0.9, True) + speech(1.3, False) + speech(0.5, True)
        turns = [m for m in self.stream(FLUX_QUERY, audio, then="ForceEndTurn") if m["type"] == "TurnInfo"]
        self.assertEqual([(m["event"], m["turn_index"]) for m in turns if m["event"] != "Update"],
                         [("StartOfTurn", 0), ("EndOfTurn", 0), ("StartOfTurn", 1), ("EndOfTurn", 1)])
        self.assertEqual([m["transcript"] for m in turns if m["event"] == "EndOfTurn"],
                         ["tell me about the", "and then"])

    def test_each_socket_hears_its_own_words(self):
        # In the order the sockets open: words of its own; words placed in quiet sound, as the
        # service would make of an echo; the utterances.
        self.svc.flux = self.Flux(utterances=["what is it?"],
                                  scripted=[["no I meant", "K2."], [(0.5, 1.3, "the answer's own words")]])
        cases = [
            # A click is no speech: the turn begins with the words, and a finished sentence
            # ends 260 ms into the quiet after it, as the service documents.
            ("own words", speech(0.01, True) + speech(0.49, False) + speech(0.9, True) + speech(0.5, False)
             + speech(0.5, True) + speech(0.6, False), 0.5, "no I meant K2.", 2.4 + 0.26),
            # Placed words start the turn where they begin; unfinished, it ends at the timeout.
            ("placed words", speech(2.8, False), 0.5, "the answer's own words", 1.3 + 1.2),
            ("utterances", speech(0.5, False) + speech(0.5, True) + speech(0.5, False), 0.5, "what is it?",
             1.0 + 0.26),
        ]
        for name, audio, start, words, ends in cases:
            with self.subTest(name):
                turns = [m for m in self.stream(FLUX_QUERY, audio) if m["type"] == "TurnInfo"]
                self.assertEqual([m["event"] for m in turns if m["event"] != "Update"],
                                 ["StartOfTurn", "EndOfTurn"])
                self.assertAlmostEqual(turns[0]["audio_window_start"], start, delta=0.02)
                self.assertEqual(turns[-1]["transcript"], words)
                self.assertAlmostEqual(turns[-1]["audio_window_end"], ends, delta=0.02)
                if name == "placed words":  # half the words once past the middle
                    self.assertIn("the answer's", [m["transcript"] for m in turns])

    def test_a_failing_service(self):
        self.svc.flux = self.Flux(behaviour="fatal", fail_after=0.5)
        messages = self.stream(FLUX_QUERY, speech(1.0, True))
        self.assertEqual(messages[-1]["type"], "FatalError")
        self.assertEqual(self.svc.flux_sessions[-1].mock_close, 1011)
        self.svc.flux = self.Flux(refuse="drop")
        with self.assertRaises(ConnectionError):
            flux_socket(self.svc.port, FLUX_QUERY)
