#include "StandIns/WebService/WebService.h"

#include "Core/JsonV1.h"
#include "Platform/Process.h"
#include "Platform/UserFolders.h"

#include <algorithm>
#include <boost/asio/buffer.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/write.hpp>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <fmt/format.h>
#include <fstream>
#include <mutex>
#include <netinet/tcp.h>
#include <openssl/rand.h>
#include <openssl/ssl.h>
#include <sstream>
#include <unordered_map>
#include <zlib.h>

namespace
{
using boost::asio::ip::tcp;
namespace ssl = boost::asio::ssl;

long long NowMs()
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

std::string ReasonOf(int status)
{
    switch (status)
    {
    case 200: return "OK";
    case 302: return "Found";
    case 400: return "Bad Request";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 408: return "Request Timeout";
    case 411: return "Length Required";
    case 413: return "Payload Too Large";
    case 431: return "Request Header Fields Too Large";
    case 500: return "Internal Server Error";
    case 503: return "Service Unavailable";
    case 505: return "HTTP Version Not Supported";
    case 507: return "Insufficient Storage";
    default: return "Status";
    }
}

ServiceReply ErrorReply(int status)
{
    ServiceReply reply;
    reply.status = status;
    reply.reason = ReasonOf(status);
    reply.body = std::to_string(status) + " " + reply.reason + "\n";
    return reply;
}

ServiceReply JsonReply(const nlohmann::json& value)
{
    ServiceReply reply;
    reply.contentType = "application/json";
    reply.body = value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    return reply;
}

std::string NewSessionId()
{
    unsigned char bytes[16];
    if (RAND_bytes(bytes, sizeof bytes) != 1) throw std::runtime_error("no random bytes");
    std::string text;
    for (const unsigned char b : bytes)
        text += fmt::format("{:02X}", b);
    return text;
}

bool IsHexSession(const std::string& id)
{
    return id.size() == 32 && id.find_first_not_of("0123456789ABCDEFabcdef") == std::string::npos;
}

std::optional<long long> ParseId(std::string_view text)
{
    long long id = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), id);
    if (text.empty() || error != std::errc() || end != text.data() + text.size() || id <= 0) return std::nullopt;
    return id;
}

// A payload's JSON text (ReadPayloadJson: its values and nesting bounded before it
// is built). With `lenient`, a text that does not parse or passes a bound gives a
// discarded value instead.
nlohmann::json ParsePayloadJson(const std::string& text, bool lenient = false)
{
    try
    {
        return ReadPayloadJson(text);
    }
    catch (const HttpError&)
    {
        if (lenient) return nlohmann::json(nlohmann::json::value_t::discarded);
        throw;
    }
}

bool ParseNumber(const std::string& text, auto& value)
{
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    return !text.empty() && error == std::errc() && end == text.data() + text.size();
}
} // namespace

int DefaultThreads()
{
    // Handshakes are work for the processors; a handler that waits for the disk keeps
    // only its own thread.
    return static_cast<int>(std::clamp(std::thread::hardware_concurrency(), 2u, 16u));
}

std::size_t RequestBytesFor(std::size_t payloadBytes)
{
    const std::size_t compressed = compressBound(static_cast<uLong>(payloadBytes));
    const std::size_t base64 = (compressed + 2) / 3 * 4;
    // "pbpayload=", "&cepayload=" and a closing "&", with room to spare.
    constexpr std::size_t FormNames = 64;
    return 2 * base64 + FormNames;
}

