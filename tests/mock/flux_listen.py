# The turn-taking listen socket (/v2/listen, the flux models) of the stand-in, as the service
# documents it: the request checked as the service checks it, the turns taken from the audio's
# own speech and pauses, the events in the order the service's state machine allows.
import json
import struct
import sys
import time
import uuid
import array
import base64
import hashlib
import select
import ssl
from dataclasses import dataclass, field

PATH = "/v2/listen"
MODELS = ("flux-general-en", "flux-general-multi")
BEHAVIOURS = (None, "fatal", "drop")
PARAMETERS = ("model", "encoding", "sample_rate", "eot_threshold", "eager_eot_threshold",
              "eot_timeout_ms", "language_hint", "keyterm", "mip_opt_out", "tag")
SAMPLE_RATES = (8000, 16000, 24000, 44100, 48000)
BLOCK_S = 0.01  # the speech detector judges 10 ms at a time
SPEECH_POWER = 150 ** 2  # mean square of a block above which speech is heard
UPDATE_EVERY = 0.25  # seconds of a turn's audio between Update messages
STRETCH_GAP = 0.35  # quiet after which speech that follows is a new stretch of words
WORD_EVERY = 0.3  # seconds of speech per word shown while it is spoken
SHOW_ALL_AFTER = 0.1  # quiet after which the stretch's words are all shown
ONSET_SPEECH = 0.08  # speech that begins a turn, in stretches no more than ONSET_GAP apart
ONSET_GAP = 0.05
_WS_GUID = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11"


@dataclass
class Flux:
    """How the turn-taking socket answers. utterances: the words of each stretch of speech in
    the socket's audio, in order (a stretch past the last has none); a turn's transcript is its
    stretches' words. The model's confidence that a turn has ended grows with the quiet after
    it when the words read as a finished sentence, reaching the default eot_threshold (0.7)
    after finished_after seconds, as the service documents its end of turn (about 260 ms), and
    almost certain (0.95) soon after; never past unfinished_most otherwise (such a turn ends at
    eot_timeout_ms).
    refuse: an HTTP status for the upgrade, or "drop" to close the connection unanswered.
    behaviour "fatal": a FatalError, then a close with 1011, once fail_after seconds of audio
    came; "drop": the connection cut without a word then. delay: seconds each message takes
    the service after the audio that brings it. scripted: see scripted_words."""
    utterances: list = field(default_factory=lambda: ["what is the capital of france"])
    refuse: int | str | None = None
    behaviour: str | None = None
    fail_after: float = 0.5
    finished_after: float = 0.26
    unfinished_most: float = 0.6
    idle_timeout: float = 10.0
    delay: float = 0.0
    languages: list = field(default_factory=lambda: ["en"])
    scripted: list = field(default_factory=list)  # see scripted_words

    def __post_init__(self):
        if self.behaviour not in BEHAVIOURS:
            raise ValueError(f"unknown flux behaviour {self.behaviour!r}")


def _finished(words):
    return words.rstrip().endswith(("?", ".", "!"))


def _number(text, kind=float):
    try:
        return kind(text)
    except ValueError:
        return None


