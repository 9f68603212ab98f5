# Loopback stand-in for the Deepgram and Anthropic endpoints: strict about requests, scriptable in its replies.
import argparse
import array
import base64
import hashlib
import json
import math
import operator
import os
import re
import secrets
import select
import signal
import socket
import socketserver
import ssl
import subprocess
import string
import struct
import sys
import threading
import time
import uuid
from collections import deque
from dataclasses import dataclass, field, replace
from email.utils import formatdate
from http import HTTPStatus
from urllib.parse import parse_qsl

import flux_listen

ROUTES = {"/v1/listen": "listen", "/v1/speak": "speak", "/v1/messages": "messages",
          "/v1/projects": "projects", "/v1/models": "models",
          "/v1/models/{model_id}": "model", "/v1/projects/{project_id}/models": "project_models"}
# The routes of the language model service; the others are the speech service's.
ANTHROPIC_ROUTES = ("messages", "models", "model")
BEHAVIOURS = (None, "silent", "close", "close_on_accept", "reset", "truncate", "drip", "stall",
              "ping_drip", "comment_drip", "text_drip")
SPEAK_RATE = 48000
TEXT_LIMIT = 2000
TOO_LONG = "Text exceeds 2000 characters."
MAX_HEAD = 64 * 1024
DEFAULT_TRANSCRIPT = "what is the capital of france"
DEFAULT_ANSWER = "Paris is the capital of France."

# Leftover bytes after a Content-Length body are fine only if they look like the next pipelined request.
_PIPELINED = re.compile(rb"(?:\r\n)*[A-Z]{0,16}(?: |\Z)")
_HEX = re.compile(rb"[0-9A-Fa-f]+")
_ALNUM = string.ascii_letters + string.digits
_DG_MODEL = "2187e11a-3532-4498-b076-81fa530bdd49"
_ANTHROPIC_TYPES = {400: "invalid_request_error", 401: "authentication_error", 403: "permission_error",
                    404: "not_found_error", 413: "request_too_large", 429: "rate_limit_error",
                    500: "api_error", 529: "overloaded_error"}
_DEEPGRAM_CODES = {400: "Bad Request", 401: "INVALID_AUTH", 402: "ASR_PAYMENT_REQUIRED",
                   403: "INSUFFICIENT_PERMISSIONS", 429: "TOO_MANY_REQUESTS"}


@dataclass
class Request:
    route: str
    method: str
    path: str
    query: list
    raw_query: str
    headers: list
    body: bytes
    json: object
    problems: list
    connection_id: int
    # What the client asked for: sample_rate/channels/model, model/question/stream, voice/text/container.
    info: dict = field(default_factory=dict)
    # Of a streamed reply: [event name, seconds since the service started] as each event went out.
    sent: list = field(default_factory=list)
    # When its head arrived, in seconds since the service started.
    at: float = 0.0
    # A streamed reply the client went away from before its last event.
    cancelled: bool = False

    def header(self, name):
        values = _values(self.headers, name)
        return values[0] if values else None


@dataclass
class Reply:
    status: int = 200
    body: bytes | None = None
    headers: dict | list | None = None
    content_type: str | None = None
    delay: float = 0.0
    behaviour: str | None = None
    drip_interval: float = 0.05
    chunked: bool = False
    chunk_size: int | None = None
    chunk_delay: float = 0.0
    bytes_per_second: float | None = None
    # A streamed answer (see messages_stream): sent as events to a request asking for a stream,
    # as one JSON body otherwise.
    stream_text: str | None = None
    delta_size: int = 3
    error_after: int | None = None
    leading_blocks: list | None = None
    first_event_delay: float = 0.0
    event_delay: float = 0.0
    # The request body's pace over a slower link: the reply waits until the body would have
    # arrived at this many bytes per second since its head did (before `delay`).
    upload_bytes_per_second: float | None = None

    def __post_init__(self):
        # A typo here would otherwise silently turn a failure scenario into a success.
        if self.behaviour not in BEHAVIOURS:
            raise ValueError(f"unknown behaviour {self.behaviour!r}")
        if isinstance(self.body, str):
            self.body = self.body.encode("utf-8")


def _dumps(doc, ensure_ascii=True):
    return json.dumps(doc, ensure_ascii=ensure_ascii, separators=(",", ":")).encode("utf-8")


def _anthropic_id(prefix):
    return prefix + "".join(secrets.choice(_ALNUM) for _ in range(24))


def deepgram_error(err_code, err_msg):
    return _dumps({"err_code": err_code, "err_msg": err_msg, "request_id": str(uuid.uuid4())})


def anthropic_error(error_type, message):
    return _dumps({"type": "error", "error": {"type": error_type, "message": message},
                   "request_id": _anthropic_id("req_011")})


def listen_body(transcript, ensure_ascii=True):
    words, t = [], 0.5
    for word in transcript.split():
        words.append({"word": word, "start": round(t, 3), "end": round(t + 0.24, 3), "confidence": 0.99})
        t += 0.32
    return _dumps({
        "metadata": {
            "transaction_key": "deprecated",
            "request_id": "6f1c3b0e-8d2a-4a55-9e0b-2c7d41f9a803",
            "sha256": "3b1f5c1e0f4a9d2c8e7b6a5d4c3b2a1908f7e6d5c4b3a29180f7e6d5c4b3a291",
            "created": "2026-12-01T10:00:00.000Z",
            "duration": 4.992,
            "channels": 1,
            "models": [_DG_MODEL],
            "model_info": {_DG_MODEL: {"name": "general-nova-3", "version": "2025-04-17.21547", "arch": "nova-3"}},
        },
        "results": {"channels": [{"alternatives": [
            {"transcript": transcript, "confidence": 0.99, "words": words}]}]},
    }, ensure_ascii)


def messages_body(text, leading_blocks=None, ensure_ascii=False):
    content = list(leading_blocks or []) + [{"type": "text", "text": text}]
    return _dumps({
        "id": "msg_01XFDUDYJgAACzvnptvVoYEL",
        "type": "message",
        "role": "assistant",
        "model": "claude-haiku-4-5",
        "content": content,
        "stop_reason": "end_turn",
        "stop_sequence": None,
        "usage": {"input_tokens": 20, "cache_creation_input_tokens": 0, "cache_read_input_tokens": 0,
                  "output_tokens": max(1, round(len(text) / 3.5)), "service_tier": "standard"},
    }, ensure_ascii)


def messages_stream(text, delta_size=3, error_after=None, first_event_delay=0.0, event_delay=0.0,
                    leading_blocks=None, **fields):
    """A messages reply whose answer streams in deltas of delta_size characters, after first_event_delay
    and then event_delay between events; error_after=N sends an overloaded error event after N deltas
    (or after the last, when there are fewer) and ends the stream. leading_blocks, such as
    [{"type": "thinking", "thinking": "..."}], come before the text block."""
    return Reply(stream_text=text, delta_size=delta_size, error_after=error_after, leading_blocks=leading_blocks,
                 first_event_delay=first_event_delay, event_delay=event_delay, **fields)


def _event(name, doc, pad=0):
    # The service pads some events with spaces before the closing brace.
    data = _dumps(doc, ensure_ascii=False)
    if pad:
        data = data[:-1] + b" " * pad + b"}"
    return name, b"event: " + name.encode() + b"\ndata: " + data + b"\n\n"


def messages_events(text, model="claude-haiku-4-5", delta_size=3, error_after=None, leading_blocks=None):
    """The event stream of a streamed messages reply, as (event name, wire bytes) pairs."""
    events = [_event("message_start", {"type": "message_start", "message": {
        "id": "msg_01XFDUDYJgAACzvnptvVoYEL", "type": "message", "role": "assistant", "model": model,
        "content": [], "stop_reason": None, "stop_sequence": None,
        "usage": {"input_tokens": 20, "cache_creation_input_tokens": 0, "cache_read_input_tokens": 0,
                  "output_tokens": 1, "service_tier": "standard"}}}, pad=5)]
    index = 0
    for block in leading_blocks or []:
        kind = block.get("type")
        opening = {**block, "thinking": ""} if kind == "thinking" else block
        events.append(_event("content_block_start", {"type": "content_block_start", "index": index,
                                                     "content_block": opening}, pad=3))
        if kind == "thinking":
            events.append(_event("content_block_delta", {"type": "content_block_delta", "index": index, "delta": {
                "type": "thinking_delta", "thinking": block.get("thinking", "")}}, pad=2))
            events.append(_event("content_block_delta", {"type": "content_block_delta", "index": index, "delta": {
                "type": "signature_delta", "signature": "EqQBCgIYAhIM1gbcDa9GJwZA2b3hGgxBdjrkzLoky3dl1pk"}}, pad=2))
        events.append(_event("content_block_stop", {"type": "content_block_stop", "index": index}, pad=4))
        index += 1
    events.append(_event("content_block_start", {"type": "content_block_start", "index": index,
                                                 "content_block": {"type": "text", "text": ""}}, pad=3))
    events.append(("ping", b'event: ping\ndata: {"type": "ping"}\n\n'))
    step = max(1, delta_size)
    deltas = [text[at:at + step] for at in range(0, len(text), step)]
    error = _event("error", {"type": "error", "error": {"type": "overloaded_error", "message": "Overloaded"}})
    for n, delta in enumerate(deltas):
        if n == error_after:
            return events + [error]
        events.append(_event("content_block_delta", {"type": "content_block_delta", "index": index, "delta": {
            "type": "text_delta", "text": delta}}, pad=2))
    if error_after is not None:  # after the last delta, when there are no more than N
        return events + [error]
    events.append(_event("content_block_stop", {"type": "content_block_stop", "index": index}, pad=4))
    events.append(_event("message_delta", {"type": "message_delta", "delta": {
        "stop_reason": "end_turn", "stop_sequence": None},
        "usage": {"output_tokens": max(1, round(len(text) / 3.5))}}, pad=1))
    events.append(_event("message_stop", {"type": "message_stop"}, pad=6))
    return events


