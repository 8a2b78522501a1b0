// What drive discovery reads of the disks and USB devices beside the WMI-style
// queries: the description each disk reports on its bus, and the USB release a USB
// device runs at (Platform/DeviceTree.h reads both below the given roots).
//
//     std::map<std::string, BusDescription> descriptions;
//     CollectBusDescriptions(descriptions, roots);    // by instance id = PNPDeviceID
//     std::string speed = LookupUsbSpeed("0781_5581", roots); // "0320", or ""
//
// Neither logs nor throws: a device without a description gets "", a device not
// found on any USB port gives "".
#pragma once

#include "Platform/SystemRoots.h"
#include "RunEngine/SystemInfoCollector.h"

#include <map>
#include <string>
#include <string_view>

// One entry per present disk device, keyed by its instance id (compared exactly,
// case included, with Win32_DiskDrive.PNPDeviceID); a later device with the same id
// replaces the earlier one.
void CollectBusDescriptions(std::map<std::string, BusDescription>& target, const SystemRoots& roots);

// bcdUSB ("0320") of the first device in walk order (host controllers in order,
// then ports, depth first) that is no hub and whose "vvvv_pppp" key (lower-case
// hex) equals `key`; "" when there is none.
std::string LookupUsbSpeed(std::string_view key, const SystemRoots& roots);
