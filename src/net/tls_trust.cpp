// The certificates HTTPS exchanges trust: chosen as curl chooses them, and read once into the
// run's store.
#include "net/tls_trust.hpp"

#include <openssl/ssl.h>

#include <dirent.h>

#include <cctype>
#include <cstdlib>
#include <string_view>
#include <utility>

namespace {

constexpr char system_ca_directory[] = "/etc/ssl/certs";

// Whether an entry is named as OpenSSL's hashed lookup names them: 8 hex digits, '.', a number.
bool is_hash_name(const char *name)
{
    std::size_t i = 0;
    for (; i < 8; ++i) {
        if (std::isxdigit(static_cast<unsigned char>(name[i])) == 0)
            return false;
    }
    if (name[i++] != '.' || name[i] == '\0')
        return false;
    for (; name[i] != '\0'; ++i) {
        if (std::isdigit(static_cast<unsigned char>(name[i])) == 0)
            return false;
    }
    return true;
}

// Whether the system keeps its trusted certificates hashed as well as in one bundle (as
// update-ca-certificates and c_rehash make them); looked at once per run.
bool system_store_is_hashed()
{
    static const bool hashed = [] {
        dir_ptr directory(::opendir(system_ca_directory));
        if (!directory)
            return false;
        while (const dirent *entry = ::readdir(directory.get())) {
            if (is_hash_name(entry->d_name))
                return true;
        }
        return false;
    }();
    return hashed;
}

} // namespace

tls_trust_data tls_trust_choose(const transfer_options &options)
{
    tls_trust_data ca;
    auto variable = [](const char *name) {
        const char *value = std::getenv(name);
        return value != nullptr && *value != '\0' ? value : nullptr;
    };
    if (options.ca_file) {
        ca.file = *options.ca_file;
        ca.origin = "--cacert";
    } else if (const char *bundle = variable("CURL_CA_BUNDLE")) {
        ca.file = bundle;
        ca.origin = "CURL_CA_BUNDLE";
    } else {
        if (const char *directory = variable("SSL_CERT_DIR")) {
            ca.directory = directory;
            ca.origin = "SSL_CERT_DIR";
        }
        if (const char *file = variable("SSL_CERT_FILE")) {
            ca.file = file;
            ca.origin = "SSL_CERT_FILE";
        }
    }
    if (ca.origin == nullptr && system_store_is_hashed()) {
        ca.directory = system_ca_directory;
        ca.system_directory = true;
    }
    return ca;
}

namespace {

// Whether libcurl's TLS is the OpenSSL this program links, so a store can be handed to it.
bool curl_uses_our_openssl()
{
    const curl_version_info_data *info = curl_version_info(CURLVERSION_NOW);
    const std::string expected = "OpenSSL/" + std::to_string(OPENSSL_VERSION_MAJOR) + ".";
    return info != nullptr && info->ssl_version != nullptr &&
           std::string_view(info->ssl_version).rfind(expected, 0) == 0;
}

// The run's certificate store, read on the first exchange from what libcurl would read
// (the chosen file and directory, else its built-in ones), with libcurl's own verification
// flags. Every new connection's handshake would otherwise read the whole bundle again.
X509_STORE *run_ca_store(curl_session_data &session, CURL *curl)
{
    if (session.ca_store_tried)
        return session.ca_store.get();
    session.ca_store_tried = true;
    if (!curl_uses_our_openssl())
        return nullptr;
    const tls_trust_data ca = tls_trust_choose(session.transfer);
    std::string file = ca.file;
    std::string directory = ca.directory;
    char *builtin = nullptr;
    if (file.empty() && !ca.system_directory &&
        curl_easy_getinfo(curl, CURLINFO_CAINFO, &builtin) == CURLE_OK && builtin != nullptr)
        file = builtin;
    builtin = nullptr;
    if (directory.empty() && ca.origin == nullptr &&
        curl_easy_getinfo(curl, CURLINFO_CAPATH, &builtin) == CURLE_OK && builtin != nullptr)
        directory = builtin;
    if (file.empty() && directory.empty())
        return nullptr;
    x509_store_ptr store(X509_STORE_new());
    if (!store || (!file.empty() && X509_STORE_load_file(store.get(), file.c_str()) != 1) ||
        (!directory.empty() && X509_STORE_load_path(store.get(), directory.c_str()) != 1))
        return nullptr; // libcurl reads them and says what is wrong
    // As libcurl sets its own store: a certificate in it is trusted without its issuer.
    X509_STORE_set_flags(store.get(), X509_V_FLAG_PARTIAL_CHAIN);
    session.ca_store = std::move(store);
    return session.ca_store.get();
}

CURLcode use_run_ca_store(CURL *, void *ssl_ctx, void *store) noexcept
{
    SSL_CTX_set1_cert_store(static_cast<SSL_CTX *>(ssl_ctx), static_cast<X509_STORE *>(store));
    return CURLE_OK;
}

} // namespace

X509_STORE *tls_trust_store(curl_session_data &session)
{
    if (session.ca_store_tried)
        return session.ca_store.get();
    // Only for libcurl's built-in certificate locations, which any handle reports.
    curl_easy_ptr probe(curl_easy_init());
    if (!probe)
        return nullptr; // tried again by the first exchange
    return run_ca_store(session, probe.get());
}

void tls_trust_set_options(CURL *curl, const std::string &url, curl_session_data &session)
{
    const tls_trust_data ca = tls_trust_choose(session.transfer);
    if (!ca.file.empty())
        curl_easy_setopt(curl, CURLOPT_CAINFO, ca.file.c_str());
    // Without the bundle a handshake reads only the certificates it needs, by hash, instead of
    // parsing all of them for every new connection's first handshake; the same ones are trusted.
    if (ca.system_directory)
        curl_easy_setopt(curl, CURLOPT_CAINFO, static_cast<char *>(nullptr));
    if (!ca.directory.empty())
        curl_easy_setopt(curl, CURLOPT_CAPATH, ca.directory.c_str());
    X509_STORE *store = url.rfind("https://", 0) == 0 ? run_ca_store(session, curl) : nullptr;
    if (store != nullptr) {
        curl_easy_setopt(curl, CURLOPT_CAINFO, static_cast<char *>(nullptr));
        curl_easy_setopt(curl, CURLOPT_CAPATH, static_cast<char *>(nullptr));
        curl_easy_setopt(curl, CURLOPT_SSL_CTX_FUNCTION, use_run_ca_store);
        curl_easy_setopt(curl, CURLOPT_SSL_CTX_DATA, store);
    }
}