std::string ServiceUsage()
{
    const ServiceOptions defaults;
    return fmt::format(
        "QRXWebService: the web service Tarvoset talks to. It answers the version check,\n"
        "stores the runs uploaded to it and the messages sent to it (DATA/runs.db) and\n"
        "serves each run's result page, over HTTPS (TLS 1.2) with a certificate of its own\n"
        "CA (DATA/ca.pem, which Tarvoset trusts). Serves until SIGINT or SIGTERM.\n"
        "\n"
        "Usage: QRXWebService [OPTION]...\n"
        "  --data DIR              the data folder (default \"Data\" beside the program, or\n"
        "                          ~/.local/share/QRX/WebService where that cannot be written)\n"
        "  --host NAME             the name clients reach it by (default {})\n"
        "  --bind ADDRESS          the address it listens on (default {})\n"
        "  --port N                its port, 0 for any free one (default {})\n"
        "  --threads N             connection threads, 1 to 64 (default {}: one a processor,\n"
        "                          2 to 16)\n"
        "  --max-request BYTES     the largest request body (default {}: what payloads of\n"
        "                          {} bytes need)\n"
        "  --max-store-mb N        the database's size in all, in MiB (default {}); uploads\n"
        "                          beyond it are refused with 507, nothing stored is dropped\n"
        "  --connection-seconds S  a body's or reply's time beyond its minimum rate of {:g}\n"
        "                          bytes a second (default {:g})\n"
        "  --release DIR           the release offered for self-updates (default none)\n"
        "  --release-manifest FILE, --patch-archive FILE\n"
        "                          what the release folder would give (test cases)\n"
        "Replies for test cases:\n"
        "  --version-word WORD     ok, notok, block, force_manual_download or none (default {})\n"
        "  --captcha N|none        the captcha requirement (default {})\n"
        "  --force-status CODE     every API request gets this status (default none)\n"
        "  --lowercase-length      the length header spelled in lower case\n"
        "  --no-invite             no guest credentials for the game server\n",
        defaults.host, defaults.bind, defaults.port, defaults.threads, defaults.maxRequestBytes,
        defaults.maxPayloadBytes, defaults.storeLimits.storeBytes >> 20, defaults.minBytesPerSecond,
        defaults.connectionSeconds, defaults.versionWord,
        defaults.captchaKills ? std::to_string(*defaults.captchaKills) : std::string("none"));
}

std::variant<ServiceOptions, std::string> ParseServiceOptions(const std::vector<std::string>& arguments)
{
    ServiceOptions options;
    for (std::size_t i = 0; i < arguments.size(); ++i)
    {
        const std::string& word = arguments[i];
        const auto value = [&]() -> std::optional<std::string>
        {
            if (i + 1 >= arguments.size()) return std::nullopt;
            return arguments[++i];
        };
        if (word == "--lowercase-length")
            options.lowerCaseLength = true;
        else if (word == "--no-invite")
            options.inviteMultiplayer = false;
        else if (word == "--data" || word == "--host" || word == "--bind" || word == "--port" ||
                 word == "--threads" || word == "--version-word" || word == "--captcha" ||
                 word == "--force-status" || word == "--connection-seconds" || word == "--max-request" ||
                 word == "--max-store-mb" || word == "--release" || word == "--release-manifest" ||
                 word == "--patch-archive")
        {
            const auto text = value();
            if (!text) return word + " needs a value";
            bool ok = true;
            if (word == "--data")
                options.dataFolder = *text;
            else if (word == "--host")
                options.host = *text;
            else if (word == "--bind")
                options.bind = *text;
            else if (word == "--port")
                ok = ParseNumber(*text, options.port);
            else if (word == "--threads")
                ok = ParseNumber(*text, options.threads) && options.threads >= 1 && options.threads <= 64;
            else if (word == "--version-word")
            {
                options.versionWord = *text;
                ok = *text == "ok" || *text == "notok" || *text == "block" || *text == "force_manual_download" ||
                     *text == "none";
            }
            else if (word == "--captcha")
            {
                if (*text == "none")
                    options.captchaKills.reset();
                else
                {
                    int kills = 0;
                    ok = ParseNumber(*text, kills);
                    options.captchaKills = kills;
                }
            }
            else if (word == "--force-status")
                ok = ParseNumber(*text, options.forceStatus) && options.forceStatus >= 100 &&
                     options.forceStatus <= 599;
            else if (word == "--connection-seconds")
                ok = ParseNumber(*text, options.connectionSeconds) && options.connectionSeconds > 0.0;
            else if (word == "--max-request")
                ok = ParseNumber(*text, options.maxRequestBytes);
            else if (word == "--max-store-mb")
            {
                long long megabytes = 0;
                // Some room for runs beside the messages and sessions of so small a store.
                ok = ParseNumber(*text, megabytes) && megabytes >= 1 && megabytes <= (1ll << 30);
                if (ok) options.storeLimits = StoreLimitsFor(megabytes << 20);
            }
            else if (word == "--release")
                options.release.folder = *text;
            else if (word == "--release-manifest")
                options.release.manifestFile = *text;
            else if (word == "--patch-archive")
                options.release.patchArchive = *text;
            if (!ok) return "bad value for " + word + ": " + *text;
        }
        else
            return "unknown option " + word;
    }
    if (options.host.empty() || options.host.find_first_of(" /\r\n") != std::string::npos)
        return "bad host name: " + options.host;
    return options;
}

// ---- Connections -------------------------------------------------------------------

