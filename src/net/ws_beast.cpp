// The socket over Boost.Beast: connect (through an HTTP CONNECT tunnel when a proxy
// is set), TLS with peer verification, upgrade, then one reader and one writer on an I/O
// thread of its own. Beast is slow to compile, so it stays in this one file.
#include "net/ws_client.hpp"
#include "text/json_scan.hpp"

#include "net/url.hpp"
#include "net/ws_proxy.hpp"
#include "net/ws_url.hpp"

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include <pthread.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cstdlib>
#include <deque>
#include <mutex>
#include <thread>

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using error_code = beast::error_code;

namespace {

// Above the 100 ms of 48 kHz audio that live transcription sends in one frame, with its head.
constexpr std::size_t ws_write_buffer_bytes = 16384;

} // namespace

// One socket and its thread. Everything but the queues is touched on the I/O thread only.
struct ws_session : std::enable_shared_from_this<ws_session> {
    ws_options_data options;
    ws_url_data url;
    std::optional<ws_proxy_data> proxy;

    // Declared before the resolver, streams and timers built on it, so it is destroyed after them.
    asio::io_context io;
    ssl::context tls{ssl::context::tls_client};
    tcp::resolver resolver{io};
    // start() fills one of these two, by url.tls, and the other stays empty for the session's
    // life. The rest of the code tests secure to know which one is in use.
    std::optional<websocket::stream<beast::tcp_stream>> plain;
    std::optional<websocket::stream<beast::ssl_stream<beast::tcp_stream>>> secure;
    asio::steady_timer idle_timer{io};
    asio::steady_timer close_timer{io};
    beast::flat_buffer read_buffer;
    beast::flat_buffer tunnel_buffer;
    // A member because the asynchronous write only refers to it, so it has to outlive
    // open_tunnel().
    http::request<http::empty_body> tunnel_request;
    std::optional<http::response_parser<http::empty_body>> tunnel_response;
    websocket::response_type upgrade_response;
    std::thread thread;

    bool opened = false;
    // Set while a frame is being written, since the stream takes one write at a time. It is also
    // set for good once the close frame starts, which keeps write_next() from sending after it.
    bool writing = false;
    bool closing = false; // the close was asked for
    bool done = false;    // closed or failed: nothing more happens on the socket
    std::chrono::steady_clock::time_point last_sent;

    std::mutex lock; // guards what follows, shared with the caller's thread
    std::deque<std::pair<bool, std::string>> outbox; // (text?, payload)
    std::vector<ws_event_data> events;
    std::size_t unread_bytes = 0; // held by the text events waiting
    int event_fd = -1;
    // The caller's view of the connection, changed by push() together with the event that
    // announces it. The I/O thread has its own flag, opened, which is read without the lock.
    bool open_for_caller = false;

    ~ws_session()
    {
        if (event_fd >= 0)
            ::close(event_fd);
    }

    // The TCP layer under whichever stream exists; start() must have filled one first.
    beast::tcp_stream &transport()
    {
        return secure ? beast::get_lowest_layer(*secure) : beast::get_lowest_layer(*plain);
    }

    // Hands an event to the caller; false, handing nothing, when it is a message that would
    // leave more than the bound unread.
    bool push(ws_event_data event)
    {
        event.at = std::chrono::steady_clock::now();
        {
            std::lock_guard<std::mutex> guard(lock);
            if (event.kind == ws_event_kind::text) {
                // Counted with the event's own size: a flood of tiny messages costs that most.
                const std::size_t held = sizeof event + event.text.size();
                // Subtracting keeps the sum from overflowing, and the difference cannot wrap
                // because unread_bytes grows only after this check. With a bound of 1000 and 900
                // unread, an event of 120 is refused because only 100 are left. Other kinds of
                // event are not counted, so a failure can still be reported when the bound is
                // reached.
                if (held > options.max_unread_bytes - unread_bytes)
                    return false;
                unread_bytes += held;
            }
            if (event.kind == ws_event_kind::open)
                open_for_caller = true;
            else if (event.kind == ws_event_kind::closed || event.kind == ws_event_kind::failed)
                open_for_caller = false;
            events.push_back(std::move(event));
            // Under the lock, so the descriptor is readable exactly while events wait: the
            // caller can look without a system call.
            const std::uint64_t one = 1;
            [[maybe_unused]] auto written = ::write(event_fd, &one, sizeof one);
        }
        return true;
    }

