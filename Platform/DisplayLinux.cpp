// Adapters and displays from the DRM class folder of sysfs.
#include "Platform/Display.h"

#include "Core/TextUtils.h"
#include "Platform/Gfx.h"

#include <algorithm>
#include <cmath>
#include <fmt/format.h>
#include <fstream>
#include <iterator>
#include <regex>
#include <sstream>

namespace Display
{
namespace
{

namespace fs = std::filesystem;

std::string ReadText(const fs::path& path)
{
    std::ifstream in(path, std::ios::binary);
    if (!in) return {};
    std::ostringstream text;
    text << in.rdbuf();
    return TrimCopy(text.str());
}

std::vector<std::uint8_t> ReadBytes(const fs::path& path)
{
    std::ifstream in(path, std::ios::binary);
    if (!in) return {};
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Leading number of a text, 0 when there is none; base 16 also takes a "0x" prefix.
std::uint32_t ParseNumber(const std::string& text, int base)
{
    try
    {
        return static_cast<std::uint32_t>(std::stoul(text, nullptr, base));
    }
    catch (const std::exception&)
    {
        return 0;
    }
}

// "Vendor Device" from a pci.ids file; empty when the vendor is not listed.
std::string PciName(const fs::path& pciIds, std::uint32_t vendor, std::uint32_t device)
{
    std::ifstream in(pciIds);
    if (!in) return {};
    const std::string vendorKey = fmt::format("{:04x}  ", vendor);
    const std::string deviceKey = fmt::format("\t{:04x}  ", device);
    std::string line, vendorName;
    while (std::getline(in, line))
    {
        if (vendorName.empty())
        {
            if (line.rfind(vendorKey, 0) == 0) vendorName = TrimCopy(line.substr(vendorKey.size()));
            continue;
        }
        if (!line.empty() && line[0] != '\t' && line[0] != '#') break; // the next vendor
        if (line.rfind(deviceKey, 0) == 0) return vendorName + " " + TrimCopy(line.substr(deviceKey.size()));
    }
    return vendorName;
}

void ReadCard(const fs::path& card, const DisplayRoots& roots, Adapter& a)
{
    const fs::path device = card / "device";
    std::uint32_t subVendor = 0, subDevice = 0, revision = 0;
    bool pci = false;
    std::istringstream uevent(ReadText(device / "uevent"));
    for (std::string line; std::getline(uevent, line);)
    {
        const auto eq = line.find('=');
        if (eq == std::string::npos) continue;
        const std::string key = line.substr(0, eq), value = TrimCopy(line.substr(eq + 1));
        if (key == "DRIVER") a.driver = value;
        if (key == "PCI_ID" || key == "PCI_SUBSYS_ID")
        {
            const auto colon = value.find(':');
            if (colon == std::string::npos) continue;
            const std::uint32_t hi = ParseNumber(value.substr(0, colon), 16),
                                lo = ParseNumber(value.substr(colon + 1), 16);
            if (key == "PCI_ID")
            {
                a.vendorId = hi;
                a.deviceId = lo;
                pci = true;
            }
            else
            {
                subVendor = hi;
                subDevice = lo;
            }
        }
    }
    revision = ParseNumber(ReadText(device / "revision"), 16);
    a.memoryBytes = std::strtoull(ReadText(device / "mem_info_vram_total").c_str(), nullptr, 10);
    if (pci)
    {
        a.pnpDeviceId = fmt::format("PCI\\VEN_{:04X}&DEV_{:04X}&SUBSYS_{:04X}{:04X}&REV_{:02X}", a.vendorId,
                                    a.deviceId, subDevice, subVendor, revision);
        a.description = PciName(roots.pciIds, a.vendorId, a.deviceId);
        if (a.description.empty())
            a.description = fmt::format("PCI display adapter {:04x}:{:04x}", a.vendorId, a.deviceId);
    }
    else
        a.description = a.driver.empty() ? "Display adapter" : a.driver + " display adapter";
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
    if (out.width == 0)
    {
        // The kernel lists the preferred mode first, as "1920x1080" (no rate).
        std::istringstream modes(ReadText(connector / "modes"));
        std::string first;
        std::getline(modes, first);
        const auto x = first.find('x');
        if (x != std::string::npos)
        {
            out.width = ParseNumber(first.substr(0, x), 10);
            out.height = ParseNumber(first.substr(x + 1), 10);
        }
    }
    return out;
}

} // namespace

bool ParseEdid(const std::vector<std::uint8_t>& e, EdidInfo& out)
{
    static constexpr std::uint8_t header[8] = {0x00, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x00};
    if (e.size() < 128 || !std::equal(std::begin(header), std::end(header), e.begin())) return false;
    unsigned sum = 0;
    for (std::size_t i = 0; i < 128; ++i)
        sum += e[i];
    if (sum % 256 != 0) return false;
    out = {};
    const unsigned id = (e[8] << 8) | e[9];
    for (int shift : {10, 5, 0})
    {
        const unsigned letter = (id >> shift) & 0x1F;
        if (letter >= 1 && letter <= 26) out.manufacturer += static_cast<char>('A' + letter - 1);
    }
    bool timing = false;
    for (std::size_t at = 54; at + 18 <= 126; at += 18)
    {
        const std::uint8_t* d = &e[at];
        const unsigned clock = d[0] | (d[1] << 8); // 10 kHz units
        if (clock != 0)
        {
            if (timing) continue; // the first detailed timing is the preferred mode
            timing = true;
            const unsigned ha = d[2] | ((d[4] & 0xF0) << 4), hb = d[3] | ((d[4] & 0x0F) << 8);
            const unsigned va = d[5] | ((d[7] & 0xF0) << 4), vb = d[6] | ((d[7] & 0x0F) << 8);
            out.width = ha;
            out.height = va;
            const double total = static_cast<double>(ha + hb) * (va + vb);
            if (total > 0) out.refreshHz = static_cast<std::uint32_t>(std::lround(clock * 10000.0 / total));
        }
        else if (d[3] == 0xFC)
        {
            std::string name;
            for (int i = 5; i < 18 && d[i] != 0x0A; ++i)
                name += static_cast<char>(d[i]);
            out.monitorName = TrimCopy(name);
        }
    }
    return true;
}

bool ProbeSoftwareRenderer(SoftwareRenderer& out)
{
    Gfx::RendererProbe probe;
    if (!Gfx::ProbeRenderer(probe)) return false;
    out.renderer = probe.renderer;
    out.width = probe.displayWidth;
    out.height = probe.displayHeight;
    out.refreshHz = probe.refreshHz;
    return true;
}

DisplaySet ListDisplays(const DisplayRoots& roots, const SoftwareProbe& probe)
{
    DisplaySet set;
    std::vector<std::pair<std::uint32_t, fs::path>> cards;
    std::vector<fs::path> connectors;
    std::error_code ec;
    static const std::regex cardName("card([0-9]+)");
    for (const auto& entry : fs::directory_iterator(roots.drm, ec))
    {
        const std::string name = entry.path().filename().string();
        std::smatch m;
        if (std::regex_match(name, m, cardName))
            cards.emplace_back(ParseNumber(m[1], 10), entry.path());
        else if (name.rfind("card", 0) == 0 && name.find('-') != std::string::npos)
            connectors.push_back(entry.path());
    }
    std::sort(cards.begin(), cards.end());
    std::sort(connectors.begin(), connectors.end());
    for (const auto& [number, path] : cards)
    {
        Adapter a;
        ReadCard(path, roots, a);
        const std::string prefix = path.filename().string() + "-";
        for (const fs::path& c : connectors)
        {
            // The connectors of a card also sit inside its own folder; the class
            // folder's links are named "cardN-<connector>".
            if (c.filename().string().rfind(prefix, 0) != 0) continue;
            if (ReadText(c / "status") != "connected") continue;
            a.outputs.push_back(ReadConnector(c));
        }
        set.adapters.push_back(std::move(a));
    }
    if (set.adapters.empty())
    {
        Adapter a;
        a.software = true;
        SoftwareRenderer r;
        a.description = probe && probe(r) && !r.renderer.empty() ? r.renderer : "Software renderer";
        Output out;
        out.deviceName = "SOFTWARE-1";
        out.width = r.width;
        out.height = r.height;
        out.refreshHz = r.refreshHz;
        a.outputs.push_back(out);
        set.adapters.push_back(std::move(a));
    }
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
