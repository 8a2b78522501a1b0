// The software renderer's name kept between runs. Naming the renderer of a machine
// without a graphics card takes a GL start-up (loading the driver and its compiler,
// about 0.1 s on a quiet machine and far more under load), yet the name only changes
// when the driver's files, the processor or the driver's environment change. The cache
// stores the name with a key of exactly those facts and is believed only while every
// one of them still holds.
//
//     const RendererKeyFacts facts = CurrentRendererKeyFacts();
//     if (auto name = ReadCachedRenderer(RendererCacheFile(), facts)) return *name;
//     ... probe ...
//     WriteCachedRenderer(RendererCacheFile(), name, LoadedDriverFiles(), facts);
//
// A missing, foreign or stale cache reads as no name. Writes replace the file whole.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// What, besides the driver's files, decides the renderer's name: the processor (the
// vector width follows its features) and the driver's environment variables.
struct RendererKeyFacts
{
    std::string processor;                // model name and feature flags
    std::vector<std::string> environment; // "NAME=value" of the driver's variables that are set
};

RendererKeyFacts CurrentRendererKeyFacts();

// The shared libraries of the GL driver mapped into this process (after a probe).
std::vector<std::filesystem::path> LoadedDriverFiles();

// "<user cache folder>/QRX/software-renderer"; empty when there is no home folder.
std::filesystem::path RendererCacheFile();

// The cached name when the file is ours and every key fact and driver file (path,
// size, modification time, inode) is unchanged; otherwise nothing.
std::optional<std::string> ReadCachedRenderer(const std::filesystem::path& file, const RendererKeyFacts& facts);

// The cache file's text as ReadCachedRenderer reads it; `describe` gives a driver
// file's "file <size> <mtime ns> <inode> <path>" line as it is now, nothing when it
// is gone.
using DescribeDriverFile = std::function<std::optional<std::string>(const std::filesystem::path&)>;
std::optional<std::string> ParseRendererCache(std::string_view text, const RendererKeyFacts& facts,
                                              const DescribeDriverFile& describe);

// Stores the name with its key. Returns false (and leaves any old cache in place) when
// the name is empty, a driver file cannot be described or the file cannot be written.
bool WriteCachedRenderer(const std::filesystem::path& file, const std::string& name,
                         const std::vector<std::filesystem::path>& driverFiles, const RendererKeyFacts& facts);
