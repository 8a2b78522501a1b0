// The reliable queue under any order of sends, receipts, resend checks and watchdog
// calls: each input byte is one step, some followed by a header's bytes (whose
// sequence number is taken near the newest received unless bit 2 of the step says
// otherwise). Nothing may
// crash; every missing number lies 1 to Capacity - 2 places behind the newest and the
// count is what the ranges hold; a resend only answers a number that was sent.
#include "Network/ReliableQueue.h"

#include <cstddef>
#include <cstdint>
#include <cstring>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    // One queue, reset per input: building its rings anew costs more than a run.
    static ReliableQueue queue;
    queue.Reset();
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
            // Mostly near the newest number, where gaps are filled and repeats dropped.
            if (!(op & 4))
                h.mrqseq = static_cast<std::uint16_t>(queue.NewestReceived() + static_cast<std::int8_t>(data[i - 6]));
            queue.CheckReceive(h, now);
            std::size_t count = 0;
            for (const auto& [first, last] : queue.MissingRanges())
            {
                const auto far = static_cast<std::uint16_t>(queue.NewestReceived() - first);
                const auto near = static_cast<std::uint16_t>(queue.NewestReceived() - last);
                if (near < 1 || near > far || far > ReliableQueue::Capacity - 2) __builtin_trap();
                count += far - near + 1u;
            }
            if (count != queue.MissingCount()) __builtin_trap();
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
