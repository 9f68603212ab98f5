// Owning smart pointers for the C handles the program uses, so each is released on every path.
#pragma once

#include <alsa/asoundlib.h>
#include <curl/curl.h>
#include <dirent.h>
#include <openssl/x509.h>

#include <cstdio>
#include <cstdlib>
#include <memory>

template <auto Free> struct c_deleter {
    template <class T> void operator()(T *p) const noexcept { Free(p); }
};

using curl_easy_ptr = std::unique_ptr<CURL, c_deleter<&curl_easy_cleanup>>;
using curl_slist_ptr = std::unique_ptr<curl_slist, c_deleter<&curl_slist_free_all>>;
using curl_url_ptr = std::unique_ptr<CURLU, c_deleter<&curl_url_cleanup>>;
using curl_text_ptr = std::unique_ptr<char, c_deleter<&curl_free>>;
using curl_share_ptr = std::unique_ptr<CURLSH, c_deleter<&curl_share_cleanup>>;
using curl_multi_ptr = std::unique_ptr<CURLM, c_deleter<&curl_multi_cleanup>>;
using pcm_ptr = std::unique_ptr<snd_pcm_t, c_deleter<&snd_pcm_close>>;
using hw_params_ptr = std::unique_ptr<snd_pcm_hw_params_t, c_deleter<&snd_pcm_hw_params_free>>;
using pcm_info_ptr = std::unique_ptr<snd_pcm_info_t, c_deleter<&snd_pcm_info_free>>;
using file_ptr = std::unique_ptr<std::FILE, c_deleter<&std::fclose>>;
using malloc_ptr = std::unique_ptr<char, c_deleter<&std::free>>;
using dir_ptr = std::unique_ptr<DIR, c_deleter<&::closedir>>;
using x509_store_ptr = std::unique_ptr<X509_STORE, c_deleter<&X509_STORE_free>>;
