"""HTTPS as users run it: turns against the mock over TLS with a certificate made now, trusted
through --cacert or curl's variables, and refused, in one line, without them."""
import os
import shutil
import subprocess
import tempfile
import unittest

from harness import MockService, Reply, TurnTestCase
from mock_service import DEFAULT_ANSWER, make_certificate, pcm_tone

UNTRUSTED = (b"curl failed: SSL peer certificate or SSH remote key was not OK\n"
             b"voiceqa: speech service: TLS: certificate not trusted for 127.0.0.1: "
             b"self-signed certificate\n")


class Https(TurnTestCase):
    @classmethod
    def setUpClass(cls):
        cls.certs = tempfile.mkdtemp(prefix="voiceqa-certs-")
        cls.certificate = make_certificate(cls.certs)
        # A directory of hashed certificates, as SSL_CERT_DIR names one.
        cls.cert_dir = os.path.join(cls.certs, "dir")
        os.mkdir(cls.cert_dir)
        shutil.copy(cls.certificate[0], cls.cert_dir)
        subprocess.run(["openssl", "rehash", cls.cert_dir], check=True, capture_output=True)

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.certs, ignore_errors=True)

    def setUp(self):
        super().setUp()
        self.mock.stop()
        self.mock = MockService(certificate=self.certificate)
        self.addCleanup(self.mock.stop)

    def test_turns_over_https_with_the_certificate_trusted(self):
        cert = self.certificate[0]
        audio = pcm_tone(0.1)
        self.mock.set_reply("speak", Reply(body=audio))
        cases = [  # options, environment
            (["--cacert", cert], {}),
            (["--cacert", cert, "--stream"], {}),
            (["--cacert", cert, "-t", "why?"], {}),
            ([], {"CURL_CA_BUNDLE": cert}),
            ([], {"SSL_CERT_FILE": cert}),
            ([], {"SSL_CERT_DIR": self.cert_dir}),
            (["--cacert", cert], {"CURL_CA_BUNDLE": "/nonexistent.pem"}),
        ]
        for args, env in cases:
            with self.subTest(args=args, env=env):
                self.mock.forget()
                result = self.run_turn(args=args, env=env)
                self.assertEqual(result.status, 0, result.stderr)
                self.assertIn(b"AI answer: " + DEFAULT_ANSWER.encode() + b"\n", result.stdout)
                self.assertPlayed(result, audio)
                self.assertEqual([r.route for r in self.mock.requests],
                                 (["listen"] if "-t" not in args else []) + ["messages", "speak"])
                self.assertNoProblems()
        # One connection carried every exchange of a turn, TLS session and all.
        self.assertEqual(len({r.connection_id for r in self.mock.requests}), 1)

    def test_an_untrusted_certificate_is_one_line_and_nothing_is_sent(self):
        cases = [  # options, environment, the TLS line
            ([], {}, UNTRUSTED),
            ([], {"SSL_CERT_FILE": "/etc/ssl/certs/ca-certificates.crt"}, UNTRUSTED),
            ([], {"CURL_CA_BUNDLE": "/nonexistent.pem"},
             b"curl failed: Problem with the SSL CA cert (path? access rights?)\n"
             b"voiceqa: speech service: TLS: certificates to trust cannot be read for 127.0.0.1: "
             b"error setting certificate file: /nonexistent.pem\n"),
        ]
        for args, env, lines in cases:
            with self.subTest(args=args, env=env):
                self.mock.forget()
                result = self.run_turn(args=args, env=env)
                self.assertEqual(result.status, 1)
                self.assertEqual(result.stderr, lines + b"unable to get transcript")
                self.assertEqual(self.mock.requests, [])
        result = self.run_turn(args=["-t", "why?"])
        self.assertEqual(result.status, 1)
        self.assertIn(b"voiceqa: language model service: TLS: certificate not trusted for "
                      b"127.0.0.1: self-signed certificate\n", result.stderr)

    def test_the_check_over_https(self):
        result = self.run_turn(args=["--check", "--cacert", self.certificate[0]])
        self.assertEqual(result.status, 0, result.stdout + result.stderr)
        self.assertIn(f"certificates: ok ({self.certificate[0]} (--cacert))\n".encode(),
                      result.stdout)
        self.assertIn(f"speech service: ok (key accepted by {self.mock.url}/v1/projects)\n"
                      .encode(), result.stdout)
        result = self.run_turn(args=["--check"])
        self.assertEqual(result.status, 1)
        self.assertIn(b"speech service: failed: cannot reach", result.stdout)
        self.assertIn(b"TLS: certificate not trusted for 127.0.0.1", result.stderr)

    def test_a_certificate_file_that_cannot_be_read_is_a_usage_error(self):
        result = self.run_turn(args=["--cacert", "/nonexistent.pem"])
        self.assertEqual(result.status, 2)
        self.assertEqual(result.stderr, b"voiceqa: certificate file '/nonexistent.pem' cannot be "
                                        b"read: No such file or directory\n"
                                        b"Try 'voiceqa --help' for more information.\n")
        self.assertIsNone(result.recorded)


if __name__ == "__main__":
    unittest.main()