    void fail(const char *step, const error_code &ec, long status = 0, std::string body = {})
    {
        // A step with no HTTP reply to show leaves the status at 0.
        fail_with(std::string(step) + ": " + ec.message(), status, std::move(body));
    }

    void fail_with(std::string why, long status = 0, std::string body = {})
    {
        if (done)
            return;
        // Set before stop(), because the operations it cancels come back with errors and call
        // fail() again. Those calls return above, so the caller gets one failure event, with the
        // first cause.
        done = true;
        ws_event_data event;
        event.kind = ws_event_kind::failed;
        event.text = std::move(why);
        event.http_status = status;
        event.body = std::move(body);
        push(std::move(event));
        stop();
    }

    void stop()
    {
        // Cancelling the timers and closing the socket makes the pending handlers complete with an
        // error. They then release their references to the session, and io.run() can return once
        // none is left.
        idle_timer.cancel();
        close_timer.cancel();
        resolver.cancel();
        error_code ignored;
        transport().socket().shutdown(tcp::socket::shutdown_both, ignored);
        transport().close();
    }

    void start()
    {
        const bool use_tls = url.tls;
        if (use_tls)
            secure.emplace(io, tls);
        else
            plain.emplace(io);
        // Set once and not renewed between steps, so connecting, the tunnel, the TLS handshake and
        // the upgrade share it. With a timeout of 10 s, 7 s spent on the first steps leave 3 s for
        // the others. on_open() lifts it.
        transport().expires_after(std::chrono::seconds(options.connect_timeout_s));
        // With a proxy only the proxy's name is looked up here; the service's name travels in the
        // CONNECT request for the proxy to resolve.
        const std::string &host = proxy ? proxy->host : url.host;
        const std::string &port = proxy ? proxy->port : url.port;
        // Each handler in the chain holds a shared pointer to the session, which keeps it and its
        // buffers alive while an operation is pending.
        resolver.async_resolve(
            host, port,
            [self = shared_from_this()](error_code ec, tcp::resolver::results_type endpoints) {
                if (ec)
                    return self->fail("resolving the host", ec);
                self->connect(endpoints);
            });
    }

    void connect(const tcp::resolver::results_type &endpoints)
    {
        transport().async_connect(
            endpoints, [self = shared_from_this()](error_code ec, const tcp::endpoint &) {
                if (ec)
                    return self->fail("connecting", ec);
                error_code ignored;
                // Small frames then leave at once instead of waiting for earlier data to be
                // acknowledged. A failure to set it costs only delay, so it is ignored.
                self->transport().socket().set_option(tcp::no_delay(true), ignored);
                if (self->proxy)
                    self->open_tunnel();
                else
                    self->secure_channel();
            });
    }

    // The proxy sees only the CONNECT: the key goes inside TLS.
    void open_tunnel()
    {
        // CONNECT needs an explicit port. "example.com" has no colon and "[2001:db8::1]" ends in a
        // bracket, so both get url.port appended, while "example.com:8443" and
        // "[2001:db8::1]:8443" already carry one and stay as they are.
        const std::string where =
            url.authority.find(':') == std::string::npos || url.authority.back() == ']'
                ? url.authority + ":" + url.port
                : url.authority;
        tunnel_request = {http::verb::connect, where, 11};
        tunnel_request.set(http::field::host, where);
        tunnel_request.set(http::field::user_agent, options.user_agent);
        if (!proxy->authorization.empty())
            tunnel_request.set(http::field::proxy_authorization, proxy->authorization);
        tunnel_request.set("Proxy-Connection", "Keep-Alive");
        http::async_write(transport(), tunnel_request,
                          [self = shared_from_this()](error_code ec, std::size_t) {
                              if (ec)
                                  return self->fail("asking the proxy for a tunnel", ec);
                              self->tunnel_response.emplace();
                              self->tunnel_response->skip(true); // a CONNECT reply has no body
                              http::async_read_header(
                                  self->transport(), self->tunnel_buffer, *self->tunnel_response,
                                  [self](error_code read_ec, std::size_t) {
                                      if (read_ec)
                                          return self->fail("reading the proxy's reply", read_ec);
                                      const auto status = self->tunnel_response->get().result_int();
                                      // No transport error exists at this point, so
                                      // connection_refused only supplies the wording. The proxy's
                                      // status is not passed on: http_status stays 0 and cannot be
                                      // taken for the service's own answer.
                                      if (status != 200)
                                          return self->fail("the proxy refused the tunnel",
                                                            asio::error::connection_refused);
                                      self->secure_channel();
                                  });
                          });
    }

