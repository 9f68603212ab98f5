// The certificates HTTPS exchanges trust: chosen as curl chooses them, and read once into the
// run's store.
#pragma once

#include "net/session.hpp"

#include <curl/curl.h>

#include <string>

// The certificates to trust for HTTPS, chosen as curl chooses them: --cacert, else
// CURL_CA_BUNDLE, else SSL_CERT_FILE and SSL_CERT_DIR (either or both); else the system store:
// its hashed directory alone where it has one, or the library's own default.
struct tls_trust_data {
    std::string file;              // a PEM bundle
    std::string directory;         // hashed certificates, as c_rehash makes them
    const char *origin = nullptr;  // the option or variable that chose them; null: the system's
    bool system_directory = false; // the system's hashed directory stands for its whole store
};
tls_trust_data tls_trust_choose(const transfer_options &options);

// The run's store of the certificates to trust, read on first use, for a socket to share
// with the exchanges; null where the exchanges cannot share it (libcurl's TLS is not this
// program's OpenSSL) or it cannot be read: the socket then reads the chosen certificates itself.
X509_STORE *tls_trust_store(curl_session_data &session);

// Points a transfer to `url` at the certificates to trust. For https:// they come from the
// session's store, read from them on the first exchange, where libcurl's TLS is the OpenSSL
// this program links; otherwise, or when the store cannot be read, libcurl reads them itself
// (and says what is wrong with them).
void tls_trust_set_options(CURL *curl, const std::string &url, curl_session_data &session);
