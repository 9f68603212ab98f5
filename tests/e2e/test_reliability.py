"""Faults on the built program: flaky services, interrupts, busy and failing devices."""
import json
import os
import signal
import socket
import time
import unittest

from harness import (FAULT_BINARY, FIXTURE, RECORDING_BYTES, SLOWDOWN, MockService, Reply,
                     TurnTestCase, finish, start, wait_until)
from mock_service import (anthropic_error, deepgram_error, listen_body, pcm_tone)

FAST = {"retry-after-ms": "10"}


class RetryPolicy(TurnTestCase):
    def test_requests_per_route_follow_the_retry_policy(self):
        dg, ai = deepgram_error, anthropic_error
        cases = [
            # route, replies in order, requests expected on that route, exit status
            ("listen", [Reply(401, dg("INVALID_AUTH", "Invalid credentials."))], 1, 1),
            ("listen", [Reply(429, dg("TOO_MANY_REQUESTS", "Slow down."), headers=FAST)], 2, 0),
            ("listen", [Reply(500, dg("INTERNAL", "Oops."), headers=FAST)] * 3, 3, 1),
            ("listen", [Reply(529, b"overloaded", headers={"retry-after": "0"})], 2, 0),
            ("messages", [Reply(401, ai("authentication_error", "invalid x-api-key"))], 1, 1),
            ("messages", [Reply(429, ai("rate_limit_error", "Rate limited"), headers=FAST)], 2, 0),
            ("messages", [Reply(500, ai("api_error", "Internal"), headers=FAST)] * 3, 3, 1),
            ("messages", [Reply(529, ai("overloaded_error", "Overloaded"), headers=FAST)], 2, 0),
            ("messages", [Reply(500, ai("api_error", "No"),
                                headers={"x-should-retry": "false"})], 1, 1),
            ("messages", [Reply(409, ai("api_error", "Conflict"),
                                headers={"x-should-retry": "true", **FAST})], 2, 0),
            ("messages", [Reply(404, ai("not_found_error", "model: x"),
                                headers={"x-should-retry": "true"})], 1, 1),
            ("speak", [Reply(401, dg("INVALID_AUTH", "Invalid credentials."))], 1, 1),
            ("speak", [Reply(429, dg("TOO_MANY_REQUESTS", "Slow down."), headers=FAST)], 2, 0),
            # Out of tries, the local voice speaks the answer instead.
            ("speak", [Reply(500, dg("INTERNAL", "Oops."), headers=FAST)] * 3, 3, 0),
            ("speak", [Reply(529, dg("INTERNAL", "Busy."), headers=FAST)], 2, 0),
        ]
        for route, replies, expected, status in cases:
            with self.subTest(route=route, statuses=[r.status for r in replies]):
                mock = MockService()
                try:
                    mock.queue(route, *replies)
                    result = self.run_turn(mock=mock, args=["-v"])
                    self.assertEqual(mock.count(route), expected)
                    self.assertEqual(result.status, status, result.stderr)
                    retries = result.stderr.count(b"; retrying in ")
                    self.assertEqual(retries, expected - 1)
                    if status == 0:
                        self.assertIsNotNone(result.played)
                finally:
                    mock.stop()

    def test_backoff_waits_without_a_server_delay_and_the_upload_restarts(self):
        self.mock.queue("listen", Reply(503, b"unavailable"))
        started = time.monotonic()
        result = self.run_turn()
        self.assertGreaterEqual(time.monotonic() - started, 0.375)
        self.assertEqual(result.status, 0, result.stderr)
        first, second = self.requests("listen")
        self.assertEqual(first.body, FIXTURE[:RECORDING_BYTES])
        self.assertEqual(second.body, FIXTURE[:RECORDING_BYTES])

    def test_connection_failures_are_retried(self):
        for behaviour in ("close_on_accept", "reset", "truncate", "close"):
            with self.subTest(behaviour):
                mock = MockService()
                try:
                    mock.queue("messages", Reply(behaviour=behaviour))
                    result = self.run_turn(mock=mock)
                    self.assertEqual(result.status, 0, result.stderr)
                    self.assertEqual(result.stderr, b"")
                finally:
                    mock.stop()

    def test_a_service_that_cannot_be_reached_is_named_with_its_host_and_retries(self):
        # Bound but not listening: every connection is refused.
        closed = socket.socket()
        self.addCleanup(closed.close)
        closed.bind(("127.0.0.1", 0))
        env = {"ANTHROPIC_BASE_URL": "http://127.0.0.1:%d" % closed.getsockname()[1]}
        question = ["--text", "what is the capital of france"]
        refused = b"curl failed: Couldn't connect to server"
        where = b"language model service at 127.0.0.1, after 2 retries"
        cases = [  # arguments, what standard error holds
            (question, refused + b"\n"),  # the plain turn's line, as it always was
            (question + ["-v"], refused + b"\nvoiceqa: " + where + b"\n"),
            (question + ["--stream"], refused + b" (" + where + b")\n"),
        ]
        for args, said in cases:
            with self.subTest(args=args):
                result = self.run_turn(args=args, env=env)
                self.assertEqual(result.status, 1)
                if "-v" in args:
                    self.assertIn(said, result.stderr)
                else:
                    self.assertEqual(result.stderr, said)
                self.assertEqual(self.mock.count("speak"), 0)


