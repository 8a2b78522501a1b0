/*
 * Lists the DRM class folder once and builds one GraphicsCard from the attribute files behind each
 * card's "device" link. The one sorted listing serves twice, to find the cards and to find each
 * card's connectors. PCI ids lead to names and names to the caption, so the ids must be read
 * before the caption is made.
 */
#include "Platform/GraphicsCards.h"

#include "Platform/LinuxFiles.h"

#include <algorithm>
#include <fmt/format.h>

namespace fs = std::filesystem;

namespace
{
// "card10" passes; the connector "card0-DP-1" fails because "0-DP-1" is not all digits.
bool IsCardName(const std::string& name)
{
    return name.starts_with("card") && LinuxFiles::AllDigits(std::string_view(name).substr(4));
}
} // namespace

std::vector<GraphicsCard> ListGraphicsCards(const fs::path& drmFolder, PciIds& pciIds)
{
    std::vector<std::string> entries = LinuxFiles::ListFolder(drmFolder);
    // Natural order puts card2 before card10, and the connectors inherit it.
    std::sort(entries.begin(), entries.end(),
              [](const std::string& a, const std::string& b) { return LinuxFiles::NaturalLess(a, b); });

    std::vector<GraphicsCard> cards;
    for (const std::string& entry : entries)
    {
        if (!IsCardName(entry)) continue;
        GraphicsCard card;
        card.name = entry;
        const fs::path device = drmFolder / entry / "device";
        const auto vendor = LinuxFiles::ReadNumber(device / "vendor", 16);
        const auto product = LinuxFiles::ReadNumber(device / "device", 16);
        // Without both ids the names and pnpDeviceId stay empty.
        if (vendor && product)
        {
            card.vendorId = static_cast<std::uint16_t>(*vendor);
            card.deviceId = static_cast<std::uint16_t>(*product);
            card.vendorName = pciIds.VendorName(card.vendorId);
            card.deviceName = pciIds.DeviceName(card.vendorId, card.deviceId);
            std::error_code error;
            // The link resolves to the PCI slot's folder, "0000:01:00.0". With the error code a
            // failure gives an empty slot instead of an exception.
            const std::string slot = fs::canonical(device, error).filename().string();
            // The subsystem's device comes before its vendor: 6173 and 3842 make SUBSYS_61733842.
            card.pnpDeviceId = fmt::format(
                "PCI\\VEN_{:04X}&DEV_{:04X}&SUBSYS_{:04X}{:04X}&REV_{:02X}\\{}", card.vendorId, card.deviceId,
                LinuxFiles::ReadNumber(device / "subsystem_device", 16).value_or(0),
                LinuxFiles::ReadNumber(device / "subsystem_vendor", 16).value_or(0),
                LinuxFiles::ReadNumber(device / "revision", 16).value_or(0), slot);
        }
        card.driver = LinuxFiles::LinkTargetName(device / "driver");
        card.caption = AdapterCaption(card.vendorName, card.deviceName);
        if (card.caption.empty()) card.caption = card.driver.empty() ? entry : card.driver;
        card.memoryBytes = LinuxFiles::ReadNumber(device / "mem_info_vram_total").value_or(0);
        // The class folder links each connector as "cardN-<connector>".
        for (const std::string& connector : entries)
            if (connector.starts_with(entry + "-") &&
                LinuxFiles::ReadAttribute(drmFolder / connector / "status") == "connected")
                card.connectors.push_back(connector);
        cards.push_back(std::move(card));
    }
    return cards;
}
