// The walk over the processes' open DRM device files that gives the graphics engines'
// busy times: three processes of two descriptors each, whose link targets and fdinfo
// texts come from the input in that order (target, fdinfo, target, ...), separated by
// zero bytes; the first byte says which DRM device entries exist. The tree is this
// process's own (in /dev/shm). The walk finds no engines without a card, and
// otherwise each client once, named by its process, from a descriptor of a
// /dev/dri/ device, with the time its fdinfo gives.
#include "FuzzScratch.h"
#include "Platform/LoadSources.h"

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <string_view>

namespace
{
namespace fs = std::filesystem;

constexpr const char* Pids[] = {"7", "42", "4194304"};
constexpr const char* Fds[] = {"3", "12"};
constexpr const char* Devices[] = {"card0", "card1-DP-2", "renderD128", "card12"};

struct Tree
{
    FuzzScratch scratch{"fdinfo"};
    const fs::path& root = scratch.Path();
    Tree()
    {
        for (const char* pid : Pids)
        {
            fs::create_directories(root / "proc" / pid / "fd");
            fs::create_directories(root / "proc" / pid / "fdinfo");
        }
        fs::create_directories(root / "proc/self");
        fs::create_directories(root / "sys/class/drm");
    }
};

const fs::path& Root()
{
    static const Tree tree;
    return tree.root;
}
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size < 1) return 0;
    const fs::path& root = Root();
    std::error_code ignored;
    bool card = false;
    for (std::size_t i = 0; i < std::size(Devices); ++i)
    {
        const fs::path entry = root / "sys/class/drm" / Devices[i];
        fs::remove(entry, ignored);
        if (data[0] & (1u << i))
        {
            fs::create_directory(entry, ignored);
            card = card || (std::string_view(Devices[i]).starts_with("card") &&
                            std::string_view(Devices[i]).find('-') == std::string_view::npos);
        }
    }
    std::string_view rest(reinterpret_cast<const char*>(data + 1), size - 1);
    std::set<std::string> devices; // "<pid>/<fd>" of descriptors of a /dev/dri/ device with an fdinfo
    for (const char* pid : Pids)
        for (const char* fd : Fds)
        {
            const fs::path link = root / "proc" / pid / "fd" / fd;
            const fs::path info = root / "proc" / pid / "fdinfo" / fd;
            fs::remove(link, ignored);
            const std::string target(NextPiece(rest));
            const std::string_view text = NextPiece(rest);
            if (!target.empty()) fs::create_symlink(target, link, ignored);
            std::ofstream(info, std::ios::binary | std::ios::trunc)
                .write(text.data(), static_cast<std::streamsize>(text.size()));
            if (!ignored && !target.empty() && target.starts_with("/dev/dri/"))
                devices.insert(std::string(pid) + "/" + fd);
        }

    LoadRoots roots;
    roots.proc = root / "proc";
    roots.sys = root / "sys";
    const auto engines = ReadGpuEngineTimes(roots);
    if (engines.has_value() != card) __builtin_trap();
    if (!engines) return 0;
    std::set<std::string> keys;
    for (const GpuEngineTime& engine : *engines)
    {
        if (!keys.insert(engine.key).second) __builtin_trap();
        const std::string pid = std::to_string(engine.pid);
        if (!engine.key.starts_with(pid + ":")) __builtin_trap();
        bool fromDevice = false;
        for (const char* fd : Fds)
            fromDevice = fromDevice || devices.contains(pid + "/" + fd);
        if (!fromDevice) __builtin_trap();
    }
    if (engines->size() > std::size(Pids) * std::size(Fds)) __builtin_trap();
    return 0;
}