class BrokenServers(TurnTestCase):
    def test_a_dripping_reply_is_slow_but_complete(self):
        self.mock.set_reply("messages", Reply(behaviour="drip", drip_interval=0.005))
        result = self.run_turn(env={"VOICEQA_STALL_TIMEOUT": "2"})
        self.assertEqual(result.status, 0, result.stderr)

    def test_a_redirect_is_not_followed(self):
        elsewhere = MockService()
        self.addCleanup(elsewhere.stop)
        self.mock.set_reply("listen", Reply(307, b"", headers={
            "location": elsewhere.url + "/v1/listen?encoding=linear16"}))
        result = self.run_turn()
        self.assertEqual(result.status, 1)
        self.assertEqual(elsewhere.requests, [])
        self.assertIn(b"voiceqa: speech service: HTTP 307\n", result.stderr)

    def test_proxy_variables_spare_loopback_named_in_no_proxy(self):
        dead = "http://127.0.0.1:9"
        result = self.run_turn(env={"http_proxy": dead, "HTTPS_PROXY": dead, "ALL_PROXY": dead,
                                    "NO_PROXY": "127.0.0.1,localhost"})
        self.assertEqual(result.status, 0, result.stderr)

    def test_invalid_utf8_in_a_transcript_is_replaced(self):
        body = listen_body("caf\u00e9").replace(b"caf\\u00e9", b"caf\xe9")
        self.mock.set_reply("listen", Reply(body=body))
        result = self.run_turn()
        self.assertEqual(result.status, 0, result.stderr)
        self.assertNoProblems()
        self.assertEqual(self.requests("messages")[0].json["messages"][0]["content"],
                         "Make it one sentence answer: caf\ufffd")

    def test_unwritable_working_directory(self):
        if os.geteuid() == 0:
            directory = "/proc"  # even root cannot create files here
        else:
            directory = os.path.join(self.workdir.path, "locked")
            os.mkdir(directory, 0o555)
        result = self.run_turn(cwd=directory)
        self.assertEqual(result.status, 1)
        self.assertRegex(result.stderr, rb"^Error opening file: .+\nvoiceqa: the recording "
                                        rb"cannot be created in the working directory; run from "
                                        rb"one you can write to\n$")
        self.assertEqual(self.mock.requests, [])


class Interrupts(TurnTestCase):
    def interrupt(self, condition, faults="", signal_number=signal.SIGINT, args=()):
        proc = start(self.workdir, self.mock, binary=FAULT_BINARY, args=args,
                     env={"VOICEQA_TEST_ALSA_FAULTS": faults})
        try:
            self.assertTrue(wait_until(condition), "the turn never reached the stage")
            sent = time.monotonic()
            proc.send_signal(signal_number)
            result = finish(self.workdir, proc, timeout=10)
            self.assertLess(time.monotonic() - sent, 2 * SLOWDOWN, "the turn did not end promptly")
            return result
        finally:
            if proc.poll() is None:
                proc.kill()
                proc.wait()

    def recording_started(self):
        return any(name.startswith("output.pcm.") for name in os.listdir(self.workdir.path))

    def test_interrupted_recording_keeps_what_was_recorded(self):
        result = self.interrupt(self.recording_started, faults="readi=delay:20")
        self.assertEqual(result.status, 130)
        self.assertTrue(result.stderr.endswith(b"voiceqa: interrupted\n"), result.stderr)
        self.assertEqual(self.mock.requests, [])
        self.assertIsNotNone(result.recorded)
        self.assertLess(len(result.recorded), RECORDING_BYTES)
        self.assertEqual(result.recorded, FIXTURE[:len(result.recorded)])
        self.assertEqual([n for n in os.listdir(self.workdir.path) if n.startswith("output.pcm.")],
                         [])

    def test_interrupted_exchange_ends_the_turn(self):
        self.mock.set_reply("messages", Reply(behaviour="silent"))
        for signal_number, status in ((signal.SIGINT, 130), (signal.SIGTERM, 143)):
            with self.subTest(signal_number):
                self.mock.requests.clear()
                result = self.interrupt(lambda: self.mock.count("messages") > 0,
                                        signal_number=signal_number)
                self.assertEqual(result.status, status)
                self.assertTrue(result.stderr.endswith(b"voiceqa: interrupted\n"), result.stderr)
                self.assertNotIn(b"curl failed", result.stderr)
                self.assertEqual(self.mock.count("speak"), 0)

    def test_interrupted_playback_stops_the_sound(self):
        audio = pcm_tone(2.0)
        self.mock.set_reply("speak", Reply(body=audio))
        for args in ((), ("--stream",)):
            with self.subTest(args):
                result = self.interrupt(lambda: os.path.exists(self.workdir.played),
                                        faults="writei=delay:20", args=args)
                self.assertEqual(result.status, 130)
                self.assertTrue(result.stderr.endswith(b"voiceqa: interrupted\n"), result.stderr)
                self.assertNotIn(b"failure in playback", result.stderr)
                os.remove(self.workdir.played)


