/*
 * Runs one HTTPS request to the web service as a chain of asynchronous steps: connect, handshake,
 * write, read the headers, read the body, hand it to the handler. The constructor of a request
 * kind writes the whole request into m_request; Run then starts the chain, and each step's
 * callback starts the next or ends the exchange with a logged line. Callbacks hold a shared
 * pointer to the exchange, so it must be owned by one before Run. A single timer guards first the
 * connection, then the reply, and closes the socket when it expires. Host, limits and cookies come
 * from the shared WebSession, where a reply's session cookie is also stored for later requests.
 */
#include "Network/SSLHttps.h"

#include "Core/Log.h"
#include "Network/ReplyHeaders.h"
#include "Network/WebSession.h"

#include <boost/asio/buffers_iterator.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <boost/system/system_error.hpp>
#include <algorithm>
#include <chrono>
#include <filesystem>
#include <openssl/ssl.h>

namespace
{
// Called from the constructors below, so the cookies are those WebSession holds when the request
// is made: a session that arrives between construction and Run is not in it. The body is copied
// into the buffer and the caller's string is not needed afterwards.
void WriteRequest(SSLHttps& request, std::streambuf& buffer, const std::string& line, const std::string* body,
                  bool sendClientToken)
{
    std::ostream stream(&buffer);
    stream << line << "\r\n";
    request.WriteHeaders(stream, body, nullptr, sendClientToken);
}

std::string ApiLine(const SSLHttps& r)
{
    // Under HTTP/1.0 a server may not answer in chunks, which matters because the reply's body is
    // measured by Content-Length alone.
    return "POST /api/" + r.KindName() + "/blank HTTP/1.0";
}

boost::asio::ssl::context MakeTlsContext()
{
    boost::asio::ssl::context context(boost::asio::ssl::context::tls_client);
    // The same version as minimum and maximum pins the connection to TLS 1.2; a server that does
    // not offer it fails the handshake. OpenSSL copies these limits into a stream when it is made,
    // so they must be set before that.
    SSL_CTX_set_min_proto_version(context.native_handle(), TLS1_2_VERSION);
    SSL_CTX_set_max_proto_version(context.native_handle(), TLS1_2_VERSION);
    context.set_options(boost::asio::ssl::context::no_compression);
    return context;
}

bool IsAddressLiteral(const std::string& host)
{
    // The overload with an error code reports a host name without throwing; both IPv4 and IPv6
    // texts count as addresses.
    boost::system::error_code error;
    boost::asio::ip::make_address(host, error);
    return !error;
}
} // namespace

struct SSLHttps::Transport
{
    explicit Transport(boost::asio::io_context& io)
        : context(MakeTlsContext()), stream(io, context), deadline(io)
    {
    }

    // Declared before the stream, which is built from it: members are initialised in this order.
    boost::asio::ssl::context context;
    boost::asio::ssl::stream<boost::asio::ip::tcp::socket> stream;
    boost::asio::steady_timer deadline;
    // Set by the timer just before it closes the socket. The step that then fails sees it and logs
    // nothing, as the time-out line is already written.
    bool timedOut = false;
    // The exchange has ended (its reply delivered or its one failure line written).
    bool finished = false;
    std::size_t headerBytes = 0;
    // Carries the announced length from OnHeaders to OnContent.
    std::size_t bodyLength = 0;
};

SSLHttps::SSLHttps(boost::asio::io_context& io, ISSLClientHandler* handler, const RequestKind& kind)
    : m_io(io), m_handler(handler), m_response(MaxHeaderBytes + WebSession.maxReplyBytes), m_kind(kind),
      m_kindName(RequestKindNames.at(kind)), m_transport(std::make_unique<Transport>(io))
{
}

// Defined here because destroying the unique_ptr needs Transport as a complete type, which it is
// in this file alone.
SSLHttps::~SSLHttps() = default;