namespace
{
using Clock = std::chrono::steady_clock;

// Bodies are read in pieces of this size: memory follows the bytes that arrive, not
// the length a request announces.
constexpr std::size_t BodyPieceBytes = 64 * 1024;
// Replies are written in pieces of this size; each finished piece moves the reply's
// time on.
constexpr std::size_t ReplyPieceBytes = 64 * 1024;
// What the kernel may hold of a reply beyond what the peer has taken: a piece's write
// then ends about when the peer reads it, so the reply's time follows its reader (on
// loopback the kernel would otherwise take megabytes at once).
constexpr int UnsentBytesHeld = 64 * 1024;
// Connections closed to make room for others and not yet gone: while this many are,
// no more are accepted.
constexpr int MaxClosingForRoom = 64;

Clock::duration Seconds(double seconds)
{
    return std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
}

// One client connection: the handshake, the request, its answer (made on a handler
// thread) and the reply. Its handlers run on its own strand; IdleSince and TakeForRoom
// may be called from any thread.
//
// Its times: the first byte within firstByteSeconds of the accept and the whole head
// within headSeconds of it (an honest client sends its hello at once and its request
// right after the handshake); then the body, and later the reply, each within
// connectionSeconds plus what its bytes so far take at minBytesPerSecond, so a peer
// that keeps moving bytes at that rate keeps its connection and one that trickles
// or stops is let go. While the request is being answered no time runs.
class Connection : public std::enable_shared_from_this<Connection>
{
public:
    Connection(tcp::socket socket, ssl::context& context, boost::asio::thread_pool& handlers,
               WebService& service, const ServiceOptions& options, std::function<void(Connection&)> closed)
        : m_stream(std::move(socket), context), m_deadline(m_stream.get_executor()),
          m_head(MaxRequestHeadBytes), m_handlers(handlers), m_service(service), m_options(options),
          m_closed(std::move(closed)), m_lastActive(Clock::now().time_since_epoch().count()),
          m_accepted(Clock::now())
    {
        // Idle from its accept: another accept may look for room before it starts.
    }
    ~Connection()
    {
        if (m_closed) m_closed(*this);
    }

    void Start()
    {
        DeadlineAt(m_accepted + Seconds(m_options.firstByteSeconds));
        m_stream.lowest_layer().async_wait(
            tcp::socket::wait_read,
            [self = shared_from_this()](const boost::system::error_code& waited)
            {
                if (waited) return;
                self->Touch();
                self->DeadlineAt(self->m_accepted + Seconds(self->m_options.headSeconds));
                self->m_stream.async_handshake(ssl::stream_base::server,
                                               [self](const boost::system::error_code& error)
                                               {
                                                   if (error) return;
                                                   self->Touch();
                                                   self->ReadHead();
                                               });
            });
    }

    // When the peer last moved a byte; nothing while the request is being answered or
    // the connection is already being closed for another.
    std::optional<Clock::time_point> IdleSince() const
    {
        if (m_phase.load() != Phase::Open) return std::nullopt;
        return Clock::time_point(Clock::duration(m_lastActive.load()));
    }

    // Closes the connection to make room for another, unless its request has just
    // become whole meanwhile. True when it goes.
    bool TakeForRoom()
    {
        Phase open = Phase::Open;
        if (!m_phase.compare_exchange_strong(open, Phase::Closing)) return false;
        if (auto self = weak_from_this().lock())
            boost::asio::post(m_stream.get_executor(), [self = std::move(self)] { self->Abort(); });
        return true;
    }

private:
    enum class Phase
    {
        Open,      // waiting for the peer, or sending to it
        Answering, // the request is whole and on a handler thread
        Closing,   // closed for another's room
    };

    void Touch() { m_lastActive = Clock::now().time_since_epoch().count(); }

    // Lets a peer go that is out of time or in the way: whatever the kernel still holds
    // for it is dropped (the exchange is broken off either way), not delivered at the
    // pace the peer chooses.
    void Abort()
    {
        boost::system::error_code ignored;
        m_deadline.cancel();
        m_stream.lowest_layer().set_option(boost::asio::socket_base::linger(true, 0), ignored);
        m_stream.lowest_layer().close(ignored);
    }

    // Closes the connection unless the next step comes by `time`; a later call
    // replaces the time.
    void DeadlineAt(Clock::time_point time)
    {
        m_deadline.expires_at(time);
        m_deadline.async_wait(
            [weak = weak_from_this()](const boost::system::error_code& error)
            {
                if (error) return;
                const auto self = weak.lock();
                // A wait that had already ended when a new time was set is not the
                // current one.
                if (!self || self->m_deadline.expiry() > Clock::now()) return;
                self->Abort();
            });
    }

    // The time of a body or reply that began at `start` and has moved `bytes` so far.
    Clock::time_point RateDeadline(Clock::time_point start, std::size_t bytes) const
    {
        return start + Seconds(m_options.connectionSeconds +
                               static_cast<double>(bytes) / m_options.minBytesPerSecond);
    }

