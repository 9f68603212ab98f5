// Every fixed text the program prints, kept together so they can be reviewed and diffed as one.
#pragma once

namespace msg {

// Sound device layer: inspection.
inline constexpr char pcm_state[] = "State of pcm handle: %s\n";
// As constexpr arrays, these texts can be read by the compiler's format check when one is passed
// straight to a function with the printf attribute, such as account_note.
inline constexpr char found_device[] = "found this device: %s\n";
// Has no line break. If account_failure shows it on standard error, the open line is remembered
// and the next verbose report starts with a line break of its own.
inline constexpr char no_pcm_info[] = "unable to get info of pcm device";
// The space before the line break is printed too, so an exact comparison of the output must
// include it.
inline constexpr char pcm_name[] = "got pcm name: %s \n";

// Sound device layer: capture.
inline constexpr char capture_open_failed[] = "unable to open pcm device";
inline constexpr char no_hw_params[] = "unable to mallow hw params";
inline constexpr char no_hw_ranges[] = "unable to find ranges for hw device";
// Ends its own line, unlike start_failed below.
inline constexpr char prepare_failed[] = "unable to prepare pcm\n";
inline constexpr char start_failed[] = "unable to start pcm";
// Gives neither the file nor the reason; capture_file_step_failed has room for both.
inline constexpr char capture_file_failed[] = "Error opening file";
inline constexpr char capture_file_advice[] =
    "voiceqa: the recording cannot be created in the working directory; run from one you can "
    "write to\n";
// Three strings: the step, what it was done to, and the reason. The compiler cannot notice two of
// them swapped.
inline constexpr char capture_file_step_failed[] = "voiceqa: %s %s failed: %s\n";
// Device first, then the reason. The semicolon parts the problem from the remedy, as in the failed
// lines of the setup check.
inline constexpr char capture_open_error[] =
    "voiceqa: capture device %s cannot be opened: %s; choose another with --capture-device "
    "(--list-devices shows them)\n";
inline constexpr char capture_setup_failed[] =
    "voiceqa: capture device %s could not be set up for recording; choose another with "
    "--capture-device\n";
// Takes the seconds as an unsigned int.
inline constexpr char reading_frames[] = "======READING FRAMES for %u seconds========\n";
inline constexpr char done_capturing[] = "done capturing audio\n";
// ALSA's plug devices convert format, rate and channels in software, so one may accept what the
// bare hardware device refuses.
inline constexpr char capture_refused[] = "voiceqa: capture device %s refused %s; try a plug "
                                          "device such as \"plughw:3\" or \"default\"\n";
// The kind comes first: "capture" and "hw:0" give "capture device hw:0 is busy".
inline constexpr char device_busy[] =
    "voiceqa: %s device %s is busy: another program is using it; close it or choose "
    "another device\n";
inline constexpr char drain_timed_out[] =
    "voiceqa: playback device %s did not play out in time; dropped the rest\n";
// report_no_speech holds the same words without the line break, so a change of wording concerns
// both.
inline constexpr char no_speech[] = "no speech heard\n";
// The closing phrase comes first, then the seconds; conversation_no_speech takes the seconds
// alone.
inline constexpr char conversation_hint[] =
    "voiceqa: conversation: say \"%s\" or nothing for %u s to end it; Ctrl-C stops an answer\n";
inline constexpr char conversation_no_speech[] = "no speech for %u s; conversation ended\n";
// %llu needs an unsigned long long; a std::uint64_t is an unsigned long on 64-bit Linux and wants
// a cast.
inline constexpr char capture_gave_up[] =
    "voiceqa: capture device %s: read failed: %s; keeping the %llu frames recorded\n";

// Sound device layer: playback.
inline constexpr char going_to_play[] = "going to play audio of %d bytes of data\n";
inline constexpr char playback_open_failed[] = "unable to open playback device";
inline constexpr char playback_params_failed[] = "Playback open error: %s\n";
// Names the ALSA call that failed, so the reason after it is read as that call's; drain_failed
// does the same.
inline constexpr char write_failed[] = "snd_pcm_writei failed: %s\n";
inline constexpr char short_write[] = "Short write \n";
inline constexpr char drain_failed[] = "snd_pcm_drain failed: %s\n";

// Transfer helpers.
inline constexpr char read_extra[] = "read an extra %d bytes of data\n";
// The service comes first, then the limit as an unsigned long long.
inline constexpr char reply_over_cap[] =
    "voiceqa: %s: reply larger than %llu bytes; transfer stopped\n";
inline constexpr char curl_failed[] = "curl failed: %s\n";
// The same, saying where: the service, its host, and the retries spent.
inline constexpr char curl_failed_where[] = "curl failed: %s (%s)\n";
// Adds the program's prefix and the line break around a text that is already complete.
inline constexpr char curl_where[] = "voiceqa: %s\n";
// A fragment for use inside another text, so it has no prefix or line break. Filled in, it reads
// "speech service at HOST, after 2 retries".
inline constexpr char where_service_host[] = "%s at %s, %s";
// The same fragment for when there is no host to name.
inline constexpr char where_service[] = "%s, %s";
// The last part of the two fragments above when no retry was made; the next two texts serve one
// retry and several.
inline constexpr char not_retried[] = "not retried";
inline constexpr char after_one_retry[] = "after 1 retry";
// For two or more: with 1 it would read "after 1 retries", which is why after_one_retry stands
// apart.
inline constexpr char after_retries[] = "after %d retries";
// Four strings in a row, so their order rests on the caller alone.
inline constexpr char tls_failed[] = "voiceqa: %s: TLS: %s for %s: %s\n";
inline constexpr char curl_detail[] = "voiceqa: %s: %s\n";
// The status and the connection count are %ld because libcurl reports both as long.
inline constexpr char exchange_done[] =
    "voiceqa: %s: HTTP %ld, request id %s, %.3f s, %ld new connections\n";
// The delay is a double shown to two places, so half a second reads "0.50 s"; the counts are ints,
// as in "retry 1 of 3".
inline constexpr char retrying_status[] =
    "voiceqa: %s: HTTP %ld; retrying in %.2f s (retry %d of %d)\n";
// The counterpart for a failure without an HTTP status: a text stands where the number was.
inline constexpr char retrying_failure[] = "voiceqa: %s: %s; retrying in %.2f s (retry %d of %d)\n";
inline constexpr char interrupted[] = "voiceqa: interrupted\n";
// Takes no argument, so nothing has to be built for it when memory has run out.
inline constexpr char out_of_memory[] = "voiceqa: out of memory\n";
inline constexpr char reply_out_of_memory[] = "voiceqa: %s: out of memory reading the reply\n";
// A fragment without prefix or line break, to stand as the reason inside another text.
inline constexpr char stalled[] = "no data moved for %ld s";
// Used without a message from the service; filling the longer form with an empty text would leave
// a dangling colon.
inline constexpr char http_error[] = "voiceqa: %s: HTTP %ld\n";
inline constexpr char http_error_with_text[] = "voiceqa: %s: HTTP %ld: %s\n";
// The string names what holds the key. Passing the key itself would print it.
inline constexpr char key_has_control[] =
    "voiceqa: %s holds a control character (a stray newline?); set it to the key alone\n";

// Speech service client.
inline constexpr char speech_service[] = "speech service";
// The variable's name is written out here, so it must stay the same as the one check_run passes to
// check_key.
inline constexpr char deepgram_key_unset[] = "DEEPGRAM_API_KEY environment variable not set\n";
inline constexpr char done_curl[] = "done performing curl\n";
inline constexpr char parsing_response[] = "Parsing response: %s \n";
// %d needs an int, so a size_t must be converted before it is passed.
inline constexpr char received_audio[] = "received audio of %d length for tts\n";
inline constexpr char first_chars[] = "First 100 chars: %s\n"; // the first 100 bytes, shown safely
// This and the next two part an empty reply from one of another type, and the last adds what the
// reply said.
inline constexpr char reply_without_audio[] = "voiceqa: %s: the reply holds no audio\n";
inline constexpr char reply_not_audio[] = "voiceqa: %s: the reply is %s, not audio\n";
inline constexpr char reply_not_audio_with_text[] = "voiceqa: %s: the reply is %s, not audio: %s\n";
// The hyphen joins the encoding's name to the sentence, as in "gzip-encoded".
inline constexpr char reply_encoded[] =
    "voiceqa: %s: the reply is %s-encoded, which was not asked for\n";

// Live transcription.
inline constexpr char live_words[] = "voiceqa: live transcription: %s: %s\n";
// Says that an upload follows, so it is true only where the caller goes on to upload.
inline constexpr char live_fallback[] =
    "voiceqa: live transcription: %s; uploading the recording instead\n";
// The live-only model comes first, then the one used for the upload.
inline constexpr char flux_upload_model[] =
    "voiceqa: speech service: %s is served live only; uploading with %s\n";
inline constexpr char live_settled[] =
    "voiceqa: live transcription: the final results hold all the speech; Finalize's reply is "
    "not awaited\n";

// Listening while the answer plays.
inline constexpr char barge_in_heard[] =
    "voiceqa: barge-in: the user spoke over the answer; stopped it after \"%s\"\n";
// %% prints a single percent sign. The share is 100 times the first figure over the second: 0.5 s
// in 100 s is 0.50%. The room delay is a string, so words can stand there as well as a number.
inline constexpr char barge_in_work[] =
    "voiceqa: barge-in: listening took %.3f s of processor time in %.1f s (%.2f%% of one "
    "core); room delay %s\n";
inline constexpr char barge_in_echo[] = "voiceqa: barge-in: echo coupling %s, cancellation %s\n";
// Counted from the start of listening, not from the start of the answer.
inline constexpr char barge_in_service_heard[] =
    "voiceqa: barge-in: the speech service heard speech begin %.2f s after listening began\n";
// This and the next are opposite findings about the words heard: the answer coming back through
// the microphone, or somebody else speaking.
inline constexpr char barge_in_words_echo[] =
    "voiceqa: barge-in: the speech service heard the answer's own words: \"%s\"\n";
inline constexpr char barge_in_words_user[] =
    "voiceqa: barge-in: the speech service heard words that are not the answer's: \"%s\"\n";

// Language model client.
inline constexpr char language_model_service[] = "language model service";
inline constexpr char anthropic_key_unset[] = "ANTHROPIC_API_KEY not set\n";
// This and the next two follow the order in which a reply can fail: nothing came, it does not
// parse, or it parses without an answer.
inline constexpr char reply_empty[] = "voiceqa: %s: the reply is empty\n";
inline constexpr char reply_not_json[] = "voiceqa: %s: the reply is not valid JSON\n";
inline constexpr char reply_without_answer[] = "voiceqa: %s: the reply holds no answer text\n";
inline constexpr char reply_without_answer_with_text[] =
    "voiceqa: %s: the reply holds no answer text: %s\n";
// The service, the message, then a further detail in parentheses.
inline constexpr char stream_error[] = "voiceqa: %s: the answer stream failed: %s (%s)\n";
// For a stream that stopped without reporting an error, where stream_error would have no reason to
// give.
inline constexpr char stream_ended_early[] =
    "voiceqa: %s: the answer stream ended before the answer was complete\n";
// %zu takes the limit as a size_t.
inline constexpr char stream_event_too_large[] =
    "voiceqa: %s: an event of the answer stream passed %zu bytes\n";

// Settings.
inline constexpr char bad_base_url[] =
    "voiceqa: %s must be https://HOST[:PORT] (plain http:// only for a loopback host): %s\n";
// Takes the same two strings in the same order as bad_base_url: the setting's name, then its
// value.
inline constexpr char base_url_with_userinfo[] =
    "voiceqa: %s must not hold a user name or password; give https://HOST[:PORT]: %s\n";
// The upper bound is an argument, so the text follows the limit in the code; the lower bound of 1
// is fixed here.
inline constexpr char bad_seconds_setting[] =
    "voiceqa: %s must be a whole number of seconds from 1 to %ld: %s\n";
// Both bounds are written into the text, so a changed limit must be changed here too; the same
// holds for bad_silence_ms.
inline constexpr char bad_recording_length[] =
    "voiceqa: invalid recording length '%s' (a whole number of seconds from 1 to 60)\n";
inline constexpr char bad_silence_ms[] =
    "voiceqa: invalid silence length '%s' (milliseconds from 100 to 10000)\n";
inline constexpr char bad_turn_detection[] =
    "voiceqa: invalid turn detection '%s' (fixed or semantic)\n";
inline constexpr char unknown_option[] = "voiceqa: unknown option '%s'\n";
// Adds the two dashes to the suggestion itself, so that name is passed bare: "input" is shown as
// '--input'. The unknown option is shown as given.
inline constexpr char unknown_option_near[] =
    "voiceqa: unknown option '%s'; did you mean '--%s'?\n";
inline constexpr char missing_argument[] = "voiceqa: option '%s' needs a value\n";
inline constexpr char unwanted_argument[] = "voiceqa: option '%s' takes no value\n";
// The candidates arrive already joined in one string.
inline constexpr char ambiguous_option[] = "voiceqa: option '%s' is ambiguous; it could be %s\n";
inline constexpr char unexpected_argument[] = "voiceqa: unexpected argument '%s'\n";
inline constexpr char input_and_text[] =
    "voiceqa: --input and --text both give the question; use one of them\n";
// The second string completes the sentence, as the problem texts of wav_open_input do: "input file
// 'a.wav' has 0 channels".
inline constexpr char bad_input_file[] = "voiceqa: input file '%s' %s\n";
inline constexpr char bad_ca_file[] = "voiceqa: certificate file '%s' cannot be read: %s\n";
inline constexpr char usage_hint[] = "Try 'voiceqa --help' for more information.\n";
inline constexpr char version[] = "voiceqa %s\n";

// Driver.
inline constexpr char no_transcript[] = "unable to get transcript";
// One %s and nothing else to fill, the shape that account_note_text requires.
inline constexpr char transcript_line[] = "Transcript: %s\n";
inline constexpr char answer_line[] = "AI answer: %s\n";
inline constexpr char playback_failed[] = "failure in playback";
// The byte count is an int and comes before the path.
inline constexpr char writing_audio[] = "writing audio of %d bytes of data to %s\n";
inline constexpr char output_failed[] = "voiceqa: cannot write the answer audio to '%s': %s\n";
inline constexpr char stdout_failed[] = "voiceqa: cannot write to standard output: %s\n";
inline constexpr char stage_time[] = "voiceqa: %s took %.3f s\n";
// The timing lines share the "timings:" prefix, so one search finds them. This one sets the length
// of the audio against the time taken to record it.
inline constexpr char timing_recording[] =
    "voiceqa: timings: recording %.3f s of audio in %.3f s\n";
inline constexpr char timing_exchange[] =
    "voiceqa: timings: %s connect %.3f s, first byte %.3f s, total %.3f s\n";
// This and the two after it count from the end of speech, so their figures can be compared
// directly.
inline constexpr char timing_first_token[] =
    "voiceqa: timings: end of speech to first answer token %.3f s\n";
inline constexpr char timing_first_audio_byte[] =
    "voiceqa: timings: end of speech to first answer audio byte %.3f s\n";
// The figure in parentheses is a part of the first, not an addition to it.
inline constexpr char timing_first_sample[] =
    "voiceqa: timings: end of speech to first answer sample %.3f s (%.3f s of it recorded "
    "after the speech)\n";
inline constexpr char timing_live[] =
    "voiceqa: timings: live listen connect %.3f s, first word %.3f s, Finalize to transcript "
    "%.3f s\n";
// Takes two figures where timing_live takes three, as there is no first word to time.
inline constexpr char timing_live_no_word[] =
    "voiceqa: timings: live listen connect %.3f s, no interim word, Finalize to transcript "
    "%.3f s\n";
inline constexpr char timing_early_answers[] =
    "voiceqa: timings: answers asked during a pause %u, played %u\n";
inline constexpr char timing_turn[] = "voiceqa: timings: turn %.3f s\n";
inline constexpr char device_list_failed[] = "voiceqa: cannot list sound devices: %s\n";
inline constexpr char no_sound_card[] =
    "voiceqa: no sound card found: the devices listed are only those ALSA's configuration "
    "defines; check that a card is connected and its driver loaded (aplay -l lists the cards)\n";

// Conversation.
inline constexpr char history_write_failed[] = "voiceqa: cannot write history file '%s': %s\n";
// The setting's name, the rejected value, then the lowest and highest allowed, both unsigned.
inline constexpr char bad_count[] =
    "voiceqa: invalid value for %s: '%s' (a whole number from %u to %u)\n";
inline constexpr char conversation_and_one_question[] =
    "voiceqa: --conversation listens for its questions and speaks its answers; --input, "
    "--text and --output do not go with it\n";
// Completed by a phrase such as history_not_regular: "history file 'h' is not a regular file".
inline constexpr char bad_history_file[] = "voiceqa: history file '%s' %s\n";
// The string after the count is the plural ending: 1 with an empty string gives "1 turn failed", 2
// with "s" gives "2 turns failed".
inline constexpr char conversation_unanswered[] =
    "voiceqa: the conversation ended with no question answered: %d turn%s failed\n";
inline constexpr char history_not_regular[] = "is not a regular file";
// The size is in MiB, so a byte count must be divided by 1048576 first.
inline constexpr char history_trimmed[] =
    "voiceqa: history file '%s' reached %zu MiB: its oldest exchanges are dropped to keep it "
    "readable\n";

// Configuration file.
inline constexpr char config_unreadable[] = "voiceqa: config file '%s' cannot be read: %s\n";
// Lacks the "is" of history_not_regular because it follows "cannot be read: " in
// config_unreadable.
inline constexpr char config_not_regular[] = "not a regular file";
// The limit is in KiB, not bytes.
inline constexpr char config_too_large[] =
    "voiceqa: config file '%s' cannot be read: larger than %zu KiB\n";
// Leaves the line open for one of the texts below, which end it: "voiceqa: FILE:12: 'x' needs a
// value".
inline constexpr char config_line_prefix[] = "voiceqa: %s:%u: ";
inline constexpr char config_needs_value[] = "'%s' needs a value\n";
inline constexpr char config_bad_text[] = "'%s' holds a control character\n";
inline constexpr char config_bad_flag[] =
    "'%s' must be true or false (or yes, no, on, off, 1, 0), not '%s'\n";
// The range comes before the rejected value here, the reverse of bad_count.
inline constexpr char config_bad_number[] = "'%s' must be a whole number from %u to %u, not '%s'\n";
// The setting's name, then the file's path, which completes a command the user can copy.
inline constexpr char config_key_not_private[] =
    "'%s' is read only from a file that others cannot read or change; run chmod 600 %s\n";
// Names the setting and leaves the key's value out of the message.
inline constexpr char config_bad_key[] =
    "'%s' holds white space or a control character; give the key alone\n";
inline constexpr char config_not_a_setting[] = "not a 'name = value' line\n";
inline constexpr char config_command_line_only[] = "'%s' is given on the command line only\n";
inline constexpr char config_unknown_name[] =
    "unknown setting '%s'; the names are the long options (see man voiceqa)\n";
// Suggests the name without dashes, as the configuration file writes it, unlike
// unknown_option_near.
inline constexpr char config_unknown_name_near[] = "unknown setting '%s'; did you mean '%s'?\n";

// Setup check.
inline constexpr char check_ok[] = "%s: ok (%s)\n";
// check.cpp hands this and check_ok straight to printf with two strings: the check's name, then
// its problem or detail.
inline constexpr char check_failed[] = "%s: failed: %s\n";
// From here on, names and details are pieces to go inside a check line, so they carry no prefix or
// line break unless they form a whole line.
inline constexpr char check_speech_key[] = "speech service key";
inline constexpr char check_model_key[] = "language model service key";
// The environment variable comes first, then the name of the setting in the file.
inline constexpr char check_key_unset[] = "not set; set %s or %s in the configuration file";
inline constexpr char check_key_not_plain[] =
    "the key in %s holds white space or a control character (a stray newline?); set it to the "
    "key alone";
// Takes a variable's name, or a phrase such as check_key_in_file.
inline constexpr char check_key_from[] = "from %s";
inline constexpr char check_not_tried[] = "not tried without a usable key";
inline constexpr char check_out_of_memory[] = "out of memory";
// "See above" relies on the transfer's own error having been shown before this line.
inline constexpr char check_unreachable[] =
    "cannot reach %s (see above); check the network, the proxy and the certificates";
inline constexpr char check_key_accepted[] = "key accepted by %s";
// The reply in parentheses, then the advice, such as one of the two "make a key" texts below.
inline constexpr char check_key_refused[] = "key refused (%s); %s";
inline constexpr char check_service_failed[] = "%s from %s; try again later";
inline constexpr char check_deepgram_advice[] = "make a key in the Deepgram console and set it";
inline constexpr char check_anthropic_advice[] = "make a key in the Anthropic console and set it";
// The kind, then the device, as in "capture device default".
inline constexpr char check_device_name[] = "%s device %s";
// The problem, then the option that chooses another device; it must suit the kind named in the
// line.
inline constexpr char check_device_failed[] =
    "%s; choose another with %s (--list-devices shows them)";
inline constexpr char check_device_ok[] = "opens for S16_LE mono 48000 Hz";
inline constexpr char check_recording_file[] = "recording file %s";
inline constexpr char check_output_file[] = "answer audio file %s";
inline constexpr char check_history_file[] = "history file %s";
inline constexpr char check_history_unusable[] = "%s; mend it or choose another file";
inline constexpr char check_not_writable[] = "%s; choose a path in a directory you can write";
inline constexpr char check_writable[] = "writable";
inline constexpr char check_standard_output[] = "standard output";
inline constexpr char check_certificates[] = "certificates";
inline constexpr char check_system_store[] = "the system store";
// The origin comes before the path here; check_ca_from takes them the other way round.
inline constexpr char check_ca_unreadable[] =
    "%s names %s, which cannot be read: %s; correct or unset it";
inline constexpr char check_ca_from[] = "%s (%s)";
inline constexpr char check_proxy[] = "proxy";
inline constexpr char check_no_proxy[] = "none";
inline constexpr char check_proxy_unusable[] =
    "%s is not a proxy URL libcurl can use (%s); give scheme://host:port or unset it";
// Stops after "for", so the hosts must be appended, each with its own leading space.
inline constexpr char check_proxy_tunnel[] = "%s from %s, as a tunnel for";
// A complete sentence: nothing is appended when both services are on loopback.
inline constexpr char check_proxy_unused[] = "%s from %s, not used for loopback services";
// A whole line of its own beside ok and failed: it says that something is there, not that it
// works.
inline constexpr char check_present[] = "%s: present (%s)\n";
inline constexpr char check_key_in_file[] = "the configuration file %s";
inline constexpr char check_language_model[] = "language model %s";
inline constexpr char check_transcription_model[] = "transcription model %s";
inline constexpr char check_voice[] = "voice %s";
// The reason for leaving a model untried when the key has not been accepted.
inline constexpr char check_model_untried[] = "not tried until the service takes the key";
inline constexpr char check_model_known[] = "the service knows it as %s";
inline constexpr char check_model_unknown[] =
    "%s; choose another with %s (the Anthropic documentation lists them)";
inline constexpr char check_reply_unreadable[] =
    "%s gave a reply that is not the documented JSON; try again later";
inline constexpr char check_no_project[] =
    "the key belongs to no project; make one in the Deepgram console";
inline constexpr char check_model_offered[] = "offered to project %s";
// The project, then the option that chooses another model.
inline constexpr char check_model_not_offered[] =
    "not offered to project %s; choose another with %s (the Deepgram documentation lists them)";

// Checks before a turn.
inline constexpr char playback_unusable[] = "voiceqa: playback device %s %s; %s\n";
// This and the next are advice for the end of playback_unusable, which supplies the prefix and the
// line break.
inline constexpr char playback_busy_advice[] = "close it or choose another device";
inline constexpr char playback_choose_advice[] =
    "choose another with --playback-device (--list-devices shows them)";

// Reports and audio on the same stream would mix, and neither could be read back.
inline constexpr char json_and_audio_on_stdout[] =
    "voiceqa: --json writes its reports on standard output; write the audio to a file "
    "with --output FILE\n";
inline constexpr char json_failed[] = "voiceqa: cannot write the JSON report: %s\n";
// These report texts are bare phrases without a line break, fit to be values inside a larger
// report.
inline constexpr char report_interrupted[] = "interrupted";
inline constexpr char report_barged_in[] = "stopped by the user speaking over it";
inline constexpr char report_no_speech[] = "no speech heard";
inline constexpr char report_closing_phrase[] = "closing phrase";
inline constexpr char report_stage_failed[] = "the %s stage failed";

inline constexpr char push_to_talk_keys[] =
    "voiceqa: push-to-talk: press Enter or Space to start listening, and again to end it\n";
// With no terminal, the SIGUSR1 signal does the work of the key: one starts listening and the next
// ends it.
inline constexpr char push_to_talk_without_terminal[] =
    "voiceqa: push-to-talk: no terminal to read keys from; SIGUSR1 starts and ends listening\n";

// Live status line (no line breaks: it is redrawn in place).
inline constexpr char status_waiting[] = "\u25cb press Enter or Space to speak (Ctrl-C to quit)";
// A filled circle, where waiting shows an open one. Each is three bytes in UTF-8 but one
// character, so a byte count is not the width on screen.
inline constexpr char status_listening[] = "\u25cf listening %.1f s";
inline constexpr char status_time_left[] = "%.1f s left";
inline constexpr char status_key_ends[] = "Enter or Space ends";
// The escape is a single ellipsis character. The seconds have one decimal, so 2.34 reads "2.3 s".
inline constexpr char status_transcribing[] = "transcribing\u2026 %.1f s";
inline constexpr char status_thinking[] = "thinking\u2026 %.1f s";
inline constexpr char status_fetching_speech[] = "fetching speech\u2026 %.1f s";
inline constexpr char status_speaking[] = "speaking\u2026 (Ctrl-C to stop)";

// Languages and voices, and the local voice.
inline constexpr char bad_language[] =
    "voiceqa: --language '%s' is not a language code (such as en, es-419 or multi)\n";
// The language asked for, then the list of those that have a voice.
inline constexpr char language_without_voice[] =
    "voiceqa: no voice speaks language '%s'; the voices speak %s (--list-voices shows them), "
    "or name one with --voice\n";
// %-6s pads a short code with spaces on the right to line up the next column: "en" gets four. A
// longer code is not cut, but pushes the column over.
inline constexpr char voice_row_line[] = "%-6s %s\n";
// The second column is padded to 22 characters so that "default" lines up; voice_local_line uses
// the same widths and must change with it.
inline constexpr char voice_default_line[] = "%-6s %-22s default\n";
inline constexpr char voice_local_line[] =
    "%-6s %-22s on this machine (libespeak-ng), in the question's language\n";
inline constexpr char local_voice_failed[] = "voiceqa: local voice: %s\n";
inline constexpr char local_voice_used[] = "voiceqa: spoke with the local voice instead: %s\n";
inline constexpr char check_voice_choice[] = "voice";
// The voice first, then the language of transcription; check_voice_local takes a language in both
// places.
inline constexpr char check_voice_service[] = "%s, transcription in %s";
inline constexpr char check_voice_detected[] =
    "%s, or the default voice of the language heard; transcription in multi";
inline constexpr char check_voice_local[] = "the local voice in %s, transcription in %s";
inline constexpr char check_voice_unusable[] =
    "libespeak-ng does not start; install espeak-ng-data or drop --voice local";
// A phrase that can stand where a language code would.
inline constexpr char check_language_default[] = "the model's default";

} // namespace msg