    void secure_channel()
    {
        if (!secure)
            return upgrade();
        SSL *handle = secure->next_layer().native_handle();
        // SNI names hosts, never addresses; the certificate must match either.
        if (ws_is_ip_literal(url.host)) {
            X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(handle), url.host.c_str());
        } else {
            // SSL_set_tlsext_host_name, without the macro's cast.
            SSL_ctrl(handle, SSL_CTRL_SET_TLSEXT_HOSTNAME, TLSEXT_NAMETYPE_host_name,
                     const_cast<char *>(url.host.c_str()));
            SSL_set1_host(handle, url.host.c_str());
        }
        // The chain of trust and the name or address set above are both checked during this
        // handshake, because ws_open() asked for verify_peer. A mismatch ends here, before the
        // upgrade request with the caller's headers is sent.
        secure->next_layer().async_handshake(ssl::stream_base::client,
                                             [self = shared_from_this()](error_code ec) {
                                                 if (ec)
                                                     return self->fail("TLS handshake", ec);
                                                 self->upgrade();
                                             });
    }

    template <class Stream> void upgrade_on(Stream &ws)
    {
        // A client masks what it sends in this buffer: one the size of the largest audio
        // frame sends each frame in one write, not three.
        ws.write_buffer_bytes(ws_write_buffer_bytes);
        // The stream keeps this decorator and the session owns the stream, so a plain this lives
        // long enough. A shared pointer here would make the session hold itself.
        ws.set_option(websocket::stream_base::decorator([this](websocket::request_type &req) {
            req.set(http::field::user_agent, options.user_agent);
            for (const auto &[name, value] : options.headers)
                req.set(name, value);
        }));
        // The reply is read into a member so that it outlives the call and its status and body can
        // be reported when the upgrade is refused.
        ws.async_handshake(upgrade_response, url.authority, url.target,
                           [self = shared_from_this()](error_code ec) {
                               if (ec) {
                                   // Only a complete reply other than 101 refused the upgrade.
                                   const long status = ec == websocket::error::upgrade_declined
                                                           ? self->upgrade_response.result_int()
                                                           : 0;
                                   return self->fail("upgrade", ec, status,
                                                     self->upgrade_response.body());
                               }
                               self->on_open();
                           });
    }

    void upgrade()
    {
        if (secure)
            upgrade_on(*secure);
        else
            upgrade_on(*plain);
    }

    template <class Stream> void opened_on(Stream &ws)
    {
        websocket::stream_base::timeout timeouts{};
        timeouts.handshake_timeout = std::chrono::seconds(options.connect_timeout_s);
        // Beast neither ends a quiet connection nor pings on its own; keeping it busy is left to
        // watch_idle().
        timeouts.idle_timeout = websocket::stream_base::none();
        timeouts.keep_alive_pings = false;
        ws.set_option(timeouts);
        // Each message goes out as a single frame, whatever its size.
        ws.auto_fragment(false);
        // A longer message makes the read fail, and on_read() then ends the session with a failure
        // event.
        ws.read_message_max(options.max_message_bytes);
    }

    void on_open()
    {
        transport().expires_never(); // the socket's own timeouts take over
        if (secure)
            opened_on(*secure);
        else
            opened_on(*plain);
        // write_next() does nothing until this is set, so it has to come before the call below,
        // which sends the frames the caller queued while the socket was still connecting.
        opened = true;
        last_sent = std::chrono::steady_clock::now();
        push({ws_event_kind::open, {}, 0, {}, 0, {}});
        read();
        write_next();
        watch_idle();
    }

    template <class Stream> void read_on(Stream &ws)
    {
        // Completes once a whole message is in read_buffer, however many frames it came in.
        // on_read() starts the next read, so there is one at a time.
        ws.async_read(read_buffer, [self = shared_from_this()](error_code ec, std::size_t) {
            self->on_read(ec);
        });
    }

    void read()
    {
        if (secure)
            read_on(*secure);
        else
            read_on(*plain);
    }

    websocket::close_reason reason() const { return secure ? secure->reason() : plain->reason(); }

    bool got_text() const { return secure ? secure->got_text() : plain->got_text(); }

    void on_read(const error_code &ec)
    {
        if (ec == websocket::error::closed) {
            if (done)
                return;
            // Unlike fail_with(), this reports an orderly end: the event carries the peer's close
            // code and reason.
            done = true;
            const auto why = reason();
            ws_event_data event;
            event.kind = ws_event_kind::closed;
            event.close_code = static_cast<int>(why.code);
            event.text = std::string(why.reason.c_str());
            push(std::move(event));
            stop();
            return;
        }
        if (ec) {
            if (closing &&
                (ec == asio::error::operation_aborted || ec == ssl::error::stream_truncated))
                return; // our own close cut the read short
            return fail("reading", ec);
        }
        // Only text is handed to the caller. A binary message is dropped by the consume below and
        // reading goes on.
        if (got_text()) {
            ws_event_data event;
            event.kind = ws_event_kind::text;
            event.text = beast::buffers_to_string(read_buffer.data());
            // A peer that sends faster than the caller reads would otherwise fill memory.
            if (!push(std::move(event)))
                return fail_with("more than " + std::to_string(options.max_unread_bytes >> 20) +
                                 " MiB of messages left unread");
        }
        // The next read appends to the buffer, so what is left in it would become the start of the
        // next message.
        read_buffer.consume(read_buffer.size());
        read();
    }

    // From the caller's thread: a frame was queued or a close asked for.
    void kick()
    {
        // Posted rather than called, because writing, opened and the stream belong to the I/O
        // thread.
        asio::post(io, [self = shared_from_this()] { self->write_next(); });
    }

    template <class Stream> void write_on(Stream &ws, bool text, const std::string &payload)
    {
        ws.text(text);
        // The buffer points into the front entry of the outbox, so that entry stays queued until
        // the write has completed. Callers may add frames meanwhile: appending to a deque does not
        // move the elements already in it.
        ws.async_write(asio::buffer(payload),
                       [self = shared_from_this()](error_code ec, std::size_t) {
                           self->writing = false;
                           if (ec)
                               return self->fail("sending", ec);
                           ws_event_data sent;
                           {
                               std::lock_guard<std::mutex> guard(self->lock);
                               // Text frames are reported back as sent, with their payload moved
                               // out rather than copied. Binary frames leave the queue without an
                               // event.
                               if (self->outbox.front().first) {
                                   sent.kind = ws_event_kind::sent;
                                   sent.text = std::move(self->outbox.front().second);
                               }
                               self->outbox.pop_front();
                           }
                           // Outside the block above because push() takes the same lock, which is
                           // not recursive.
                           if (sent.kind == ws_event_kind::sent)
                               self->push(std::move(sent));
                           // Continues with the next frame, so one kick is enough to drain the
                           // whole queue, and then starts the close if one was asked for.
                           self->write_next();
                       });
    }

    template <class Stream> void close_on(Stream &ws)
    {
        // Whether or not the peer answered the close frame, the session is over; stop() also
        // cancels the deadline timer set by begin_close().
        ws.async_close(websocket::close_code::normal, [self = shared_from_this()](error_code) {
            self->done = true;
            self->stop();
        });
    }

    void write_next()
    {
        // Every path that queues a frame or asks for a close may call this freely. When a write is
        // under way it returns, and that write's completion calls it again.
        if (!opened || writing || done)
            return;
        bool text = false;
        const std::string *payload = nullptr;
        {
            std::lock_guard<std::mutex> guard(lock);
            if (!outbox.empty()) {
                text = outbox.front().first;
                payload = &outbox.front().second;
            }
        }
        // The close starts only with an empty outbox, so everything queued earlier, the last text
        // included, goes out before the close frame.
        if (payload == nullptr) {
            if (closing) {
                writing = true; // no write after the close frame
                if (secure)
                    close_on(*secure);
                else
                    close_on(*plain);
            }
            return;
        }
        writing = true;
        // Idle texts pass through here too, so sending one starts the interval again.
        last_sent = std::chrono::steady_clock::now();
        if (secure)
            write_on(*secure, text, *payload);
        else
            write_on(*plain, text, *payload);
    }

    // Ticks a few times a second; sends the idle text once nothing went out for the interval.
    void watch_idle()
    {
        // An interval of zero or less turns idle texts off.
        if (options.idle_interval.count() <= 0)
            return;
        // The tick sets how late an idle text can be: with an interval of 5 s it is queued roughly
        // 5 to 5.25 s after the last send began.
        idle_timer.expires_after(std::chrono::milliseconds(250));
        idle_timer.async_wait([self = shared_from_this()](error_code ec) {
            // Not waiting again ends the chain of ticks; a pending timer would keep io.run() from
            // returning.
            if (ec || self->done || self->closing)
                return;
            if (!self->writing &&
                std::chrono::steady_clock::now() - self->last_sent >= self->options.idle_interval) {
                {
                    std::lock_guard<std::mutex> guard(self->lock);
                    self->outbox.emplace_back(true, self->options.idle_text);
                }
                self->write_next();
            }
            self->watch_idle();
        });
    }

    // Runs once the caller has let go of the session. With time to wait it lets the outbox drain
    // and exchanges close frames; otherwise it cuts the connection and drops what is queued.
    void begin_close(std::chrono::milliseconds deadline)
    {
        closing = true;
        idle_timer.cancel();
        // No time to wait: no close frame either, whose handshake keeps its own timer (the
        // handshake timeout) running after the connection is cut.
        if (done || !opened || deadline.count() <= 0) {
            done = true;
            stop();
            return;
        }
        close_timer.expires_after(deadline);
        close_timer.async_wait([self = shared_from_this()](error_code ec) {
            // Only a timer that ran out cuts the connection. A cancelled one reports an error
            // here, and means that stop() has already run.
            if (!ec) {
                self->done = true;
                self->stop();
            }
        });
        write_next();
    }
};

