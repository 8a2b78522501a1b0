#include "Network/Update.h"

#include "Platform/AtomicFile.h"
#include "Platform/Process.h"

#include <optional>
#include <stdexcept>

namespace
{
std::optional<std::string>& InstallFolder()
{
    static std::optional<std::string> folder;
    return folder;
}
} // namespace

std::string InstallDirectory()
{
    auto& folder = InstallFolder();
    if (!folder) folder = Platform::ExecutableFolder().generic_string() + "/";
    return *folder;
}

void SetInstallDirectory(const std::string& folder)
{
    InstallFolder() = folder.ends_with('/') ? folder : folder + "/";
}

void WriteFileBytes(const std::vector<std::uint8_t>& bytes, const std::string& path)
{
    if (bytes.empty()) return;
    std::string error;
    const std::string_view text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    if (!WriteFileAtomically(path, text, 0644, &error))
        throw std::runtime_error("cannot write " + path + ": " + error);
}
