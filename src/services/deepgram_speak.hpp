// The speech service's speak endpoint: the request body, the request, the check of its reply,
// and a whole synthesis.
#pragma once

#include "audio/format.hpp"
#include "net/exchange.hpp"
#include "net/http_reply.hpp"
#include "net/session.hpp"
#include "runtime/cancel.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

// Where answers are spoken, and in which voice.
struct dg_speak_options {
    std::string base_url; // https://HOST[:PORT], no path
    std::string model;    // the voice
};

// Synthesizes the text through the speak endpoint and returns the raw PCM reply, or nothing
// when the key, the transfer or the service fails, with `why` saying so (and `unavailable`,
// when given, whether the service could not be had: see dg_speak_unavailable). With a stream
// the audio goes there as it arrives, and the record keeps only its first bytes.
std::optional<curl_response_data>
dg_text_to_speech(std::string_view text, const dg_speak_options &options,
                  curl_session_data &session, const cancel_scope *cancel, failure &why,
                  const curl_stream_data *stream = nullptr, bool *unavailable = nullptr);

// Whether a speak exchange whose transfer failed, or whose reply was a server error, failed for
// want of the service, its retries spent: no reply at all (a time-out, the network gone), a
// reply cut short, or a server error (5xx). A refusal of the request (4xx), a reply over the
// cap or memory running out is not that.
bool dg_speak_unavailable(const curl_response_data &response);

// A speak request ready to send.
using dg_speak_request_data = curl_request_data;

// Builds the speak request for the text, its audio going to `stream` as it arrives; false when
// it cannot be made (the key is unset, as `why` says, or memory ran out).
bool dg_speak_prepare(dg_speak_request_data &request, std::string_view text,
                      const dg_speak_options &options, curl_session_data &session,
                      const curl_stream_data *stream, failure &why);

// Checks the finished speak exchange's reply (`received` audio bytes streamed): true, after
// the account of what arrived, when it brought audio; false with `why` saying why not.
bool dg_speak_conclude(long status, const curl_response_data &response, std::uint64_t received,
                       failure &why);

// The JSON body of a speak request for the text: quotes, line breaks and tabs become
// spaces, invalid UTF-8 is replaced, and the text is cut to what the service accepts.
std::string dg_speak_body(std::string_view text);

// Removes a WAV header from the front of an audio reply, if there is one.
void dg_strip_wav_header(curl_response_data &audio);