    void ReadHead()
    {
        boost::asio::async_read_until(m_stream, m_head, "\r\n\r\n",
                                      [self = shared_from_this()](const boost::system::error_code& error,
                                                                  std::size_t n) { self->OnHead(error, n); });
    }

    void OnHead(const boost::system::error_code& error, std::size_t n)
    {
        if (error == boost::asio::error::not_found)
        {
            Send(ErrorReply(431));
            return;
        }
        if (error) return;
        Touch();
        const auto data = m_head.data();
        const std::string all(boost::asio::buffers_begin(data), boost::asio::buffers_end(data));
        m_head.consume(m_head.size());
        try
        {
            m_request = ParseRequestHead(std::string_view(all).substr(0, n), m_options.maxRequestBytes);
        }
        catch (const HttpError& refused)
        {
            Send(ErrorReply(refused.status));
            return;
        }
        m_headText = all.substr(0, n);
        m_body = all.substr(n, m_request.contentLength);
        m_phaseStart = Clock::now();
        ReadBody();
    }

    void ReadBody()
    {
        if (m_body.size() >= m_request.contentLength)
        {
            m_piece = {};
            Answer();
            return;
        }
        DeadlineAt(RateDeadline(m_phaseStart, m_body.size()));
        m_piece.resize(std::min(BodyPieceBytes, m_request.contentLength - m_body.size()));
        m_stream.async_read_some(
            boost::asio::buffer(m_piece),
            [self = shared_from_this()](const boost::system::error_code& error, std::size_t n)
            {
                if (error) return;
                self->Touch();
                self->m_body.append(self->m_piece.data(), n);
                self->ReadBody();
            });
    }

    void Answer()
    {
        // The request is whole: however long the answer takes, it goes out. It is made
        // on the handler threads, which may wait for the disk; the connections' own
        // threads go on with the handshakes and transfers of the others.
        Phase open = Phase::Open;
        if (!m_phase.compare_exchange_strong(open, Phase::Answering)) return; // closed for another
        m_deadline.cancel();
        boost::asio::post(m_handlers,
                          [self = shared_from_this()]
                          {
                              ServiceReply reply = self->Reply();
                              boost::asio::post(self->m_stream.get_executor(),
                                                [self, reply = std::move(reply)]
                                                {
                                                    self->m_phase = Phase::Open;
                                                    self->Send(reply);
                                                });
                          });
    }

    ServiceReply Reply()
    {
        try
        {
            if (m_service.requestTap) m_service.requestTap(m_headText + m_body);
            return m_service.Handle(m_request, m_body);
        }
        catch (const HttpError& refused)
        {
            return ErrorReply(refused.status);
        }
        catch (const std::exception&)
        {
            return ErrorReply(500);
        }
    }

    void Send(const ServiceReply& reply)
    {
        m_out = m_service.Serialise(reply);
        m_sent = 0;
        m_body = {};
        Touch();
        m_phaseStart = Clock::now();
        WriteNext();
    }

    // A reply goes out in pieces: a client that keeps reading gets all of it, one
    // that reads slower than the minimum rate is let go.
    void WriteNext()
    {
        if (m_sent >= m_out.size())
        {
            // The close notification, then the peer's (or its end of the connection),
            // while the kernel delivers the last pieces: within the whole reply's time.
            DeadlineAt(std::max(Clock::now(), RateDeadline(m_phaseStart, m_out.size())));
            m_stream.async_shutdown([self = shared_from_this()](const boost::system::error_code&)
                                    { self->m_deadline.cancel(); });
            return;
        }
        DeadlineAt(RateDeadline(m_phaseStart, m_sent));
        const std::size_t n = std::min(ReplyPieceBytes, m_out.size() - m_sent);
        boost::asio::async_write(
            m_stream, boost::asio::buffer(m_out.data() + m_sent, n),
            [self = shared_from_this()](const boost::system::error_code& error, std::size_t done)
            {
                if (error) return;
                self->Touch();
                self->m_sent += done;
                self->WriteNext();
            });
    }

    ssl::stream<tcp::socket> m_stream;
    boost::asio::steady_timer m_deadline;
    boost::asio::streambuf m_head;
    boost::asio::thread_pool& m_handlers;
    WebService& m_service;
    const ServiceOptions& m_options;
    std::function<void(Connection&)> m_closed;
    std::atomic<Phase> m_phase{Phase::Open};
    std::atomic<Clock::rep> m_lastActive;
    Clock::time_point m_accepted;
    Clock::time_point m_phaseStart; // of the body, then of the reply
    RequestHead m_request;
    std::string m_headText;
    std::string m_body;
    std::string m_piece;
    std::string m_out;
    std::size_t m_sent = 0;
};
} // namespace

