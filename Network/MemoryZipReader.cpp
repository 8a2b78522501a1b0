/*
 * Reads a ZIP archive out of memory through minizip and writes its entries to disk under limits on
 * names and sizes. minizip fetches its bytes through the callbacks of Source, which walk a private
 * copy of the archive, so that copy must live as long as the minizip handle. The handle has one
 * current entry: listing moves it, and the extract methods work on wherever it stands, so an entry
 * is located first. Its data then goes block by block through a std::ostream and an FdBuffer to a
 * file descriptor.
 */
#include "Network/MemoryZipReader.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <minizip/unzip.h>
#include <stdexcept>
#include <sys/stat.h>
#include <unistd.h>

namespace
{
constexpr std::size_t BlockBytes = 8192;

// Writes to a file descriptor that we opened ourselves (with O_NOFOLLOW), which a
// std::ofstream cannot do.
class FdBuffer : public std::streambuf
{
public:
    // The descriptor is borrowed: ExtractToFile opens and closes it. No put area is set up, so
    // characters and blocks go straight to write() and nothing waits for a flush when the buffer
    // is destroyed.
    explicit FdBuffer(int fd) : m_fd(fd) {}

protected:
    int_type overflow(int_type c) override
    {
        if (traits_type::eq_int_type(c, traits_type::eof())) return traits_type::not_eof(c);
        const char byte = traits_type::to_char_type(c);
        return WriteAll(&byte, 1) ? c : traits_type::eof();
    }
    std::streamsize xsputn(const char* data, std::streamsize size) override
    {
        // A count other than `size` makes the ostream set its badbit, which ExtractToStream tests
        // after each block.
        return WriteAll(data, static_cast<std::size_t>(size)) ? size : 0;
    }

private:
    bool WriteAll(const char* data, std::size_t size)
    {
        while (size > 0)
        {
            // write() may take only a part: if it accepts 5000 of 8192 bytes, the next turn offers
            // the remaining 3192. A call interrupted by a signal is simply repeated.
            const ssize_t n = ::write(m_fd, data, size);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) return false;
            data += n;
            size -= static_cast<std::size_t>(n);
        }
        return true;
    }
    int m_fd;
};

// Serves a failed open and a failed close alike, so a CRC mismatch found at the close also reads
// "opening".
std::runtime_error EntryError(int code, const std::string& name)
{
    return std::runtime_error("Error " + std::to_string(code) + " opening internal file '" + name + "' in zip");
}

// The DOS date and time of an entry as local time.
bool DosTimeToTimespec(std::uint32_t dos, timespec& out)
{
    std::tm t{};
    // DOS counts years from 1980 and tm_year from 1900: a stored 44 becomes 124, the year 2024.
    t.tm_year = static_cast<int>((dos >> 25) & 0x7F) + 80;
    t.tm_mon = static_cast<int>((dos >> 21) & 0x0F) - 1;
    t.tm_mday = static_cast<int>((dos >> 16) & 0x1F);
    t.tm_hour = static_cast<int>((dos >> 11) & 0x1F);
    t.tm_min = static_cast<int>((dos >> 5) & 0x3F);
    // Seconds are stored halved to fit five bits: 29 means 58.
    t.tm_sec = static_cast<int>(dos & 0x1F) * 2;
    // A negative value lets mktime work out whether daylight saving time applied on that date.
    t.tm_isdst = -1;
    // mktime would not reject a zero month or day but shift it into the period before, so both are
    // refused first.
    if (t.tm_mon < 0 || t.tm_mday == 0) return false;
    const std::time_t seconds = std::mktime(&t);
    if (seconds == static_cast<std::time_t>(-1)) return false;
    out.tv_sec = seconds;
    out.tv_nsec = 0;
    return true;
}

// True when no part of `relative` below `folder` exists as a symbolic link.
bool NoLinkBelow(const std::filesystem::path& folder, const std::string& relative)
{
    // Grows by one part a turn: for "a/b" under "out" it tests "out/a", then "out/a/b". `folder`
    // itself is not tested.
    std::filesystem::path at = folder;
    for (const auto& part : std::filesystem::path(relative))
    {
        at /= part;
        std::error_code error;
        const auto status = std::filesystem::symlink_status(at, error);
        // A missing path can arrive as an error with the type not_found or as a plain status
        // without an error; either way nothing further down can exist. Any other error, such as a
        // folder that may not be searched, counts as a refusal.
        if (error) return status.type() == std::filesystem::file_type::not_found;
        if (std::filesystem::is_symlink(status)) return false;
        if (!std::filesystem::exists(status)) return true;
    }
    return true;
}
} // namespace

