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
#include "Platform/PowerStatus.h"

#include <cstdint>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

// The program version the version check reports ("Version 5.33 ok").
inline constexpr double ProgramVersion = 5.33;

// Where a received run record goes in place of the run history (SaveRunRecord), when
// set; tests collect the records through it.
extern std::function<void(const std::vector<std::uint8_t>&)> RunRecordSink;

// The PreBench selection rows the user chose ("drive" and "memory"); null or empty
// while there are none. Filled by the PreBench window.
struct PreBenchSelectionValues
{
    nlohmann::json drive;
    nlohmann::json memory;
};
extern PreBenchSelectionValues PreBenchSelections;

// {"PBREQ": {"BAT", "CPM", "GPM", "RF", "RPM"}} as compact JSON; records hasBattery.
std::string BuildPreBenchRequest();
// Reads "PBREP" of the version-check reply into PreBenchReplyValues.
void ApplyPreBenchReply(nlohmann::json& reply);
// "PSJT" + {"drive": ..., "memory": ...}, or "" when both are empty.
std::string BuildSelectionPayload();
// The guest credentials of the credentials reply (nothing: not invited).
void ApplyGuestCredentials(std::optional<GuestCredentials> credentials);