struct WebService::Server
{
    // Declared before the io_context: connections still held by its handlers when it
    // goes report their end to these.
    std::mutex acceptMutex;
    bool accepting = false; // an accept is pending
    bool stopped = false;
    // Every open connection (each removes itself as it goes, under acceptMutex), and
    // whether it is being closed to make room for another.
    std::unordered_map<Connection*, bool> open;
    int closingForRoom = 0;
    ssl::context tls{ssl::context::tls_server};
    boost::asio::io_context io;
    tcp::acceptor acceptor{io};
    std::vector<std::thread> threads;
    // Made before the handlers can run, gone before the io_context: a reply still
    // being made holds its connection.
    std::unique_ptr<boost::asio::thread_pool> handlers;
    ServiceCertificates certificates;
    bool started = false;

    // Under acceptMutex: the connections that hold a place, and the one idle longest
    // (none waiting for its answer or already going), other than `spare`.
    int Taken() const { return static_cast<int>(open.size()) - closingForRoom; }
    Connection* LongestIdle(const Connection* spare) const
    {
        Connection* found = nullptr;
        std::optional<Clock::time_point> oldest;
        for (const auto& [connection, closing] : open)
        {
            if (closing || connection == spare) continue;
            const auto since = connection->IdleSince();
            if (since && (!oldest || *since < *oldest))
            {
                oldest = since;
                found = connection;
            }
        }
        return found;
    }

    // Accepts the next connection unless one is pending or there is no room: the
    // connections are at their limit and none can make room (every one is being
    // answered), or too many are still closing. A closing connection calls it again.
    // Others wait in the listen queue meanwhile.
    void Accept(WebService& service, const ServiceOptions& options)
    {
        std::lock_guard lock(acceptMutex);
        if (stopped || accepting || closingForRoom >= MaxClosingForRoom) return;
        if (Taken() >= options.maxConnections && !LongestIdle(nullptr)) return;
        accepting = true;
        acceptor.async_accept(
            boost::asio::make_strand(io),
            [this, &service, &options](const boost::system::error_code& error, tcp::socket socket)
            {
                std::shared_ptr<Connection> connection;
                {
                    std::lock_guard held(acceptMutex);
                    accepting = false;
                    if (stopped || !acceptor.is_open()) return;
                    if (!error)
                    {
                        // Replies and close notifications are small writes after larger
                        // ones: held back for the peer's delayed acknowledgement, each
                        // would wait some 40 ms.
                        boost::system::error_code ignored;
                        socket.set_option(tcp::no_delay(true), ignored);
                        ::setsockopt(socket.native_handle(), IPPROTO_TCP, TCP_NOTSENT_LOWAT, &UnsentBytesHeld,
                                     sizeof UnsentBytesHeld);
                        connection = std::make_shared<Connection>(
                            std::move(socket), tls, *handlers, service, options,
                            [this, &service, &options](Connection& gone) { Closed(gone, service, options); });
                        open.emplace(connection.get(), false);
                        // Slots run short: the connection idle longest makes room.
                        if (Taken() > options.maxConnections)
                            if (Connection* idle = LongestIdle(connection.get()); idle && idle->TakeForRoom())
                            {
                                open[idle] = true;
                                ++closingForRoom;
                            }
                    }
                }
                if (connection) connection->Start();
                Accept(service, options);
            });
    }

    void Closed(Connection& gone, WebService& service, const ServiceOptions& options)
    {
        {
            std::lock_guard lock(acceptMutex);
            const auto found = open.find(&gone);
            if (found != open.end())
            {
                if (found->second) --closingForRoom;
                open.erase(found);
            }
        }
        Accept(service, options);
    }
};