def check_request(mock, ms, req):
    """The upgrade and its query as the service checks them; True when the key is right."""
    tokens = {t.strip().lower() for v in ms._values(req.headers, "connection") for t in v.split(",")}
    if "upgrade" not in tokens:
        req.problems.append("Connection must include Upgrade")
    if ms._values(req.headers, "sec-websocket-version") != ["13"]:
        req.problems.append("Sec-WebSocket-Version must be 13")
    key = ms._values(req.headers, "sec-websocket-key")
    try:
        if len(key) != 1 or len(base64.b64decode(key[0], validate=True)) != 16:
            raise ValueError
    except ValueError:
        req.problems.append("Sec-WebSocket-Key must be 16 bytes in base64")
    if not ms._values(req.headers, "host"):
        req.problems.append("Host header missing")
    ms._check_query_dupes(req)
    query = dict(req.query)
    for name in query:
        if name not in PARAMETERS:
            req.problems.append(f"unknown query parameter {name}")
    model = query.get("model", "")
    req.info["model"] = model
    if model not in MODELS:
        req.problems.append(f"model must be one of {', '.join(MODELS)}, got {model!r}")
    if query.get("encoding") != "linear16":
        req.problems.append(f"encoding must be linear16 for raw audio, got {query.get('encoding')!r}")
    if _number(query.get("sample_rate", ""), int) not in SAMPLE_RATES:
        req.problems.append(f"sample_rate must be one of {SAMPLE_RATES}, got {query.get('sample_rate')!r}")
    eot = _number(query.get("eot_threshold", "0.7"))
    if eot is None or not 0.5 <= eot <= 1.0:
        req.problems.append(f"eot_threshold must be 0.5 to 1.0, got {query.get('eot_threshold')!r}")
    eager = None
    if "eager_eot_threshold" in query:
        eager = _number(query["eager_eot_threshold"])
        if eager is None or not 0.3 <= eager <= 0.9 or (eot is not None and eager > eot):
            req.problems.append("eager_eot_threshold must be 0.3 to 0.9 and at most eot_threshold, got "
                                f"{query['eager_eot_threshold']!r}")
    timeout = _number(query.get("eot_timeout_ms", "5000"), int)
    if timeout is None or not 500 <= timeout <= 60000:
        req.problems.append(f"eot_timeout_ms must be 500 to 60000, got {query.get('eot_timeout_ms')!r}")
    if "language_hint" in query and model != "flux-general-multi":
        req.problems.append("language_hint is for flux-general-multi only")
    req.info["flux"] = {"eot_threshold": eot, "eager_eot_threshold": eager, "eot_timeout_ms": timeout,
                        "rate": _number(query.get("sample_rate", ""), int)}
    return ms._check_token(req, mock.deepgram_key)


def serve(mock, sock, conn, req):
    """One /v2/listen request: refused, dropped or upgraded and answered."""
    ms = sys.modules[type(mock).__module__]
    cfg = mock.flux
    session = ms.LiveSession(req)
    with mock._lock:
        mock.flux_sessions.append(session)
    try:
        auth_ok = check_request(mock, ms, req)
        refuse = 401 if not auth_ok else 400 if req.problems else 404 if cfg is None else cfg.refuse
        if refuse == "drop":
            return
        if refuse:
            body = ms.deepgram_error("INVALID_AUTH", "Invalid credentials.") if refuse == 401 else \
                ms.deepgram_error("Bad Request", req.problems[0]) if refuse == 400 else \
                mock._error_body("listen", refuse)
            sock.sendall(b"".join(mock._response(req, refuse, body, None, False)))
            return
        accept = base64.b64encode(hashlib.sha1((req.header("sec-websocket-key") + _WS_GUID).encode()).digest())
        sock.sendall(b"HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                     b"Sec-WebSocket-Accept: " + accept + b"\r\ndg-request-id: " + str(uuid.uuid4()).encode() +
                     b"\r\n\r\n")
        session.opened_at = time.monotonic()
        FluxExchange(mock, ms, sock, conn, cfg, session).run()
    finally:
        session.ended_at = time.monotonic()
        mock._log_socket(session)


