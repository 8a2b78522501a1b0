// The machine facts the system description reads beside WMI: the processor
// topology (as the logical-processor information of the operating system lists it),
// the available physical memory, the time since boot and whether the operating
// system is a 64-bit one.
//
//     SystemFacts facts;                       // the running machine
//     for (const LogicalProcessorEntry& e : facts.LogicalProcessorInformation().value_or({}))
//         if (e.relationship == ProcessorRelationship::ProcessorCore) threads += e.processorCount;
//
// Each function returns nothing when its source is missing. Reads files on every
// call; keeps no state. Thread-safe.
#pragma once

#include "Platform/SystemRoots.h"

#include <cstdint>
#include <optional>
#include <vector>

enum class ProcessorRelationship : std::uint32_t
{
    ProcessorCore = 0,
    NumaNode = 1,
    Cache = 2,
    ProcessorPackage = 3,
};

struct LogicalProcessorEntry
{
    // Bit n stands for logical processor n modulo 64 (the processor group's view),
    // so on machines with more than 64 the mask folds processors together.
    std::uint64_t processorMask = 0;
    // How many online logical processors the entry holds, whatever their numbers.
    int processorCount = 0;
    ProcessorRelationship relationship = ProcessorRelationship::ProcessorCore;
};

class SystemFacts
{
public:
    explicit SystemFacts(SystemRoots roots = {});

    // One ProcessorCore entry per core (its hardware threads in the mask) and one
    // ProcessorPackage entry per package, of the online processors
    // (sys/devices/system/cpu/cpuN/topology). Nothing when no topology is readable.
    std::optional<std::vector<LogicalProcessorEntry>> LogicalProcessorInformation() const;

    // proc/meminfo MemAvailable (MemFree on kernels without it), in bytes.
    std::optional<std::uint64_t> AvailablePhysicalBytes() const;

    // proc/uptime, in seconds.
    std::optional<double> UptimeSeconds() const;

    // From uname's machine name: x86_64, aarch64 and other 64-bit machines.
    std::optional<bool> OperatingSystemIs64Bit() const;

private:
    SystemRoots m_roots;
};
