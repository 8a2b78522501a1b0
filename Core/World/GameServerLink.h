// What the game code needs of the game-server client, as an interface the client
// implements (and tests fake). The client calls back into the game through
// HandleSpawnMessage, HandleKillMessage, ApplyRemotePosition,
// HandleShadowInputBlock, ShadowReplay::Spawn, HandleStateHistory,
// ForgetRemotePlayer and ContinueOffline.
//
//     GameServer = &client;          // while a client exists; nullptr: offline
//
// Main thread only.
#pragma once

#include "Core/World/GameSerial.h"
#include "Platform/Math.h"

#include <cstdint>
#include <string>
#include <vector>

// The pose a position message carries.
struct WirePose
{
    std::uint64_t packedOrientation = 0;
    QRX::Math::Float3 position;
    bool fired = false;
};

class GameServerLink
{
public:
    virtual ~GameServerLink() = default;
    virtual void SendPosition(const WirePose& pose, const std::vector<InputBlock>& blocks, double timeSinceSpawn) = 0;
    virtual void SendKill(int victim, std::uint16_t reliableSequence, std::uint16_t previousReliableSequence,
                          double baseTime, double clockOffset) = 0;
    virtual void SendShadowStatus(std::uint8_t source, int status, std::uint16_t pseq,
                                  const std::vector<std::uint8_t>& payload) = 0;
    virtual void SendPing() = 0;
    virtual void SendInfo(const std::string& text) = 0;
    // Sends a datagram due for resending again; false when none was.
    virtual bool TakeResend(double now) = 0;
    virtual void RequestSpawn(bool spawn) = 0;
    virtual void Logout() = 0;
    virtual bool Connected() const = 0;
    // The id the server gave this client (0 before login).
    virtual int OwnId() const = 0;
    virtual void FreezeCredentials() = 0;
    // The position sequence number starts again at 0 (own spawn).
    virtual void ResetPositionSequence() = 0;
};

extern GameServerLink* GameServer;
