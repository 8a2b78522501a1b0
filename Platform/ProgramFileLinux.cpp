#include "Platform/ProgramFile.h"

#include <system_error>

const std::filesystem::path& ProgramFilePath()
{
    static const std::filesystem::path path = []
    {
        std::error_code ec;
        auto p = std::filesystem::read_symlink("/proc/self/exe", ec);
        // Without /proc there is nothing better to go on than the current folder.
        return ec ? std::filesystem::current_path() / "program" : p;
    }();
    return path;
}

std::filesystem::path ProgramFolder()
{
    return ProgramFilePath().parent_path();
}