class FluxExchange:
    """One upgraded socket: the client's audio and messages in, the turn's events out."""

    def __init__(self, mock, ms, sock, conn, cfg, session):
        self.mock, self.ms, self.sock, self.conn, self.cfg, self.session = mock, ms, sock, conn, cfg, session
        with mock._lock:
            opened = mock.flux_sessions.index(session)
        self.script = cfg.scripted[opened] if opened < len(cfg.scripted) else None
        params = session.request.info["flux"]
        self.rate = params["rate"]
        self.eot = params["eot_threshold"]
        self.eager = params["eager_eot_threshold"]
        self.timeout_s = params["eot_timeout_ms"] / 1000
        self.multi = session.request.info["model"] == "flux-general-multi"
        self.request_id = str(uuid.uuid4())
        self.sequence = 0
        self.samples = 0  # of the stream so far
        self.pending = b""  # audio not yet judged, less than a block
        self.state = "initial"  # initial, ongoing (TurnOngoing), awaiting (AwaitingEnd)
        self.turn_index = 0
        self.turn_start = 0.0
        self.since_update = 0.0
        self.stretches = []  # (index into utterances, seconds of speech) of the turn under way
        self.next_stretch = 0
        self.quiet = None  # seconds of quiet since the last speech, None while speaking or before
        self.onset_speech = self.onset_quiet = 0.0  # of speech that may begin a turn
        self.onset_from = 0.0
        self.heard_at = time.monotonic()
        self.done = False
        self.due = []  # (time, frame, doc) to send then, in order

    # --- sending ---

    def send(self, doc):
        doc = {**doc, "request_id": self.request_id, "sequence_id": self.sequence}
        self.sequence += 1
        self.due.append((time.monotonic() + self.cfg.delay, doc))
        self.send_due()

    def send_due(self):
        while self.due and self.due[0][0] <= time.monotonic():
            _, doc = self.due.pop(0)
            self.sock.sendall(self.ms._ws_frame(1, self.ms._dumps(doc)))
            self.session.sent.append((time.monotonic(), doc))

    def now_s(self):
        return self.samples / self.rate

    def words(self):
        """The turn's words so far: each stretch's as far as it has been heard."""
        if scripted_items(self) is not None:
            return scripted_words(self)
        utterances = self.cfg.utterances if self.script is None else self.script
        shown = []
        for k, (index, speech_s) in enumerate(self.stretches):
            text = utterances[index] if index < len(utterances) else ""
            words = text.split()
            last = k == len(self.stretches) - 1
            if last and (self.quiet is None or self.quiet < SHOW_ALL_AFTER):
                words = words[:min(len(words) - 1, int(speech_s / WORD_EVERY))] if words else []
            shown += words
        return " ".join(shown)

    def confidence(self):
        if self.quiet is None:
            return 0.02
        if _finished(self.words()):
            return min(0.95, 0.7 * self.quiet / self.cfg.finished_after)
        return min(self.cfg.unfinished_most, self.quiet / 0.8)

    def turn_info(self, event, transcript=None):
        transcript = self.words() if transcript is None else transcript
        doc = {"type": "TurnInfo", "event": event, "turn_index": self.turn_index,
               "audio_window_start": round(self.turn_start, 3), "audio_window_end": round(self.now_s(), 3),
               "transcript": transcript,
               "words": [{"word": w, "confidence": 0.97} for w in transcript.split()],
               "end_of_turn_confidence": round(self.confidence(), 4)}
        if self.multi:
            doc["languages"] = list(self.cfg.languages)
        self.send(doc)
        self.since_update = 0.0

    def end_turn(self):
        words = self.words() if self.quiet is not None else self._all_words()
        if self.eager is not None and self.state == "ongoing" and words:
            self.turn_info("EagerEndOfTurn", words)  # the end's transcript is the eager one's
        self.turn_info("EndOfTurn", words)
        self.state = "initial"
        self.turn_index += 1
        self.stretches = []
        self.quiet = None

    def _all_words(self):
        if scripted_items(self) is not None:
            return scripted_words(self, whole=True)
        quiet, self.quiet = self.quiet, SHOW_ALL_AFTER
        words = self.words()
        self.quiet = quiet
        return words

    # --- the audio's own turns ---

    def heard_onset(self, loud):
        """Whether speech has lasted long enough to begin a turn: a click is no word."""
        if loud:
            if self.onset_speech == 0.0:
                self.onset_from = self.now_s() - BLOCK_S
            self.onset_speech += BLOCK_S
            self.onset_quiet = 0.0
        else:
            self.onset_quiet += BLOCK_S
            if self.onset_quiet >= ONSET_GAP:
                self.onset_speech = 0.0
        return self.onset_speech >= ONSET_SPEECH - 1e-9

    def block(self, loud):
        if self.state == "initial" and not self.heard_onset(loud):
            return
        if loud:
            if self.state == "initial":
                self.state = "ongoing"
                self.turn_start = self.onset_from
                self.stretches = [(self.next_stretch, self.onset_speech - BLOCK_S)]
                self.onset_speech = self.onset_quiet = 0.0
                self.next_stretch += 1
                self.quiet = None
                self.turn_info("StartOfTurn", "")
            elif self.quiet is not None and self.quiet >= STRETCH_GAP:
                self.stretches.append((self.next_stretch, 0.0))
                self.next_stretch += 1
            if self.state == "awaiting":
                self.state = "ongoing"
                self.quiet = None
                self.turn_info("TurnResumed")
            self.quiet = None
            index, speech_s = self.stretches[-1]
            self.stretches[-1] = (index, speech_s + BLOCK_S)
        elif self.state != "initial" and self.quiet is None:
            self.quiet = BLOCK_S
        elif self.state != "initial":
            self.quiet += BLOCK_S
        if self.state == "initial":
            return
        conf = self.confidence()
        if conf >= self.eot or (self.quiet is not None and self.quiet >= self.timeout_s):
            self.end_turn()
            return
        if self.eager is not None and self.state == "ongoing" and conf >= self.eager and self.words():
            self.state = "awaiting"
            self.turn_info("EagerEndOfTurn")
            return
        self.since_update += BLOCK_S
        if self.since_update >= UPDATE_EVERY - 1e-9:
            self.turn_info("Update")

    def audio(self, payload):
        now = time.monotonic()
        self.session.audio.append((now, len(payload)))
        self.heard_at = now
        if not payload or len(payload) % 2:
            self.session.problems.append(f"audio frame of {len(payload)} bytes is not whole samples")
        data = self.pending + payload
        step = int(self.rate * BLOCK_S) * 2
        whole = len(data) // step * step
        self.pending = data[whole:]
        for at in range(0, whole, step):
            if self.done:
                return  # nothing more is said after the close
            samples = array.array("h", data[at:at + step])
            self.samples += len(samples)
            self.block(sum(x * x for x in samples) / len(samples) > SPEECH_POWER or
                       scripted_speech(self))
            if self.session.audio_bytes >= self.cfg.fail_after * self.rate * 2 and self.fail():
                return

    def fail(self):
        if self.cfg.behaviour == "fatal":
            self.send({"type": "FatalError", "code": "INTERNAL_SERVER_ERROR",
                       "description": "The service could not process the audio."})
            self.close(1011, "INTERNAL_SERVER_ERROR")
            return True
        if self.cfg.behaviour == "drop":
            self.session.mock_close = 0
            self.sock.shutdown(2)
            self.done = True
            return True
        return False

    def close(self, code=None, reason=""):
        self.due = [(0.0, doc) for _, doc in self.due]  # what was said goes before the close
        self.send_due()
        if self.session.mock_close is None:
            self.session.mock_close = code or 1005
            payload = b"" if code is None else struct.pack("!H", code) + reason.encode()
            self.sock.sendall(self.ms._ws_frame(8, payload))
        self.done = True

    def text(self, payload):
        if self.done:
            return
        now = time.monotonic()
        try:
            kind = json.loads(payload).get("type")
        except (ValueError, AttributeError):
            self.session.problems.append(f"text frame is not a JSON message: {payload[:80]!r}")
            return
        self.session.messages.append((now, kind))
        if kind == "ForceEndTurn":
            if self.state != "initial":
                self.end_turn()
        elif kind == "CloseStream":
            # The audio received is decoded, and the turn left as its last Update says.
            if self.state != "initial":
                self.turn_info("Update")
            self.close()  # without a status code, as the service closes
        elif kind == "Configure":
            pass
        else:
            self.session.problems.append(f"unknown message type {kind!r}")

    def run(self):
        self.send({"type": "Connected"})
        while not self.done and not self.mock._stopping.is_set():
            if time.monotonic() - self.heard_at >= self.cfg.idle_timeout:
                self.close(1011, "NET-0001")
                break
            self.send_due()
            wait = max(0.0, min([0.05] + [at - time.monotonic() for at, _ in self.due[:1]]))
            buffered = self.conn.buf or (isinstance(self.sock, ssl.SSLSocket) and self.sock.pending())
            if not buffered and not select.select([self.sock], [], [], wait)[0]:
                continue
            if not self.ms.ws_take_frame(self):
                return
        self.ms.ws_await_close(self, only_after_ours=True)


