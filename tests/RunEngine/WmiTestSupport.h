// WMI-style rows for the run engine's tests: a row source that answers from tables a
// test fills (and records what it was asked), and a guard that installs a provider
// for the length of a test.
#pragma once

#include "Platform/WmiProvider.h"

#include <map>
#include <memory>
#include <string>
#include <vector>

namespace EngineTest
{
struct WmiTables
{
    // Instances by class name.
    std::map<std::string, std::vector<WmiObject>> classes;
    // Associated objects by "<class>.<key property>=<key text>" of the source object.
    std::map<std::string, std::vector<WmiObject>> associations;
    // "class" for every instance query, "class.key=value" for every ASSOCIATORS query.
    std::vector<std::string> asked;
};

class TableSource : public WmiRowSource
{
public:
    explicit TableSource(WmiTables& tables) : m_tables(tables) {}

    std::optional<std::vector<WmiObject>> Instances(std::string_view className,
                                                    const std::vector<std::string>&) override
    {
        m_tables.asked.emplace_back(className);
        const auto found = m_tables.classes.find(std::string(className));
        if (found == m_tables.classes.end()) return std::nullopt;
        return found->second;
    }

    std::optional<std::vector<Associated>>
    Associators(std::string_view className, std::string_view keyProperty, const WmiValue& keyValue) override
    {
        const std::string key = std::string(className) + "." + std::string(keyProperty) + "=" + keyValue.text;
        m_tables.asked.push_back(key);
        const auto found = m_tables.associations.find(key);
        if (found == m_tables.associations.end()) return std::nullopt;
        std::vector<Associated> associated;
        for (const WmiObject& object : found->second)
            associated.push_back({"", object});
        return associated;
    }

private:
    WmiTables& m_tables;
};

// One object of `className` with the given properties.
inline WmiObject Object(const std::string& className,
                        const std::vector<std::pair<std::string, WmiValue>>& properties)
{
    WmiObject object(className);
    for (const auto& [name, value] : properties)
        object.Put(name, value);
    return object;
}

struct Volume
{
    std::string path;
    std::uint64_t freeBytes;
};

struct Partition
{
    std::string id;
    WmiValue offset;
    std::vector<Volume> volumes;
};

// A disk ("Disk <index>") with its partitions and volumes (ext4, twice their free
// space in size) in the tables, as WMI associates them.
inline void AddDisk(WmiTables& tables, std::uint32_t index, const std::string& deviceId,
                    const std::string& interface, const std::string& pnpId, WmiValue size,
                    const std::vector<Partition>& partitions)
{
    tables.classes["Win32_DiskDrive"].push_back(
        Object("Win32_DiskDrive", {{"DeviceID", WmiValue::String(deviceId)},
                                   {"Model", WmiValue::String("Disk " + std::to_string(index))},
                                   {"MediaType", WmiValue::Null()},
                                   {"Size", size},
                                   {"InterfaceType", WmiValue::String(interface)},
                                   {"PNPDeviceID", WmiValue::String(pnpId)},
                                   {"Signature", WmiValue::Null()},
                                   {"Index", WmiValue::UInt32(index)},
                                   {"FirmwareRevision", WmiValue::Null()},
                                   {"SerialNumber", WmiValue::Null()}}));
    if (partitions.empty()) return;
    auto& parts = tables.associations["Win32_DiskDrive.DeviceID=" + deviceId];
    for (const Partition& partition : partitions)
    {
        parts.push_back(Object("Win32_DiskPartition", {{"DeviceID", WmiValue::String(partition.id)},
                                                       {"StartingOffset", partition.offset}}));
        if (partition.volumes.empty()) continue;
        auto& volumes = tables.associations["Win32_DiskPartition.DeviceID=" + partition.id];
        for (const Volume& volume : partition.volumes)
            volumes.push_back(
                Object("Win32_LogicalDisk", {{"DeviceID", WmiValue::String(volume.path)},
                                             {"FileSystem", WmiValue::String("ext4")},
                                             {"FreeSpace", WmiValue::UInt64(volume.freeBytes)},
                                             {"Size", WmiValue::UInt64(volume.freeBytes * 2)}}));
    }
}

// Installs a provider for its lifetime and puts the previous one back.
class ScopedWmiProvider
{
public:
    explicit ScopedWmiProvider(WMIProvider::SourceFactory factory)
        : m_previous(ReplaceWmiProvider(std::make_unique<WMIProvider>(
              std::move(factory), [this](const std::string& line) { diagnostics.push_back(line); })))
    {
    }
    ~ScopedWmiProvider() { ReplaceWmiProvider(std::move(m_previous)); }
    ScopedWmiProvider(const ScopedWmiProvider&) = delete;
    ScopedWmiProvider& operator=(const ScopedWmiProvider&) = delete;

    std::vector<std::string> diagnostics;

private:
    std::unique_ptr<WMIProvider> m_previous;
};
} // namespace EngineTest
