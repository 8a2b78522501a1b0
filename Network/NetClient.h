// The game-server client and the io_context that every asynchronous operation of
// Tarvoset runs on (web requests, the game-server socket, the run engine's pipe).
//
//     NetClient = std::make_unique<QRXNetClient>();   // by the application object
//     NetClient->events = &gameEvents;                // the game's side of the link
//     NetClient->Login(credentials);                  // CSLogin to serverAddress:1234
//     PollNetwork();                                  // once a frame, main thread
//
// The io_context holds a work guard for its whole life, so a poll that finds nothing
// to do never stops it: requests made later still run. Every handler runs inside
// PollNetwork on the main thread; an error reported by the poll is thrown.
//
// The game-server link is one UDP socket, connected to the server at each Login, so
// the kernel drops datagrams of other senders and reports an unreachable server as a
// receive error. Each datagram is checked before anything of it is used: its length,
// its tag under the login's key, its place in the reliable sequence, then its fixed
// part and payload lengths. Decoded messages go to `events`; without one they are
// dropped after the sequence check. What a message says of one player goes in the
// order the server said it (PlayerOrder.h): a late one older than that player's newer
// news is dropped. Keys and tokens never reach the log, and the
// lines a peer can cause once per datagram (a bad tag, a message cut short, one
// that throws, a failed send) are kept to a few a second per kind, the rest counted
// in a summary line (Core/RepeatLimiter.h) once a second.
//
// A login the server refuses is answered with an SCCmd in its answer's place (numbered 1,
// its payload a text: the reason). Taken only while the login waits for its answer, it
// ends the attempt: the reason, printable characters only and LoginRefusalLimit at most,
// goes to `loginRefusal` (for the flow to act on, SessionFlow) and to the log ("W: GS login
// refused: {}"), and the key is emptied as after a logout; the credentials stay, so the
// same login can be made again. An SCCmd at any other time is ignored.
//
// Refusals that pass (RefusalTriedAgain) are tried again: the session logs in again
// RefusedLoginWaitSeconds after one, RefusedLoginTries times at most, before it goes
// offline (SessionFlow.h; the bench clients do the same). They are the refusal that says
// so ("... try again in a few seconds": the server's comings of the client's socket are
// spent, and come back within a second), and that of a full address ("the server holds N
// players of your address"): a slot is free again once a member leaves, and a member whose
// program stopped without its logout counts as leaving once it has been silent for a
// moment (at most the server's 3 s of silence), so a member that starts again gets in on a
// later try. Any other reason ends the attempt at once.
//
// Main thread only.
#pragma once

#include "Core/RepeatLimiter.h"
#include "Network/GameMessages.h"
#include "Network/PlayerOrder.h"
#include "Network/ReliableQueue.h"
#include "Network/ReplyParsing.h"
#include "Network/SSLHttps.h"

#include <array>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <cstdint>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>

// A spawn, despawn or shadow spawn (SCSpawn) as the game receives it.
struct SpawnFields
{
    std::uint8_t id = 0;
    std::int32_t location = 0;
    float killValue = 0.0f;
    bool shadow = false;
    std::uint16_t pseq = 0;
    std::vector<std::uint8_t> blob;
    bool despawn = false;
    std::string name;
    std::uint8_t shipType = 0;
    std::uint16_t mrqseq = 0;
};

// Another player's (or, for shadow data, the own) position (SCPos).
struct PositionFields
{
    std::uint8_t id = 0;
    std::uint64_t packedOrientation = 0;
    float x = 0.0f, y = 0.0f, z = 0.0f;
    bool fired = false;
    std::uint16_t pseq = 0;
    double senderSeconds = 0.0;
    std::uint16_t mrqseq = 0;
    std::vector<std::uint8_t> payload; // decompressed shadow data; may be empty
};

// What the client needs of the game, and what it hands to the game. The
// application implements it; tests record it.
class GameEvents
{
public:
    virtual ~GameEvents() = default;
    // The application clock in seconds.
    virtual double Now() = 0;
    virtual bool Headless() = 0;
    virtual bool CockpitSpawned() = 0;
    virtual std::uint8_t OwnShipType() = 0;
    virtual void ContinueOffline() = 0;
    // The first SCLogin of a login: the other players, then the session goes on.
    virtual void LoggedIn(std::int32_t loginId, const std::vector<PlayerListEntry>& players) = 0;
    virtual void Position(const PositionFields& position) = 0;
    virtual void PlayerLoggedOut(std::uint8_t id) = 0;
    virtual void Kill(int victim, int killer, float time) = 0;
    // The own player's kill of `victim` in a life of it that is over (the kill came after
    // the victim's newer spawn): it counts for the own player and changes nothing else.
    virtual void OwnKillOfALifeOver(int /*victim*/) {}
    virtual void Spawn(const SpawnFields& spawn) = 0;
    virtual void StateHistory(const std::vector<std::uint8_t>& snapshot, double value, std::int32_t index) = 0;
    // The own logout: the own record and every shadow replay go.
    virtual void LoggedOut(std::uint8_t ownId) = 0;
};

class QRXNetClient : public ISSLClientHandler
{
public:
    static constexpr std::size_t MaxPingSamples = 150;