void SSLHttps::WriteHeaders(std::ostream& request, const std::string* body, const std::string* tag,
                            bool sendClientToken)
{
    request << "Host: " << WebSession.host << "\r\n";
    const bool gameServer = m_kindName.size() >= 2 && m_kindName.compare(0, 2, "GS") == 0;
    request << "User-Agent: Tarvoset-" << (gameServer ? "GS" : "GC");
    if (tag != nullptr) request << "-" << *tag;
    request << "-v3.05-" << WebSession.serviceDomain << "\r\n";
    if (!WebSession.sessionId.empty())
    {
        // A value that could end the line or start another cookie would let whoever
        // set it write headers of their own: such a cookie is not sent.
        if (!IsSafeCookieValue(WebSession.sessionId))
            LogLine("W: BC:{} Session cookie refused: it holds a line break, ';' or a control character",
                    m_kindName);
        else
        {
            request << "Cookie: JSESSIONID=" << WebSession.sessionId;
            // The client token travels in the session's Cookie line, so without an accepted
            // session cookie it is not sent either. A refused token leaves the line with the
            // session alone.
            if (sendClientToken && !WebSession.clientToken.empty())
            {
                if (IsSafeCookieValue(WebSession.clientToken))
                    request << "; gct=" << WebSession.clientToken;
                else
                    LogLine("W: BC:{} Client token refused: it holds a line break, ';' or a control character",
                            m_kindName);
            }
            request << "\r\n";
        }
    }
    if (body != nullptr)
    {
        request << "Content-Length: " << static_cast<std::int32_t>(body->size()) << "\r\n";
        request << "Content-Type: application/x-www-form-urlencoded\r\n";
        request << "\r\n";
        request << *body;
    }
    else
    {
        request << "\r\n\r\n";
    }
}

// Entered twice for a new connection: with true to connect, then from OnHandshake with false to
// send the request over the finished TLS stream.
void SSLHttps::Run(bool connect)
{
    if (connect)
    {
        Connect();
        return;
    }
    // The reply must arrive whole within its time, counted from the request's start.
    StartDeadline(WebSession.replyTimeoutSeconds, "waiting for the reply");
    // async_write consumes what it sends from m_request, so an exchange can send its request once.
    boost::asio::async_write(m_transport->stream, m_request,
                             [self = shared_from_this()](const boost::system::error_code&, std::size_t)
                             {
                                 // A failed write shows up as a failed header read.
                                 self->ReadHeaders();
                             });
}

void SSLHttps::Connect()
{
    using boost::asio::ip::tcp;
    // This resolve blocks the calling thread and runs before the timer is started, so the connect
    // time does not include it. A failure is thrown to the caller of Run, not logged here.
    tcp::resolver resolver(m_io);
    boost::system::error_code error;
    const auto endpoints = resolver.resolve(WebSession.host, WebSession.port, error);
    if (error) throw boost::system::system_error(error, "resolve");

    // The trust store: the system's roots and the extra CA file of the settings.
    auto& context = m_transport->context;
    // The stream exists already, but OpenSSL consults its context's certificate store when it
    // verifies, so roots added now still count. A store or file that does not load is only a
    // warning: the handshake fails later if no loaded root matches.
    context.set_default_verify_paths(error);
    if (error) LogLine("W: BC:{} System certificate store not loaded: {}", m_kindName, error.message());
    const std::string caFile = WebServiceCaFile();
    std::error_code fileError;
    if (std::filesystem::is_regular_file(caFile, fileError))
    {
        context.load_verify_file(caFile, error);
        if (error) LogLine("W: BC:{} CA file {} not loaded: {}", m_kindName, caFile, error.message());
    }

    // Always verify the peer and its name, whatever the domain setting says.
    auto& stream = m_transport->stream;
    // Set on the stream, because a stream copies its context's verify mode when it is made and a
    // later change to the context would not reach it.
    stream.set_verify_mode(boost::asio::ssl::verify_peer);
    stream.set_verify_callback(boost::asio::ssl::host_name_verification(WebSession.host));
    // Server name indication may carry host names only, not addresses, so it is left out for a
    // literal address.
    if (!IsAddressLiteral(WebSession.host))
        SSL_set_tlsext_host_name(stream.native_handle(), WebSession.host.c_str());

    // Not restarted in OnConnect: attempts on all the endpoints and the TLS handshake share this
    // one allowance.
    StartDeadline(WebSession.connectTimeoutSeconds, "connecting");
    boost::asio::async_connect(stream.lowest_layer(), endpoints,
                               [self = shared_from_this()](const boost::system::error_code& e, const tcp::endpoint&)
                               { self->OnConnect(e); });
}