WebService::WebService(ServiceOptions options) : m_options(std::move(options)), m_server(std::make_unique<Server>())
{
    if (m_options.dataFolder.empty()) m_options.dataFolder = WebServiceDataFolder(Platform::ExecutableFolder());
    m_server->certificates = EnsureCertificates(m_options.dataFolder, m_options.host);
    m_store = std::make_unique<RunStore>(m_options.dataFolder / "runs.db", m_options.storeLimits);

    auto& tls = m_server->tls;
    SSL_CTX_set_min_proto_version(tls.native_handle(), TLS1_2_VERSION);
    SSL_CTX_set_max_proto_version(tls.native_handle(), TLS1_2_VERSION);
    tls.set_options(ssl::context::default_workarounds | ssl::context::no_compression);
    // Forward-secret AEAD suites only, in our order: no CBC suite, whose padding
    // checks leak timing.
    if (SSL_CTX_set_cipher_list(tls.native_handle(), "ECDHE+AESGCM:ECDHE+CHACHA20") != 1)
        throw std::runtime_error("TLS cipher list refused");
    SSL_CTX_set_options(tls.native_handle(), SSL_OP_CIPHER_SERVER_PREFERENCE);
    tls.use_certificate_chain_file(m_server->certificates.certificate.string());
    tls.use_private_key_file(m_server->certificates.key.string(), ssl::context::pem);

    const tcp::endpoint endpoint(boost::asio::ip::make_address(m_options.bind), m_options.port);
    auto& acceptor = m_server->acceptor;
    acceptor.open(endpoint.protocol());
    acceptor.set_option(tcp::acceptor::reuse_address(true));
    acceptor.bind(endpoint);
    acceptor.listen();
    m_options.port = acceptor.local_endpoint().port();
}

WebService::~WebService()
{
    Stop();
}

void WebService::Start()
{
    if (m_server->started) return;
    m_server->started = true;
    m_server->handlers = std::make_unique<boost::asio::thread_pool>(m_options.handlerThreads);
    m_server->Accept(*this, m_options);
    for (int i = 0; i < m_options.threads; ++i)
        m_server->threads.emplace_back([this] { m_server->io.run(); });
}

void WebService::Stop()
{
    if (!m_server) return;
    {
        std::lock_guard lock(m_server->acceptMutex);
        m_server->stopped = true;
    }
    boost::asio::post(m_server->io,
                      [this]
                      {
                          boost::system::error_code ignored;
                          m_server->acceptor.close(ignored);
                      });
    m_server->io.stop();
    for (auto& thread : m_server->threads)
        thread.join();
    m_server->threads.clear();
    if (m_server->handlers)
    {
        m_server->handlers->stop();
        m_server->handlers->join();
    }
}

unsigned short WebService::Port() const
{
    return m_options.port;
}

const ServiceCertificates& WebService::Certificates() const
{
    return m_server->certificates;
}

std::string WebService::PageAddress(long long id) const
{
    return fmt::format("https://{}:{}/UserRun/{}", m_options.host, m_options.port, id);
}

std::string WebService::Serialise(const ServiceReply& reply) const
{
    std::string out = fmt::format("HTTP/1.0 {} {}\r\nServer: QRXWebService\r\nContent-Type: {}\r\n", reply.status,
                                  reply.reason, reply.contentType);
    out += fmt::format("{}: {}\r\n", m_options.lowerCaseLength ? "content-length" : "Content-Length",
                       reply.body.size());
    if (!reply.setSession.empty())
        out += "Set-Cookie: JSESSIONID=" + reply.setSession + "; Path=/; Secure; HttpOnly\r\n";
    if (reply.contentType.starts_with("text/html"))
        out += "Content-Security-Policy: default-src 'none'; style-src 'unsafe-inline'\r\n";
    out += "X-Content-Type-Options: nosniff\r\nConnection: close\r\n\r\n";
    out += reply.body;
    return out;
}

ServiceReply WebService::Handle(const RequestHead& head, const std::string& body)
{
    if (head.method == "GET")
    {
        if (head.target.starts_with("/UserRun/")) return ResultPage(head.target);
        if (head.target == "/page/login") return SignInPage();
        return ErrorReply(404);
    }
    if (m_options.forceStatus != 0) return ErrorReply(m_options.forceStatus);

    const std::string& target = head.target;
    const bool fullRun = target == "/apilog/fullbench/GCPostFullBenchmarks/blank";
    const bool partialRun = target == "/apilog/selbench/GCPostSelBenchmarks/blank";

    // The session: a known JSESSIONID stays, anything else gets a new one. An upload's
    // new session is stored with its run, in the run's commit.
    std::string session;
    std::string issued;
    const auto cookie = head.cookies.find("JSESSIONID");
    if (cookie != head.cookies.end() && IsHexSession(cookie->second) && m_store->KnownSession(cookie->second))
        session = cookie->second;
    else
    {
        session = issued = NewSessionId();
        if (!fullRun && !partialRun) m_store->AddSession(session, NowMs());
    }

    const std::map<std::string, std::string> form = ParseForm(body);
    ServiceReply reply;
    if (target.starts_with("/api/GCPostCheckVersion/") && target.size() > 24 && target.size() <= 24 + 64)
        reply = VersionCheck(form, session, target.substr(24));
    else if (target == "/api/GCPostMsg/blank")
        reply = Messages(form, session);
    else if (fullRun || partialRun)
        reply = Upload(fullRun, form, session, !issued.empty());
    else if (target == "/api/GCPostAimtrixResults/blank")
        reply = Credentials(form);
    else if (target == "/api/GCPostPatch/blank")
        reply = Patch(form);
    else
        reply = ErrorReply(404);
    reply.setSession = issued;
    return reply;
}

