/*
 * Describes files by content: FileSha1 digests a file, BytesToHex makes the digest a map key, and
 * SerialiseManifest writes the map as JSON. BuildInstallManifest runs the whole sequence for one
 * installation. Paths are joined as plain strings, so `install` must end with a separator.
 */
#include "Network/Manifest.h"

#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>
#include <openssl/evp.h>
#include <stdexcept>

std::vector<std::uint8_t> FileSha1(const std::filesystem::path& path)
{
    // One byte instead of twenty, so the resulting key "40" cannot equal the key of a real digest.
    const std::vector<std::uint8_t> unreadable{0x40};
    std::ifstream in(path, std::ios::binary);
    if (!in) return unreadable;
    const std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
    if (!context || EVP_DigestInit_ex(context.get(), EVP_sha1(), nullptr) != 1) return unreadable;
    char block[1024];
    for (;;)
    {
        in.read(block, sizeof block);
        // The last read usually comes up short and sets the fail bit, yet its bytes count, so they
        // are digested before the stream is tested. A 2500-byte file arrives as 1024, 1024 and
        // 452. Only bad() marks a real read error; a plain end of file leaves the loop.
        const std::streamsize n = in.gcount();
        if (n > 0 && EVP_DigestUpdate(context.get(), block, static_cast<std::size_t>(n)) != 1) return unreadable;
        if (!in)
        {
            if (in.bad()) return unreadable;
            break;
        }
    }
    std::vector<std::uint8_t> digest(EVP_MAX_MD_SIZE);
    unsigned int size = 0;
    if (EVP_DigestFinal_ex(context.get(), digest.data(), &size) != 1) return unreadable;
    // The buffer has room for the largest digest OpenSSL makes; SHA-1 fills 20 bytes of it.
    digest.resize(size);
    return digest;
}

std::string BytesToHex(const std::vector<std::uint8_t>& bytes)
{
    static const char digits[] = "0123456789ABCDEF";
    std::string text;
    text.reserve(bytes.size() * 2);
    for (const std::uint8_t b : bytes)
    {
        text += digits[b >> 4];
        text += digits[b & 0x0F];
    }
    return text;
}

std::string Sha1Hex(std::string_view bytes)
{
    std::vector<std::uint8_t> digest(EVP_MAX_MD_SIZE);
    unsigned int size = 0;
    if (EVP_Digest(bytes.data(), bytes.size(), digest.data(), &size, EVP_sha1(), nullptr) != 1)
        throw std::runtime_error("sha1 failed");
    digest.resize(size);
    return BytesToHex(digest);
}

void AddFileToManifest(const std::string& install, const std::string& relative, Manifest& manifest)
{
    manifest[BytesToHex(FileSha1(install + relative))] = relative;
}

void AddFolderToManifest(const std::string& install, const std::string& root, Manifest& manifest,
                         const ManifestFilter& takes)
{
    const std::filesystem::path base(install);
    for (const auto& entry : std::filesystem::recursive_directory_iterator(install + root))
    {
        if (!entry.is_regular_file()) continue;
        // Computed from the path texts alone and written with forward slashes, so it has the same
        // form as the relative paths a filter or AddFileToManifest is given.
        const std::string relative = entry.path().lexically_relative(base).generic_string();
        // The filter runs first, so a refused file is never read.
        if (!takes || takes(relative)) manifest[BytesToHex(FileSha1(entry.path()))] = relative;
    }
}

std::string SerialiseManifest(const Manifest& manifest)
{
    nlohmann::json document = nlohmann::json::object();
    // The map is ordered by key, so equal manifests give identical text whatever order the files
    // were visited in, and therefore equal tags.
    document["manifest"] = nlohmann::json(manifest);
    return document.dump(1);
}

Manifest BuildInstallManifest(const std::string& install, const std::string& programFile,
                              const ManifestFilter& takes)
{
    Manifest manifest;
    if (!std::filesystem::is_regular_file(install + programFile) || (takes && !takes(programFile)))
        throw std::runtime_error("no program file " + install + programFile);
    AddFileToManifest(install, programFile, manifest);
    // Media/ comes last, so its path wins when a file there has the same content as one added
    // earlier.
    for (const char* root : {"App/", "Media/"})
    {
        if (!std::filesystem::is_directory(install + root)) throw std::runtime_error(install + root + " not found");
        AddFolderToManifest(install, root, manifest, takes);
    }
    return manifest;
}
