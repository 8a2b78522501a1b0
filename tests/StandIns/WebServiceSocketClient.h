// What the web service's tests on real sockets share: a blocking TLS client from an
// address of loopback's own, the first bytes of a TLS 1.2 client, and waits bounded
// only to catch a hang on a loaded machine.
#pragma once

#include "StandIns/WebService/WebService.h"
#include "tests/StandIns/WebServiceFixture.h"
#include "tests/TempFolder.h"

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/write.hpp>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <openssl/ssl.h>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <thread>

// Generous bounds that only catch a hang on a loaded machine.
inline constexpr auto Bound = std::chrono::seconds(30);

// A client that has shaken hands; every step blocks. `receiveBuffer` makes its window
// small, as a peer that reads slowly keeps it; `source` is the address it comes from
// (all of 127/8 is the loopback's).
class Client
{
public:
    Client(unsigned short port, const std::filesystem::path& ca, int receiveBuffer = 0,
           const char* source = "127.0.0.1")
        : m_stream(m_io, m_tls)
    {
        m_tls.load_verify_file(ca.string());
        m_stream.set_verify_mode(boost::asio::ssl::verify_peer);
        auto& socket = m_stream.lowest_layer();
        socket.open(boost::asio::ip::tcp::v4());
        if (receiveBuffer > 0) socket.set_option(boost::asio::socket_base::receive_buffer_size(receiveBuffer));
        socket.bind({boost::asio::ip::make_address(source), 0});
        socket.connect({boost::asio::ip::make_address("127.0.0.1"), port});
        m_stream.handshake(boost::asio::ssl::stream_base::client);
    }
    bool Send(const std::string& bytes)
    {
        boost::system::error_code error;
        boost::asio::write(m_stream, boost::asio::buffer(bytes), error);
        return !error;
    }
    // At most `most` bytes of the reply; 0 at its end or once the connection failed.
    std::size_t Read(std::size_t most)
    {
        std::string chunk(most, '\0');
        boost::system::error_code error;
        const std::size_t n = m_stream.read_some(boost::asio::buffer(chunk), error);
        return error ? 0 : n;
    }
    // The reply's status line; "" when the connection ended without one.
    std::string Exchange(const std::string& request)
    {
        const std::string reply = Whole(request);
        return reply.substr(0, reply.find("\r\n"));
    }
    // The whole reply, as far as it came.
    std::string Whole(const std::string& request)
    {
        Send(request);
        std::string reply;
        char chunk[4096];
        boost::system::error_code error;
        while (!error)
            reply.append(chunk, m_stream.read_some(boost::asio::buffer(chunk), error));
        return reply;
    }
    bool Ended(std::chrono::milliseconds wait) { return SocketEnded(m_stream.lowest_layer().native_handle(), wait); }

private:
    boost::asio::io_context m_io;
    boost::asio::ssl::context m_tls{boost::asio::ssl::context::tls_client};
    boost::asio::ssl::stream<boost::asio::ip::tcp::socket> m_stream;
};

inline ServiceOptions OptionsFor(const TempFolder& data)
{
    return std::get<ServiceOptions>(ParseServiceOptions({"--port", "0", "--data", data.Path().string()}));
}

// The first bytes a TLS 1.2 client sends: its hello.
inline std::string ClientHello()
{
    boost::asio::ssl::context tls{boost::asio::ssl::context::tls_client};
    SSL_CTX_set_max_proto_version(tls.native_handle(), TLS1_2_VERSION);
    SSL* client = SSL_new(tls.native_handle());
    BIO* toClient = BIO_new(BIO_s_mem());
    BIO* fromClient = BIO_new(BIO_s_mem());
    SSL_set_bio(client, toClient, fromClient);
    // Stops where it waits for the server.
    SSL_connect(client);
    char* bytes = nullptr;
    const long n = BIO_get_mem_data(fromClient, &bytes);
    std::string hello(bytes, static_cast<std::size_t>(n));
    SSL_free(client);
    return hello;
}

// Whether the service ends the connection on this socket within `wait`, reading and
// dropping what it sends meanwhile (a peer that never answers it).
inline bool EndsWithin(int fd, std::chrono::milliseconds wait)
{
    const auto until = std::chrono::steady_clock::now() + wait;
    for (;;)
    {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
        pollfd watched{fd, POLLIN | POLLRDHUP, 0};
        if (left.count() <= 0 || ::poll(&watched, 1, static_cast<int>(left.count())) <= 0) return false;
        char bytes[4096];
        const ssize_t n = ::recv(fd, bytes, sizeof bytes, MSG_DONTWAIT);
        if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK)) return true;
    }
}

template <class Condition>
bool WaitFor(Condition condition)
{
    const auto until = std::chrono::steady_clock::now() + Bound;
    while (!condition())
    {
        if (std::chrono::steady_clock::now() > until) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}
