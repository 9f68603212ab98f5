// The --help text.
#include "app/settings.hpp"

namespace {

// Holds the help text as one constant and hands it out through a single function. The raw literal
// keeps line breaks and quotes as typed and ends at the first closing parenthesis followed
// directly by a double quote, so the text must not contain that pair; a quote before a
// parenthesis, as after the default instruction, is harmless. Descriptions start after 30 columns,
// and an option too long for that, such as --turn-detection with its 37, has its description on
// the next line. Defaults are typed in by hand, some twice: the 15 seconds stand under both
// --stop-on-silence and --push-to-talk.
constexpr char usage_text[] = R"(Usage: voiceqa [OPTION]...
Ask a question out loud and hear the answer: record, transcribe, ask, speak,
play.

Question:
  -D, --capture-device NAME   ALSA capture device (default hw:3)
  -d, --seconds N             record for N seconds, 1 to 60 (default 5)
  -i, --input FILE            take the question audio from FILE instead of
                              recording: raw S16_LE mono 48 kHz PCM, or a
                              16-bit PCM WAV file; - reads standard input
  -t, --text QUESTION         ask QUESTION; no recording, no transcription
  -s, --stop-on-silence       stop recording once the speaker stops;
                              --seconds is then the longest recording
                              (default 15)
      --silence-ms MS         silence after speech that ends it (default 700;
                              giving it chooses --turn-detection fixed)
      --turn-detection fixed|semantic
                              fixed: that silence ends every question;
                              semantic: a finished sentence ends after
                              about 300 ms, an unfinished one waits up to
                              1.2 s (the default in a conversation; needs
                              --stream)
Answer:
  -P, --playback-device NAME  ALSA playback device (default default)
  -o, --output FILE           write the answer audio to FILE instead of
                              playing it: WAV when FILE ends in .wav, raw PCM
                              otherwise; - writes standard output (the
                              account goes to standard error)
      --stream                stream every stage: speak the answer while it
                              is written and play it while it downloads (the
                              default in a conversation)
      --no-stream             finish each stage before the next begins
      --eager                 ask as soon as the speaker pauses and play the
                              answer once the question has ended (the
                              default in a conversation; needs --stream and
                              --stop-on-silence)
      --no-eager              ask only once the question has ended
Services:
  -m, --model NAME            language model (default claude-haiku-4-5)
      --voice NAME            speech synthesis voice (default
                              aura-2-thalia-en): with --language, that
                              language's own; local: the local voice
      --stt-model NAME        transcription model (default nova-3); with
                              live transcription, flux-general-en or
                              flux-general-multi ends each question where
                              the service hears the speaker's turn end
      --language CODE         the questions' language (en, es, de, fr, nl,
                              it, ja, or any the model knows with --voice);
                              multi: heard per question, each answer in its
                              voice
      --local-voice           speak with this machine's voice
                              (libespeak-ng), never the speech service; it
                              also speaks when that fails
      --list-voices           list the voices by language and exit
Conversation:
  -c, --conversation          listen, answer and listen again until a closing
                              phrase, a silent listening window or
                              --max-turns; recording stops on silence
      --stop-phrase TEXT      a phrase that ends the conversation
                              (repeatable; replaces "goodbye", "bye",
                              "stop", "that's all" and "thank you, goodbye")
      --max-turns N           end after N answers
      --barge-in              keep listening while the answer plays, cancel
                              its echo, and stop it when you speak over it
                              (not needed with headphones)
      --system TEXT           the instruction the conversation starts from
                              (default "Make it one sentence answer.")
      --history-turns N       earlier exchanges sent with each question
                              (default 20)
      --history FILE          continue the conversation kept in FILE and keep
                              it there after each turn (also for one turn)
Console:
      --push-to-talk          Enter or Space (or SIGUSR1) starts listening,
                              and again ends it; --seconds is then the
                              longest recording (default 15)
      --beep                  a tone when listening starts and ends, and when
                              a turn fails
      --json                  one JSON object per turn on standard output;
                              the running account goes to standard error
Output:
  -q, --quiet                 print only the transcript and answer lines, and
                              errors
  -v, --verbose               add diagnostics on standard error (never a key)
      --timings               report how long each stage took, on standard
                              error
  -L, --list-devices          list the capture and playback devices and exit
  -h, --help                  show this help and exit
  -V, --version               show the version and exit
Setup:
      --check                 check the keys (with each service), the
                              devices, the files and the proxy, without
                              recording or asking; exit
      --config FILE           read settings from FILE (default
                              ~/.config/voiceqa/config: name = value lines
                              with the long option names, and
                              deepgram-api-key and anthropic-api-key in a
                              file only you can read)
      --no-config             read no configuration file
      --cacert FILE           trust the certificates in FILE (PEM) for the
                              services

Environment:
  DEEPGRAM_API_KEY, ANTHROPIC_API_KEY   the service keys (required)
  VOICEQA_CAPTURE_DEVICE, VOICEQA_PLAYBACK_DEVICE, VOICEQA_SECONDS,
  VOICEQA_STOP_ON_SILENCE=1, VOICEQA_STREAM=1, VOICEQA_EAGER=1,
  VOICEQA_CONVERSATION=1, VOICEQA_BARGE_IN=1, VOICEQA_SYSTEM, VOICEQA_BEEP=1,
  ANTHROPIC_MODEL, DEEPGRAM_TTS_MODEL, DEEPGRAM_STT_MODEL, VOICEQA_LANGUAGE,
  VOICEQA_TURN_DETECTION
                              defaults for the options above; options win,
                              then the environment, then the configuration
                              file
  VOICEQA_NO_STATUS=1         no live status line on a terminal
  DEEPGRAM_BASE_URL, ANTHROPIC_BASE_URL
                              service addresses (https://, or http:// to
                              loopback)
  VOICEQA_CONNECT_TIMEOUT, VOICEQA_STALL_TIMEOUT
                              seconds to connect, and of no data before a
                              transfer is dropped (defaults 10 and 60)
  CURL_CA_BUNDLE, SSL_CERT_FILE, SSL_CERT_DIR
                              certificates to trust, as curl reads them
  XDG_CONFIG_HOME             where the configuration file is looked for

Exit status:
  0  the turn completed (the conversation ended as asked; every check passed)
  1  a stage failed (device, key, network, service, playback; a check failed)
  2  usage or configuration error; nothing was recorded or sent
  130  interrupted (143 when terminated, 129 on a hang-up)
)";

} // namespace

// Gives callers elsewhere their way to the text, since the array itself is visible only inside
// this source file. The pointer refers to static storage: it stays valid for the whole run, the
// same one comes back on each call, and the caller must neither free nor change it.
const char *settings_usage()
{
    // The array becomes a plain pointer here and its length is lost, so readers go by the
    // terminating null. The text already ends in a line break; printing it with another would
    // leave a blank line.
    return usage_text;
}
