// What the application makes of the web service's replies, and the PreBench texts
// it exchanges with the service.
//
//     app.OnResponse({GCPostCheckVersion}, body);     // from the exchange's handler
//     std::string pbreq = BuildPreBenchRequest();     // sent with the version check
//     std::string psjt = BuildSelectionPayload();     // "" or "PSJT{...}"
//
// The version-check reply moves the flow on (Welcome, Updating, ServerUpgrading or
// AutoUpgradeFailed), adopts the session cookie as the client token, sets the captcha
// requirement and leaves the PreBench reference values (PreBenchReplyValues). The
// result replies bring the result page's address (SessionFlow::resultLink) and the
// run record, which goes to RunRecordSink. The guest-credentials reply reaches
// ApplyGuestCredentials through the network client.
//
// Main thread only.
#pragma once

#include "Network/NetClient.h"

#include <cstdint>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

// The program version the version check reports ("Version 5.33 ok").
inline constexpr double ProgramVersion = 5.33;

// Where a received run record goes: the run history, once it exists. Until then the
// record is logged as not kept.
extern std::function<void(const std::vector<std::uint8_t>&)> RunRecordSink;

// The PreBench selection rows the user chose ("drive" and "memory"); null or empty
// while there are none. Filled by the PreBench window.
struct PreBenchSelectionValues
{
    nlohmann::json drive;
    nlohmann::json memory;
};
extern PreBenchSelectionValues PreBenchSelections;

// The battery state as the power-status query reports it.
struct PowerStatus
{
    bool hasBattery = false;
    bool onBattery = false;
};
// Reads /sys/class/power_supply (or `root` in its place): a supply of type Battery
// that is present means a battery; AC power is off when a Mains supply reports
// online 0. Nothing when the folder cannot be read.
std::optional<PowerStatus> ReadPowerStatus(const std::string& root = "/sys/class/power_supply");

// {"PBREQ": {"BAT", "CPM", "GPM", "RF", "RPM"}} as compact JSON; records hasBattery.
std::string BuildPreBenchRequest();
// Reads "PBREP" of the version-check reply into PreBenchReplyValues.
void ApplyPreBenchReply(nlohmann::json& reply);
// "PSJT" + {"drive": ..., "memory": ...}, or "" when both are empty.
std::string BuildSelectionPayload();
// The guest credentials of the credentials reply (nothing: not invited).
void ApplyGuestCredentials(std::optional<GuestCredentials> credentials);

// Two hexadecimal digits per byte to the bytes; nothing when the text is not an even
// number of hexadecimal digits.
std::optional<std::vector<std::uint8_t>> HexToBytes(const std::string& text);
