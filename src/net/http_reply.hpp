// Replies and uploads of HTTP exchanges: the reply record, what its headers say, and the
// libcurl callbacks that fill it and feed an upload.
#pragma once

#include "runtime/handles.hpp"

#include <cstddef>
#include <cstdint>
#include <cstdio>

inline constexpr std::uint64_t curl_json_reply_cap = 4ULL << 20;
inline constexpr std::uint64_t curl_audio_reply_cap = 32ULL << 20;

// Takes a successful reply body as it arrives, instead of collecting it.
struct curl_stream_data {
    // Called with each chunk of a 2xx body; false stops the transfer.
    bool (*consume)(void *context, const char *bytes, std::size_t size) noexcept = nullptr;
    void *context = nullptr;
};

// A reply body received so far: `size` bytes at `data`, always followed by one zero byte.
struct curl_response_data {
    malloc_ptr data;
    std::uint64_t size = 0;
    std::uint64_t capacity = 0; // bytes allocated at `data`, the zero byte included
    std::uint64_t cap = curl_json_reply_cap;
    bool over_cap = false;
    long status = 0;                          // from the status line, known before the body
    const curl_stream_data *stream = nullptr; // when set, a 2xx body goes there instead
    std::uint64_t streamed = 0;               // bytes handed to the stream
    bool stream_refused = false;              // the stream stopped the transfer
    bool out_of_memory = false;               // storage could not grow for the body
    // When set, a 2xx body that cannot be audio (see curl_reply_may_be_audio) is stopped at
    // its first chunk, before any of it is stored whole or streamed; only its head is kept.
    bool audio_only = false;
    bool not_audio = false; // and this reply was stopped so
    // Of the final reply, as the headers said, cut to fit; bytes that are not printable ASCII
    // are replaced by '?'.
    char content_type[64] = "";
    char content_encoding[32] = "";
};

// Whether a reply carries a content encoding other than "identity" (none is ever asked for).
bool curl_reply_is_encoded(const curl_response_data &response);

// Whether a reply, by its headers, can be audio: it is not declared as JSON, text or markup,
// and is not encoded.
bool curl_reply_may_be_audio(const curl_response_data &response);

// The source of an upload: a borrowed open stream, where its bytes start, and how many.
struct curl_file_data {
    std::FILE *file = nullptr;
    std::uint64_t size = 0;
    std::int64_t start = 0;
    std::uint64_t sent = 0; // of `size`, in the attempt under way
};

// Puts a record in its initial state (an empty string) accepting up to `cap` body bytes;
// returns false when the first byte cannot be allocated.
bool curl_response_init(curl_response_data &response, std::uint64_t cap);

// libcurl write callback: appends the chunk to the curl_response_data at `userp`; returns 0,
// failing the transfer, when storage cannot grow or the reply passes the record's cap.
std::size_t curl_write_callback_response(char *contents, std::size_t size, std::size_t nmemb,
                                         void *userp) noexcept;

// libcurl read callback: feeds the upload from the curl_file_data at `userdata`; returns the
// bytes read, 0 once `size` bytes were sent or the stream ends.
std::size_t curl_read_callback_file(char *ptr, std::size_t size, std::size_t nmemb,
                                    void *userdata) noexcept;

// libcurl header callback: takes the status, content type and content encoding of the reply
// into the curl_response_data at `userdata` as its header lines arrive.
std::size_t curl_header_callback_response(char *buffer, std::size_t size, std::size_t nitems,
                                          void *userdata) noexcept;
