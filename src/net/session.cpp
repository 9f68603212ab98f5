// What the exchanges of one turn share: connections, DNS answers, TLS sessions and the
// certificates to trust, and how each exchange went.
#include "net/session.hpp"

bool curl_session_init(curl_session_data &session, const transfer_options &options)
{
    session.transfer = options;
    session.share.reset(curl_share_init());
    if (!session.share)
        return false;
    // One thread, so no lock callbacks are needed.
    for (curl_lock_data data :
         {CURL_LOCK_DATA_CONNECT, CURL_LOCK_DATA_DNS, CURL_LOCK_DATA_SSL_SESSION}) {
        if (curl_share_setopt(session.share.get(), CURLSHOPT_SHARE, data) != CURLSHE_OK)
            return false;
    }
    return true;
}
