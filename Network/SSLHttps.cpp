#include "Network/SSLHttps.h"

#include "Core/Log.h"
#include "Network/WebSession.h"

#include <boost/asio/buffers_iterator.hpp>
#include <boost/asio/post.hpp>

namespace
{
void WriteRequest(SSLHttps& request, std::streambuf& buffer, const std::string& line, const std::string* body,
                  bool sendClientToken)
{
    std::ostream stream(&buffer);
    stream << line << "\r\n";
    request.WriteHeaders(stream, body, nullptr, sendClientToken);
}

std::string ApiLine(const SSLHttps& r)
{
    return "POST /api/" + r.KindName() + "/blank HTTP/1.0";
}
} // namespace

SSLHttps::SSLHttps(boost::asio::io_context& io, ISSLClientHandler* handler, const RequestKind& kind)
    : m_io(io), m_handler(handler), m_kind(kind), m_kindName(RequestKindNames.at(kind))
{
}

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
        request << "Cookie: JSESSIONID=" << WebSession.sessionId;
        if (sendClientToken && !WebSession.clientToken.empty()) request << "; gct=" << WebSession.clientToken;
        request << "\r\n";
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

void SSLHttps::Run(bool /*connect*/)
{
    // Until the transport is built every exchange ends the way a refused connection
    // ends it: one log line from a handler, no reply.
    boost::asio::post(
        m_io, [self = shared_from_this()]
        { LogLine("E: BC:{} Connect failed: {}", self->m_kindName, "no transport to the web service"); });
}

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
    WriteRequest(*this, m_request, "POST /api/" + KindName() + "/" + tag + " HTTP/1.0", body, true);
}

HttpsGCPostPatch::HttpsGCPostPatch(boost::asio::io_context& io, ISSLClientHandler* handler,
                                   const std::string* body)
    : SSLHttps(io, handler, GCPostPatch)
{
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
