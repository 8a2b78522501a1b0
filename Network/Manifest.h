// The description of an installation by content: every file of the program's own
// (the program file, everything under App/ and Media/) keyed by the upper-case
// hexadecimal SHA-1 of its bytes. The updater compares two of them; the web service
// stand-in describes its release folder with the same code, so both make the same
// document and tag.
//
//     Manifest m;
//     AddFileToManifest(install, "Tarvoset", m);
//     AddFolderToManifest(install, "App/", m);          // recursive, no folder links
//     std::string document = SerialiseManifest(m);     // {"manifest": {...}}, 1-space indent
//     std::string tag = Sha1Hex(document);
//
// Two files of equal content keep one entry: the one visited last (walk order).
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

// Digest text (40 upper-case hexadecimal characters) to relative path (generic form).
using Manifest = std::map<std::string, std::string>;

// The 20-byte SHA-1 of a file's content, read in 1024-byte blocks; the one byte 0x40
// when the file cannot be opened or read.
std::vector<std::uint8_t> FileSha1(const std::filesystem::path& path);
// Two upper-case hexadecimal digits per byte.
std::string BytesToHex(const std::vector<std::uint8_t>& bytes);
// The upper-case hexadecimal SHA-1 of the bytes.
std::string Sha1Hex(std::string_view bytes);

// manifest[digest of install + relative] := relative.
void AddFileToManifest(const std::string& install, const std::string& relative, Manifest& manifest);
// Which files a manifest takes, by their path relative to the installation; an empty
// one takes every regular file.
using ManifestFilter = std::function<bool(const std::string& relative)>;

// Every regular file below install + root that `takes` takes, with its path relative
// to install. File system errors of the walk throw std::filesystem::filesystem_error.
void AddFolderToManifest(const std::string& install, const std::string& root, Manifest& manifest,
                         const ManifestFilter& takes = {});

// The manifest document; throws (nlohmann's type_error) on a path that is not UTF-8.
std::string SerialiseManifest(const Manifest& manifest);

// The release description a folder holds: the program file, App/ and Media/ (of them
// what `takes` takes). Throws std::runtime_error naming the missing piece; a program
// file that `takes` refuses is missing.
Manifest BuildInstallManifest(const std::string& install, const std::string& programFile,
                              const ManifestFilter& takes = {});
