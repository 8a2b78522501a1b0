// One HTTPS request to the web service and the handler that receives its reply.
//
//     auto request = std::make_shared<HttpsGCPostMsg>(NetClient->IoContext(), app, &body);
//     request->Run(true);          // then let it go: it keeps itself alive
//
// A request class writes its request line, the header lines and the body into the
// request buffer when it is constructed; Run starts the exchange on the network
// client's io_context, whose handlers run inside the frame's network poll on the main
// thread. The exchange keeps the object alive through its pending handlers and ends
// either with exactly one ISSLClientHandler::OnResponse call (a complete 200 reply)
// or with one "E: BC:<kind name> ..." log line.
//
// The exchange speaks TLS 1.2 and always verifies the service: its certificate must
// chain to the system's trusted roots or to the extra CA file of the settings, and
// name the configured host; the host name goes out as SNI. Resolving, connecting and
// the handshake must end within the connect time-out, the request and the whole reply
// within the reply time-out (WebSession); a step still pending then is given up with
// one "E: BC:<kind name> Timed out ..." line. An exchange that has failed (or been
// answered) has no time left to run out, even while its caller still holds it: each
// failure is exactly one line. Nothing is retried. Reply bodies are capped at
// WebSession.maxReplyBytes, a header block at MaxHeaderBytes; a length that is not
// plain decimal digits fails the exchange.
//
// A session cookie or client token that could break the Cookie line (CR, LF, ';' or
// another control character) is not sent.
//
// Main thread only.
#pragma once

#include "Core/StartupTables.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/system/error_code.hpp>
#include <cstdint>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

// What the reply handler learns besides the body.
struct ResponseInfo
{
    RequestKind kind;
};

class ISSLClientHandler
{
public:
    virtual void OnResponse(const ResponseInfo& info, std::vector<std::uint8_t> body) = 0;

protected:
    ~ISSLClientHandler() = default;
};

class SSLHttps : public std::enable_shared_from_this<SSLHttps>
{
public:
    static constexpr std::size_t MaxHeaderBytes = 64 * 1024;

    SSLHttps(boost::asio::io_context& io, ISSLClientHandler* handler, const RequestKind& kind);
    virtual ~SSLHttps();
    SSLHttps(const SSLHttps&) = delete;
    SSLHttps& operator=(const SSLHttps&) = delete;

    // Appends the header lines (Host, User-Agent, the cookie when a session exists)
    // and, with a body, its length, type, an empty line and the body itself.
    void WriteHeaders(std::ostream& request, const std::string* body, const std::string* tag,
                      bool sendClientToken);

    // true: the whole exchange; false: send the request and read the reply on an
    // established connection.
    virtual void Run(bool connect);

    RequestKind Kind() const { return m_kind; }
    const std::string& KindName() const { return m_kindName; }
    // The request as it will be sent.
    std::string RequestText() const;

protected:
    boost::asio::io_context& m_io;
    boost::asio::streambuf m_request;
    ISSLClientHandler* m_handler;
    boost::asio::streambuf m_response;
    RequestKind m_kind;
    std::string m_kindName;

private:
    // The TLS context, stream and deadline timer (kept out of this header).
    struct Transport;

    void Connect();
    void OnConnect(const boost::system::error_code& error);
    void OnHandshake(const boost::system::error_code& error);
    void ReadHeaders();
    void OnHeaders(const boost::system::error_code& error, std::size_t n);
    void OnContent(const boost::system::error_code& error);
    void StartDeadline(double seconds, const char* step);
    // True (and nothing logged) when the step failed because its time ran out.
    bool TimedOut() const;
    void Finish();

    std::unique_ptr<Transport> m_transport;
};

// The request classes: one per web call, each writing its own request line.
class HttpsGCPostFullBenchmarks : public SSLHttps
{
public:
    HttpsGCPostFullBenchmarks(boost::asio::io_context& io, ISSLClientHandler* handler,
                              const std::string* body);
};

class HttpsGCPostCheckVersion : public SSLHttps
{
public:
    HttpsGCPostCheckVersion(boost::asio::io_context& io, ISSLClientHandler* handler, const std::string& tag,
                            const std::string* body);
};

class HttpsGCPostPatch : public SSLHttps
{
public:
    HttpsGCPostPatch(boost::asio::io_context& io, ISSLClientHandler* handler, const std::string* body);
};

class HttpsGCPostAimtrixResults : public SSLHttps
{
public:
    HttpsGCPostAimtrixResults(boost::asio::io_context& io, ISSLClientHandler* handler,
                              const std::string* body);
};

class HttpsGCPostMsg : public SSLHttps
{
public:
    HttpsGCPostMsg(boost::asio::io_context& io, ISSLClientHandler* handler, const std::string* body);
};

class HttpsGCPostSelBenchmarks : public SSLHttps
{
public:
    HttpsGCPostSelBenchmarks(boost::asio::io_context& io, ISSLClientHandler* handler,
                             const std::string* body);
};
