/*
 * Answers single questions about the machine and does small file-system jobs, each call standing
 * on its own. The hardware queries keep gathering apart from decoding: CpuBrandString collects
 * registers for BrandFromCpuid, and ReadRamModule takes its bytes from a passed function or from
 * the firmware, so the decoding can run on prepared data. Text from both paths goes through Trim,
 * since such strings may be padded. The one piece of shared state is FolderStarter, the
 * replaceable function through which OpenFolder reaches the desktop.
 */
#include "Core/SystemQueries.h"

#include "Core/EventTrail.h"
#include "Core/Log.h"
#include "Platform/Desktop.h"
#include "Platform/DesktopWindows.h"
#include "Platform/Smbios.h"
#include "Platform/SmbiosStructures.h"

#include <cerrno>
#include <charconv>
#include <cpuid.h>
#include <cstring>
#include <filesystem>
#include <fmt/format.h>
#include <fstream>
#include <memory>
#include <openssl/evp.h>

std::string Trim(std::string_view text)
{
    const auto first = text.find_first_not_of(" \t\n\r");
    if (first == std::string_view::npos) return {};
    // The second search cannot fail, because a character to keep was already found. For "  ab "
    // the first is at 2 and the last at 3, so 3 - 2 + 1 = 2 characters are copied.
    return std::string(text.substr(first, text.find_last_not_of(" \t\n\r") - first + 1));
}

std::string SmbiosString(const std::vector<std::string>& strings, std::size_t index)
{
    if (index == 0 || index >= strings.size()) return "na";
    return Trim(strings[index]);
}

std::string BrandFromCpuid(std::uint32_t highestExtendedLeaf, const std::uint32_t (&registers)[12])
{
    if (highestExtendedLeaf < 0x80000004u) return "UnknownCPU";
    // The 49th byte stays zero, so strlen stops inside the array even when the registers fill all
    // 48 bytes.
    char bytes[49] = {};
    std::memcpy(bytes, registers, 48);
    return Trim(std::string_view(bytes, std::strlen(bytes)));
}

std::string CpuBrandString()
{
    unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
    // Leaf 0x80000000 gives the highest extended leaf in EAX. It is asked first because the brand
    // leaves mean nothing on a processor that does not reach them.
    __cpuid(0x80000000u, eax, ebx, ecx, edx);
    const std::uint32_t highest = eax;
    std::uint32_t registers[12] = {};
    if (highest >= 0x80000004u)
        for (unsigned leaf = 0; leaf < 3; ++leaf)
        {
            __cpuid(0x80000002u + leaf, eax, ebx, ecx, edx);
            // The text runs through EAX, EBX, ECX, EDX in that order, 16 bytes a leaf: the third
            // leaf fills registers 8 to 11, which are bytes 32 to 47.
            registers[leaf * 4 + 0] = eax;
            registers[leaf * 4 + 1] = ebx;
            registers[leaf * 4 + 2] = ecx;
            registers[leaf * 4 + 3] = edx;
        }
    return BrandFromCpuid(highest, registers);
}

RamModuleInfo ReadRamModule(const std::function<std::vector<std::uint8_t>()>& readRaw)
{
    try
    {
        const std::vector<std::uint8_t> raw = readRaw ? readRaw() : ReadRawSmbiosTable();
        if (raw.empty())
        {
            LogLine("D: Unable to read RAM conf");
            return {};
        }
        if (raw.size() < RawSmbiosHeaderSize)
        {
            LogLine("D: Unable to determine RAM conf");
            return {};
        }
        // The version as the decimal number "major.minor": 3 and 4 give 3.4, 2 and 0 give 2.
        const std::string versionText = fmt::format("{}.{}", raw[1], raw[2]);
        double version = 0;
        std::from_chars(versionText.data(), versionText.data() + versionText.size(), version);
        if (version < 2.1)
        {
            LogLine("D: Unable to process RAM conf {}", version);
            return {};
        }
        const std::string_view table(reinterpret_cast<const char*>(raw.data()) + RawSmbiosHeaderSize,
                                     raw.size() - RawSmbiosHeaderSize);
        for (const SmbiosStructure& s : ParseSmbiosStructures(table))
        {
            // Type 17 is a memory device. The size test protects the read of the length byte that
            // follows.
            if (s.type != 17 || s.formatted.size() < 2) continue;
            const std::uint8_t length = s.formatted[1];
            double level = 0;
            // The structure's own length tells which fields it holds: 34 bytes give level 2.7, 27
            // give 2.3, and 21 to 26 give 2.1, which is skipped below.
            if (length >= 40)
                level = 2.8;
            else if (length >= 34)
                level = 2.7;
            else if (length >= 28)
                level = 2.6;
            else if (length == 27)
                level = 2.3;
            else if (length >= 21)
                level = 2.1;
            else
            {
                LogLine("D: WARN: Unable to process RAM module {}", fmt::format("{:X}h", length));
                continue;
            }
            // A size word of 0 means an empty slot. The part number's index sits at offset 0x1A,
            // so a structure needs at least 27 bytes to have one.
            if (s.Word(0x0C).value_or(0) == 0 || level < 2.3) continue;
            // The empty first slot lets the 1-based string number serve directly as the index.
            std::vector<std::string> strings{""};
            strings.insert(strings.end(), s.strings.begin(), s.strings.end());
            std::string part = SmbiosString(strings, s.Byte(0x1A).value_or(0));
            if (part == "na" || part == "Unknown") part.clear();
            std::string printable;
            for (const char c : part)
                if (c >= 0x20 && c <= 0x7E) printable += c;
            if (printable.size() > 32) printable.resize(32);
            RamModuleInfo info;
            info.partNumber = printable;
            // The speed word covers offsets 0x20 and 0x21, so it exists only from 34 bytes on; a
            // 28-byte structure gives a part number with speed 0.
            info.configuredSpeed = level >= 2.7 ? s.Word(0x20).value_or(0) : 0;
            return info;
        }
        return {};
    }
    catch (const std::exception& e)
    {
        LogLine("D: Unknown error reading RAM {}", e.what());
        EventTrail::Add("E_RAMPM");
        return {};
    }
}