void SSLHttps::OnConnect(const boost::system::error_code& error)
{
    if (error)
    {
        if (!TimedOut()) LogLine("E: BC:{} Connect failed: {}", m_kindName, error.message());
        Finish();
        return;
    }
    boost::system::error_code delayError;
    m_transport->stream.lowest_layer().set_option(boost::asio::ip::tcp::no_delay(true), delayError);
    // Without this option the exchange still works, so the failure is logged and the handshake
    // goes on.
    if (delayError) LogLine("E: BC:{} Error setting connection no delay:{}", m_kindName, delayError.message());
    m_transport->stream.async_handshake(boost::asio::ssl::stream_base::client,
                                        [self = shared_from_this()](const boost::system::error_code& e)
                                        { self->OnHandshake(e); });
}

void SSLHttps::OnHandshake(const boost::system::error_code& error)
{
    if (error)
    {
        if (!TimedOut()) LogLine("E: BC:{} Handshake failed: {}", m_kindName, error.message());
        Finish();
        return;
    }
    Run(false);
}

void SSLHttps::ReadHeaders()
{
    boost::asio::async_read_until(m_transport->stream, m_response, "\r\n\r\n",
                                  [self = shared_from_this()](const boost::system::error_code& e, std::size_t n)
                                  { self->OnHeaders(e, n); });
}

void SSLHttps::OnHeaders(const boost::system::error_code& error, std::size_t n)
{
    if (error || n == 0)
    {
        if (!TimedOut()) LogLine("E: BC:{} Seceive headers failed:{}", m_kindName, error.message());
        Finish();
        return;
    }
    // m_response has room for headers and body together, so async_read_until alone would accept a
    // far longer block; this test holds the headers to their own limit.
    if (n > MaxHeaderBytes)
    {
        LogLine("E: BC:{} Reply headers too long:{} bytes", m_kindName, n);
        Finish();
        return;
    }
    // The read may have gone past the blank line, so the size is taken before consume. With 300
    // bytes buffered and n = 180, 120 belong to the body. The block is copied first too, since
    // consume invalidates the data.
    const std::size_t buffered = m_response.size();
    const auto data = m_response.data();
    const std::string block(boost::asio::buffers_begin(data), boost::asio::buffers_begin(data) + static_cast<long>(n));
    m_response.consume(n);
    m_transport->headerBytes = n;

    const ReplyStep step = NextReplyStep(block, buffered - n, WebSession.maxReplyBytes, WebSession.supportAddress);
    // Stored before the action is looked at: a 200 reply whose length then fails still renews the
    // session.
    if (step.sessionId && *step.sessionId != WebSession.sessionId) WebSession.sessionId = *step.sessionId;
    m_transport->bodyLength = step.length;
    switch (step.action)
    {
    case ReplyStep::Action::Fail:
        LogLine("E: BC:{} {}", m_kindName, step.failure);
        Finish();
        return;
    case ReplyStep::Action::Deliver:
        OnContent({});
        return;
    case ReplyStep::Action::Read:
        // Appends to the body bytes already in m_response, so OnContent finds the body in one
        // piece. The cap checked in NextReplyStep keeps it within the buffer's limit. A connection
        // closed too early arrives as an error.
        boost::asio::async_read(m_transport->stream, m_response, boost::asio::transfer_exactly(step.remaining),
                                [self = shared_from_this()](const boost::system::error_code& e, std::size_t)
                                { self->OnContent(e); });
        return;
    }
}

void SSLHttps::OnContent(const boost::system::error_code& error)
{
    if (error)
    {
        if (!TimedOut()) LogLine("E: BC:{} Recv content failed:{}", m_kindName, error.message());
        Finish();
        return;
    }
    // Bytes that came after the announced length in the same read are no part of the
    // reply.
    const auto data = m_response.data();
    const std::size_t length = std::min(m_response.size(), m_transport->bodyLength);
    std::vector<std::uint8_t> body(boost::asio::buffers_begin(data),
                                   boost::asio::buffers_begin(data) + static_cast<long>(length));
    m_response.consume(m_response.size());
    // Ends the exchange before the handler runs, so that a slow handler cannot be reported as a
    // time-out. The handler is called on this path alone; after a failure it hears nothing.
    Finish();
    m_handler->OnResponse(ResponseInfo{m_kind}, std::move(body));
}