// Splits the name at "/" and judges each part by itself: "a/../b" fails on its second part and
// "a//b" on the empty one, while "a..b" passes.
bool IsSafeRelativeName(const std::string& name)
{
    if (name.empty() || name.size() >= ZipNameLimit || name.front() == '/') return false;
    for (const char c : name)
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F || c == '\\' || c == ':') return false;
    std::size_t start = 0;
    // The comparison includes size() so that the empty part after a closing "/" is visited too:
    // "data/" has five bytes, its second turn starts and ends at 5, and start becomes 6, which
    // ends the loop.
    while (start <= name.size())
    {
        std::size_t end = name.find('/', start);
        if (end == std::string::npos) end = name.size();
        const std::string_view part(name.data() + start, end - start);
        // A folder entry ends in "/": its last, empty part is allowed.
        if (part.empty() && end != name.size()) return false;
        if (part == "." || part == "..") return false;
        start = end + 1;
    }
    return true;
}

// The archive bytes and the read position of minizip's memory I/O.
struct MemoryZipReader::Source
{
    std::vector<std::uint8_t> bytes;
    // Stays within 0 and bytes.size(): Open sets it to 0, Read advances it by what it copied, and
    // Seek rejects a target past the end.
    std::uint64_t position = 0;
    bool failed = false;

    // The stream handle given to minizip is the Source itself, received through `opaque`; the file
    // name is ignored.
    static voidpf Open(voidpf opaque, const void*, int mode)
    {
        if ((mode & ZLIB_FILEFUNC_MODE_READWRITEFILTER) != ZLIB_FILEFUNC_MODE_READ) return nullptr;
        auto* source = static_cast<Source*>(opaque);
        source->position = 0;
        source->failed = false;
        return source;
    }
    static uLong Read(voidpf, voidpf stream, void* buffer, uLong size)
    {
        auto* source = static_cast<Source*>(stream);
        if (source->position >= source->bytes.size()) return 0;
        const std::uint64_t left = source->bytes.size() - source->position;
        const uLong n = static_cast<uLong>(std::min<std::uint64_t>(left, size));
        std::memcpy(buffer, source->bytes.data() + source->position, n);
        source->position += n;
        return n;
    }
    // The archive is read-only: a write takes nothing and raises the flag that Error reports.
    static uLong Write(voidpf, voidpf stream, const void*, uLong)
    {
        static_cast<Source*>(stream)->failed = true;
        return 0;
    }
    static ZPOS64_T Tell(voidpf, voidpf stream) { return static_cast<Source*>(stream)->position; }
    static long Seek(voidpf, voidpf stream, ZPOS64_T offset, int origin)
    {
        // Comparing `offset` with `size` first keeps the subtraction below from wrapping, and the
        // sum is formed only once it is known to fit. With 100 bytes, position 90 and offset 20,
        // 90 > 80 refuses the move.
        auto* source = static_cast<Source*>(stream);
        const std::uint64_t size = source->bytes.size();
        std::uint64_t base = 0;
        if (origin == ZLIB_FILEFUNC_SEEK_CUR)
            base = source->position;
        else if (origin == ZLIB_FILEFUNC_SEEK_END)
            base = size;
        else if (origin != ZLIB_FILEFUNC_SEEK_SET)
            return -1;
        // Offsets come from the archive's own fields: refuse what lies outside it.
        if (offset > size || base > size - offset) return -1;
        source->position = base + offset;
        return 0;
    }
    static int CloseStream(voidpf, voidpf) { return 0; }
    static int Error(voidpf, voidpf stream) { return static_cast<Source*>(stream)->failed ? 1 : 0; }
};

MemoryZipReader::MemoryZipReader(const std::vector<std::uint8_t>& bytes, ZipLimits limits)
    : m_source(std::make_unique<Source>()), m_limits(limits)
{
    m_source->bytes = bytes;
    zlib_filefunc64_def functions{};
    functions.zopen64_file = &Source::Open;
    functions.zread_file = &Source::Read;
    functions.zwrite_file = &Source::Write;
    functions.ztell64_file = &Source::Tell;
    functions.zseek64_file = &Source::Seek;
    functions.zclose_file = &Source::CloseStream;
    functions.zerror_file = &Source::Error;
    functions.opaque = m_source.get();
    // Opening already reads the archive's directory through the callbacks, so the bytes and the
    // function table must be complete by now.
    m_zip = unzOpen2_64("__notused__", &functions);
    if (m_zip == nullptr)
    {
        m_source.reset();
        throw std::runtime_error("Error loading zip in memory!");
    }
}