def pcm_tone(seconds, rate=SPEAK_RATE, freq=440.0):
    n = int(round(seconds * rate))
    samples = array.array("h", (int(round(8000 * math.sin(2 * math.pi * freq * i / rate))) for i in range(n)))
    if sys.byteorder == "big":
        samples.byteswap()
    return samples.tobytes()


def wav_header(rate=SPEAK_RATE, channels=1):
    # Streamed WAV: sizes unknown up front, so both are left at the maximum.
    return struct.pack("<4sI4s4sIHHIIHH4sI", b"RIFF", 0xFFFFFFFF, b"WAVE", b"fmt ", 16, 1, channels,
                       rate, rate * channels * 2, channels * 2, 16, b"data", 0xFFFFFFFF)


_DG_PROJECT = str(uuid.uuid4())


def projects_body():
    return _dumps({"projects": [{"project_id": _DG_PROJECT, "name": "Test project"}]})


def models_body():
    models = [{"type": "model", "id": "claude-haiku-4-5-20251001", "display_name": "Claude Haiku 4.5",
               "created_at": "2025-10-01T00:00:00Z"}]
    return _dumps({"data": models, "has_more": False, "first_id": models[0]["id"], "last_id": models[-1]["id"]})


# --- model catalogues: Anthropic's GET /v1/models/{model_id} (an id or an alias), Deepgram's
# GET /v1/projects/{project_id}/models (what that project may use) ---

# Anthropic's models by id, with the alias that resolves to each.
ANTHROPIC_MODELS = {
    "claude-haiku-4-5-20251001": ("claude-haiku-4-5", "Claude Haiku 4.5", "2025-10-01T00:00:00Z"),
    "claude-sonnet-4-5-20250929": ("claude-sonnet-4-5", "Claude Sonnet 4.5", "2025-09-29T00:00:00Z"),
    "claude-3-haiku-20240307": (None, "Claude Haiku 3", "2024-03-07T00:00:00Z"),
}
_ROUTE_PATTERNS = [(re.compile(r"/v1/models/([^/]+)"), "model"),
                   (re.compile(r"/v1/projects/([^/]+)/models"), "project_models")]


def route_of(path):
    """The route a request path names: a fixed one, a catalogue's, or "other"."""
    if path in ROUTES:
        return ROUTES[path]
    for pattern, route in _ROUTE_PATTERNS:
        if pattern.fullmatch(path):
            return route
    return "other"


def _path_part(req):
    for pattern, route in _ROUTE_PATTERNS:
        if route == req.route:
            return pattern.fullmatch(req.path).group(1)
    return None


def project_models_body():
    def stt(architecture, option):
        return {"name": f"{architecture.split('-')[-1]}-{option}", "canonical_name": f"{architecture}-{option}",
                "architecture": architecture, "languages": ["en", "en-us"], "version": "2025-04-17.21547",
                "uuid": str(uuid.uuid4()), "batch": True, "streaming": True, "formatted_output": True}

    def tts(voice, architecture="aura-2"):
        return {"name": voice, "canonical_name": f"{architecture}-{voice}-en", "architecture": architecture,
                "languages": ["en", "en-US"], "version": "2025-04-07.0", "uuid": str(uuid.uuid4()),
                "metadata": {"accent": "American", "tags": ["feminine"]}}

    return _dumps({"stt": [stt("nova-3", "general"), stt("nova-3", "medical"), stt("nova-2", "general")],
                   "tts": [tts("thalia"), tts("andromeda"), tts("asteria", "aura")]})


def _check_model(req, key):
    # GET /v1/models/{model_id}: the key and version headers, as for the list.
    auth_ok = _check_models(req, key)
    if req.raw_query:
        req.problems.append(f"no query expected, got {req.raw_query!r}")
    return auth_ok


def _check_project_models(req, key):
    auth_ok = _check_token(req, key)
    _check_bodiless_get(req)
    if _path_part(req) != _DG_PROJECT:
        req.problems.append(f"no project {_path_part(req)!r} for this key")
    for name, value in req.query:
        if name != "include_outdated" or value not in ("true", "false"):
            req.problems.append(f"unknown query parameter {name}={value}")
    return auth_ok


def model_reply(req):
    """The catalogue's answer for one model: the model, or Anthropic's 404 for an unknown one."""
    wanted = _path_part(req)
    for model_id, (alias, display_name, created_at) in ANTHROPIC_MODELS.items():
        if wanted in (model_id, alias):
            return Reply(body=_dumps({"type": "model", "id": model_id, "display_name": display_name,
                                      "created_at": created_at}))
    return Reply(404, anthropic_error("not_found_error", f"model: {wanted}"))


DEFAULT_BODIES = {"listen": listen_body(DEFAULT_TRANSCRIPT), "messages": messages_body(DEFAULT_ANSWER),
                  "speak": pcm_tone(0.25), "projects": projects_body(), "models": models_body(),
                  "project_models": project_models_body()}


def make_certificate(directory, host="127.0.0.1"):
    """A self-signed certificate for host, made now with openssl; returns (certificate, key) paths."""
    cert, key = os.path.join(directory, "cert.pem"), os.path.join(directory, "key.pem")
    subprocess.run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
                    "-nodes", "-keyout", key, "-out", cert, "-days", "2", "-subj", f"/CN={host}",
                    "-addext", f"subjectAltName=IP:{host}"], check=True, capture_output=True)
    return cert, key


def _values(headers, name):
    name = name.lower()
    return [v for k, v in headers if k.lower() == name]


def _positions(headers, name):
    name = name.lower()
    return [i for i, (k, _) in enumerate(headers) if k.lower() == name]


def _items(headers):
    if not headers:
        return []
    return list(headers.items()) if isinstance(headers, dict) else [tuple(h) for h in headers]


def _reason(status):
    try:
        return HTTPStatus(status).phrase
    except ValueError:
        return "Overloaded" if status == 529 else "Unknown"


def _posint(text):
    return text.isascii() and text.isdigit() and int(text) > 0


def _chunks(body, size):
    if not body:
        return [b"0\r\n\r\n"]
    size = size or len(body)
    out = [b"%x\r\n" % len(body[i:i + size]) + body[i:i + size] + b"\r\n" for i in range(0, len(body), size)]
    out.append(b"0\r\n\r\n")
    return out


class _Closed(Exception):
    pass


class _BadRequest(Exception):
    pass


class _Conn:
    """Buffered reader over one client socket."""

    def __init__(self, sock):
        self.sock = sock
        self.buf = bytearray()

    def _fill(self, n=65536):
        data = self.sock.recv(min(max(n, 65536), 1 << 20))
        if not data:
            raise _Closed()
        self.buf += data

    def read_head(self):
        while True:
            while self.buf[:2] == b"\r\n":
                del self.buf[:2]
            end, bare = self.buf.find(b"\r\n\r\n"), self.buf.find(b"\n\n")
            if bare >= 0 and (end < 0 or bare < end):
                raise _BadRequest("header lines must end with CRLF")
            if end >= 0:
                break
            if len(self.buf) > MAX_HEAD:
                raise _BadRequest("request head too large")
            self._fill()
        head = bytes(self.buf[:end])
        del self.buf[:end + 4]
        return head

    def read_line(self):
        while (i := self.buf.find(b"\r\n")) < 0:
            if len(self.buf) > MAX_HEAD:
                raise _BadRequest("chunk line too long")
            self._fill()
        line = bytes(self.buf[:i])
        del self.buf[:i + 2]
        return line

    def read_upto(self, n):
        try:
            while len(self.buf) < n:
                self._fill(n - len(self.buf))
        except _Closed:
            pass
        data = bytes(self.buf[:n])
        del self.buf[:n]
        return data

    def read_exact(self, n):
        data = self.read_upto(n)
        if len(data) < n:
            raise _Closed()
        return data

    def read_chunked(self):
        parts = []
        while True:
            size = self.read_line().split(b";", 1)[0].strip()
            if not _HEX.fullmatch(size):
                raise _BadRequest("bad chunk size line")
            if not (n := int(size, 16)):
                break
            parts.append(self.read_exact(n))
            if self.read_exact(2) != b"\r\n":
                raise _BadRequest("chunk data not followed by CRLF")
        while self.read_line():
            pass
        return b"".join(parts)

    def foreign_leftover(self):
        if select.select([self.sock], [], [], 0)[0]:
            try:
                self._fill()
            except _Closed:
                pass
        return bool(self.buf) and not _PIPELINED.match(bytes(self.buf[:20]))


def _parse_head(head):
    lines = head.decode("latin-1").split("\r\n")
    parts = lines[0].split(" ")
    if len(parts) != 3 or parts[2] not in ("HTTP/1.0", "HTTP/1.1") or not parts[0].isalpha():
        raise _BadRequest(f"malformed request line {lines[0][:80]!r}")
    headers = []
    for line in lines[1:]:
        name, sep, value = line.partition(":")
        if not sep or not name or name != name.strip() or " " in name or "\r" in line or "\n" in line:
            raise _BadRequest(f"malformed header line {line[:80]!r}")
        headers.append((name, value.strip(" \t")))
    return parts[0], parts[1], parts[2], headers


def _load_json(req):
    dupes = []

    def pairs(items):
        obj = dict(items)
        if len(obj) != len(items):
            dupes.append(items)
        return obj

    def constant(name):
        raise ValueError(f"{name} is not JSON")

    try:
        req.json = json.loads(req.body.decode("utf-8"), object_pairs_hook=pairs, parse_constant=constant)
    except UnicodeDecodeError:
        req.problems.append("body is not valid UTF-8")
        return None
    except ValueError as e:
        req.problems.append(f"body is not valid JSON: {e}")
        return None
    if dupes:
        req.problems.append("body has a duplicate key")
    return req.json


