// The speech service's listen endpoint: a recording uploaded for its transcript, and the
// query every listen request (uploaded or live) makes.
#pragma once

#include "audio/format.hpp"
#include "runtime/cancel.hpp"

#include "net/session.hpp"
#include "runtime/failure.hpp"

#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>

// Where speech is transcribed, and by which model (upload and live socket alike).
struct dg_listen_options {
    std::string base_url; // https://HOST[:PORT], no path
    std::string model;
    std::string language; // the question's, or "multi" to have it detected; empty: the model's
};

// Where the samples of an uploaded file are and what they are, as the listen query declares.
struct dg_audio_source_data {
    unsigned sample_rate = audio_rate;
    unsigned channels = audio_channels;
    std::uint64_t data_offset = 0;          // bytes of file header before the samples
    std::optional<std::uint64_t> data_size; // when the header says how much follows
};

// Uploads the stream's samples (borrowed, seekable) to the listen endpoint and returns the
// first transcript of the reply, or nothing when the key, the transfer or the reply fails, with
// `why` saying so.
std::optional<std::string> dg_transcribe(std::FILE *audio_file, const dg_listen_options &options,
                                         curl_session_data &session, const cancel_scope *cancel,
                                         failure &why, const dg_audio_source_data &source = {});

// Prints the zero-terminated listen reply in the running account and returns its first
// transcript, or nothing when the reply is not JSON or lacks one (out of memory: `why` says so).
std::optional<std::string> dg_find_transcript(const char *json_response, failure &why);

// The query of a listen request: the encoding, rate and channels of the samples, the model and
// the language when there is one (escaped), then `options` ("&name=value...") as given.
std::string dg_listen_query(const dg_listen_options &listen, std::string_view encoding,
                            unsigned sample_rate, unsigned channels, std::string_view options = {});
