// The machine's graphics adapters and the displays they drive, in place of the
// Direct3D 9 adapter list, DXGI's adapters and outputs and the monitors' facts.
//
//     Display::DisplaySet set = Display::ListDisplays();   // /sys/class/drm
//     for (const Display::DisplayRef& d : set.displays)     // numbered as Direct3D 9 did
//         const Display::Output& out = set.Out(d);          // device name, size, refresh
//
// Adapters are the DRM cards under the drm root (card0, card1, ...) in number order,
// read by ListGraphicsCards (Platform/GraphicsCards.h), the same reader that makes
// the WMI layer's video-controller rows: an adapter's description is the text of its
// row's Caption ("NVIDIA GeForce GTX 1070"), its pnpDeviceId that of the row's
// PNPDeviceID, so the run engine can match the two. Outputs are the connectors whose
// status is "connected", in name order, with the monitor's name, preferred size and
// refresh rate read from its EDID. The
// display numbering (`displays`, the "adapter ordinal" of the GPU tests'
// "-adapter:N") puts the primary display first, then the others in adapter and
// output order; the primary display is the first connected output of the first
// card that has one. A machine without a DRM card (a VM, a container) reports one
// software adapter described by the GL renderer string (SoftwareAdapterName),
// driving one display whose size is the desktop's (SDL's current mode), as Windows
// reports its basic display adapter. A program that also asks the WMI layer for
// video controllers hands SoftwareAdapterName to it (SystemRoots::softwareRenderer),
// so that the one row's Caption is the same text.
//
// Reading the list touches only files under the roots (and, for the software
// adapter, a short-lived hidden GL context); it never fails: unreadable files leave
// their fields empty. Pure data afterwards, safe to share between threads.
#pragma once

#include "Platform/GraphicsCards.h"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <future>
#include <string>
#include <vector>

namespace Display
{

struct Output
{
    std::string deviceName{};   // "card0-HDMI-A-1"; "SOFTWARE-1" for the software display
    std::string monitorName{};  // EDID monitor name, "" when none
    std::string manufacturer{}; // EDID three-letter maker id ("DEL"), "" when none
    std::uint32_t width = 0, height = 0, refreshHz = 0; // 0 = unknown
    bool primary = false;
};

struct Adapter
{
    std::string description{}; // "NVIDIA GeForce GTX 1050 Ti" (GraphicsCard::caption), or the GL renderer
    std::string driver{};      // kernel driver ("amdgpu", "i915"), "" for the software adapter
    std::string pnpDeviceId{}; // "PCI\VEN_10DE&DEV_1C82&SUBSYS_...\0000:01:00.0"; "" when not a PCI device
    std::uint32_t vendorId = 0, deviceId = 0;
    std::uint64_t memoryBytes = 0; // dedicated memory where the driver tells it, else 0
    bool software = false;
    std::string devicePath{}; // the card's device file ("/dev/dri/card0"), "" for the software adapter
    std::vector<Output> outputs{};
};

// One entry of the display numbering: which adapter and which of its outputs.
struct DisplayRef
{
    std::uint32_t adapter = 0;
    std::uint32_t output = 0;
};

struct DisplaySet
{
    std::vector<Adapter> adapters;
    std::vector<DisplayRef> displays;

    const Adapter& AdapterOf(const DisplayRef& d) const { return adapters[d.adapter]; }
    const Output& Out(const DisplayRef& d) const { return adapters[d.adapter].outputs[d.output]; }
};

struct DisplayRoots
{
    std::filesystem::path drm = "/sys/class/drm";
    std::filesystem::path pciIds = "/usr/share/misc/pci.ids"; // names of PCI vendors and devices
};

// What the software adapter needs of the GL side: the renderer string and the
// desktop's mode. Returns false when no GL context can be made.
struct SoftwareRenderer
{
    std::string renderer;
    std::uint32_t width = 0, height = 0, refreshHz = 0;
};
using SoftwareProbe = std::function<bool(SoftwareRenderer&)>;

// The probe of the real machine (a hidden GL context, see Platform/Gfx.h); probes once
// per process and gives every later call the first answer.
bool ProbeSoftwareRenderer(SoftwareRenderer& out);

// Starts the real machine's probe on a thread of its own when the machine has no
// DRM card (the only case that asks for it), so that a program can go on with
// other work during the GL start-up; a later ProbeSoftwareRenderer waits for it.
// The returned future is ready when the probe is done (at once when none is needed).
std::future<void> PrefetchSoftwareRenderer(const DisplayRoots& roots = {});

// The software adapter's name: the probe's renderer string, or SoftwareAdapterCaption
// ("Software Renderer") when no GL context can be made.
std::string SoftwareAdapterName(const SoftwareProbe& probe = ProbeSoftwareRenderer);

// Without a card and without a GL context the software adapter is still reported,
// named SoftwareAdapterCaption, so that a display list is never empty.
DisplaySet ListDisplays(const DisplayRoots& roots = {}, const SoftwareProbe& probe = ProbeSoftwareRenderer);

// Monitor facts from an EDID block (128 bytes or more, checksum checked).
struct EdidInfo
{
    std::string monitorName, manufacturer;
    std::uint32_t width = 0, height = 0, refreshHz = 0; // of the preferred timing
};
bool ParseEdid(const std::vector<std::uint8_t>& edid, EdidInfo& out);

} // namespace Display