ServiceReply WebService::VersionCheck(const std::map<std::string, std::string>& form, const std::string& session,
                                      const std::string& tag)
{
    std::string cpuModel;
    int ramClock = 0;
    // What the client reports is kept as messages, each within the bound of one (the
    // check is answered either way).
    std::vector<StoredMessage> messages;
    const auto keep = [&](const char* kind, const std::string& text)
    {
        if (text.size() <= m_options.maxMessageBytes) messages.push_back({kind, text});
    };
    if (const auto pb = form.find("pbpayload"); pb != form.end())
    {
        const std::string text = DecodePayload(pb->second, m_options.maxPayloadBytes);
        keep("PBREQ", text);
        const auto request = ParsePayloadJson(text, true);
        if (request.is_object() && request.contains("PBREQ") && request["PBREQ"].is_object())
        {
            const auto& values = request["PBREQ"];
            if (values.contains("CPM") && values["CPM"].is_string()) cpuModel = values["CPM"];
            if (values.contains("RF") && values["RF"].is_number_integer()) ramClock = values["RF"];
        }
    }
    if (const auto ce = form.find("cepayload"); ce != form.end())
        keep("CEV", DecodePayload(ce->second, m_options.maxPayloadBytes));
    m_store->AddMessages(session, messages, NowMs());

    nlohmann::json reply = nlohmann::json::object();
    nlohmann::json status = nlohmann::json::object();
    if (m_options.captchaKills) status["CAPTCHAKILLSREQ"] = *m_options.captchaKills;
    const Release release(m_options.release);
    std::string word = m_options.versionWord;
    if (release.Enabled()) word = release.Tag() == tag ? "ok" : "notok";
    if (word != "none") status["GCPostCheckVersion"] = word;
    reply["STATUS"] = status;
    if (word == "notok" && release.Enabled())
        reply["manifest"] = release.Manifest();
    else if (word == "notok")
    {
        // The release the service offers: "manifest.json" in the data folder (an
        // object of upper-case SHA-1 to relative path), empty without one.
        std::ifstream file(m_options.dataFolder / "manifest.json");
        std::ostringstream text;
        if (file) text << file.rdbuf();
        reply["manifest"] = OfferedManifestOf(text.str());
    }
    nlohmann::json reference = {{"CFMU", "[4.20,4.10,4.00,3.90]"},
                                {"CFSD", "[0.15,0.15,0.18,0.20]"},
                                {"CSAM", 25},
                                {"RFM", ramClock > 0 ? ramClock : 3200}};
    if (!cpuModel.empty()) reference["CBM"] = cpuModel;
    reply["PBREP"] = reference;
    return JsonReply(reply);
}

ServiceReply WebService::Patch(const std::map<std::string, std::string>& form)
{
    const Release release(m_options.release);
    if (!release.Enabled()) return ErrorReply(404);
    const auto payload = form.find("payload");
    if (payload == form.end()) throw HttpError(400, "Bad Request");
    ServiceReply reply;
    reply.contentType = "application/zip";
    reply.body = release.Patch(DecodePayload(payload->second, m_options.maxPayloadBytes));
    return reply;
}

ServiceReply WebService::Messages(const std::map<std::string, std::string>& form, const std::string& session)
{
    const auto payload = form.find("payload");
    if (payload == form.end()) throw HttpError(400, "Bad Request");
    const auto list = ParsePayloadJson(DecodePayload(payload->second, m_options.maxPayloadBytes));
    if (!list.is_array()) throw HttpError(400, "Bad Request");
    // Stored whole or not at all: too many messages, or one too large, and none is.
    if (list.size() > m_options.maxMessages) throw HttpError(413, "Payload Too Large");
    std::vector<StoredMessage> messages;
    for (const auto& message : list)
    {
        StoredMessage& stored = messages.emplace_back();
        stored.kind = message.is_object() && message.contains("MT") && message["MT"].is_string()
                          ? message["MT"].get<std::string>()
                          : "?";
        stored.text = message.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
        if (stored.text.size() > m_options.maxMessageBytes) throw HttpError(413, "Payload Too Large");
    }
    m_store->AddMessages(session, messages, NowMs());
    return JsonReply(nlohmann::json::object());
}