    QRXNetClient();
    virtual ~QRXNetClient();
    QRXNetClient(const QRXNetClient&) = delete;
    QRXNetClient& operator=(const QRXNetClient&) = delete;

    boost::asio::io_context& IoContext() { return m_io; }

    // The game-server steps; virtual so that a test can stand in for the server.
    // Each is a no-op while it does not apply and logs its own exceptions.
    virtual void Login(const GuestCredentials& credentials);
    virtual void Logout();
    virtual void RequestSpawn(bool spawn);
    virtual void SendInfo(const std::string& text);
    void SendPing();
    // `payload` is the compressed shadow data of the frame's input blocks.
    void SendPosition(const QRXSeriC::WirePoseFields& pose, std::span<const std::uint8_t> payload,
                      double timeSinceSpawn);
    void SendShadowStatus(std::uint8_t source, std::uint8_t status, std::uint16_t pseq,
                          std::span<const std::uint8_t> payload);
    void SendKill(int victim, std::uint16_t reliableSequence, std::uint16_t previousReliableSequence,
                  double baseTime, double clockOffset);
    // Sends the datagram the server asks for again, when one is due.
    bool TakeResend(double now);

    // Replies of the guest-credentials request: the credentials go to
    // `credentialsHandOver` (the application's). A GCAuthTok reply is the credentials
    // object itself, logged in with at once. An exception is logged
    // "D: CH:<kind name> network exception ..." and changes nothing.
    void OnResponse(const ResponseInfo& info, std::vector<std::uint8_t> body) override;
    std::function<void(std::optional<GuestCredentials>)> credentialsHandOver;

    // Handles one received datagram as the receive loop does (also for tests and
    // fuzzing); `error` stands for a failed receive. A failed receive or an empty
    // datagram ends the link (events->ContinueOffline).
    void HandleDatagram(std::span<const std::uint8_t> datagram, bool error = false);

    // The socket's own port (tests send to it).
    std::uint16_t LocalPort() const { return m_socket.local_endpoint().port(); }

    // Setting: the game server's IPv4 address, read at each Login.
    std::string serverAddress = "127.0.0.1";
    GameEvents* events = nullptr;

    bool connected = false;
    // Why the server refused the last login (empty: it did not); cleared by Login.
    std::string loginRefusal;
    static constexpr std::size_t LoginRefusalLimit = 120;
    // A refused login is tried again after this long, so many times at most (the first
    // login aside), when its reason passes RefusalTriedAgain.
    static constexpr double RefusedLoginWaitSeconds = 2.0;
    static constexpr int RefusedLoginTries = 3;
    // Whether a login refused for `reason` is tried again: the reason says to try again,
    // or the address's slots are full (see above).
    static bool RefusalTriedAgain(std::string_view reason);
    // Set once the game went offline (or the game server was disabled): credentials
    // that arrive later are dropped and the session stays offline.
    bool credentialsFrozen = false;
    // Bytes over the lifetime.
    std::uint64_t sentCount = 0;
    std::uint64_t receivedCount = 0;
    std::uint16_t positionSequence = 0;
    std::uint8_t playerId = 0;
    // Round trips: samples taken, the last 150 in milliseconds, their sum.
    std::size_t pingCount = 0;
    std::array<float, MaxPingSamples> pingTimes{};
    float pingSum = 0.0f;
    std::optional<GuestCredentials> credentials;
    ReliableQueue queue;
    // Made afresh with the queue, whose places it keeps.
    PlayerOrder playerOrder;
    // Empty after Logout; 16 zero bytes before the first Login.
    std::vector<std::uint8_t> key = std::vector<std::uint8_t>(DatagramKeySize, 0);

private:
    template <typename M>
    SharedDatagram Send(M& message, std::span<const std::uint8_t> payload = {});
    void SendStored(const SharedDatagram& datagram);
    void StartReceive();
    void OnReceive(const boost::system::error_code& error, std::size_t count);
    void Dispatch(const QRXSeriC::MessageHeader& header, std::span<const std::uint8_t> body);
    void OnServerLogin(const QRXSeriC::MessageHeader& header, std::span<const std::uint8_t> body);
    void OnLoginRefused(std::span<const std::uint8_t> body);
    void AddRoundTrip(const QRXSeriC::MessageHeader& header, double now);
    double Now() const;
    // Writes `line` unless lines of `kind` are flooding the log; the count of those
    // held back follows from a timer.
    void LogLimited(std::string_view kind, const std::string& line);
    void WriteDueSummaries();

    boost::asio::io_context m_io;
    boost::asio::executor_work_guard<boost::asio::io_context::executor_type> m_work;
    boost::asio::ip::udp::socket m_socket;
    bool m_receiving = false;
    // One byte more than a datagram may have: a full buffer is an oversize datagram.
    std::array<std::uint8_t, MaximumDatagramSize + 1> m_receiveBuffer{};
    RepeatLimiter m_logLimiter;
    boost::asio::steady_timer m_logTimer;
    bool m_logTimerArmed = false;
};

// The one network client, made and destroyed by the application object.
extern std::unique_ptr<QRXNetClient> NetClient;

// Runs every ready handler of the network client's io_context, until a round runs
// none. Nothing happens while there is no client.
void PollNetwork();
