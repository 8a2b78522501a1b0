// The software renderer's name cache: a small text file in the user's cache folder.
//
//     QRX software renderer 1
//     name llvmpipe (LLVM 15.0.6, 256 bits)
//     cpu <model name> | <flags>
//     env GALLIUM_DRIVER=llvmpipe            (one line per variable that is set)
//     file <size> <mtime ns> <inode> <path>  (one line per driver library)
#include "Platform/RendererCache.h"

#include "Platform/AtomicFile.h"

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <pwd.h>
#include <set>
#include <sstream>
#include <sys/stat.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace
{

// ParseRendererCache wants this exact first line, so changing it makes existing cache files read
// as no name.
constexpr const char* Header = "QRX software renderer 1";

// The variables that choose or tune the GL driver, and so may change its name.
constexpr const char* DriverVariables[] = {
    "GALLIUM_DRIVER",        "LIBGL_ALWAYS_SOFTWARE",     "LP_NATIVE_VECTOR_WIDTH",
    "MESA_LOADER_DRIVER_OVERRIDE", "LIBGL_DRIVERS_PATH", "__EGL_VENDOR_LIBRARY_FILENAMES",
    "__EGL_VENDOR_LIBRARY_DIRS", "EGL_PLATFORM",          "LD_LIBRARY_PATH",
    "LD_PRELOAD",
};

// Picks driver libraries by place or by name: a ".so" file directly in a folder called "dri", or
// one whose name starts with a listed prefix. ".so" may stand anywhere in the name, so versioned
// names such as "libLLVM-15.so.1" match.
bool IsDriverLibrary(const fs::path& path)
{
    const std::string name = path.filename().string();
    if (name.find(".so") == std::string::npos) return false;
    if (path.parent_path().filename() == "dri") return true;
    for (const char* prefix : {"libLLVM", "libEGL_", "libGLX_", "libglapi", "libgallium", "libgbm"})
        if (name.rfind(prefix, 0) == 0) return true;
    return false;
}

// Makes the line that is both stored and later compared as text, so a change in its format makes
// existing caches stale. stat follows symbolic links, so the numbers are those of the target while
// the path stays as given.
std::optional<std::string> DescribeFile(const fs::path& path)
{
    struct stat st{};
    if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
    // Whole nanoseconds, so two changes within one second still differ: 2 s and 5 ns give
    // 2000000005.
    const long long mtime = static_cast<long long>(st.st_mtim.tv_sec) * 1000000000LL + st.st_mtim.tv_nsec;
    std::ostringstream line;
    line << "file " << static_cast<unsigned long long>(st.st_size) << ' ' << mtime << ' '
         << static_cast<unsigned long long>(st.st_ino) << ' ' << path.string();
    return line.str();
}

bool OneLine(const std::string& text) { return text.find_first_of("\r\n") == std::string::npos; }

} // namespace

RendererKeyFacts CurrentRendererKeyFacts()
{
    RendererKeyFacts facts;
    std::ifstream cpuinfo("/proc/cpuinfo");
    std::string line, model, flags;
    // /proc/cpuinfo repeats its block for each logical processor; reading stops once both fields
    // are filled, normally within the first block.
    while (std::getline(cpuinfo, line) && (model.empty() || flags.empty()))
    {
        const auto colon = line.find(':');
        if (colon == std::string::npos) continue;
        // Cuts the padding before the colon: "model name", tab, ": X" gives the key "model name",
        // and the value starts two characters after the colon, at "X".
        const std::string key = line.substr(0, line.find_last_not_of(" \t", colon - 1) + 1);
        const std::string value = colon + 2 <= line.size() ? line.substr(colon + 2) : std::string();
        if (key == "model name" && model.empty()) model = value;
        if (key == "flags" && flags.empty()) flags = value;
    }
    facts.processor = model + " | " + flags;
    // The variables are collected in the table's order, and ParseRendererCache compares them by
    // position, so reordering the table can make a stored cache stale.
    for (const char* name : DriverVariables)
        if (const char* value = std::getenv(name)) facts.environment.push_back(std::string(name) + "=" + value);
    return facts;
}

std::vector<fs::path> LoadedDriverFiles()
{
    // A library is mapped in several segments, each with its own line; the set keeps one entry per
    // path and sorts them.
    std::set<fs::path> files;
    std::ifstream maps("/proc/self/maps");
    std::string line;
    while (std::getline(maps, line))
    {
        const auto slash = line.find('/');
        if (slash == std::string::npos) continue;
        // The path is the last field of the line and may hold spaces, so everything from the first
        // slash is taken. A library removed since loading carries a " (deleted)" suffix here, so
        // describing it normally fails and WriteCachedRenderer stores nothing.
        const fs::path path = line.substr(slash);
        if (IsDriverLibrary(path)) files.insert(path);
    }
    return {files.begin(), files.end()};
}