// Starts the connection and returns without waiting for it. True means only that the attempt is
// under way: its outcome arrives later as an open or failed event. False comes with the reason in
// problem, for an error found before the thread started.
bool ws_open(ws_client_data &client, const ws_options_data &options, std::string &problem)
{
    auto url = ws_parse_url(options.url);
    if (!url) {
        problem = "malformed address " + options.url;
        return false;
    }
    std::optional<ws_proxy_data> proxy;
    if (url->tls) {
        if (auto proxy_url = ws_proxy_for(
                url->host, [](const char *name) -> const char * { return std::getenv(name); })) {
            proxy = ws_parse_proxy(*proxy_url, problem);
            // A proxy setting that cannot be parsed fails the open; it does not fall back to a
            // direct connection.
            if (!proxy)
                return false;
        }
    }
    try {
        auto session = std::make_shared<ws_session>();
        session->options = options;
        session->url = *url;
        session->proxy = proxy;
        // Non-blocking, so that neither push() nor ws_take_events() can stall on it while holding
        // the lock.
        session->event_fd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
        if (session->event_fd < 0) {
            problem = "no eventfd";
            return false;
        }
        error_code ec;
        session->tls.set_verify_mode(ssl::verify_peer, ec);
        if (!ec && session->url.tls && options.ca_store != nullptr) {
            // A ready store takes the place of the file and directory options. The context takes
            // its own reference, so the caller keeps the one it has.
            SSL_CTX_set1_cert_store(session->tls.native_handle(), options.ca_store);
        } else if (!ec && session->url.tls) {
            // Only a wss:// socket reads certificates: a bundle costs tens of milliseconds.
            if (options.ca_file)
                session->tls.load_verify_file(*options.ca_file, ec);
            if (!ec && options.ca_directory)
                session->tls.add_verify_path(*options.ca_directory, ec);
            // The system's certificates are used only when the caller named neither a file nor a
            // directory; naming either one replaces them.
            if (!ec && !options.ca_file && !options.ca_directory)
                session->tls.set_default_verify_paths(ec);
        }
        if (ec) {
            problem = "cannot load the trusted certificates: " + ec.message();
            return false;
        }
        // Posted before the thread exists, because io.run() returns at once when it finds no work.
        asio::post(session->io, [session] { session->start(); });
        // The thread borrows the session through a plain pointer: ws_close() holds a reference
        // until it has joined the thread.
        session->thread = std::thread([raw = session.get()] {
            pthread_setname_np(pthread_self(), "voiceqa socket");
            try {
                raw->io.run();
            } catch (const std::exception &) {
                raw->done = true; // out of memory in a handler: the socket is given up
                ws_event_data event;
                event.kind = ws_event_kind::failed;
                event.text = "out of memory";
                raw->push(std::move(event));
            }
        });
        client.session = std::move(session);
        client.event_fd = client.session->event_fd;
        return true;
    } catch (const std::exception &e) {
        problem = e.what();
        return false;
    }
}

