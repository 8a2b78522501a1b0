// The game-server client and the io_context that every asynchronous operation of
// Tarvoset runs on (web requests, the game-server socket, the run engine's pipe).
//
//     NetClient = std::make_unique<QRXNetClient>();   // by the application object
//     PollNetwork();                                  // once a frame, main thread
//
// The io_context holds a work guard for its whole life, so a poll that finds nothing
// to do never stops it: requests made later still run. Every handler runs inside
// PollNetwork on the main thread; an error reported by the poll is thrown.
//
// The game-server protocol is not connected yet: Login and RequestSpawn only log,
// the client never becomes connected, and CheckConnection accepts.
//
// Main thread only.
#pragma once

#include "Network/SSLHttps.h"

#include <array>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <cstdint>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

// Credentials of a game-server session, as the web service hands them out
// ("GuestCreds": qrxId, authLogin, authIp, authTok, authGCT).
struct GameServerCredentials
{
    int id = 0;
    std::string name;
    std::string server;
    std::string port;
    std::string authToken; // 32 hexadecimal characters: the 16-byte message key
    std::string clientToken;
};
using GuestCredentials = GameServerCredentials;

// Reads the credentials object: qrxId an integer, the four others texts; a missing
// key or another type throws the JSON library's error.
GuestCredentials ParseGuestCredentials(const nlohmann::json& object);

// The guest-credentials reply ({"STATUS": {"InviteMultiplayerBeta": bool,
// "GuestCreds": {...}}}): the credentials when invited, nothing when not. Throws
// the JSON library's error for a body that is not such an object.
std::optional<GuestCredentials> ParseCredentialsReply(std::string_view body);

// The reliable part of the game-server datagram stream.
class ReliableQueue
{
public:
    // False when the connection must be given up; true otherwise.
    bool CheckConnection(double nowSeconds, double timeoutSeconds);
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
    virtual void Login(const GameServerCredentials& credentials);
    virtual void Logout();
    virtual void RequestSpawn(bool spawn);
    virtual void SendInfo(const std::string& text);

    // Replies of the guest-credentials request: the credentials go to
    // `credentialsHandOver` (the application's); an exception is logged
    // "D: CH:<kind name> network exception ..." and changes nothing.
    void OnResponse(const ResponseInfo& info, std::vector<std::uint8_t> body) override;
    std::function<void(std::optional<GuestCredentials>)> credentialsHandOver;

    bool connected = false;
    bool gameServerDisabled = false;
    // Set once the client went offline: credentials that arrive later are dropped.
    bool credentialsFrozen = false;
    std::uint64_t sentCount = 0;
    std::uint64_t receivedCount = 0;
    std::uint8_t playerId = 0;
    std::size_t pingCount = 0;
    std::array<float, MaxPingSamples> pingTimes{};
    std::optional<GameServerCredentials> credentials;
    ReliableQueue queue;

private:
    boost::asio::io_context m_io;
    boost::asio::executor_work_guard<boost::asio::io_context::executor_type> m_work;
};

// The one network client, made and destroyed by the application object.
extern std::unique_ptr<QRXNetClient> NetClient;

// Runs every ready handler of the network client's io_context, until a round runs
// none. Nothing happens while there is no client.
void PollNetwork();
