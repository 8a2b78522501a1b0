// The stand-in game server's handling of datagrams. A valid login of one client
// comes first, proved by pings with the answer's id, each acknowledging the probe that
// came last, so later inputs reach past the tag check and the proof: the first input
// byte picks the sender (the logged-in client or a stranger), whether the rest is signed with
// the client's key and stamped with its next sequence number, and whether the
// server ticks. Nothing may crash and no more than one client may appear from the
// known endpoints.
#include "FuzzDictionary.h"
#include "Network/Dictionary.h"
#include "StandIns/Common/GuestCredentials.h"
#include "StandIns/GameServer/GameServer.h"

#include <cstddef>
#include <cstdint>
#include <cstring>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    PrepareFuzzDictionary();
    static GameServerOptions options = []
    {
        GameServerOptions o;
        o.script = "0 bot 9 Bob 1\n0 spawn 1\n0 path 5 0 0 0 1 1 1\n1 shadow\n2 kill\n";
        return o;
    }();
    static GameServerCore* core = nullptr;
    static std::vector<std::uint8_t> key;
    static std::uint16_t sequence = 0;
    static double now = 10.0;
    const GameServerCore::Endpoint client(boost::asio::ip::make_address_v4("127.0.0.2"), 4000);
    const GameServerCore::Endpoint stranger(boost::asio::ip::make_address_v4("127.0.0.3"), 4001);
    if (!core || core->ClientCount() == 0)
    {
        delete core;
        core = new GameServerCore(options);
        const GuestCredentials guest = IssueGuestCredentials(DefaultGuestSecret, "ABCDEFGHIJKLMNOPQRSTUV");
        key = DatagramKeyOf(guest.authTok);
        QRXSeriC::MLogin login = BuildLogin(guest);
        login.header.mrqseq = sequence = 1;
        std::vector<std::uint8_t> bytes = MessageBytes(login, {});
        core->HandleDatagram(client, *SignDatagram(key, bytes), now);
        std::uint8_t id = 0;
        std::uint16_t heard = 0;
        // Each ping acknowledges the probe that came last and brings the next.
        for (int probe = 0; probe <= ProofProbes; ++probe)
        {
            for (const auto& out : core->TakeOutgoing())
            {
                const QRXSeriC::MessageHeader h = HeaderOf(*out.datagram);
                if (h.mtype == SCLogin) id = h.mpid;
                heard = h.mrqseq;
            }
            if (probe == ProofProbes) break;
            QRXSeriC::MPing ping;
            ping.header = {CSPing, id, ++sequence, 0, heard};
            bytes = MessageBytes(ping, {});
            core->HandleDatagram(client, *SignDatagram(key, bytes), now);
        }
        if (core->ClientCount() != 1) __builtin_trap();
    }
    if (size < 1) return 0;
    std::vector<std::uint8_t> bytes(data + 1, data + size);
    if ((data[0] & 2) && bytes.size() >= MessageHeaderSize)
    {
        ++sequence;
        std::memcpy(bytes.data() + 2, &sequence, 2);
    }
    if (data[0] & 1) bytes = *SignDatagram(key, bytes);
    now += 0.01;
    core->HandleDatagram((data[0] & 4) ? stranger : client, bytes, now);
    if (data[0] & 8) core->Tick(now);
    if (core->ClientCount() + core->UnprovenLoginCount() > 2) __builtin_trap();
    for (const auto& out : core->TakeOutgoing())
        if (out.datagram->size() > 3000) __builtin_trap();
    return 0;
}