namespace {

void queue_frame(ws_client_data &client, bool text, std::string payload)
{
    // After a close, or before an open, the frame is silently dropped.
    if (!client.session)
        return;
    {
        std::lock_guard<std::mutex> guard(client.session->lock);
        // Frames are accepted while the connection is still being made and wait in the outbox
        // until on_open().
        client.session->outbox.emplace_back(text, std::move(payload));
    }
    client.session->kick();
}

} // namespace

void ws_send_binary(ws_client_data &client, std::string bytes)
{
    queue_frame(client, false, std::move(bytes));
}

void ws_send_text(ws_client_data &client, std::string text)
{
    queue_frame(client, true, std::move(text));
}

std::vector<ws_event_data> ws_take_events(ws_client_data &client)
{
    std::vector<ws_event_data> taken;
    if (!client.session)
        return taken;
    std::lock_guard<std::mutex> guard(client.session->lock);
    if (client.session->events.empty())
        return taken; // called for every period of audio: most find nothing
    std::uint64_t count = 0;
    // One read returns the whole count and resets it to zero, so three pushes are cleared
    // together. Doing it under the lock that push() holds keeps the descriptor in step with the
    // list.
    [[maybe_unused]] auto got = ::read(client.event_fd, &count, sizeof count);
    taken.swap(client.session->events);
    // Taking the events frees the whole bound again for push().
    client.session->unread_bytes = 0;
    return taken;
}

