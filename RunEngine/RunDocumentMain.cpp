// QRXRunDocument: prints a run's result document as indented JSON.
// Usage: QRXRunDocument [result file]
// Without a file it reads the result file of the run engine below its own folder
// ("App/RunEngine/rawresults.dat", or in the user's state folder where the engine's
// folder cannot be written: Platform/UserFolders.h). Exit code 0 when the document
// was printed, 1 with a message otherwise.

#include "Core/ResultFile.h"
#include "Platform/CommandLine.h"
#include "Platform/Process.h"
#include "Platform/UserFolders.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <exception>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <system_error>

namespace
{
constexpr std::string_view Usage = "QRXRunDocument [result file]  (default: the run engine's last rawresults.dat)";
} // namespace

int main(int argc, char** argv)
{
    const std::vector<std::string> arguments(argv + 1, argv + argc);
    if (AsksForHelp(arguments)) return PrintUsage(Usage);
    if (arguments.size() > 1)
        return RefuseCommandLine("QRXRunDocument", "one result file at most", Usage, 1);
    if (arguments.size() == 1 && arguments[0].starts_with('-') && !std::filesystem::exists(arguments[0]))
        return RefuseCommandLine("QRXRunDocument", arguments, Usage, 1);
    // Where the engine beside this program writes (its own folder, or the user's
    // state folder when that cannot be written).
    const std::filesystem::path path =
        arguments.size() == 1
            ? std::filesystem::path(arguments[0])
            : EngineResultFolder(Platform::ExecutableFolder() / "App" / "RunEngine") / std::string(ResultFileName);
    errno = 0;
    std::ifstream in(path, std::ios::binary);
    const int openError = errno;
    if (!in && arguments.empty() && !std::filesystem::exists(path))
    {
        std::cerr << "QRXRunDocument: no result file yet (" << path.string()
                  << "): a run of the benchmarks leaves one there (Tarvoset, or TarvosetRunEngine start1111)\n";
        return 1;
    }
    const auto cannotRead = [&](int error)
    {
        std::cerr << "QRXRunDocument: cannot read " << path.string() << ": "
                  << (error != 0 ? std::strerror(error) : "not readable") << "\n";
        return 1;
    };
    if (!in) return cannotRead(openError);
    // A folder opens like a file; only reading it fails.
    std::error_code ignored;
    if (std::filesystem::is_directory(path, ignored)) return cannotRead(EISDIR);
    std::string content;
    try
    {
        content.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    catch (const std::ios_base::failure&)
    {
        return cannotRead(errno);
    }
    try
    {
        std::cout << ReadableRunDocument(content);
    }
    catch (const std::exception& e)
    {
        std::cerr << "QRXRunDocument: " << path.string() << ": " << e.what() << "\n";
        return 1;
    }
    return 0;
}
