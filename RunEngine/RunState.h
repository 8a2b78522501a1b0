// What one run of the engine holds from the command word to the result file: the
// options decoded from the word, the run's clock, the crash flag, the document tree
// with its component and state lists, and the machine description. Every phase
// extends it; the run document is made from it at the end (RunEngine/RunDocument.h).
//
// Main-thread only.
#pragma once

#include "Platform/Display.h"
#include "RunEngine/SystemInfoCollector.h"

#include <boost/property_tree/ptree.hpp>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

// String keys, string data, ordered children; the run document and every component
// are such trees. A list is a tree whose children have empty keys.
using PropertyTree = boost::property_tree::ptree;

struct RunOptions
{
    bool jsonDebug = false; // "jsondebug": print the document and wait for a key at the end
    bool fast = false;      // "rfd" words: every request asks for the child's fast mode
    bool skipCpu = false;   // a flag character '0' skips its phase
    bool skipGpu = false;
    bool skipDrives = false;
    bool skipRam = false;
};

// The command words, case-sensitive, as the only argument:
//   "jsondebug"                         every phase, normal mode, document on the console
//   "start" + four flags (9 characters) CPU, GPU, drives, RAM; '0' skips, anything else runs
//   "rfd" + four flags (7 characters)   the same in fast mode
// nullopt for anything else, including no argument or more than one.
std::optional<RunOptions> ParseCommandWord(const std::vector<std::string>& arguments);

struct RunState
{
    RunOptions options;
    std::filesystem::path folder;       // the engine's folder: its children
    std::filesystem::path resultFolder; // where the result file is written
    std::uint32_t runStartMs = 0; // engine clock when the word was accepted
    bool clientCrashed = false;   // a phase ended in its error handling
    PropertyTree document;        // the run document's root
    PropertyTree components;      // list of component trees
    PropertyTree systemStates;    // list of state records
    SystemInfoCollector collector;
    // The GPU phase's adapters and displays; empty: the machine's (Display::ListDisplays).
    std::function<Display::DisplaySet()> listDisplays;

    // The drive phase and the sustained-write jobs (RunEngine/DrivePhase.h,
    // RunEngine/SecondaryJobs.h): the components of the drives whose core run gave
    // benchmarks, by drive name in byte order; the drives whose job has started; and
    // the start of the latest batch in milliseconds after runStartMs (0 before the first).
    std::map<std::string, PropertyTree> CoreDriveResults;
    std::set<std::string> LaunchedDrives;
    std::uint32_t batchStartMs = 0;
};
