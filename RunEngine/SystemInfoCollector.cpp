#include "RunEngine/SystemInfoCollector.h"

// The machine is not queried yet: every key holds the value it has when its query
// fails ("" for texts, "0" for numbers built from text, "-1" for the load), and no
// drive is found.

void SystemInfoCollector::CollectSystemInfo()
{
    systemInfo["qrxVersion"] = "3.04";

    cpuInfo["familyGroup"] = "Processor";
    cpuInfo["phyModel"] = "";
    cpuInfo["socket"] = "";
    cpuInfo["actualClockFreq"] = "0";
    cpuInfo["cpuID"] = "";

    systemInfo["ambCPULoad"] = "-1";
    systemInfo["freeRamGB"] = "0";
    systemInfo["totalRamGB"] = "0";
    systemInfo["ramFrequency"] = "0";
    for (const char* key :
         {"compSysManu", "compSysModel", "osName", "osspName", "osVersion", "mbManu", "mbModel", "mbSerial",
          "gfxModel", "gfxManu", "gfxDesc", "bioName", "bioVersion", "bioRelDate", "smbiosFirmware"})
        systemInfo[key] = "";
    systemInfo["smbiosVersion"] = ".";
    systemInfo["sysUpTimeDays"] = "0";
    systemInfo["userRunTime"] = "";
    systemInfo["sys32Or64Bit"] = "naBit";
}

void SystemInfoCollector::DiscoverDrives() {}

void SystemInfoCollector::SelectDriveTargets() {}
