// The power-status query in place of GetSystemPowerStatus: whether the PC has a
// battery and whether it runs on it.
//
//     std::optional<PowerStatus> power = ReadPowerStatus();   // nothing: unreadable
//
// Reads the kernel's power-supply class folder (or `root` in its place): a supply of
// type Battery that is present means a battery; the PC runs on it when a Mains supply
// reports online 0. Reads files on every call; thread-safe.
#pragma once

#include <optional>
#include <string>

struct PowerStatus
{
    bool hasBattery = false;
    bool onBattery = false;
};

std::optional<PowerStatus> ReadPowerStatus(const std::string& root = {});
