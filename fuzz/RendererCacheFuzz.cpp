// The software renderer's name cache as read back: any file text gives a name only
// when it is ours and every key fact holds; a name it gives is one line, and a
// file of the same facts naming it reads back as the same name. The driver files'
// descriptions are faked from their paths, so that no file system is read.
#include "Platform/RendererCache.h"

#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

namespace
{
// "file 7 1700000000000000000 42 <path>" for paths under /usr/lib, nothing otherwise.
std::optional<std::string> Describe(const std::filesystem::path& path)
{
    if (!path.string().starts_with("/usr/lib/")) return std::nullopt;
    return "file 7 1700000000000000000 42 " + path.string();
}

std::string CacheText(const std::string& name, const RendererKeyFacts& facts)
{
    std::string text = "QRX software renderer 1\nname " + name + "\ncpu " + facts.processor + "\n";
    for (const std::string& variable : facts.environment)
        text += "env " + variable + "\n";
    return text + *Describe("/usr/lib/x86_64-linux-gnu/dri/swrast_dri.so") + "\n";
}
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    static const RendererKeyFacts facts{"Example CPU @ 3.00GHz | fpu sse avx2",
                                        {"GALLIUM_DRIVER=llvmpipe", "LP_NATIVE_VECTOR_WIDTH=256"}};
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const std::optional<std::string> name = ParseRendererCache(text, facts, Describe);
    if (!name) return 0;
    if (name->empty() || name->find('\n') != std::string::npos) std::abort();
    // A file of the same facts that names it reads back as the same name.
    if (ParseRendererCache(CacheText(*name, facts), facts, Describe) != name) std::abort();
    return 0;
}
