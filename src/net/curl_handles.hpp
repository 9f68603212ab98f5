// Owning smart pointers for libcurl's handles and OpenSSL's certificate store.
#pragma once

#include "runtime/handles.hpp"

#include <curl/curl.h>
#include <openssl/x509.h>

#include <memory>

using curl_easy_ptr = std::unique_ptr<CURL, c_deleter<&curl_easy_cleanup>>;
using curl_slist_ptr = std::unique_ptr<curl_slist, c_deleter<&curl_slist_free_all>>;
using curl_url_ptr = std::unique_ptr<CURLU, c_deleter<&curl_url_cleanup>>;
using curl_text_ptr = std::unique_ptr<char, c_deleter<&curl_free>>;
using curl_share_ptr = std::unique_ptr<CURLSH, c_deleter<&curl_share_cleanup>>;
using curl_multi_ptr = std::unique_ptr<CURLM, c_deleter<&curl_multi_cleanup>>;
using x509_store_ptr = std::unique_ptr<X509_STORE, c_deleter<&X509_STORE_free>>;
