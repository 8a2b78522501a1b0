// The reliable queue under any order of sends, receipts, resend checks and watchdog
// calls: each input byte is one step, some followed by a header's bytes. Nothing may
// crash; the missing set never holds the newest number; a resend only answers a
// number that was sent.
#include "Network/ReliableQueue.h"

#include <cstddef>
#include <cstdint>
#include <cstring>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    ReliableQueue queue;
    queue.log = [](const std::string&) {};
    double now = 1.0;
    for (std::size_t i = 0; i < size;)
    {
        const std::uint8_t op = data[i++];
        now += (op >> 4) * 0.01;
        switch (op & 3)
        {
        case 0:
        {
            QRXSeriC::MessageHeader h;
            h.mtype = CSPing;
            queue.Stamp(h, now);
            if (h.mrqseq != queue.SendCounter()) __builtin_trap();
            queue.Remember(std::make_shared<std::vector<std::uint8_t>>(2, static_cast<std::uint8_t>(h.mrqseq)));
            break;
        }
        case 1:
        {
            if (size - i < MessageHeaderSize) return 0;
            QRXSeriC::MessageHeader h;
            std::memcpy(&h, data + i, MessageHeaderSize);
            i += MessageHeaderSize;
            queue.CheckReceive(h, now);
            if (queue.Missing().contains(queue.NewestReceived())) __builtin_trap();
            if (queue.Missing().size() > 65535) __builtin_trap();
            break;
        }
        case 2:
            if (const SharedDatagram again = queue.TakeResend(now))
            {
                const std::uint8_t wanted = static_cast<std::uint8_t>(queue.LastReceived().mrqlastokseq + 1);
                if ((*again)[0] != wanted) __builtin_trap();
            }
            break;
        case 3:
            queue.CheckConnection(now, 0.0);
            break;
        }
    }
    return 0;
}