def _check_content_type(req, want, after=None):
    where = _positions(req.headers, "content-type")
    if not where:
        req.problems.append(f"Content-Type {want} missing")
        return
    if len(where) > 1:
        req.problems.append("Content-Type sent more than once")
    got = req.headers[where[0]][1]
    if got.split(";")[0].strip().lower() != want:
        req.problems.append(f"Content-Type must be {want}, got {got!r}")
    if after and (before := _positions(req.headers, after)) and where[0] < before[0]:
        req.problems.append(f"Content-Type must come after {after}")


def _check_token(req, key):
    got = _values(req.headers, "authorization")
    if len(got) != 1 or got[0] != f"Token {key}":
        req.problems.append("Authorization is not 'Token <deepgram key>'" if got else "Authorization missing")
        return False
    return True


def _check_query_dupes(req):
    names = [n for n, _ in req.query]
    for name in sorted({n for n in names if names.count(n) > 1}):
        req.problems.append(f"query parameter {name} given more than once")


def _check_post(req):
    if req.method != "POST":
        req.problems.append(f"method must be POST, got {req.method}")


def _check_listen(req, key):
    auth_ok = _check_token(req, key)
    _check_post(req)
    head = req.query[:3]
    channels = 1
    if ([n for n, _ in head] == ["encoding", "sample_rate", "channels"] and head[0][1] == "linear16"
            and _posint(head[1][1]) and _posint(head[2][1])):
        req.info["sample_rate"] = int(head[1][1])
        req.info["channels"] = channels = int(head[2][1])
    else:
        req.problems.append("query must start with encoding=linear16&sample_rate=<int>&channels=<int>, got "
                            + repr(req.raw_query))
    _check_query_dupes(req)
    if model := dict(req.query).get("model"):
        req.info["model"] = model
    _check_language(req)
    _check_content_type(req, "application/octet-stream", after="authorization")
    if not req.body:
        req.problems.append("audio body is empty")
    elif len(req.body) % (2 * channels):
        req.problems.append(f"audio body of {len(req.body)} bytes is not whole {2 * channels}-byte frames")
    return auth_ok


def _check_messages(req, key):
    keys = _values(req.headers, "x-api-key")
    auth_ok = keys == [key]
    if not auth_ok:
        req.problems.append("x-api-key is wrong" if keys else "x-api-key missing")
    _check_post(req)
    if req.raw_query:
        req.problems.append(f"no query expected, got {req.raw_query!r}")
    _check_content_type(req, "application/json")
    version = _values(req.headers, "anthropic-version")
    if version != ["2023-06-01"]:
        req.problems.append(f"anthropic-version must be 2023-06-01, got {version}")
    order = ["content-type", "x-api-key", "anthropic-version"]
    seen = sorted((p[0], n) for n in order if (p := _positions(req.headers, n)))
    if [n for _, n in seen] != [n for n in order if _positions(req.headers, n)]:
        req.problems.append("headers must come in the order content-type, x-api-key, anthropic-version; got "
                            + ", ".join(n for _, n in seen))

    body = _load_json(req)
    if body is None:
        return auth_ok
    if not isinstance(body, dict):
        req.problems.append("body must be a JSON object")
        return auth_ok
    # A conversation adds the instruction as "system" and sends the exchanges so far.
    keys = list(body)
    if keys[-1:] == ["stream"]:
        keys.pop()
        if body["stream"] is True:
            req.info["stream"] = True
        else:
            req.problems.append(f"stream must be true when given, got {body['stream']!r}")
    if keys not in (["model", "max_tokens", "messages"], ["model", "max_tokens", "system", "messages"]):
        req.problems.append("body keys must be model, max_tokens, [system,] messages[, stream] in that order, got "
                            f"{list(body)}")
    model = body.get("model")
    if isinstance(model, str) and model:
        req.info["model"] = model
    else:
        req.problems.append("model must be a non-empty string")
    if type(body.get("max_tokens")) is not int or body["max_tokens"] != 256:
        req.problems.append(f"max_tokens must be the integer 256, got {body.get('max_tokens')!r}")
    if "system" in body:
        if isinstance(body["system"], str):
            req.info["system"] = body["system"]
        else:
            req.problems.append("system must be a string")
    messages = body.get("messages")
    if not isinstance(messages, list) or not messages:
        req.problems.append("messages must be a non-empty list")
        return auth_ok
    if len(messages) % 2 != 1:
        req.problems.append("messages must alternate user and assistant and end with the user")
    for i, msg in enumerate(messages):
        if not isinstance(msg, dict) or list(msg) != ["role", "content"]:
            req.problems.append(f"messages.{i} must have keys role, content in that order")
            return auth_ok
        role = "user" if i % 2 == 0 else "assistant"
        if msg["role"] != role:
            req.problems.append(f"messages.{i}.role must be {role}, got {msg['role']!r}")
        if not (isinstance(msg["content"], str) and msg["content"]):
            req.problems.append(f"messages.{i}.content must be a non-empty string")
    req.info["messages"] = messages
    if isinstance(messages[-1].get("content"), str):
        req.info["question"] = messages[-1]["content"]
    return auth_ok


def _check_speak(req, key):
    auth_ok = _check_token(req, key)
    _check_post(req)
    if req.query[:2] != [("encoding", "linear16"), ("sample_rate", str(SPEAK_RATE))]:
        req.problems.append(f"query must start with encoding=linear16&sample_rate={SPEAK_RATE}, got "
                            + repr(req.raw_query))
    params = dict(req.query)
    # The real service accepts a missing container and wraps the audio in WAV; that shows up in playback.
    req.info["container"] = params.get("container")
    if req.info["container"] not in (None, "none", "wav"):
        req.problems.append(f"container must be none, got {req.info['container']!r}")
    if params.get("model"):
        req.info["voice"] = params["model"]
    else:
        req.problems.append("model=<voice> missing from query")
    _check_query_dupes(req)
    _check_content_type(req, "application/json", after="authorization")

    body = _load_json(req)
    if body is None:
        return auth_ok
    if not isinstance(body, dict) or list(body) != ["text"]:
        req.problems.append("body must be a JSON object with the single key text")
        return auth_ok
    text = body["text"]
    if not isinstance(text, str) or not text:
        req.problems.append("body text must be a non-empty string")
    elif len(text) > TEXT_LIMIT:
        req.problems.append(TOO_LONG)
    else:
        req.info["text"] = text
    return auth_ok


def _check_bodiless_get(req):
    if req.method != "GET":
        req.problems.append(f"method must be GET, got {req.method}")
    if req.body or _values(req.headers, "content-length") not in ([], ["0"]):
        req.problems.append("a GET carries no body")


def _check_projects(req, key):
    # Deepgram's cheapest authenticated read: GET /v1/projects.
    auth_ok = _check_token(req, key)
    _check_bodiless_get(req)
    if req.raw_query:
        req.problems.append(f"no query expected, got {req.raw_query!r}")
    return auth_ok


def _check_models(req, key):
    # Anthropic's: GET /v1/models, with the key and the version headers of every request.
    keys = _values(req.headers, "x-api-key")
    auth_ok = keys == [key]
    if not auth_ok:
        req.problems.append("x-api-key is wrong" if keys else "x-api-key missing")
    _check_bodiless_get(req)
    version = _values(req.headers, "anthropic-version")
    if version != ["2023-06-01"]:
        req.problems.append(f"anthropic-version must be 2023-06-01, got {version}")
    for name, value in req.query:
        if name not in ("before_id", "after_id", "limit"):
            req.problems.append(f"unknown query parameter {name}")
    return auth_ok


_CHECKS = {"listen": _check_listen, "messages": _check_messages, "speak": _check_speak,
           "projects": _check_projects, "models": _check_models, "model": _check_model,
           "project_models": _check_project_models}

# --- languages: the language= a listen request may give, and what multilingual mode detects ---

# The languages the listen models transcribe, by primary subtag, and "multi", the multilingual
# mode; the service refuses any other language with 400.
LISTEN_LANGUAGES = {"multi", "bg", "ca", "cs", "da", "de", "el", "en", "es", "et", "fi", "fr", "hi",
                    "hu", "id", "it", "ja", "ko", "lt", "lv", "ms", "nl", "no", "pl", "pt", "ro", "ru",
                    "sk", "sv", "th", "tr", "uk", "vi", "zh"}
NO_SUCH_LANGUAGE = ("No such model/language/tier combination found. Use the /v1/models endpoint to see "
                    "the models and languages available.")


def _check_language(req):
    """The language= of a listen request, uploaded or live, as the service checks it."""
    if "language" not in [n for n, _ in req.query]:
        return
    language = dict(req.query)["language"]
    req.info["language"] = language
    if language.split("-")[0].lower() not in LISTEN_LANGUAGES:
        req.problems.append(NO_SUCH_LANGUAGE)


def _without_language(raw_query):
    return re.sub(r"&language=[^&]*", "", raw_query, count=1)


def _with_languages(doc, request, cfg, finalizes):
    """A Results message as multilingual mode gives it: its first alternative names the languages."""
    if request.info.get("language") != "multi" or doc.get("type") != "Results" or \
            "languages" in doc["channel"]["alternatives"][0]:
        return doc
    heard = cfg.languages[min(finalizes, len(cfg.languages) - 1)] if cfg.languages else []
    doc = json.loads(json.dumps(doc))
    for alternative in doc["channel"]["alternatives"]:
        alternative["languages"] = list(heard)
    return doc


# --- live transcription (WebSocket, RFC 6455) ---

LIVE_QUERY = "encoding=linear16&sample_rate=48000&channels=1&model={model}&interim_results=true" \
             "&endpointing=300&vad_events=true"
