// Game-server datagrams as the client receives them. The first byte picks how the
// rest arrives: bit 0 signs it with the login's key (so the fuzzer gets past the
// tag), bit 1 stamps the next sequence number into it (past the repeat check). The
// rest also goes through the message readers on their own. Nothing may crash, and
// the local player's slot (id 0) and the own id may never change.
#include "FuzzDictionary.h"
#include "Network/Dictionary.h"
#include "Network/GameMessages.h"
#include "Network/NetClient.h"

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace
{
struct Events final : GameEvents
{
    double now = 0.0;
    double Now() override { return now += 0.001; }
    bool Headless() override { return false; }
    bool CockpitSpawned() override { return true; }
    std::uint8_t OwnShipType() override { return 0; }
    void ContinueOffline() override {}
    void LoggedIn(std::int32_t, const std::vector<PlayerListEntry>& players) override
    {
        for (const auto& p : players)
            if (p.id == 0 || p.shipType > 4) __builtin_trap();
    }
    void Position(const PositionFields& p) override
    {
        if (p.id == 0) __builtin_trap();
    }
    void PlayerLoggedOut(std::uint8_t id) override
    {
        if (id == 0) __builtin_trap();
    }
    void Kill(int victim, int killer, float) override
    {
        if (victim < 1 || killer < 1 || victim > 255 || killer > 255) __builtin_trap();
    }
    void Spawn(const SpawnFields& s) override
    {
        if (s.id == 0 || s.shipType > 4) __builtin_trap();
    }
    void StateHistory(const std::vector<std::uint8_t>&, double, std::int32_t) override {}
    void LoggedOut(std::uint8_t) override {}
};
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    PrepareFuzzDictionary();
    static Events events;
    // Never destroyed: its logout at exit would run after OpenSSL has shut down.
    static QRXNetClient& client = *new QRXNetClient();
    static std::uint16_t sequence = 0;
    if (size < 1) return 0;
    client.events = &events;
    client.connected = true;
    client.playerId = 1;
    client.key.assign(16, 0x42);

    std::vector<std::uint8_t> bytes(data + 1, data + size);
    if ((data[0] & 2) && bytes.size() >= MessageHeaderSize)
    {
        ++sequence;
        std::memcpy(bytes.data() + 2, &sequence, 2);
    }
    if (data[0] & 1)
    {
        if (bytes.size() > MaximumDatagramSize - DatagramTagSize) bytes.resize(MaximumDatagramSize - DatagramTagSize);
        bytes = *SignDatagram(client.key, bytes);
    }
    client.HandleDatagram(bytes);
    if (!client.connected || client.playerId != 1) __builtin_trap();

    const std::span<const std::uint8_t> body(data + 1, size - 1);
    if (BodyIsWhole(body))
    {
        const auto payload = PayloadOf(body);
        if (payload.data() + payload.size() > body.data() + body.size()) __builtin_trap();
    }
    for (const PlayerListEntry& entry : ReadPlayerList(body))
        if (entry.name.size() > PlayerNameLimit) __builtin_trap();
    (void)ReadInfoText(body);
    return 0;
}