ServiceReply WebService::Upload(bool full, const std::map<std::string, std::string>& form, const std::string& session,
                                bool newSession)
{
    const auto payload = form.find("payload");
    if (payload == form.end()) throw HttpError(400, "Bad Request");
    const auto document = ReadRunDocument(DecodePayload(payload->second, m_options.maxPayloadBytes));
    if (!document.is_object()) throw HttpError(400, "Bad Request");
    // Answered only once the run is committed: an accepted upload is never lost. A run
    // sent again is answered as it was the first time, its time and all.
    RunStore::RunReceipt stored;
    try
    {
        stored = m_store->AddRun(full ? "full" : "selective", session, document, NowMs(), newSession);
    }
    catch (const StoreFull& refused)
    {
        ReportStoreFull(refused);
        return ErrorReply(507);
    }
    const std::string address = PageAddress(stored.id);
    nlohmann::json record =
        BuildRunRecord(stored.id, stored.receivedMs, document, ExtractScores(document), address);
    ServiceReply reply;
    if (full)
        reply.body = address + "\n" + record.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    else
    {
        record["urid"] = 0;
        reply.body = record.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    }
    return reply;
}

void WebService::ReportStoreFull(const StoreFull& full)
{
    // Whoever fills the store may go on trying: the log says so once a minute, not
    // once a request.
    const long long now = NowMs();
    std::lock_guard lock(m_storeFullMutex);
    ++m_storeFullRefused;
    if (m_storeFullReportedMs >= 0 && now - m_storeFullReportedMs < 60'000) return;
    std::fprintf(stderr,
                 "QRXWebService: the store is full (runs take %lld MiB of their %lld MiB; --max-store-mb %lld): "
                 "%lld upload(s) refused with 507 since the last report\n",
                 full.usedBytes >> 20, full.roomBytes >> 20, m_options.storeLimits.storeBytes >> 20,
                 m_storeFullRefused);
    std::fflush(stderr);
    m_storeFullRefused = 0;
    m_storeFullReportedMs = now;
}

ServiceReply WebService::Credentials(const std::map<std::string, std::string>& form)
{
    const auto payload = form.find("payload");
    if (payload == form.end()) throw HttpError(400, "Bad Request");
    const std::string text = DecodePayload(payload->second, 4096);
    // "gct:" + client token + " " + mode + " " + tag
    if (!text.starts_with("gct:")) throw HttpError(400, "Bad Request");
    const std::string token = text.substr(4, text.find(' ') == std::string::npos ? std::string::npos : text.find(' ') - 4);
    if (token.size() != 22 ||
        token.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_") != std::string::npos)
        throw HttpError(400, "Bad Request");
    nlohmann::json status = {{"InviteMultiplayerBeta", m_options.inviteMultiplayer}};
    if (m_options.inviteMultiplayer)
    {
        ++m_guestCount;
        const GuestCredentials guest =
            IssueGuestCredentials(m_options.guestSecret, token, m_options.gameServerAddress);
        status["GuestCreds"] = {{"qrxId", guest.qrxId},
                                {"authGCT", guest.authGCT},
                                {"authIp", guest.authIp},
                                {"authLogin", guest.authLogin},
                                {"authTok", guest.authTok}};
    }
    return JsonReply({{"STATUS", status}});
}

ServiceReply WebService::SignInPage()
{
    ServiceReply reply;
    reply.contentType = "text/html; charset=utf-8";
    reply.body = RenderSignInPage();
    return reply;
}

ServiceReply WebService::ResultPage(const std::string& target)
{
    const auto id = ParseId(std::string_view(target).substr(9));
    std::optional<ResultPageView> page;
    if (id) page = m_store->Page(*id);
    if (!page)
    {
        ServiceReply reply = ErrorReply(404);
        reply.contentType = "text/html; charset=utf-8";
        reply.body = RenderNotFoundPage("No run " + target.substr(9) + " is stored here.");
        return reply;
    }
    ResultPageView& view = *page;
    // One query per label of the page, however often the run repeats it.
    std::map<std::pair<std::string, std::string>, ScoreStats> known;
    for (const ComponentScores& part : view.components)
    {
        std::vector<ScoreStats> stats;
        for (const auto& score : part.scores)
        {
            const auto key = std::make_pair(part.family, score.first);
            auto found = known.find(key);
            if (found == known.end())
                found = known.emplace(key, m_store->Stats(part.family, score.first)).first;
            stats.push_back(found->second);
        }
        view.stats.push_back(std::move(stats));
    }
    ServiceReply reply;
    reply.contentType = "text/html; charset=utf-8";
    reply.body = RenderResultPage(view);
    return reply;
}
