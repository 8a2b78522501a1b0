// Adapters and displays from the DRM class folder of sysfs.
#include "Platform/Display.h"

#include "Platform/SafeText.h"
#include "Platform/TextUtils.h"
#include "Platform/Gfx.h"
#include "Platform/GraphicsCards.h"
#include "Platform/RendererCache.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <optional>
#include <sstream>

namespace Display
{
namespace
{

namespace fs = std::filesystem;

// The trimming drops the newline that ends a sysfs value. An unreadable file gives the same empty
// text as an empty one.
std::string ReadText(const fs::path& path)
{
    std::ifstream in(path, std::ios::binary);
    if (!in) return {};
    std::ostringstream text;
    text << in.rdbuf();
    return TrimCopy(text.str());
}

// Reads to the end of the stream instead of asking for the size first, since sysfs does not report
// a useful size for its files.
std::vector<std::uint8_t> ReadBytes(const fs::path& path)
{
    std::ifstream in(path, std::ios::binary);
    if (!in) return {};
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Leading number of a text, 0 when there is none.
std::uint32_t ParseNumber(const std::string& text)
{
    // stoul stops at the first non-digit, so "1080i" gives 1080. It throws on text without a
    // number or beyond its range, and both cases become 0.
    try
    {
        return static_cast<std::uint32_t>(std::stoul(text, nullptr, 10));
    }
    catch (const std::exception&)
    {
        return 0;
    }
}

Output ReadConnector(const fs::path& connector)
{
    Output out;
    out.deviceName = connector.filename().string();
    EdidInfo edid;
    if (ParseEdid(ReadBytes(connector / "edid"), edid))
    {
        out.monitorName = edid.monitorName;
        out.manufacturer = edid.manufacturer;
        out.width = edid.width;
        out.height = edid.height;
        out.refreshHz = edid.refreshHz;
    }
    // Reached when the EDID is missing, invalid or without a detailed timing. For "1920x1080" the
    // x is at 4, which gives 1920 and 1080; an empty list leaves the size at 0.
    if (out.width == 0)
    {
        // The kernel lists the preferred mode first, as "1920x1080" (no rate).
        std::istringstream modes(ReadText(connector / "modes"));
        std::string first;
        std::getline(modes, first);
        const auto x = first.find('x');
        if (x != std::string::npos)
        {
            out.width = ParseNumber(first.substr(0, x));
            out.height = ParseNumber(first.substr(x + 1));
        }
    }
    return out;
}

// The software adapter's name; fills `r` with what the probe found.
std::string NameOf(const SoftwareProbe& probe, SoftwareRenderer& r)
{
    // A probe that succeeds with an empty name still leaves its size in `r`, so the caller keeps
    // the mode although the fallback name is used.
    if (probe && probe(r) && !r.renderer.empty()) return r.renderer;
    return std::string(SoftwareAdapterCaption);
}

} // namespace

bool ParseEdid(const std::vector<std::uint8_t>& e, EdidInfo& out)
{
    static constexpr std::uint8_t header[8] = {0x00, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x00};
    // `out` is touched only after the length, header and checksum tests, so a rejected block
    // leaves the caller's values alone.
    if (e.size() < 128 || !std::equal(std::begin(header), std::end(header), e.begin())) return false;
    unsigned sum = 0;
    for (std::size_t i = 0; i < 128; ++i)
        sum += e[i];
    // The last byte of the block is chosen so that its 128 bytes add up to a multiple of 256.
    if (sum % 256 != 0) return false;
    out = {};
    // Three letters of five bits each, with 1 for A. Bytes 0x10 0xAC give 4, 5 and 12, which is
    // "DEL"; values outside 1 to 26 are dropped.
    const unsigned id = (e[8] << 8) | e[9];
    for (int shift : {10, 5, 0})
    {
        const unsigned letter = (id >> shift) & 0x1F;
        if (letter >= 1 && letter <= 26) out.manufacturer += static_cast<char>('A' + letter - 1);
    }
    bool timing = false;
    // Four descriptors of 18 bytes start at 54, 72, 90 and 108. A nonzero pixel clock marks a
    // timing, zero marks another kind of descriptor.
    for (std::size_t at = 54; at + 18 <= 126; at += 18)
    {
        const std::uint8_t* d = &e[at];
        const unsigned clock = d[0] | (d[1] << 8); // 10 kHz units
        if (clock != 0)
        {
            if (timing) continue; // the first detailed timing is the preferred mode
            timing = true;
            // The upper four bits of each size sit in a shared byte. With d[2] = 0x80, d[3] = 0x18
            // and d[4] = 0x71 the active width is 0x780 = 1920 and the blanking 0x118 = 280.
            const unsigned ha = d[2] | ((d[4] & 0xF0) << 4), hb = d[3] | ((d[4] & 0x0F) << 8);
            const unsigned va = d[5] | ((d[7] & 0xF0) << 4), vb = d[6] | ((d[7] & 0x0F) << 8);
            out.width = ha;
            out.height = va;
            const double total = static_cast<double>(ha + hb) * (va + vb);
            // Pixel clock divided by the pixels of a whole frame, blanking included. A clock of
            // 14850 with 2200 x 1125 gives 148500000 / 2475000 = 60 Hz.
            if (total > 0) out.refreshHz = static_cast<std::uint32_t>(std::lround(clock * 10000.0 / total));
        }
        else if (d[3] == 0xFC)
        {
            // The name takes up to 13 bytes and ends early at a line feed.
            std::string name;
            for (int i = 5; i < 18 && d[i] != 0x0A; ++i)
                name += static_cast<char>(d[i]);
            // The monitor's firmware text reaches JSON: stray bytes become U+FFFD.
            out.monitorName = ValidUtf8(TrimCopy(name));
        }
    }
    return true;
}

// The static's initialiser runs in one thread while other callers wait for it, which is how a call
// made after PrefetchSoftwareRenderer joins the probe already under way. A probe that failed is
// remembered as well and not tried again.
bool ProbeSoftwareRenderer(SoftwareRenderer& out)
{
    // A hidden context costs a GL start-up; the renderer cannot change while a program
    // runs, so every caller of the process shares the first answer.
    // Without a display there is no display mode to ask for, only the name, and that
    // is kept between runs while the driver, the processor and the driver's
    // environment stay the same.
    static const std::optional<SoftwareRenderer> probed = []() -> std::optional<SoftwareRenderer>
    {
        const bool display = std::getenv("DISPLAY") || std::getenv("WAYLAND_DISPLAY");
        const fs::path cache = display ? fs::path() : RendererCacheFile();
        const RendererKeyFacts facts = cache.empty() ? RendererKeyFacts{} : CurrentRendererKeyFacts();
        // A cached answer carries just the name, so width, height and rate stay 0.
        if (!cache.empty())
            if (std::optional<std::string> name = ReadCachedRenderer(cache, facts)) return SoftwareRenderer{*name};
        Gfx::RendererProbe probe;
        if (!Gfx::ProbeRenderer(probe)) return std::nullopt;
        if (!cache.empty())
            WriteCachedRenderer(cache, probe.renderer, {probe.driverFiles.begin(), probe.driverFiles.end()}, facts);
        return SoftwareRenderer{probe.renderer, probe.displayWidth, probe.displayHeight, probe.refreshHz};
    }();
    if (!probed) return false;
    out = *probed;
    return true;
}

std::future<void> PrefetchSoftwareRenderer(const DisplayRoots& roots)
{
    PciIds names(roots.pciIds);
    if (!ListGraphicsCards(roots.drm, names).empty())
    {
        // A future from a promise does not block when it is destroyed, and this one is ready at
        // once.
        std::promise<void> none;
        none.set_value();
        return none.get_future();
    }
    // The destructor of a future from std::async waits for its task. A caller that drops the
    // result straight away therefore waits for the whole probe.
    return std::async(std::launch::async, []
                      {
                          SoftwareRenderer r;
                          ProbeSoftwareRenderer(r);
                      });
}

std::string SoftwareAdapterName(const SoftwareProbe& probe)
{
    SoftwareRenderer r;
    return NameOf(probe, r);
}

DisplaySet ListDisplays(const DisplayRoots& roots, const SoftwareProbe& probe)
{
    DisplaySet set;
    PciIds names(roots.pciIds);
    for (const GraphicsCard& card : ListGraphicsCards(roots.drm, names))
    {
        Adapter a;
        a.description = card.caption;
        a.driver = card.driver;
        a.pnpDeviceId = card.pnpDeviceId;
        a.vendorId = card.vendorId;
        a.deviceId = card.deviceId;
        a.memoryBytes = card.memoryBytes;
        a.devicePath = "/dev/dri/" + card.name;
        for (const std::string& connector : card.connectors)
            a.outputs.push_back(ReadConnector(roots.drm / connector));
        set.adapters.push_back(std::move(a));
    }
    // The software adapter stands in when no card was found at all; cards without a connected
    // output do not bring it in.
    if (set.adapters.empty())
    {
        Adapter a;
        a.software = true;
        SoftwareRenderer r;
        a.description = NameOf(probe, r);
        Output out;
        out.deviceName = "SOFTWARE-1";
        out.width = r.width;
        out.height = r.height;
        out.refreshHz = r.refreshHz;
        a.outputs.push_back(out);
        set.adapters.push_back(std::move(a));
    }
    // The primary output goes in first and the second pass skips it. With no output on adapter 0
    // and two on adapter 1, `displays` becomes {1,0}, {1,1}.
    bool primaryFound = false;
    for (std::uint32_t i = 0; i < set.adapters.size() && !primaryFound; ++i)
        if (!set.adapters[i].outputs.empty())
        {
            set.adapters[i].outputs[0].primary = true;
            set.displays.push_back({i, 0});
            primaryFound = true;
        }
    for (std::uint32_t i = 0; i < set.adapters.size(); ++i)
        for (std::uint32_t j = 0; j < set.adapters[i].outputs.size(); ++j)
            if (!set.adapters[i].outputs[j].primary) set.displays.push_back({i, j});
    return set;
}

} // namespace Display