bool ws_is_open(const ws_client_data &client)
{
    if (!client.session)
        return false;
    std::lock_guard<std::mutex> guard(client.session->lock);
    // Turns false as soon as the end is recorded, even while the closed or failed event still
    // waits to be taken.
    return client.session->open_for_caller;
}

void ws_close(ws_client_data &client, std::string last_text, std::chrono::milliseconds deadline)
{
    // Moved out first, so that the client counts as closed from here on and a second close finds
    // nothing to do. Events not yet taken go with the session.
    auto session = std::move(client.session);
    client.event_fd = -1;
    if (!session)
        return;
    if (!last_text.empty()) {
        std::lock_guard<std::mutex> guard(session->lock);
        // Queued without a kick, since the write_next() in begin_close() sends it ahead of the
        // close frame.
        session->outbox.emplace_back(true, std::move(last_text));
    }
    asio::post(session->io, [session, deadline] { session->begin_close(deadline); });
    // Blocks the caller until the I/O thread has run out of work, which the deadline bounds once
    // the socket is open.
    if (session->thread.joinable())
        session->thread.join();
    // A thread that ended first (the socket was gone) left that close undone: it holds the
    // session, so it runs here.
    session->io.restart();
    // Returns at once when the thread has already done everything. Running the queue empty also
    // releases the session references held by its handlers, which would otherwise keep the session
    // and its descriptor alive.
    session->io.run();
}

ws_client_data::~ws_client_data()
{
    // A zero deadline skips the close frame and cuts the connection, so destruction does not wait
    // for the peer. To have queued frames delivered, call ws_close() with a positive deadline
    // first.
    ws_close(*this, {}, std::chrono::milliseconds(0));
}