MemoryZipReader::~MemoryZipReader()
{
    Close();
}

void MemoryZipReader::Close()
{
    if (m_zip != nullptr)
    {
        unzCloseCurrentFile(m_zip);
        unzClose(m_zip);
        m_zip = nullptr;
    }
    // Comes after unzClose, which still calls CloseStream with this Source. With both members
    // empty, a second Close does nothing.
    m_source.reset();
}

ZipEntryInfo MemoryZipReader::CurrentEntry()
{
    if (m_zip == nullptr) throw std::runtime_error("Error, couldn't get the current entry info");
    unz_file_info64 info{};
    // minizip adds no terminator when a name fills the buffer it was given; the spare zero byte
    // keeps strlen below within bounds.
    char name[ZipNameLimit + 1] = {};
    if (unzGetCurrentFileInfo64(m_zip, &info, name, ZipNameLimit, nullptr, 0, nullptr, 0) != UNZ_OK)
        throw std::runtime_error("Error, couldn't get the current entry info");
    // A name that does not fit the buffer is refused rather than cut: a cut name
    // could name another file.
    if (info.size_filename >= ZipNameLimit)
        throw std::runtime_error("Error, zip entry name of " + std::to_string(info.size_filename) + " bytes refused");
    // minizip reports the stored length while strlen stops at the first NUL: "a.txt", a NUL and
    // ".exe" give 5 against 10.
    if (std::strlen(name) != info.size_filename) throw std::runtime_error("Error, zip entry name with a NUL refused");
    ZipEntryInfo entry;
    entry.name = name;
    entry.compressedSize = info.compressed_size;
    entry.uncompressedSize = info.uncompressed_size;
    entry.dosDateTime = static_cast<std::uint32_t>(info.dosDate);
    constexpr unsigned MadeOnUnix = 3;
    // The high byte of the version names the system that made the entry; for Unix the upper 16
    // bits of external_fa are the file mode. 0100755 has a bit of 0111 set, 0100644 has none.
    entry.executable = (info.version >> 8) == MadeOnUnix && ((info.external_fa >> 16) & 0111) != 0;
    return entry;
}

// Reads directory records only, so the declared sizes are judged before anything is inflated. The
// reader is left on the last entry visited, and callers must Locate again before extracting.
std::vector<ZipEntryInfo> MemoryZipReader::Entries()
{
    std::vector<ZipEntryInfo> list;
    if (m_zip == nullptr || unzGoToFirstFile(m_zip) != UNZ_OK) return list;
    std::uint64_t total = 0;
    for (;;)
    {
        ZipEntryInfo info = CurrentEntry();
        if (info.name.empty()) break;
        // Tested before the entry is added: with a limit of 10000 the 10000th is still taken and
        // the next one throws.
        if (list.size() >= m_limits.maxEntries)
            throw std::runtime_error("Error, zip holds more than " + std::to_string(m_limits.maxEntries) + " entries");
        if (info.uncompressedSize > m_limits.maxEntryBytes)
            throw std::runtime_error("Error, zip entry '" + info.name + "' of " + std::to_string(info.uncompressedSize) +
                                     " bytes refused");
        total += info.uncompressedSize;
        if (total > m_limits.maxTotalBytes)
            throw std::runtime_error("Error, zip entries of more than " + std::to_string(m_limits.maxTotalBytes) +
                                     " bytes together refused");
        list.push_back(std::move(info));
        if (unzGoToNextFile(m_zip) != UNZ_OK) break;
    }
    return list;
}

bool MemoryZipReader::Locate(const std::string& name)
{
    if (m_zip == nullptr || name.empty() || name.size() >= ZipNameLimit) return false;
    // The 1 asks minizip for a case-sensitive comparison.
    return unzLocateFile(m_zip, name.c_str(), 1) == UNZ_OK;
}