fs::path RendererCacheFile()
{
    fs::path base;
    // A relative XDG_CACHE_HOME is ignored, and HOME is held to the same rule before the password
    // database is asked.
    if (const char* cache = std::getenv("XDG_CACHE_HOME"); cache && cache[0] == '/')
        base = cache;
    else
    {
        const char* home = std::getenv("HOME");
        if (!home || home[0] != '/')
        {
            const passwd* entry = ::getpwuid(::getuid());
            home = entry ? entry->pw_dir : nullptr;
        }
        // The empty path tells ReadCachedRenderer and WriteCachedRenderer to do nothing.
        if (!home || home[0] != '/') return {};
        base = fs::path(home) / ".cache";
    }
    return base / "QRX" / "software-renderer";
}

std::optional<std::string> ParseRendererCache(std::string_view text, const RendererKeyFacts& facts,
                                              const DescribeDriverFile& describe)
{
    std::istringstream in{std::string(text)};
    std::string line;
    if (!std::getline(in, line) || line != Header) return std::nullopt;

    std::string name;
    bool processorSeen = false;
    std::size_t variables = 0, files = 0;
    while (std::getline(in, line))
    {
        const auto space = line.find(' ');
        const std::string kind = line.substr(0, space);
        const std::string rest = space == std::string::npos ? std::string() : line.substr(space + 1);
        if (kind == "name")
            name = rest;
        else if (kind == "cpu")
        {
            if (rest != facts.processor) return std::nullopt;
            processorSeen = true;
        }
        else if (kind == "env")
        {
            // The count is checked before indexing. A variable changed, added or removed before
            // this position shows up here as a mismatch.
            if (variables >= facts.environment.size() || facts.environment[variables] != rest) return std::nullopt;
            ++variables;
        }
        else if (kind == "file")
        {
            // "file <size> <mtime> <inode> <path>": the path is what follows the third number.
            std::istringstream fields(rest);
            std::string size, mtime, inode;
            fields >> size >> mtime >> inode;
            std::string path;
            std::getline(fields >> std::ws, path);
            // Compares the whole line, so one test covers size, time, inode and path; a file that
            // is gone yields nothing, which never equals a line.
            if (path.empty() || describe(path) != line) return std::nullopt;
            ++files;
        }
        else
            return std::nullopt;
    }
    // The loop rejects wrong lines, this rejects absent ones. With two variables set now and one
    // "env" line stored, the count is 1 against 2 and the cache is stale; a cache without "file"
    // lines would not notice a driver update.
    if (name.empty() || !processorSeen || variables != facts.environment.size() || files == 0) return std::nullopt;
    return name;
}

std::optional<std::string> ReadCachedRenderer(const fs::path& file, const RendererKeyFacts& facts)
{
    if (file.empty()) return std::nullopt;
    std::ifstream in(file, std::ios::binary);
    if (!in) return std::nullopt;
    std::ostringstream text;
    text << in.rdbuf();
    return ParseRendererCache(text.str(), facts, DescribeFile);
}

bool WriteCachedRenderer(const fs::path& file, const std::string& name, const std::vector<fs::path>& driverFiles,
                         const RendererKeyFacts& facts)
{
    // A line break inside a field would split it into extra lines that the parser reads as
    // separate entries, so such text is refused. An empty driver list is refused because the
    // parser would reject the result.
    if (file.empty() || name.empty() || !OneLine(name) || !OneLine(facts.processor) || driverFiles.empty())
        return false;
    std::ostringstream text;
    text << Header << '\n' << "name " << name << '\n' << "cpu " << facts.processor << '\n';
    for (const std::string& variable : facts.environment)
    {
        if (!OneLine(variable)) return false;
        text << "env " << variable << '\n';
    }
    for (const fs::path& path : driverFiles)
    {
        // Files are described before anything on disk is touched, so a failure here leaves the old
        // cache as it was.
        const std::optional<std::string> described = DescribeFile(path);
        if (!described || !OneLine(path.string())) return false;
        text << *described << '\n';
    }
    std::error_code error;
    fs::create_directories(file.parent_path(), error);
    if (error) return false;
    // Also sets the mode of a folder that existed before.
    fs::permissions(file.parent_path(), fs::perms::owner_all, fs::perm_options::replace, error);
    return WriteFileAtomically(file, text.str(), 0600);
}
