// A ZIP archive held in memory (the update patch as the web service sends it), read
// without writing the archive to disk and extracted file by file.
//
//     MemoryZipReader zip(body);                       // throws "Error loading zip in memory!"
//     for (const ZipEntryInfo& e : zip.Entries()) ...  // throws on a refused archive
//     if (zip.Locate(e.name)) zip.ExtractEntryToFile(e, stagingFolder / "0");
//
// The archive is read through minizip over a private copy of the bytes. Entry names
// are the archive's bytes unchanged (UTF-8 on this platform; no code page).
//
// Bounds: Entries() refuses (throws) an archive with more than `maxEntries` entries,
// an entry that declares more than `maxEntryBytes`, entries that together declare
// more than `maxTotalBytes`, and an entry name of 256 bytes or more or with a NUL in
// it (refused, never cut). Extraction writes at most the size an entry declares, so
// a zip bomb is refused before a byte is written and data that inflates beyond its
// declared size fails the entry.
//
// Files are written without following symbolic links: a link where the file or one
// of the folders created for it should go fails that entry. ExtractAll puts entries
// only at safe relative names (no "..", no root, no backslash) under its folder.
//
// One reader per archive, used by one thread.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

struct ZipEntryInfo
{
    std::string name;
    std::uint64_t compressedSize = 0;
    std::uint64_t uncompressedSize = 0;
    // DOS date in the high 16 bits, time in the low 16 bits, as stored.
    std::uint32_t dosDateTime = 0;
    // An archive made on Unix marks programs with an execute bit; they are written
    // with mode 0755 (everything else 0644).
    bool executable = false;
};

struct ZipLimits
{
    std::size_t maxEntries = 10000;
    std::uint64_t maxEntryBytes = 256ull << 20;
    std::uint64_t maxTotalBytes = 1ull << 30;
};

// Names of this many bytes or more are refused.
inline constexpr std::size_t ZipNameLimit = 256;

class MemoryZipReader
{
public:
    explicit MemoryZipReader(const std::vector<std::uint8_t>& bytes, ZipLimits limits = {});
    ~MemoryZipReader();
    MemoryZipReader(const MemoryZipReader&) = delete;
    MemoryZipReader& operator=(const MemoryZipReader&) = delete;

    void Close();
    bool IsOpen() const { return m_zip != nullptr; }

    // The entry the reader points at; throws "Error, couldn't get the current entry
    // info" when minizip cannot read it, and a refusal text for a name it refuses.
    ZipEntryInfo CurrentEntry();
    // All entries in archive order, up to the first with an empty name; checks the
    // bounds above (throws).
    std::vector<ZipEntryInfo> Entries();
    // Points the reader at the entry of this exact name; false when there is none.
    bool Locate(const std::string& name);

    // The current entry's data into `out`: 0 on success, -1 on a read or write error
    // or data beyond the declared size. Throws "Error N opening internal file '...' in
    // zip" when minizip cannot open the entry. The entry stays open.
    int ExtractToStream(std::ostream& out, const ZipEntryInfo& info);
    // The current entry as the file `path` (folders made, no link followed), its
    // modification time set from the entry's DOS time; 0 on success.
    int ExtractToFile(const std::filesystem::path& path, const ZipEntryInfo& info);
    // ExtractToFile and the close of the entry (a CRC mismatch shows here and throws
    // the entry error with minizip's number -105); false for an empty name or a failed
    // file.
    bool ExtractEntryToFile(const ZipEntryInfo& info, const std::filesystem::path& path);
    // Every entry under `folder` (which ends in "/"), at names[entry] when given, else
    // at its own name; an unsafe name counts as a failed entry. True when every entry
    // found was extracted; all are attempted.
    bool ExtractAll(const std::string& folder, const std::map<std::string, std::string>& names);

private:
    struct Source;
    void* m_zip = nullptr;
    std::unique_ptr<Source> m_source;
    ZipLimits m_limits;
};

// True for a relative name in generic form that stays below its folder: no root, no
// "." or ".." part, no empty part, no backslash, colon or control character.
bool IsSafeRelativeName(const std::string& name);