_WS_GUID = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11"
LIVE_BEHAVIOURS = (None, "close_1011", "no_final", "flood", "flood_between", "huge")
AUDIO_BYTES_PER_SECOND = 48000 * 2
SPEECH_POWER = 150 ** 2  # mean square of a frame above which endpointing hears speech
VAD_BLOCK = 480  # samples (10 ms) the voice activity detector judges at a time
VAD_QUIET = 0.3  # seconds of quiet after which speech that follows starts anew


@dataclass
class Live:
    """How the live listen socket answers. transcripts: one per Finalize (the last repeats);
    each is given as two finals, the first while audio flows (once first_final_after seconds of
    the question's audio came), the rest final_delay after Finalize with from_finalize. refuse:
    an HTTP status for the upgrade, or "drop" to close the connection unanswered. close_1011:
    closes with 1011 and close_reason once close_after seconds of audio came. no_final: never a
    final result. Hostile services (see live_hostile_audio): flood, flood_between, huge.
    idle_timeout: closes with 1011 NET-0001 after that long without audio or KeepAlive.
    revised: per Finalize, the words its final result settles on in place of the rest of the
    transcript that interim results showed (None keeps them), as a service that changes its
    mind at the end. endpointing: seconds of quiet in the audio after speech once which the
    rest is given at once as a final with speech_final, as the service's endpointing does;
    Finalize then settles nothing more (a question with a longer pause than that is not for
    it: its later words would come with the next question). utterances, interim_lag: see
    live_utterance_audio. scripted: see live_scripted_audio."""
    transcripts: list = field(default_factory=lambda: [DEFAULT_TRANSCRIPT])
    refuse: int | str | None = None
    behaviour: str | None = None
    final_delay: float = 0.15
    first_final_after: float = 1.0
    interim_every: float = 0.25
    close_after: float = 0.5
    close_reason: str = "INTERNAL_ERROR"
    flood_interval: float = 0.0
    idle_timeout: float = 10.0
    revised: list = field(default_factory=list)
    endpointing: float | None = None
    # With language=multi: per Finalize, the languages its results say were heard (the last
    # repeats), most words first, as the service's multilingual mode gives them.
    languages: list = field(default_factory=lambda: [["en"]])
    utterances: list | None = None  # see live_utterance_audio
    interim_lag: int = 2
    scripted: list = field(default_factory=list)  # see live_scripted_audio

    def __post_init__(self):
        if self.behaviour not in LIVE_BEHAVIOURS:
            raise ValueError(f"unknown live behaviour {self.behaviour!r}")


@dataclass
class LiveSession:
    """One socket as the mock saw it; times are time.monotonic()."""
    request: Request
    opened_at: float | None = None
    audio: list = field(default_factory=list)     # (time, bytes) of each binary frame
    levels: list = field(default_factory=list)    # (time, dBFS) of each binary frame
    messages: list = field(default_factory=list)  # (time, type) of each text frame
    sent: list = field(default_factory=list)      # (time, message) of each message sent
    client_close: int | None = None               # the code of the client's close frame
    mock_close: int | None = None                 # the code of the mock's own close frame
    flooded: int = 0                              # bytes of a hostile flood sent
    ended_at: float | None = None

    @property
    def audio_bytes(self):
        return sum(n for _, n in self.audio)

    def times(self, kind):
        return [t for t, k in self.messages if k == kind]

    @property
    def problems(self):
        return self.request.problems


def _ws_frame(opcode, payload):
    n = len(payload)
    if n < 126:
        head = struct.pack("!BB", 0x80 | opcode, n)
    elif n < 65536:
        head = struct.pack("!BBH", 0x80 | opcode, 126, n)
    else:
        head = struct.pack("!BBQ", 0x80 | opcode, 127, n)
    return head + payload


def _ws_close_frame(code, reason=""):
    return _ws_frame(8, struct.pack("!H", code) + reason.encode())


def ws_take_frame(socket):
    """Reads one frame of a socket the stand-in serves and gives its audio or text to the socket's
    handler, answering a ping and a close; False once the socket is done (closed or gone)."""
    try:
        fin, opcode, payload = _read_ws_frame(socket.conn, socket.session.problems)
    except (_Closed, OSError):  # OSError: a client that cut a flood short
        return False
    if opcode == 0 or not fin:
        socket.session.problems.append("fragmented frame")
    elif opcode == 2:
        socket.audio(payload)
    elif opcode == 1:
        socket.text(payload)
    elif opcode == 8:
        socket.session.client_close = struct.unpack("!H", payload[:2])[0] if len(payload) >= 2 else 1005
        if socket.session.mock_close is None:
            socket.session.mock_close = 1000
            socket.sock.sendall(_ws_close_frame(1000))
        return False
    elif opcode == 9:
        socket.sock.sendall(_ws_frame(10, payload))
    return True


def ws_await_close(socket, only_after_ours=False):
    """After the stand-in's close frame, the client answers it before the connection goes; with
    `only_after_ours`, nothing is awaited when the stand-in sent none."""
    deadline = time.monotonic() + 2
    while (time.monotonic() < deadline and socket.session.client_close is None and
           (socket.session.mock_close or not only_after_ours)):
        if not select.select([socket.sock], [], [], 0.05)[0] and not socket.conn.buf:
            continue
        try:
            _, opcode, payload = _read_ws_frame(socket.conn, [])
        except (_Closed, OSError):
            return
        if opcode == 8:
            socket.session.client_close = struct.unpack("!H", payload[:2])[0] if len(payload) >= 2 else 1005


def _read_ws_frame(conn, problems):
    """(fin, opcode, payload) of the next frame, unmasked; client frames must be masked."""
    b0, b1 = conn.read_exact(2)
    n = b1 & 0x7F
    if n == 126:
        n = struct.unpack("!H", conn.read_exact(2))[0]
    elif n == 127:
        n = struct.unpack("!Q", conn.read_exact(8))[0]
    if b0 & 0x70:
        problems.append("reserved frame bits set")
    if not b1 & 0x80:
        problems.append("client frame not masked")
        return bool(b0 & 0x80), b0 & 0x0F, conn.read_exact(n)
    mask = conn.read_exact(4)
    data = bytearray(conn.read_exact(n))
    for i in range(n):
        data[i] ^= mask[i % 4]
    return bool(b0 & 0x80), b0 & 0x0F, bytes(data)


def live_results(transcript, start, duration, is_final, from_finalize=False, speech_final=None):
    words, t = [], start
    for word in transcript.split():
        words.append({"word": word, "start": round(t, 3), "end": round(t + 0.24, 3), "confidence": 0.98,
                      "punctuated_word": word})
        t += 0.3
    doc = {"type": "Results", "channel_index": [0, 1], "duration": round(duration, 3), "start": round(start, 3),
           "is_final": is_final,
           "speech_final": bool(is_final and from_finalize) if speech_final is None else speech_final,
           "channel": {"alternatives": [{"transcript": transcript, "confidence": 0.98, "words": words}]},
           "metadata": {"request_id": "8c8ebea9-dbec-45fa-a035-e4632cb05b5f",
                        "model_info": {"name": "general-nova-3", "version": "2025-04-17.21547", "arch": "nova-3"},
                        "model_uuid": _DG_MODEL}}
    if from_finalize:
        doc["from_finalize"] = True
    return doc


class _Server(socketserver.ThreadingTCPServer):
    daemon_threads = True
    block_on_close = False
    allow_reuse_address = True


class _Handler(socketserver.BaseRequestHandler):
    def handle(self):
        self.server.mock._serve(self.request)


