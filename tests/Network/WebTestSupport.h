// Loopback support for the web tests: the web service of StandIns/WebService running
// in the test process on a free port with its own data folder, the client's settings
// pointed at it, a scripted TLS server for replies the service never sends, and the
// network poll run until an exchange has ended.
#pragma once

#include "Core/Log.h"
#include "Network/NetClient.h"
#include "Network/SSLHttps.h"
#include "Network/WebSession.h"
#include "StandIns/WebService/WebService.h"
#include "tests/TempFolder.h"

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/write.hpp>
#include <chrono>
#include <fstream>
#include <gtest/gtest.h>
#include <memory>
#include <mutex>
#include <sstream>
#include <thread>

struct RecordingHandler : ISSLClientHandler
{
    int calls = 0;
    RequestKind kind{};
    std::string body;
    void OnResponse(const ResponseInfo& info, std::vector<std::uint8_t> reply) override
    {
        ++calls;
        kind = info.kind;
        body.assign(reply.begin(), reply.end());
    }
};

// A TLS server on loopback that answers every connection with fixed bytes after the
// request head, or (silent) says nothing after the handshake, or (noHandshake) never
// even starts TLS.
class ScriptedTlsServer
{
public:
    enum class Mode
    {
        Reply,
        Silent,
        NoHandshake
    };

    ScriptedTlsServer(const std::filesystem::path& certificate, const std::filesystem::path& key, Mode mode,
                      std::string reply = {})
        : m_mode(mode), m_reply(std::move(reply))
    {
        m_tls.use_certificate_chain_file(certificate.string());
        m_tls.use_private_key_file(key.string(), boost::asio::ssl::context::pem);
        m_thread = std::thread(
            [this]
            {
                for (;;)
                {
                    boost::system::error_code error;
                    auto socket = std::make_shared<boost::asio::ip::tcp::socket>(m_io);
                    m_acceptor.accept(*socket, error);
                    if (error) return;
                    Serve(socket);
                }
            });
    }
    ~ScriptedTlsServer()
    {
        // The acceptor is the server thread's until it is joined: shutting the socket
        // down ends the blocked accept (with EINVAL on Linux) without touching the
        // object; it closes with its owner.
        ::shutdown(m_acceptor.native_handle(), SHUT_RDWR);
        m_thread.join();
    }
    unsigned short Port() const { return m_acceptor.local_endpoint().port(); }

private:
    void Serve(const std::shared_ptr<boost::asio::ip::tcp::socket>& socket)
    {
        if (m_mode == Mode::NoHandshake)
        {
            m_held.push_back(socket);
            return;
        }
        auto stream = std::make_shared<boost::asio::ssl::stream<boost::asio::ip::tcp::socket&>>(*socket, m_tls);
        boost::system::error_code error;
        stream->handshake(boost::asio::ssl::stream_base::server, error);
        if (error) return;
        boost::asio::streambuf head;
        boost::asio::read_until(*stream, head, "\r\n\r\n", error);
        if (m_mode == Mode::Silent)
        {
            m_held.push_back(socket);
            m_heldStreams.push_back(stream);
            return;
        }
        boost::asio::write(*stream, boost::asio::buffer(m_reply), error);
        stream->shutdown(error);
    }

    Mode m_mode;
    std::string m_reply;
    boost::asio::io_context m_io;
    boost::asio::ssl::context m_tls{boost::asio::ssl::context::tls_server};
    boost::asio::ip::tcp::acceptor m_acceptor{m_io, {boost::asio::ip::make_address("127.0.0.1"), 0}};
    std::vector<std::shared_ptr<boost::asio::ip::tcp::socket>> m_held;
    std::vector<std::shared_ptr<boost::asio::ssl::stream<boost::asio::ip::tcp::socket&>>> m_heldStreams;
    std::thread m_thread;
};

class WebFixture : public ::testing::Test
{
protected:
    void SetUp() override
    {
        m_saved = WebSession;
        m_folder = std::make_unique<TempFolder>("qrx-web-");
        ASSERT_TRUE(OpenLogFile(m_folder->Path() / "client.log"));
        if (!NetClient) NetClient = std::make_unique<QRXNetClient>();
        WebSession.host = "localhost";
        WebSession.sessionId.clear();
        WebSession.clientToken.clear();
        WebSession.connectTimeoutSeconds = 5.0;
        WebSession.replyTimeoutSeconds = 5.0;
    }

    void TearDown() override
    {
        m_service.reset();
        LogFile.close();
        WebSession = m_saved;
        m_folder.reset();
    }

    // Starts the service with these options (data folder, port and host are the
    // fixture's) and points the client at it.
    WebService& StartService(std::vector<std::string> options = {})
    {
        m_service.reset();
        options.insert(options.end(), {"--port", "0", "--data", (m_folder->Path() / "service").string(),
                                       "--connection-seconds", "5"});
        auto parsed = ParseServiceOptions(options);
        EXPECT_TRUE(std::holds_alternative<ServiceOptions>(parsed));
        m_service = std::make_unique<WebService>(std::get<ServiceOptions>(parsed));
        m_service->requestTap = [this](const std::string& request)
        {
            std::lock_guard lock(m_tapMutex);
            m_requests.push_back(request);
        };
        m_service->Start();
        WebSession.port = std::to_string(m_service->Port());
        WebSession.caFile = m_service->Certificates().caCertificate.string();
        return *m_service;
    }

    // Starts the exchange and polls until it has ended (a safety limit of 20 s only
    // keeps a broken build from hanging).
    static void RunExchange(std::shared_ptr<SSLHttps> request)
    {
        std::weak_ptr<SSLHttps> pending = request;
        request->Run(true);
        request.reset();
        const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (!pending.expired() && std::chrono::steady_clock::now() < limit)
        {
            PollNetwork();
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        EXPECT_TRUE(pending.expired());
    }

    std::string Log() const
    {
        std::ifstream in(m_folder->Path() / "client.log", std::ios::binary);
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }
    bool LogHas(const std::string& text) const { return Log().find(text) != std::string::npos; }

    std::vector<std::string> Requests()
    {
        std::lock_guard lock(m_tapMutex);
        return m_requests;
    }

    WebSessionValues m_saved;
    std::unique_ptr<TempFolder> m_folder;
    std::unique_ptr<WebService> m_service;
    std::mutex m_tapMutex;
    std::vector<std::string> m_requests;
};