class DeviceFaults(TurnTestCase):
    def test_device_faults(self):
        played_whole, failed = "played whole", "failed"
        cases = [
            ("open_capture=ebusy", 1, b"voiceqa: capture device hw:3 is busy: another program "
                                      b"is using it; close it or choose another device\n"),
            ("open_playback=ebusy", 1, b"unable to open playback device\nvoiceqa: playback "
                                       b"device default is busy: another program is using it; "
                                       b"close it or choose another device\nfailure in playback"),
            ("readi:5=enodev", 0, b"voiceqa: capture device hw:3: read failed: No such device; "
                                  b"keeping the 4096 frames recorded\n"),
            ("readi:3=epipe,readi:9=estrpipe", 0, b""),
            ("writei:2=epipe", 0, b""),
            ("writei:3=enodev", 1, b"failure in playback"),
            ("drain=stuck", 1, b"voiceqa: playback device default did not play out in time; "
                               b"dropped the rest\nfailure in playback"),
        ]
        audio = pcm_tone(0.2)
        self.mock.set_reply("speak", Reply(body=audio))
        for faults, status, err in cases:
            with self.subTest(faults):
                for name in ("played.raw", "output.pcm"):
                    if os.path.exists(os.path.join(self.workdir.path, name)):
                        os.remove(os.path.join(self.workdir.path, name))
                started = time.monotonic()
                result = self.run_turn(binary=FAULT_BINARY,
                                       env={"VOICEQA_TEST_ALSA_FAULTS": faults})
                # A stuck drain waits what was queued (at most the 0.2 s answer) and 2 s.
                self.assertLess(time.monotonic() - started, 5 * SLOWDOWN)
                self.assertEqual(result.status, status, result.stderr)
                self.assertEqual(result.stderr, err)
                if status == 0:
                    self.assertPlayed(result, audio)
                    self.assertEqual(result.recorded, FIXTURE[:len(result.recorded)])
                if faults.startswith("writei:3=enodev"):
                    self.assertIn(b"snd_pcm_writei failed: No such device\n", result.stdout)

    def test_with_json_each_device_failure_stands_where_it_happened(self):
        # The running account and the diagnostics then share standard error: a failure comes
        # after the device's lines that led to it, and before what followed it.
        report = (b"State of pcm handle: OPEN\nfound this device: default\ngot pcm name: null \n"
                  b"State of pcm handle: OPEN\n")
        cases = [
            # faults, part of standard error, the report's reason
            ("readi:5=enodev", b"======READING FRAMES for 5 seconds========\nvoiceqa: capture "
                               b"device hw:3: read failed: No such device; keeping the 4096 "
                               b"frames recorded\ndone capturing audio\n", None),
            ("set_format=einval", b"got pcm name: null \nState of pcm handle: OPEN\nvoiceqa: "
                                  b"capture device hw:3 refused format S16_LE; try a plug "
                                  b"device such as \"plughw:3\" or \"default\"\n",
             "voiceqa: capture device hw:3 refused format S16_LE; try a plug device such as "
             "\"plughw:3\" or \"default\""),
            ("open_playback=ebusy", b"going to play audio of 19200 bytes of data\nunable to open "
                                    b"playback device\nvoiceqa: playback device default is busy: "
                                    b"another program is using it; close it or choose another "
                                    b"device\nfailure in playback",
             "voiceqa: playback device default is busy: another program is using it; close it or "
             "choose another device"),
            ("writei:3=enodev", report + b"snd_pcm_writei failed: No such device\n"
                                         b"failure in playback", "failure in playback"),
            ("drain=stuck", report + b"voiceqa: playback device default did not play out in "
                                     b"time; dropped the rest\nfailure in playback",
             "voiceqa: playback device default did not play out in time; dropped the rest"),
        ]
        self.mock.set_reply("speak", Reply(body=pcm_tone(0.2)))
        for faults, said, reason in cases:
            with self.subTest(faults):
                result = self.run_turn(binary=FAULT_BINARY, args=["--json"],
                                       env={"VOICEQA_TEST_ALSA_FAULTS": faults})
                self.assertIn(said, result.stderr)
                self.assertEqual(json.loads(result.stdout)["reason"], reason)


if __name__ == "__main__":
    unittest.main()