int MemoryZipReader::ExtractToStream(std::ostream& out, const ZipEntryInfo& info)
{
    const int opened = unzOpenCurrentFilePassword(m_zip, nullptr);
    if (opened != UNZ_OK) throw EntryError(opened, info.name);
    // `info` may come straight from CurrentEntry, which applies no size limit, so the limit is
    // applied here as well.
    const std::uint64_t limit = std::min(info.uncompressedSize, m_limits.maxEntryBytes);
    std::vector<char> block(BlockBytes);
    std::uint64_t written = 0;
    int result = 0;
    for (;;)
    {
        const int n = unzReadCurrentFile(m_zip, block.data(), static_cast<unsigned>(block.size()));
        if (n == 0) break;
        // Tested before the block is written: for a declared 10000 bytes, blocks of 8192 and 1808
        // fit exactly, and one byte more drops the whole second block.
        if (n < 0 || written + static_cast<std::uint64_t>(n) > limit)
        {
            result = -1;
            break;
        }
        written += static_cast<std::uint64_t>(n);
        out.write(block.data(), n);
        if (!out)
        {
            result = -1;
            break;
        }
    }
    // minizip checks the CRC only when the whole declared size was read: data that
    // ends early would otherwise pass as a shorter file.
    if (result == 0 && written != info.uncompressedSize) result = -1;
    // A stream that buffers may meet its write error only here, so its state decides the result
    // once more.
    out.flush();
    return out ? result : -1;
}

int MemoryZipReader::ExtractToFile(const std::filesystem::path& path, const ZipEntryInfo& info)
{
    std::error_code ignored;
    // The error can be ignored because a folder that is still missing makes the open below fail.
    if (path.has_parent_path()) std::filesystem::create_directories(path.parent_path(), ignored);
    const mode_t mode = info.executable ? 0755 : 0644;
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, mode);
    if (fd < 0) return 1;
    // The mode given to open is reduced by the umask and has no effect on a file that already
    // exists; fchmod sets it exactly in both cases.
    int result = ::fchmod(fd, mode) == 0 ? 0 : -1;
    {
        FdBuffer buffer(fd);
        std::ostream stream(&buffer);
        try
        {
            if (ExtractToStream(stream, info) != 0) result = -1;
        }
        catch (...)
        {
            ::close(fd);
            throw;
        }
    }
    timespec times[2];
    times[0].tv_nsec = UTIME_OMIT;
    times[0].tv_sec = 0;
    // Set after the last write, since writing renews the modification time. The access time is
    // left alone, and an entry without a usable date keeps the time of writing.
    if (DosTimeToTimespec(info.dosDateTime, times[1])) ::futimens(fd, times);
    if (::close(fd) != 0) result = -1;
    return result != 0 ? 1 : 0;
}

bool MemoryZipReader::ExtractEntryToFile(const ZipEntryInfo& info, const std::filesystem::path& path)
{
    if (info.name.empty()) return false;
    if (ExtractToFile(path, info) != 0)
    {
        unzCloseCurrentFile(m_zip);
        return false;
    }
    // minizip compares the CRC at the close, so the entry is judged only after its file has been
    // written.
    const int closed = unzCloseCurrentFile(m_zip);
    if (closed != UNZ_OK) throw EntryError(closed, info.name);
    return true;
}

bool MemoryZipReader::ExtractAll(const std::string& folder, const std::map<std::string, std::string>& names)
{
    bool all = true;
    // Entries() finishes before the loop starts, so an archive over the limits throws before any
    // file is made.
    for (const ZipEntryInfo& entry : Entries())
    {
        if (!Locate(entry.name)) continue;
        const auto renamed = names.find(entry.name);
        // The replacement is chosen before the checks, so a name from `names` must pass them just
        // like the archive's own.
        const std::string& relative = renamed != names.end() ? renamed->second : entry.name;
        if (!IsSafeRelativeName(relative) || !NoLinkBelow(folder.empty() ? "." : folder, relative))
        {
            all = false;
            continue;
        }
        // Plain joining, hence the closing "/" that `folder` needs: "stage/" gives "stage/a.bin",
        // "stage" would give "stagea.bin".
        const std::string target = folder + relative;
        if (!relative.empty() && relative.back() == '/')
        {
            // A folder entry makes its folder.
            std::error_code error;
            std::filesystem::create_directories(target, error);
            if (error) all = false;
            continue;
        }
        if (!ExtractEntryToFile(entry, target)) all = false;
    }
    return all;
}
