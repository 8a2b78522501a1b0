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
// The transport is not connected yet: Run ends every exchange with the
// "Connect failed" line, asynchronously, as a refused connection would.
//
// Main thread only.
#pragma once

#include "Core/StartupTables.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/streambuf.hpp>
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