// Starts or restarts the one timer. A new expiry cancels the wait still pending, whose callback
// then gets an error and returns. `step` is kept as a pointer until the timer fires, so it must be
// a string literal or live as long.
void SSLHttps::StartDeadline(double seconds, const char* step)
{
    auto& timer = m_transport->deadline;
    timer.expires_after(std::chrono::duration_cast<std::chrono::steady_clock::duration>(
        std::chrono::duration<double>(seconds)));
    // The timer holds no reference: an exchange that ends earlier is simply gone.
    timer.async_wait(
        [weak = weak_from_this(), seconds, step](const boost::system::error_code& error)
        {
            if (error) return;
            const auto self = weak.lock();
            // An exchange that has ended, even one its caller still holds, is not
            // timed out: its failure line is already written.
            if (!self || self->m_transport->finished) return;
            self->m_transport->timedOut = true;
            LogLine("E: BC:{} Timed out after {} s {}", self->m_kindName, seconds, step);
            boost::system::error_code ignored;
            // Closing makes the pending operation complete with an error, and its callback calls
            // Finish. If that was the write, ReadHeaders still runs, fails on the closed socket
            // and ends in OnHeaders.
            self->m_transport->stream.lowest_layer().close(ignored);
        });
}

bool SSLHttps::TimedOut() const
{
    return m_transport->timedOut;
}

// Called on every path that ends the exchange once the timer runs. The flag is needed besides
// cancel, which cannot recall a timer callback already queued. The socket stays open until the
// exchange is destroyed.
void SSLHttps::Finish()
{
    m_transport->finished = true;
    m_transport->deadline.cancel();
}

// Copies without consuming. Once Run has sent the request, the sent bytes are gone from the buffer
// and from this text.
std::string SSLHttps::RequestText() const
{
    const auto data = m_request.data();
    return {boost::asio::buffers_begin(data), boost::asio::buffers_end(data)};
}

HttpsGCPostFullBenchmarks::HttpsGCPostFullBenchmarks(boost::asio::io_context& io, ISSLClientHandler* handler,
                                                     const std::string* body)
    : SSLHttps(io, handler, GCPostFullBenchmarks)
{
    WriteRequest(*this, m_request, "POST /apilog/fullbench/" + KindName() + "/blank HTTP/1.0", body, true);
}

HttpsGCPostCheckVersion::HttpsGCPostCheckVersion(boost::asio::io_context& io, ISSLClientHandler* handler,
                                                 const std::string& tag, const std::string* body)
    : SSLHttps(io, handler, GCPostCheckVersion)
{
    // The tag takes the place of "blank" in the path; it does not go into the User-Agent, as
    // WriteRequest passes no tag on.
    WriteRequest(*this, m_request, "POST /api/" + KindName() + "/" + tag + " HTTP/1.0", body, true);
}

HttpsGCPostPatch::HttpsGCPostPatch(boost::asio::io_context& io, ISSLClientHandler* handler,
                                   const std::string* body)
    : SSLHttps(io, handler, GCPostPatch)
{
    // With false the request carries the session cookie but not the client token; the results
    // request below does the same.
    WriteRequest(*this, m_request, ApiLine(*this), body, false);
}

HttpsGCPostAimtrixResults::HttpsGCPostAimtrixResults(boost::asio::io_context& io, ISSLClientHandler* handler,
                                                     const std::string* body)
    : SSLHttps(io, handler, GCPostAimtrixResults)
{
    WriteRequest(*this, m_request, ApiLine(*this), body, false);
}

HttpsGCPostMsg::HttpsGCPostMsg(boost::asio::io_context& io, ISSLClientHandler* handler,
                               const std::string* body)
    : SSLHttps(io, handler, GCPostMsg)
{
    WriteRequest(*this, m_request, ApiLine(*this), body, true);
}

HttpsGCPostSelBenchmarks::HttpsGCPostSelBenchmarks(boost::asio::io_context& io, ISSLClientHandler* handler,
                                                   const std::string* body)
    : SSLHttps(io, handler, GCPostSelBenchmarks)
{
    WriteRequest(*this, m_request, "POST /apilog/selbench/" + KindName() + "/blank HTTP/1.0", body, true);
}
