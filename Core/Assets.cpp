#include "Core/Assets.h"

#include "Platform/ProgramFile.h"

#include <fmt/format.h>
#include <fstream>
#include <stdexcept>

std::u16string MediaPath(std::u16string_view name)
{
    std::u16string path(MediaFolder.begin(), MediaFolder.end());
    path += name;
    return path;
}

std::string MediaPath(std::string_view name)
{
    std::string path(MediaFolder);
    path += name;
    return path;
}

std::string FindBinaryPath(std::string_view name, const std::filesystem::path& programFolder)
{
    std::string inAppFolder(ProgramDataFolder);
    inAppFolder += name;
    // The throwing form: an error other than "not there" is an error of the operation.
    if (std::filesystem::exists(inAppFolder)) return inAppFolder;

    const std::string besideProgram = programFolder.string() + "/" + std::string(name);
    if (std::filesystem::exists(besideProgram)) return besideProgram;

    throw std::runtime_error(fmt::format("{} file not found:{}", "BinaryPath", name));
}

std::string BinaryPath(std::string_view name)
{
    return FindBinaryPath(name, ProgramFolder());
}

std::vector<std::uint8_t> ReadFile(const std::string& path)
{
    const auto fail = [&] { return std::runtime_error(fmt::format("{} failed on:{}", "ReadFile", path)); };

    std::error_code ec;
    // A folder opens for reading here; it is not a file to read.
    if (std::filesystem::is_directory(path, ec)) throw fail();
    std::ifstream in(path, std::ios::binary | std::ios::ate);
    if (!in.good()) throw fail();
    const std::streamoff size = in.tellg();
    if (!in.good() || size < 0) throw fail();
    std::vector<std::uint8_t> bytes(static_cast<std::size_t>(size));
    in.seekg(0);
    if (!in.good()) throw fail();
    if (size > 0) in.read(reinterpret_cast<char*>(bytes.data()), size);
    if (!in.good()) throw fail();
    return bytes;
}
