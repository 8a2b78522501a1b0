// The TCP socket under a connection's TLS stream: the same socket, with every read and
// write marked, so that its connection is told when the service begins to wait on the
// peer and what moved when the wait ends, under the TLS layer (a client that sends a
// step a frame is seen moving as it moves).
//
//     class Connection : private ProgressListener { ... };
//     ssl::stream<MarkedSocket> stream(MarkedSocket(std::move(socket), connection), tls);
//
// The listener is told on the connection's strand (a marked handler runs where the
// handler it wraps would, with its allocator and cancellation slot).
#pragma once

#include <boost/asio/associator.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <cstddef>
#include <type_traits>
#include <utility>

// Told of every read and write of the socket: when it starts (the service then waits
// on the peer) and when it ends, with the bytes moved.
class ProgressListener
{
public:
    virtual void Started(bool in) = 0;
    virtual void Moved(bool in, std::size_t bytes) = 0;

protected:
    ~ProgressListener() = default;
};

// A completion handler of the socket that tells the listener what moved before the
// TLS layer above it goes on.
template <class Handler> struct MarkedHandler
{
    Handler handler;
    ProgressListener* listener;
    bool in;

    void operator()(const boost::system::error_code& error, std::size_t bytes)
    {
        listener->Moved(in, bytes);
        std::move(handler)(error, bytes);
    }
};

template <template <typename, typename> class Associator, typename Handler, typename DefaultCandidate>
struct boost::asio::associator<Associator, MarkedHandler<Handler>, DefaultCandidate>
    : Associator<Handler, DefaultCandidate>
{
    static typename Associator<Handler, DefaultCandidate>::type
    get(const MarkedHandler<Handler>& marked) noexcept
    {
        return Associator<Handler, DefaultCandidate>::get(marked.handler);
    }
    static auto get(const MarkedHandler<Handler>& marked, const DefaultCandidate& candidate) noexcept
        -> decltype(Associator<Handler, DefaultCandidate>::get(marked.handler, candidate))
    {
        return Associator<Handler, DefaultCandidate>::get(marked.handler, candidate);
    }
};

class MarkedSocket
{
public:
    using socket_type = boost::asio::ip::tcp::socket;
    using executor_type = socket_type::executor_type;
    using lowest_layer_type = socket_type::lowest_layer_type;

    MarkedSocket(socket_type socket, ProgressListener& listener)
        : m_socket(std::move(socket)), m_listener(&listener)
    {
    }

    executor_type get_executor() noexcept { return m_socket.get_executor(); }
    lowest_layer_type& lowest_layer() { return m_socket.lowest_layer(); }
    const lowest_layer_type& lowest_layer() const { return m_socket.lowest_layer(); }

    template <class Buffers, class Handler> void async_read_some(const Buffers& buffers, Handler&& handler)
    {
        m_listener->Started(true);
        m_socket.async_read_some(
            buffers, MarkedHandler<std::decay_t<Handler>>{std::forward<Handler>(handler), m_listener, true});
    }
    template <class Buffers, class Handler> void async_write_some(const Buffers& buffers, Handler&& handler)
    {
        m_listener->Started(false);
        m_socket.async_write_some(
            buffers, MarkedHandler<std::decay_t<Handler>>{std::forward<Handler>(handler), m_listener, false});
    }

private:
    socket_type m_socket;
    ProgressListener* m_listener;
};