class MockService:
    def __init__(self, deepgram_key="dg-test-key", anthropic_key="sk-ant-test", port=0, log=None,
                 certificate=None, tls=None):
        """With certificate, a (certificate, key) pair of PEM files, it speaks HTTPS only, at
        127.0.0.1; with tls, the same at localhost, so clients name it in SNI (wss:// too)."""
        self.deepgram_key = deepgram_key
        self.live = None  # a Live to answer the listen socket; None refuses it with 404
        self.live_sessions = []
        # A flux_listen.Flux to answer the turn-taking socket (/v2/listen); None refuses it with 404.
        self.flux = None
        self.flux_sessions = []
        self.server_names = []  # what TLS clients named in SNI
        self._tls = None
        if tls:
            self._tls = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
            self._tls.load_cert_chain(*tls)
            self._tls.sni_callback = lambda sock, name, ctx: self.server_names.append(name) and None
        self.anthropic_key = anthropic_key
        self.requests = []
        self.connections = 0
        self._lock = threading.Lock()
        self._stopping = threading.Event()
        self._socks = set()
        self._workers = set()
        self._defaults = {r: Reply() for r in ROUTES.values()}
        self._queues = {r: deque() for r in ROUTES.values()}
        self._by_text = {}  # speak replies chosen by the text asked for
        self._log = open(log, "w", encoding="utf-8") if log else None
        self._t0 = time.monotonic()
        self._server = _Server(("127.0.0.1", port), _Handler)
        self._server.mock = self
        self.port = self._server.server_address[1]
        if certificate:
            self._tls = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
            self._tls.load_cert_chain(*certificate)
        if self._tls:
            self._tls.set_alpn_protocols(["http/1.1"])
        if tls:
            self.url = f"https://localhost:{self.port}"
        else:
            self.url = f"{'https' if certificate else 'http'}://127.0.0.1:{self.port}"
        # Connections whose TLS handshake failed, with the reason the server saw.
        self.handshake_failures = []
        self._thread = threading.Thread(target=self._server.serve_forever, kwargs={"poll_interval": 0.05},
                                        daemon=True)
        self._thread.start()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.stop()

    def set_reply(self, route, reply):
        with self._lock:
            self._defaults[self._route(route)] = reply

    def queue(self, route, *replies):
        with self._lock:
            self._queues[self._route(route)].extend(replies)

    def speak_reply_for(self, text, reply):
        """The reply to a speak request for exactly this text, whatever order requests come in."""
        with self._lock:
            self._by_text[text] = reply

    def forget(self):
        """Drops what was received and what was queued, for the next case of a table."""
        with self._lock:
            self.requests.clear()
            for q in self._queues.values():
                q.clear()
            self._by_text.clear()

    def count(self, route):
        with self._lock:
            return sum(1 for r in self.requests if r.route == route)

    def stop(self):
        if self._stopping.is_set():
            return
        self._stopping.set()
        self._server.shutdown()
        self._server.server_close()
        with self._lock:
            socks, workers = list(self._socks), list(self._workers)
        for sock in socks:
            try:
                sock.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass
        deadline = time.monotonic() + 1.0
        for worker in workers:
            worker.join(max(0.0, deadline - time.monotonic()))
        if self._log:
            with self._lock:
                counts = {r: 0 for r in (*ROUTES.values(), "other")}
                for r in self.requests:
                    counts[r.route] += 1
                problems = [{"route": r.route, "connection_id": r.connection_id, "problem": p}
                            for r in self.requests for p in r.problems]
                self._write_log({"type": "summary", "counts": counts, "connections": self.connections,
                                 "problems": problems})
                self._log.close()
                self._log = None

    @staticmethod
    def _route(route):
        if route not in ROUTES.values():
            raise ValueError(f"unknown route {route!r}")
        return route

    def _write_log(self, doc):
        self._log.write(json.dumps(doc, ensure_ascii=False) + "\n")
        self._log.flush()

    def _record(self, req):
        with self._lock:
            self.requests.append(req)
            if self._log:
                self._write_log({"type": "request", "at": round(time.monotonic() - self._t0, 6),
                                 "connection_id": req.connection_id, "route": req.route, "method": req.method,
                                 "raw_query": req.raw_query, "headers": req.headers,
                                 "body_length": len(req.body), "problems": req.problems, "info": req.info})

    def _take_if(self, route, take_if):
        with self._lock:
            q = self._queues[route]
            reply = q[0] if q else self._defaults[route]
            if reply.behaviour != take_if:
                return None
            if q:
                q.popleft()
            return reply

    def _next_reply(self, route):
        with self._lock:
            q = self._queues[route]
            return q.popleft() if q else self._defaults[route]

    # --- connection handling ---

    def _serve(self, sock):
        sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        with self._lock:
            self.connections += 1
            cid = self.connections
            self._socks.add(sock)
            self._workers.add(threading.current_thread())
        try:
            if self._tls and not self._stopping.is_set():
                sock.settimeout(10)
                raw = sock
                try:
                    sock = self._tls.wrap_socket(raw, server_side=True)
                except (ssl.SSLError, OSError) as e:
                    with self._lock:
                        self.handshake_failures.append(str(e))
                    return
                sock.settimeout(None)
                with self._lock:
                    self._socks.discard(raw)
                    self._socks.add(sock)
            if not self._stopping.is_set():
                self._converse(sock, cid)
        except OSError:
            pass
        finally:
            with self._lock:
                self._socks.discard(sock)
                self._workers.discard(threading.current_thread())
            sock.close()

    def _converse(self, sock, cid):
        conn = _Conn(sock)
        if any(self._upcoming_is(r, "close_on_accept") for r in ROUTES.values()):
            route = self._peek_route(sock)
            if route in self._queues and self._take_if(route, "close_on_accept"):
                return
        while not self._stopping.is_set():
            try:
                req, keep_alive = self._read_request(conn, cid)
            except _Closed:
                return
            except _BadRequest as e:
                self._record(Request("other", "", "", [], "", [], b"", None, [str(e)], cid))
                sock.sendall(b"".join(self._response(None, 400, _dumps({"error": str(e)}), None, False)))
                return
            if req.route in ("live", "flux"):
                with self._lock:
                    self.connections -= 1  # counted apart: the HTTP connections stay what they were
                if req.route == "flux":
                    flux_listen.serve(self, sock, conn, req)
                else:
                    self._serve_live(sock, conn, req)
                return
            auth_ok = _CHECKS[req.route](req, self._key_for(req.route)) if req.route in _CHECKS else True
            if req.route == "other":
                req.problems.append(f"unknown path {req.path}")
            self._record(req)
            if not self._answer(sock, req, auth_ok, keep_alive) or not keep_alive:
                return

    def _serve_live(self, sock, conn, req):
        cfg = self.live
        session = LiveSession(req)
        with self._lock:
            self.live_sessions.append(session)
        try:
            self._live(sock, conn, req, cfg, session)
        finally:
            session.ended_at = time.monotonic()
            self._log_socket(session)

    # --- the log's record of each listen socket (a connection of its own) ---

    def _log_socket(self, session):
        """One line per socket asked for, upgraded or refused, so a reader of the log can count
        the connections the HTTP requests do not show."""
        with self._lock:
            if self._log:
                self._write_log({"type": "socket", "at": round(session.ended_at - self._t0, 6),
                                 "upgraded": session.opened_at is not None,
                                 "audio_bytes": session.audio_bytes})

    def _check_upgrade(self, req):
        tokens = {t.strip().lower() for v in _values(req.headers, "connection") for t in v.split(",")}
        if "upgrade" not in tokens:
            req.problems.append("Connection must include Upgrade")
        if _values(req.headers, "sec-websocket-version") != ["13"]:
            req.problems.append("Sec-WebSocket-Version must be 13")
        key = _values(req.headers, "sec-websocket-key")
        try:
            if len(key) != 1 or len(base64.b64decode(key[0], validate=True)) != 16:
                raise ValueError
        except ValueError:
            req.problems.append("Sec-WebSocket-Key must be 16 bytes in base64")
        if not _values(req.headers, "host"):
            req.problems.append("Host header missing")
        model = dict(req.query).get("model", "")
        req.info["model"] = model
        _check_language(req)
        if _without_language(req.raw_query) != LIVE_QUERY.format(model=model) or not model:
            req.problems.append("query must be " + LIVE_QUERY.format(model="<model>") + ", got " + repr(req.raw_query))
        return _check_token(req, self.deepgram_key)

    def _live(self, sock, conn, req, cfg, session):
        auth_ok = self._check_upgrade(req)  # kept in live_sessions, apart from the HTTP requests
        refuse = None
        if not auth_ok:
            refuse = 401
        elif req.problems:
            refuse = 400
        elif cfg is None:
            refuse = 404
        elif cfg.refuse == "drop":
            return
        elif cfg.refuse:
            refuse = cfg.refuse
        if refuse:
            body = deepgram_error("INVALID_AUTH", "Invalid credentials.") if refuse == 401 else \
                self._error_body("listen", refuse)
            if refuse == 400:
                body = deepgram_error("Bad Request", req.problems[0])
            sock.sendall(b"".join(self._response(req, refuse, body, None, False)))
            return
        accept = base64.b64encode(hashlib.sha1((req.header("sec-websocket-key") + _WS_GUID).encode()).digest())
        sock.sendall(b"HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                     b"Sec-WebSocket-Accept: " + accept + b"\r\ndg-request-id: " + str(uuid.uuid4()).encode() +
                     b"\r\n\r\n")
        session.opened_at = time.monotonic()
        LiveExchange(self, sock, conn, cfg, session).run()

    def _upcoming_is(self, route, behaviour):
        with self._lock:
            q = self._queues[route]
            return (q[0] if q else self._defaults[route]).behaviour == behaviour

    def _peek_route(self, sock):
        # Only the request line is looked at, so the connection still goes down with nothing consumed.
        deadline = time.monotonic() + 1.0
        while not self._stopping.is_set():
            left = deadline - time.monotonic()
            if left <= 0 or not select.select([sock], [], [], left)[0]:
                return None
            data = sock.recv(4096, socket.MSG_PEEK)
            if not data:
                return None
            line, sep, _ = data.lstrip(b"\r\n").partition(b"\r\n")
            if sep or len(data) >= 4096:
                parts = line.split(b" ")
                target = parts[1] if len(parts) > 1 else b""
                return route_of(target.split(b"?")[0].decode("latin-1"))
            time.sleep(0.005)
        return None

    def _key_for(self, route):
        return self.anthropic_key if route in ANTHROPIC_ROUTES else self.deepgram_key

    def _read_request(self, conn, cid):
        method, target, version, headers = _parse_head(conn.read_head())
        path, _, raw_query = target.partition("?")
        route = route_of(path)
        if route == "listen" and method == "GET" and "websocket" in (_values(headers, "upgrade") or [""])[0].lower():
            route = "live"
        if path == flux_listen.PATH and method == "GET" and \
                "websocket" in (_values(headers, "upgrade") or [""])[0].lower():
            route = "flux"
        req = Request(route, method, path, parse_qsl(raw_query, keep_blank_values=True),
                      raw_query, headers, b"", None, [], cid, at=round(time.monotonic() - self._t0, 6))
        tokens = {t.strip().lower() for v in _values(headers, "connection") for t in v.split(",")}
        keep_alive = "close" not in tokens and (version == "HTTP/1.1" or "keep-alive" in tokens)
        if version == "HTTP/1.1" and not _values(headers, "host"):
            req.problems.append("Host header missing")

        te, cl = _values(headers, "transfer-encoding"), _values(headers, "content-length")
        chunked = bool(te)
        if chunked and [v.lower() for v in te] != ["chunked"]:
            raise _BadRequest(f"unsupported Transfer-Encoding {te}")
        if chunked and cl:
            req.problems.append("both Content-Length and Transfer-Encoding sent")
            keep_alive = False
        length = None
        if cl and not chunked:
            if len(set(cl)) != 1 or not cl[0].isascii() or not cl[0].isdigit():
                raise _BadRequest(f"invalid Content-Length {cl}")
            length = int(cl[0])
        elif not chunked and method in ("POST", "PUT", "PATCH"):
            req.problems.append("Content-Length missing")

        if (chunked or length) and version == "HTTP/1.1" and "100-continue" in \
                [v.lower() for v in _values(headers, "expect")]:
            conn.sock.sendall(b"HTTP/1.1 100 Continue\r\n\r\n")
        if chunked:
            req.body = conn.read_chunked()
        elif length:
            req.body = conn.read_upto(length)
            if len(req.body) < length:
                req.problems.append(f"request ended after {len(req.body)} of {length} body bytes (Content-Length)")
                keep_alive = False
            elif conn.foreign_leftover():
                req.problems.append(f"more bytes sent than Content-Length {length}")
                keep_alive = False
        if req.route not in _CHECKS and "json" in (req.header("content-type") or ""):
            try:
                req.json = json.loads(req.body)
            except ValueError:
                pass
        return req, keep_alive

    def _answer(self, sock, req, auth_ok, keep_alive):
        """Send the reply for req; False when the connection must not be used again."""
        if req.route == "other":
            body = _dumps({"error": "not_found", "message": f"no route for {req.method} {req.path}"})
            sock.sendall(b"".join(self._response(req, 404, body, None, keep_alive)))
            return True
        if req.problems:
            # A rejected request never reaches the scripted replies, so it does not use one up.
            status, body = self._problem_reply(req, auth_ok)
            sock.sendall(b"".join(self._response(req, status, body, None, keep_alive)))
            return True
        with self._lock:
            reply = self._by_text.get(req.info.get("text")) if req.route == "speak" else None
        reply = reply or self._next_reply(req.route)
        if req.route == "model" and reply == Reply():
            reply = model_reply(req)  # unscripted: the catalogue answers
        if reply.behaviour == "close_on_accept":
            return False
        if reply.upload_bytes_per_second:
            arrived = time.monotonic() - self._t0 - req.at
            wait = len(req.body) / reply.upload_bytes_per_second - arrived
            if wait > 0 and self._stopping.wait(wait):
                return False
        if reply.delay and self._stopping.wait(reply.delay):
            return False
        if reply.behaviour == "close":
            return False
        if reply.behaviour == "silent":
            self._hold(sock)
            return False
        if req.route == "messages" and req.info.get("stream") and reply.status == 200 and reply.body is None:
            return self._write_stream(sock, req, reply, keep_alive)
        body, ctype = self._reply_body(req, reply)
        head, *pieces = self._response(req, reply.status, body, ctype, keep_alive, reply)
        return self._write(sock, head, pieces, reply)

    def _write_stream(self, sock, req, reply, keep_alive):
        text = DEFAULT_ANSWER if reply.stream_text is None else reply.stream_text
        events = messages_events(text, req.info.get("model", "claude-haiku-4-5"), reply.delta_size,
                                 reply.error_after, reply.leading_blocks)
        extra = [("Cache-Control", "no-cache"), *_items(reply.headers)]
        shaped = replace(reply, chunked=True, headers=extra)
        head = self._response(req, 200, b"", "text/event-stream; charset=utf-8", keep_alive, shaped)[0]
        pieces = [b"%x\r\n" % len(wire) + wire + b"\r\n" for _, wire in events] + [b"0\r\n\r\n"]
        if reply.behaviour in STREAM_DRIPS:
            return _drip_stream(self, sock, req, reply, head, events)
        if reply.behaviour in ("reset", "truncate", "stall", "drip"):
            return self._write(sock, head, pieces, reply)
        try:
            sock.sendall(head)
            for i, (name, _) in enumerate(events):
                wait = reply.first_event_delay if i == 0 else reply.event_delay
                if wait and self._stopping.wait(wait):
                    return False
                if self._client_gone(sock):
                    req.cancelled = True
                    return False
                sock.sendall(pieces[i])
                self._sent(req, name)
            sock.sendall(pieces[-1])
        except OSError:
            req.cancelled = True
            raise
        return True

    @staticmethod
    def _client_gone(sock):
        """Whether the client closed its end (it sends nothing else while a reply streams)."""
        if isinstance(sock, ssl.SSLSocket):
            return False  # no peeking through TLS: a write to a closed socket shows it instead
        if not select.select([sock], [], [], 0)[0]:
            return False
        try:
            return sock.recv(1, socket.MSG_PEEK) == b""
        except OSError:
            return True

    def _sent(self, req, name):
        with self._lock:
            at = round(time.monotonic() - self._t0, 6)
            req.sent.append([name, at])
            if self._log:
                self._write_log({"type": "event", "at": at, "connection_id": req.connection_id, "event": name})

    def _problem_reply(self, req, auth_ok):
        first = req.problems[0]
        if req.route in ANTHROPIC_ROUTES:
            if not auth_ok:
                return 401, anthropic_error("authentication_error", "invalid x-api-key")
            return 400, anthropic_error("invalid_request_error", first)
        if not auth_ok:
            return 401, deepgram_error("INVALID_AUTH", "Invalid credentials.")
        code = "INVALID_REQUEST_BODY" if first == TOO_LONG or first.startswith("body") else "Bad Request"
        return 400, deepgram_error(code, first)

    def _reply_body(self, req, reply):
        status, body, ctype = reply.status, reply.body, reply.content_type
        if body is None and reply.stream_text is not None and req.route == "messages" and 200 <= status < 300:
            body = messages_body(reply.stream_text, reply.leading_blocks)  # the same answer, not streamed
        if body is None:
            if status >= 400:
                body = self._error_body(req.route, status)
            else:
                body = DEFAULT_BODIES[req.route] if status < 300 else b""
        if req.route == "speak" and 200 <= status < 300:
            if req.info.get("container") != "none":
                body, ctype = wav_header() + body, ctype or "audio/wav"
            ctype = ctype or "audio/l16"
        return body, ctype

    @staticmethod
    def _error_body(route, status):
        if route in ANTHROPIC_ROUTES:
            return anthropic_error(_ANTHROPIC_TYPES.get(status, "api_error"), _reason(status))
        if status == 401:
            return deepgram_error("INVALID_AUTH", "Invalid credentials.")
        return deepgram_error(_DEEPGRAM_CODES.get(status, "INTERNAL_SERVER_ERROR"), _reason(status))

    def _response(self, req, status, body, ctype, keep_alive, reply=None):
        """Head bytes followed by the body as it goes on the wire (one piece, or one per chunk)."""
        chunked = bool(reply and reply.chunked)
        bodiless = status < 200 or status in (204, 304)
        headers = [("Date", formatdate(usegmt=True))]
        if not bodiless:
            headers.append(("Content-Type", ctype or "application/json"))
            headers.append(("Transfer-Encoding", "chunked") if chunked else ("Content-Length", str(len(body))))
        headers.append(("Connection", "keep-alive" if keep_alive else "close"))
        route = req.route if req else "other"
        if route in ANTHROPIC_ROUTES:
            headers.append(("request-id", _anthropic_id("req_011")))
        elif route in ("listen", "speak", "projects"):
            headers.append(("dg-request-id", str(uuid.uuid4())))
            if route == "speak" and "voice" in req.info and 200 <= status < 300:
                headers += [("dg-model-name", req.info["voice"]), ("dg-char-count", str(len(req.info["text"])))]
        extra = _items(reply.headers if reply else None)
        if extra:
            names = {k.lower() for k, _ in extra}
            headers = [h for h in headers if h[0].lower() not in names] + extra
        head = f"HTTP/1.1 {status} {_reason(status)}\r\n" + "".join(f"{k}: {v}\r\n" for k, v in headers) + "\r\n"
        if bodiless:
            return [head.encode("latin-1")]
        return [head.encode("latin-1"), *(_chunks(body, reply.chunk_size) if chunked else [body])]

    def _write(self, sock, head, pieces, reply):
        wire = b"".join(pieces)
        if reply.behaviour in ("reset", "truncate"):
            sock.sendall(head + wire[:len(wire) // 2])
            if reply.behaviour == "reset":
                # Give the client time to take what was sent, so it sees a reset mid-body, not before the head.
                self._stopping.wait(0.05)
                sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
            else:
                sock.shutdown(socket.SHUT_WR)
            sock.close()
            return False
        if reply.behaviour == "stall":
            # Half the reply, then nothing more on a connection that stays open.
            sock.sendall(head + wire[:len(wire) // 2])
            self._hold(sock)
            return False
        if reply.behaviour == "drip":
            data = memoryview(head + wire)
            for i in range(len(data)):
                sock.sendall(data[i:i + 1])
                if self._stopping.wait(reply.drip_interval):
                    return False
            return True
        if reply.bytes_per_second:
            sock.sendall(head)
            return self._pace(sock, wire, reply.bytes_per_second)
        if reply.chunked and reply.chunk_size:
            sock.sendall(head)
            for i, piece in enumerate(pieces):
                if i and reply.chunk_delay and self._stopping.wait(reply.chunk_delay):
                    return False
                sock.sendall(piece)
            return True
        sock.sendall(head + wire)
        return True

    def _pace(self, sock, data, bps):
        data, step, start = memoryview(data), max(1, int(bps / 100)), time.monotonic()
        for off in range(0, len(data), step):
            wait = start + off / bps - time.monotonic()
            if wait > 0 and self._stopping.wait(wait):
                return False
            sock.sendall(data[off:off + step])
        return True

    def _hold(self, sock):
        # Never answer, but notice the client giving up so its thread can go.
        while not self._stopping.is_set():
            if select.select([sock], [], [], 0.1)[0]:
                try:
                    if not sock.recv(65536):
                        return
                except OSError:
                    return


class LiveExchange:
    """One live listen socket after its upgrade: reads the client's frames, answers with results."""

    def __init__(self, mock, sock, conn, cfg, session):
        self.mock, self.sock, self.conn, self.cfg, self.session = mock, sock, conn, cfg, session
        self.due = []  # (time, message) to send then
        self.stream_bytes = 0  # audio so far on this socket
        self.question_start = 0  # where the current question's audio began, in bytes
        self.question_bytes = 0
        self.first_sent = False  # the first of the two finals of this question
        self.interims = 0
        self.finalizes = 0
        self.heard_at = time.monotonic()  # the last audio or KeepAlive
        self.done = False
        self.spoke = False  # endpointing: speech heard in this question's audio
        self.quiet_bytes = 0  # quiet audio since
        self.endpointed = False  # the rest of the words given with speech_final
        self.vad_speaking = False  # SpeechStarted was said, and no long quiet followed
        self.vad_quiet = 0  # quiet samples since the last loud block
        self.flood = None  # hostile: the frames sent again and again, once due
        self.flood_at = None
        self.utterance = None  # endpointed utterances: see live_utterance_audio
        self.scripted_given = set()  # scripted stretches: see live_scripted_audio

    def with_languages(self, doc):
        """The languages of the question under way, given now for a result sent later."""
        return _with_languages(doc, self.session.request, self.cfg, self.finalizes)

    def send(self, doc):
        doc = self.with_languages(doc)
        self.sock.sendall(_ws_frame(1, _dumps(doc)))
        self.session.sent.append((time.monotonic(), doc))

    def close(self, code, reason=""):
        if self.session.mock_close is None:
            self.session.mock_close = code
            self.sock.sendall(_ws_close_frame(code, reason))
        self.done = True

    def transcript(self):
        items = self.cfg.transcripts or [""]
        return items[min(self.finalizes, len(items) - 1)]

    def halves(self):
        words = self.transcript().split()
        cut = len(words) // 2
        return " ".join(words[:cut]), " ".join(words[cut:])

    def seconds(self, nbytes):
        return nbytes / AUDIO_BYTES_PER_SECOND

    def run(self):
        while not self.done and not self.mock._stopping.is_set():
            now = time.monotonic()
            for item in [d for d in self.due if d[0] <= now]:
                self.due.remove(item)
                self.send(item[1])
            if not live_hostile_tick(self, now):
                return
            if now - self.heard_at >= self.cfg.idle_timeout:
                self.close(1011, "NET-0001")
                break
            wait = min([d[0] for d in self.due] + [self.heard_at + self.cfg.idle_timeout] +
                       ([self.flood_at] if self.flood is not None else [])) - now
            buffered = self.conn.buf or (isinstance(self.sock, ssl.SSLSocket) and self.sock.pending())
            if not buffered and not select.select([self.sock], [], [], max(0.0, min(wait, 0.05)))[0]:
                continue
            if not ws_take_frame(self):
                return
        ws_await_close(self)

    def audio(self, payload):
        now = time.monotonic()
        self.session.audio.append((now, len(payload)))
        self.heard_at = now
        if not payload or len(payload) % 2:
            self.session.problems.append(f"audio frame of {len(payload)} bytes is not whole samples")
        if self.seconds(len(payload)) > 0.1 + 1e-9:
            self.session.problems.append(f"audio frame of {self.seconds(len(payload)):.3f} s is over 100 ms")
        self.detect_speech(now, payload)
        self.stream_bytes += len(payload)
        self.question_bytes += len(payload)
        cfg = self.cfg
        if cfg.behaviour == "close_1011" and self.seconds(self.session.audio_bytes) >= cfg.close_after:
            self.close(1011, cfg.close_reason)
            return
        if live_hostile_audio(self):
            return
        if live_utterance_audio(self, payload):
            return
        if live_scripted_audio(self):
            return
        if cfg.behaviour == "no_final":
            if self.seconds(self.question_bytes) >= (self.interims + 1) * cfg.interim_every:
                self.interims += 1
                self.send(live_results(self.transcript(), self.seconds(self.question_start),
                                       self.seconds(self.question_bytes), False))
            return
        if cfg.endpointing is not None and self.endpoint_due(payload):
            self.endpoint()
        if self.endpointed:
            return
        first, rest = self.halves()
        start = self.seconds(self.question_start)
        if not self.first_sent and first and self.seconds(self.question_bytes) >= cfg.first_final_after:
            self.first_sent = True
            self.send(live_results(first, start, self.seconds(self.question_bytes), True))
        elif self.seconds(self.question_bytes) >= (self.interims + 1) * cfg.interim_every:
            self.interims += 1
            # Words so far: interim results grow and may still change.
            shown = rest if self.first_sent else first or rest
            words = shown.split()
            heard = " ".join(words[:max(1, min(len(words), self.interims))])
            self.send(live_results(heard, start, self.seconds(self.question_bytes), False))

    def detect_speech(self, now, payload):
        """As the service's vad_events: SpeechStarted where speech begins in the stream, after
        quiet, with the time of the first loud 10 ms of it; and each frame's level, logged."""
        samples = array.array("h", payload[:len(payload) // 2 * 2])
        energies = [sum(map(operator.mul, block, block)) for block in
                    (samples[i:i + VAD_BLOCK] for i in range(0, len(samples), VAD_BLOCK))]
        power = sum(energies) / max(1, len(samples))
        self.session.levels.append((now, 10 * math.log10(power / 32768 ** 2 + 1e-12)))
        for k, energy in enumerate(energies):
            i = k * VAD_BLOCK
            block = samples[i:i + VAD_BLOCK]
            if energy / len(block) > SPEECH_POWER:
                if not self.vad_speaking:
                    at = (self.stream_bytes // 2 + i) / (AUDIO_BYTES_PER_SECOND // 2)
                    self.send({"type": "SpeechStarted", "channel": [0, 1], "timestamp": round(at, 3)})
                self.vad_speaking, self.vad_quiet = True, 0
            elif self.vad_speaking:
                self.vad_quiet += len(block)
                if self.vad_quiet >= VAD_QUIET * AUDIO_BYTES_PER_SECOND // 2:
                    self.vad_speaking = False

    def endpoint_due(self, payload):
        if self.endpointed:
            return False
        samples = array.array("h", payload[:len(payload) // 2 * 2])
        loud = bool(samples) and sum(x * x for x in samples) / len(samples) > SPEECH_POWER
        if loud:
            self.spoke, self.quiet_bytes = True, 0
        elif self.spoke:
            self.quiet_bytes += len(payload)
        return self.spoke and self.seconds(self.quiet_bytes) >= self.cfg.endpointing

    def endpoint(self):
        first, rest = self.halves()
        start = self.seconds(self.question_start)
        duration = self.seconds(self.question_bytes)
        if not self.first_sent and first:
            self.first_sent = True
            self.send(live_results(first, start, duration, True))
        self.send(live_results(rest, start, duration, True, speech_final=True))
        self.endpointed = True

    def text(self, payload):
        now = time.monotonic()
        try:
            kind = json.loads(payload).get("type")
        except (ValueError, AttributeError):
            self.session.problems.append(f"text frame is not a JSON message: {payload[:80]!r}")
            return
        self.session.messages.append((now, kind))
        if kind == "KeepAlive":
            self.heard_at = now
        elif kind == "Finalize":
            self.finalize(now)
        elif kind == "CloseStream":
            self.send({"type": "Metadata", "transaction_key": "deprecated",
                       "request_id": "8c8ebea9-dbec-45fa-a035-e4632cb05b5f",
                       "sha256": "5a1ce1e0c4e5b3b6c2bd6b3b1f7c9b7e1a0d4b2f9a4f3e2d1c0b9a8f7e6d5c4b",
                       "created": "2026-12-01T10:00:00.000Z", "duration": round(self.seconds(self.stream_bytes), 3),
                       "channels": 1})
            self.close(1000)
        else:
            self.session.problems.append(f"unknown message type {kind!r}")

    def finalize(self, now):
        cfg = self.cfg
        if live_utterance_finalize(self, now):
            return
        if live_scripted_finalize(self, now):
            return
        first, rest = self.halves()
        if self.finalizes < len(cfg.revised) and cfg.revised[self.finalizes] is not None:
            rest = cfg.revised[self.finalizes]
        start = self.seconds(self.question_start)
        end = self.seconds(self.stream_bytes)
        if self.endpointed:  # nothing was left to settle
            self.due.append((now + cfg.final_delay, self.with_languages(
                live_results("", start, end - start, True, from_finalize=True))))
        elif cfg.behaviour != "no_final":
            at = now + cfg.final_delay
            if not self.first_sent and first:
                self.due.append((at, self.with_languages(
                    live_results(first, start, end - start, True))))
            self.due.append((at, self.with_languages(
                live_results(rest, start, end - start, True, from_finalize=True))))
        live_hostile_finalize(self, now)
        self.finalizes += 1
        self.question_start = self.stream_bytes
        self.question_bytes = 0
        self.first_sent = False
        self.interims = 0
        self.spoke, self.quiet_bytes, self.endpointed = False, 0, False


# --- endpointed utterances: the words come as the real service gives them ---
# utterances (with endpointing): the question's words, one item per stretch of speech in its
# audio, in order. While a stretch is heard, interim results every interim_every seconds show
# more of its words but never its last interim_lag ones: those come only with its final, given
# with is_final and speech_final once endpointing seconds of quiet follow it (the service's
# endpointing=300 answers about 400 ms after the words end). A Finalize after that final finds
# nothing new: its result is empty. Speech still unsettled at Finalize is settled by it.


@dataclass
class _Utterance:
    index: int = 0  # the stretch of speech heard, or next to be heard
    speaking: bool = False  # a stretch is under way and not yet settled
    quiet: int = 0  # bytes of quiet since its last loud frame
    heard: int = 0  # bytes of it so far
    interims: int = 0
    start: float = 0.0  # where the results that settle it begin, in seconds of the stream


def _utterance_words(exchange, u):
    items = exchange.cfg.utterances
    return items[u.index] if u.index < len(items) else ""


def live_utterance_audio(exchange, payload):
    """Takes an audio frame in endpointed utterances; True when that mode is on."""
    cfg = exchange.cfg
    if cfg.utterances is None or cfg.endpointing is None:
        return False
    u = exchange.utterance
    if u is None:
        u = exchange.utterance = _Utterance(start=exchange.seconds(exchange.question_start))
    samples = array.array("h", payload[:len(payload) // 2 * 2])
    loud = bool(samples) and sum(x * x for x in samples) / len(samples) > SPEECH_POWER
    position = exchange.seconds(exchange.stream_bytes)  # the end of this frame
    if loud:
        if not u.speaking:
            u.speaking, u.heard, u.interims = True, 0, 0
        u.quiet = 0
    elif not u.speaking:
        u.start = position  # quiet between stretches is nobody's words
        return True
    else:
        u.quiet += len(payload)
    u.heard += len(payload)
    words = _utterance_words(exchange, u)
    if exchange.seconds(u.quiet) >= cfg.endpointing:
        exchange.send(live_results(words, u.start, position - u.start, True, speech_final=True))
        u.index, u.speaking, u.start = u.index + 1, False, position
        return True
    if exchange.seconds(u.heard) >= (u.interims + 1) * cfg.interim_every:
        u.interims += 1
        shown = words.split()[:max(0, min(u.interims, len(words.split()) - cfg.interim_lag))]
        if shown:
            exchange.send(live_results(" ".join(shown), u.start, position - u.start, False))
    return True


def live_utterance_finalize(exchange, now):
    """Finalize in endpointed utterances: settles what is unsettled, else nothing; True when that
    mode is on. The next question's utterances begin after it."""
    cfg = exchange.cfg
    if cfg.utterances is None or cfg.endpointing is None:
        return False
    u = exchange.utterance or _Utterance(start=exchange.seconds(exchange.question_start))
    end = exchange.seconds(exchange.stream_bytes)
    rest = _utterance_words(exchange, u) if u.speaking else ""
    exchange.due.append((now + cfg.final_delay,
                         live_results(rest, u.start, end - u.start, True, from_finalize=True)))
    exchange.finalizes += 1
    exchange.question_start = exchange.stream_bytes
    exchange.question_bytes = 0
    exchange.utterance = None
    return True


# --- scripted stretches: words the service hears where the test places them ---
# scripted: per Finalize, None (that stretch is transcribed as the transcripts say) or a list of
# (start, end, text): what the service makes of the sound of that stretch, start and end in
# seconds from its beginning, as it would of speech there (an answer's echo, a user too quiet
# for the program's own ear). Once the audio passes an item's middle, an interim result shows
# the first half of its words; once it passes its end, a final result from start to end gives
# them all, final_delay later. Finalize settles the items not yet given, with from_finalize.
# Nothing else is said of the stretch.


def _scripted_items(exchange):
    items = exchange.cfg.scripted
    return items[exchange.finalizes] if exchange.finalizes < len(items) else None


def live_scripted_audio(exchange):
    """Takes an audio frame of a scripted stretch; True when this stretch is scripted."""
    items = _scripted_items(exchange)
    if items is None:
        return False
    heard = exchange.seconds(exchange.question_bytes)
    base = exchange.seconds(exchange.question_start)
    given = exchange.scripted_given
    for k, (start, end, text) in enumerate(items):
        if heard >= end and (k, "final") not in given:
            given.update({(k, "final"), (k, "interim")})
            exchange.due.append((time.monotonic() + exchange.cfg.final_delay,
                                 exchange.with_languages(
                                     live_results(text, base + start, end - start, True))))
        elif heard >= (start + end) / 2 and (k, "interim") not in given:
            given.add((k, "interim"))
            words = text.split()
            exchange.send(live_results(" ".join(words[:max(1, len(words) // 2)]), base + start,
                                       heard - start, False))
    return True


def live_scripted_finalize(exchange, now):
    """Finalize in a scripted stretch: settles the items not yet given; True when it is one."""
    items = _scripted_items(exchange)
    if items is None:
        return False
    base = exchange.seconds(exchange.question_start)
    end = exchange.seconds(exchange.stream_bytes)
    rest = [item for k, item in enumerate(items) if (k, "final") not in exchange.scripted_given]
    start = base + rest[0][0] if rest else base
    exchange.due.append((now + exchange.cfg.final_delay, exchange.with_languages(
        live_results(" ".join(text for _, _, text in rest), start, end - start, True,
                     from_finalize=True))))
    exchange.finalizes += 1
    exchange.question_start = exchange.stream_bytes
    exchange.question_bytes = 0
    exchange.scripted_given = set()
    return True


# --- hostile answer streams: a connection kept busy while the answer stands still ---
# ping_drip: a streamed answer's events up to its last delta, then a ping event every
# drip_interval for ever; comment_drip: the same with comment lines; text_drip: after them, a
# delta of text every drip_interval, for ever.

STREAM_DRIPS = ("ping_drip", "comment_drip", "text_drip")


def _drip_stream(mock, sock, req, reply, head, events):
    def chunk(wire):
        return b"%x\r\n" % len(wire) + wire + b"\r\n"
    names = [name for name, _ in events]
    last = len(names) - 1 - names[::-1].index("content_block_delta")
    beat = {"ping_drip": _event("ping", {"type": "ping"})[1], "comment_drip": b": keep-alive\n\n",
            "text_drip": _event("content_block_delta", {
                "type": "content_block_delta", "index": names.count("content_block_start") - 1,
                "delta": {"type": "text_delta", "text": " la"}})[1]}[reply.behaviour]
    try:
        sock.sendall(head + b"".join(chunk(wire) for _, wire in events[:last + 1]))
        while not mock._stopping.wait(reply.drip_interval):
            if mock._client_gone(sock):
                break
            sock.sendall(chunk(beat))
    except OSError:
        pass
    req.cancelled = True
    return False


# --- hostile live socket: more than a client may hold ---
# flood: from the question's first audio, final results of 64 KiB of words without end, one
# every flood_interval seconds (0: as fast as the client takes them, in batches). flood_between:
# the same once the first question's own results have gone, of that question, so they pile up
# between questions. huge: one final result of 1.5 MiB of words.

LIVE_FLOOD_WORDS = "flood of words " * 4370  # 64 KiB
LIVE_FLOOD_BATCH = 80  # results per send, unpaced: 5 MiB, more than a client holds unread
LIVE_HUGE_WORD = "w" * (3 << 19)


def _flood_frames(exchange):
    start = exchange.seconds(exchange.question_start)
    doc = live_results("", start, max(1.0, exchange.seconds(exchange.question_bytes)), True)
    doc["channel"]["alternatives"][0]["transcript"] = LIVE_FLOOD_WORDS  # the words' timings left out
    return _ws_frame(1, _dumps(doc)) * (1 if exchange.cfg.flood_interval else LIVE_FLOOD_BATCH)


def live_hostile_audio(exchange):
    """Takes a hostile behaviour's turn at an audio frame; True when it stands for the rest."""
    behaviour = exchange.cfg.behaviour
    if behaviour == "flood":
        if exchange.flood is None:
            exchange.flood, exchange.flood_at = _flood_frames(exchange), time.monotonic()
        return True
    if behaviour == "huge":
        if exchange.flood_at is None:
            exchange.flood_at = time.monotonic()
            exchange.send(live_results(LIVE_HUGE_WORD, exchange.seconds(exchange.question_start), 1.0, True))
        return True
    return False


def live_hostile_finalize(exchange, now):
    """flood_between: the flood begins once this question's own results have gone."""
    if exchange.cfg.behaviour == "flood_between" and exchange.flood is None:
        exchange.flood, exchange.flood_at = _flood_frames(exchange), now + exchange.cfg.final_delay + 0.1


def live_hostile_tick(exchange, now):
    """Sends the next batch of a flood that is due; False once the client is gone."""
    if exchange.flood is None or exchange.flood_at > now:
        return True
    try:
        exchange.sock.sendall(exchange.flood)
    except OSError:
        return False
    exchange.session.flooded += len(exchange.flood)
    exchange.flood_at = now + exchange.cfg.flood_interval
    return True


def _reply_from_config(fields, base_dir):
    fields = dict(fields)
    if "body_text" in fields:
        fields["body"] = fields.pop("body_text").encode("utf-8")
    if "body_file" in fields:
        with open(os.path.join(base_dir, fields.pop("body_file")), "rb") as f:
            fields["body"] = f.read()
    if "tone_seconds" in fields:
        fields["body"] = pcm_tone(fields.pop("tone_seconds"))
    return Reply(**fields)


def main(argv=None):
    ap = argparse.ArgumentParser(description="Serve loopback Deepgram and Anthropic endpoints until SIGTERM.")
    ap.add_argument("--port-file", required=True, help="where to write the port once listening")
    ap.add_argument("--port", type=int, default=0)
    ap.add_argument("--config", help="JSON: route -> reply fields, or route -> list of them to queue")
    ap.add_argument("--log", help="JSON lines: one per request, then a summary on exit")
    ap.add_argument("--deepgram-key", default="dg-test-key")
    ap.add_argument("--anthropic-key", default="sk-ant-test")
    args = ap.parse_args(argv)

    svc = MockService(args.deepgram_key, args.anthropic_key, port=args.port, log=args.log)
    try:
        if args.config:
            with open(args.config, encoding="utf-8") as f:
                config = json.load(f)
            base = os.path.dirname(os.path.abspath(args.config))
            for route, fields in config.items():
                if isinstance(fields, list):
                    svc.queue(route, *(_reply_from_config(s, base) for s in fields))
                else:
                    svc.set_reply(route, _reply_from_config(fields, base))
        done = threading.Event()
        for sig in (signal.SIGTERM, signal.SIGINT):
            signal.signal(sig, lambda *_: done.set())
        # Written only after the config is in place, so a reader of the port never races the setup.
        tmp = f"{args.port_file}.tmp{os.getpid()}"
        with open(tmp, "w") as f:
            f.write(f"{svc.port}\n")
        os.replace(tmp, args.port_file)
        while not done.wait(0.2):
            pass
    finally:
        svc.stop()
    return 0


if __name__ == "__main__":
    sys.exit(main())
