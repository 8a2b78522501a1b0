/*
 * Builds a whole zip archive in memory. Each entry is packed first, so its CRC and both sizes are
 * known before its header is written. WriteZip then appends a local header and the packed bytes to
 * the output, while a matching directory record grows in a second buffer. That directory goes
 * after the last entry, followed by the end record that tells readers where it starts.
 */
#include "StandIns/WebService/ZipWriter.h"

#include <algorithm>
#include <stdexcept>
#include <zlib.h>

namespace
{
void Put16(std::vector<std::uint8_t>& out, std::uint32_t v)
{
    out.push_back(static_cast<std::uint8_t>(v));
    out.push_back(static_cast<std::uint8_t>(v >> 8));
}
// Low half first, so the bytes come out little-endian as zip wants: 0x04034b50 becomes 50 4B 03
// 04, which begins with "PK".
void Put32(std::vector<std::uint8_t>& out, std::uint32_t v)
{
    Put16(out, v & 0xFFFF);
    Put16(out, v >> 16);
}

struct Packed
{
    std::vector<std::uint8_t> data;
    std::uint32_t crc = 0;
    std::uint64_t size = 0;
};

Packed Pack(const ZipWriterEntry& entry)
{
    Packed packed;
    const std::string zeros(entry.zeroBytes > 0 ? 65536 : 0, '\0');
    packed.size = entry.zeroBytes > 0 ? entry.zeroBytes : entry.data.size();
    // The limit excludes 0xFFFFFFFF itself, because zip reserves that value in a 32-bit size field
    // to point to a ZIP64 record.
    if (packed.size >= 0xFFFFFFFFull) throw std::length_error("zip entry too large for a plain zip");
    packed.crc = static_cast<std::uint32_t>(crc32(0, nullptr, 0));
    z_stream z{};
    // Negative window bits give a raw deflate stream; zip entries carry no zlib header or trailer.
    if (entry.deflate && deflateInit2(&z, 9, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) != Z_OK)
        throw std::runtime_error("deflateInit2 failed");
    std::vector<std::uint8_t> block(65536);
    auto feed = [&](const char* data, std::size_t size, bool last)
    {
        // The CRC covers the uncompressed bytes, so it is updated before the stored and deflated
        // paths part.
        packed.crc = static_cast<std::uint32_t>(crc32(packed.crc, reinterpret_cast<const Bytef*>(data), static_cast<uInt>(size)));
        if (!entry.deflate)
        {
            packed.data.insert(packed.data.end(), data, data + size);
            return;
        }
        z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data));
        z.avail_in = static_cast<uInt>(size);
        int rc = Z_OK;
        do
        {
            z.next_out = block.data();
            z.avail_out = static_cast<uInt>(block.size());
            rc = deflate(&z, last ? Z_FINISH : Z_NO_FLUSH);
            // A full block may mean more output is waiting, so the loop goes round again. On the
            // last slice it also runs until Z_STREAM_END, or the stream would lack its end.
            packed.data.insert(packed.data.end(), block.data(), block.data() + (block.size() - z.avail_out));
        } while (z.avail_out == 0 || (last && rc != Z_STREAM_END));
    };
    if (entry.zeroBytes > 0)
    {
        std::uint64_t left = entry.zeroBytes;
        while (left > 0)
        {
            // For 150000 zeros the slices are 65536, 65536 and 18928, and only the third is passed
            // as last.
            const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(left, zeros.size()));
            left -= n;
            feed(zeros.data(), n, left == 0);
        }
    }
    else
    {
        // Slices keep each deflate call's input within what uInt holds.
        std::size_t at = 0;
        // The body runs once even for empty data, because a deflated entry still needs its final
        // call to produce a valid empty stream.
        do
        {
            const std::size_t n = std::min<std::size_t>(entry.data.size() - at, 1u << 20);
            feed(entry.data.data() + at, n, at + n == entry.data.size());
            at += n;
        } while (at < entry.data.size());
    }
    if (entry.deflate) deflateEnd(&z);
    return packed;
}
} // namespace

std::vector<std::uint8_t> WriteZip(const std::vector<ZipWriterEntry>& entries)
{
    std::vector<std::uint8_t> out;
    std::vector<std::uint8_t> central;
    for (const ZipWriterEntry& entry : entries)
    {
        const Packed packed = Pack(entry);
        // Taken before the local header is appended, since the directory must point at that
        // header's first byte.
        const std::uint32_t offset = static_cast<std::uint32_t>(out.size());
        const std::uint32_t method = entry.deflate ? 8 : 0;
        // An override changes only this header field; the CRC and the packed size still describe
        // the real content.
        const std::uint32_t size = entry.declaredSize ? *entry.declaredSize : static_cast<std::uint32_t>(packed.size);
        const bool folder = !entry.name.empty() && entry.name.back() == '/';

        Put32(out, 0x04034b50);
        Put16(out, 20);
        Put16(out, 0);
        Put16(out, method);
        // The low half is the time and the high half the date, the order the header needs.
        Put16(out, entry.dosDateTime & 0xFFFF);
        Put16(out, entry.dosDateTime >> 16);
        Put32(out, packed.crc);
        Put32(out, static_cast<std::uint32_t>(packed.data.size()));
        Put32(out, size);
        Put16(out, static_cast<std::uint32_t>(entry.name.size()));
        Put16(out, 0);
        out.insert(out.end(), entry.name.begin(), entry.name.end());
        out.insert(out.end(), packed.data.begin(), packed.data.end());

        Put32(central, 0x02014b50);
        Put16(central, 0x0314); // made on Unix, version 2.0
        Put16(central, 20);
        Put16(central, 0);
        Put16(central, method);
        Put16(central, entry.dosDateTime & 0xFFFF);
        Put16(central, entry.dosDateTime >> 16);
        Put32(central, packed.crc);
        Put32(central, static_cast<std::uint32_t>(packed.data.size()));
        Put32(central, size);
        Put16(central, static_cast<std::uint32_t>(entry.name.size()));
        Put16(central, 0);
        Put16(central, 0);
        Put16(central, 0);
        Put16(central, 0);
        // The Unix mode sits in the upper 16 bits; 0x10 is the DOS directory flag. A folder name
        // wins over the executable setting.
        Put32(central, folder ? (040755u << 16 | 0x10) : (entry.executable ? 0100755u : 0100644u) << 16);
        Put32(central, offset);
        central.insert(central.end(), entry.name.begin(), entry.name.end());
    }
    const std::uint32_t centralOffset = static_cast<std::uint32_t>(out.size());
    out.insert(out.end(), central.begin(), central.end());
    Put32(out, 0x06054b50);
    Put16(out, 0);
    Put16(out, 0);
    // The count appears twice, for this disk and for the whole archive, which agree in a
    // single-part zip.
    Put16(out, static_cast<std::uint32_t>(entries.size()));
    Put16(out, static_cast<std::uint32_t>(entries.size()));
    Put32(out, static_cast<std::uint32_t>(central.size()));
    Put32(out, centralOffset);
    Put16(out, 0);
    return out;
}
