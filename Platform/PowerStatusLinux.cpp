/*
 * Goes through the supplies once, noting a battery and a Mains supply that reports offline, and
 * combines the two only after the loop, so the order in which the folder lists them does not
 * matter.
 */
#include "Platform/PowerStatus.h"

#include <filesystem>
#include <fstream>

namespace
{
std::string FirstLine(const std::filesystem::path& path)
{
    std::ifstream in(path);
    std::string text;
    std::getline(in, text);
    return text;
}
} // namespace

std::optional<PowerStatus> ReadPowerStatus(const std::string& root)
{
    const std::filesystem::path folder = root.empty() ? std::filesystem::path("/sys/class/power_supply") : std::filesystem::path(root);
    std::error_code error;
    std::filesystem::directory_iterator entries(folder, error);
    if (error) return std::nullopt;
    PowerStatus status;
    bool mainsOffline = false;
    for (const auto& entry : entries)
    {
        const std::string type = FirstLine(entry.path() / "type");
        // A missing "present" file reads as empty text, which differs from "0", so that battery
        // still counts.
        if (type == "Battery" && FirstLine(entry.path() / "present") != "0")
            status.hasBattery = true;
        else if (type == "Mains" && FirstLine(entry.path() / "online") == "0")
            mainsOffline = true;
    }
    status.onBattery = status.hasBattery && mainsOffline;
    return status;
}