# --- scripted sockets: what the service hears on each socket, placed by the test ---
# scripted: per socket, in the order they opened: None (its stretches take `utterances`), a list
# of strings (that socket's own utterances), or a list of (start, end, text): what the service
# makes of its sound there, start and end in seconds of the socket's audio, as it would of speech
# (an answer's echo, a user too quiet for the program's own ear). An item's time is speech to the
# turns as loud audio is; a turn's words are those of the items begun in it, the first half of
# them once the audio passes an item's middle, all once it passes its end. Loud audio outside
# the items takes turns too, with no words.


def scripted_items(exchange):
    """The socket's scripted items, or None when its words are utterances."""
    script = exchange.script
    if script is None or any(isinstance(item, str) for item in script):
        return None
    return script


def scripted_speech(exchange):
    items = scripted_items(exchange) or []
    now = exchange.now_s()
    return any(start <= now < end for start, end, _ in items)


def scripted_words(exchange, whole=False):
    now = exchange.now_s()
    shown = []
    for start, end, text in scripted_items(exchange):
        if start < exchange.turn_start - BLOCK_S or start > now:
            continue
        words = text.split()
        if whole or now >= end:
            shown += words
        elif now >= (start + end) / 2:
            shown += words[:max(1, len(words) // 2)]
    return " ".join(shown)