bool MouseAccelerationOn()
{
    const std::unique_ptr<DesktopWindows> desktop = OpenDesktopWindows();
    const std::optional<bool> accelerated = desktop ? desktop->PointerAccelerated() : std::nullopt;
    if (!accelerated)
    {
        LogLine("D: Failed to get mouse status: no window system to ask");
        return false;
    }
    return *accelerated;
}

std::function<bool(const std::string& folder)> FolderStarter = [](const std::string& folder)
{ return Platform::OpenWithDesktop(folder); };

void OpenFolder(std::string path)
{
    if (path.empty()) return;
    // Paths written for Windows carry backslashes.
    for (char& c : path)
        if (c == '\\') c = '/';
    LogLine("I: Opening folder:{}", path);
    std::error_code error;
    const std::filesystem::path absolute = std::filesystem::absolute(path, error);
    // The opener would open a file with whatever program the desktop binds to it.
    if (!error && !std::filesystem::is_directory(absolute, error) && !error)
        error = std::make_error_code(std::errc::not_a_directory);
    if (error)
    {
        LogLine("E: Open folder:{} failed code:{} {}", path, error.value(), error.message());
        return;
    }
    if (!FolderStarter(absolute.string()))
    {
        // The code is copied first, since later library calls may change errno.
        const int code = errno;
        LogLine("E: Open folder:{} failed code:{} {}", path, code, std::strerror(code));
    }
}

bool EnsureDirectory(const std::string& path)
{
    const std::filesystem::file_status status = std::filesystem::status(path);
    if (std::filesystem::is_directory(status)) return true;
    std::error_code error;
    // A folder that someone else creates after the check above is no error here, so the result is
    // still true. A missing parent is an error.
    std::filesystem::create_directory(path, error);
    if (error)
    {
        LogLine("E: Failed to create directory:{} error:{}", path, error.message());
        return false;
    }
    LogLine("D: Created directory:{}", path);
    return true;
}

std::vector<std::uint8_t> FileSha1(const std::string& path)
{
    std::ifstream file(path, std::ios::binary);
    if (!file) return {};
    const std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    if (!context || EVP_DigestInit_ex(context.get(), EVP_sha1(), nullptr) != 1) return {};
    char buffer[1024];
    for (;;)
    {
        // The last read is usually short and sets the stream's fail state, so the count decides:
        // 2500 bytes come as 1024, 1024 and 452, while 2048 bytes need a third read that gives 0.
        file.read(buffer, sizeof buffer);
        const std::streamsize got = file.gcount();
        if (got > 0 && EVP_DigestUpdate(context.get(), buffer, static_cast<std::size_t>(got)) != 1) return {};
        if (got < static_cast<std::streamsize>(sizeof buffer)) break;
    }
    // A read that failed before the end (not the end itself) leaves a partial digest.
    if (file.bad()) return {};
    std::vector<std::uint8_t> digest(EVP_MAX_MD_SIZE);
    unsigned size = 0;
    if (EVP_DigestFinal_ex(context.get(), digest.data(), &size) != 1 || size != 20) return {};
    digest.resize(size);
    return digest;
}
