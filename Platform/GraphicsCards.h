// The machine's graphics cards, read in one place so that every layer that names an
// adapter gives a card the same caption and ids: the video-controller rows of
// Platform/WmiProvider.h and the adapters of the display list (Platform/Display.h).
// The run engine's GPU phase matches the two by that caption.
//
//     PciIds names("/usr/share/misc/pci.ids");
//     for (const GraphicsCard& card : ListGraphicsCards("/sys/class/drm", names))
//         ... card.caption, card.pnpDeviceId, card.connectors
//
// A card is a DRM card folder ("cardN") of the drm class folder, in number order. Its
// caption is the short name of its PCI function (AdapterCaption over pci.ids: "NVIDIA
// GeForce GTX 1070"), else its kernel driver's name, else the folder's name.
//
// A machine without a card draws with a software renderer, whose name (the GL
// renderer string, "llvmpipe (LLVM 15.0.6, 256 bits)") is no file fact: the display
// list asks GL for it (Display::SoftwareAdapterName), and the WMI layer, which does
// not link GL, is handed the same function through SystemRoots::softwareRenderer.
// SoftwareAdapterCaption is the name on both sides when GL cannot be asked.
//
// Reads files only; a missing file leaves its field empty. Not thread-safe (PciIds).
#pragma once

#include "Platform/PciIds.h"

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

struct GraphicsCard
{
    std::string name;       // "card0"
    std::string caption;    // "NVIDIA GeForce GTX 1070", else "nouveau", else "card0"
    std::string vendorName; // pci.ids names, "" when not listed
    std::string deviceName;
    std::string driver; // kernel driver ("amdgpu"), "" when none is bound
    // "PCI\VEN_10DE&DEV_1B81&SUBSYS_61733842&REV_A1\0000:01:00.0"; "" when not a PCI device.
    std::string pnpDeviceId;
    std::uint16_t vendorId = 0, deviceId = 0;
    std::uint64_t memoryBytes = 0;       // dedicated memory where the driver tells it, else 0
    std::vector<std::string> connectors; // connected connectors ("card0-DP-1"), in natural name order
};

std::vector<GraphicsCard> ListGraphicsCards(const std::filesystem::path& drmFolder, PciIds& pciIds);

// The software renderer's name when GL cannot be asked for it.
inline constexpr std::string_view SoftwareAdapterCaption = "Software Renderer";
