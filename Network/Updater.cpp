#include "Network/Updater.h"

#include "Core/Log.h"
#include "Network/MemoryZipReader.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <nlohmann/json.hpp>
#include <set>
#include <stdexcept>
#include <sys/stat.h>

namespace
{
constexpr const char* Word = "CheckVersion";
namespace fs = std::filesystem;

bool IsDigest(const std::string& text)
{
    if (text.size() != 40) return false;
    for (const char c : text)
        if (!((c >= '0' && c <= '9') || (c >= 'A' && c <= 'F'))) return false;
    return true;
}

bool Exists(const std::string& path)
{
    struct stat st{};
    return ::lstat(path.c_str(), &st) == 0;
}

// The renames and folders of one update, undone in reverse order when it fails.
class Journal
{
public:
    void Rename(const std::string& from, const std::string& to)
    {
        // rename(2) works on the entry itself: a link is moved, never followed.
        if (std::rename(from.c_str(), to.c_str()) != 0)
            throw std::runtime_error("cannot move " + from + " to " + to + ": " + std::strerror(errno));
        m_steps.push_back({from, to});
    }
    // Makes the missing folders of `relative`'s parent below `install`; a link or a
    // file on the way fails.
    void MakeParents(const std::string& install, const std::string& relative)
    {
        std::string at = install;
        const fs::path parent = fs::path(relative).parent_path();
        for (const auto& part : parent)
        {
            at += part.string() + "/";
            struct stat st{};
            if (::lstat(at.c_str(), &st) == 0)
            {
                if (!S_ISDIR(st.st_mode)) throw std::runtime_error(at + " is not a folder");
                continue;
            }
            if (::mkdir(at.c_str(), 0755) != 0)
                throw std::runtime_error("cannot make " + at + ": " + std::strerror(errno));
            m_steps.push_back({"", at});
        }
    }
    void RollBack()
    {
        for (auto step = m_steps.rbegin(); step != m_steps.rend(); ++step)
        {
            if (step->from.empty())
            {
                if (::rmdir(step->to.c_str()) != 0)
                    LogLine("E: {} roll back cannot remove:{} error:{}", Word, step->to, std::strerror(errno));
            }
            else if (std::rename(step->to.c_str(), step->from.c_str()) != 0)
                LogLine("E: {} roll back cannot move:{} to:{} error:{}", Word, step->to, step->from,
                        std::strerror(errno));
        }
        m_steps.clear();
    }

private:
    struct Step
    {
        std::string from; // empty: a folder made at `to`
        std::string to;
    };
    std::vector<Step> m_steps;
};

// Checks that no part of `relative` below `install` is a symbolic link, and that the
// file itself, where it exists, is not a folder.
void CheckNoLink(const std::string& install, const std::string& relative)
{
    std::string at = install;
    const fs::path path(relative);
    std::size_t left = std::distance(path.begin(), path.end());
    for (const auto& part : path)
    {
        at += part.string();
        struct stat st{};
        if (::lstat(at.c_str(), &st) != 0) return;
        if (S_ISLNK(st.st_mode) && left > 1) throw std::runtime_error(at + " is a link");
        if (left == 1 && S_ISDIR(st.st_mode)) throw std::runtime_error(at + " is a folder");
        at += "/";
        --left;
    }
}

void RemoveOurFolder(const std::string& path)
{
    std::error_code error;
    fs::remove_all(path, error);
    if (error) LogLine("W: {} cannot remove:{} error:{}", Word, path, error.message());
}
} // namespace

bool IsUpdatablePath(const std::string& path, const std::string& programFile)
{
    if (!IsSafeRelativeName(path) || path.back() == '/') return false;
    if (path == programFile) return true;
    return (path.starts_with("App/") && path.size() > 4) || (path.starts_with("Media/") && path.size() > 6);
}

void CheckServerManifest(const Manifest& server, const std::string& programFile)
{
    std::set<std::string> paths;
    for (const auto& [digest, path] : server)
    {
        if (!IsDigest(digest)) throw std::runtime_error("server manifest: bad digest '" + digest + "'");
        if (!IsUpdatablePath(path, programFile)) throw std::runtime_error("server manifest: path refused '" + path + "'");
        if (!paths.insert(path).second) throw std::runtime_error("server manifest: path listed twice '" + path + "'");
    }
    if (!paths.contains(programFile)) throw std::runtime_error("server manifest: no program file " + programFile);
}

std::vector<std::string> MissingDigests(const Manifest& local, const Manifest& server)
{
    std::vector<std::string> missing;
    for (const auto& [digest, path] : server)
        if (!local.contains(digest)) missing.push_back(digest);
    return missing;
}

std::string PatchListDocument(const Manifest& server, const std::vector<std::string>& missing)
{
    nlohmann::json files = nlohmann::json::array();
    for (const std::string& digest : missing)
        files.push_back(server.at(digest));
    return nlohmann::json{{"files", files}}.dump();
}

void ApplyUpdate(const std::string& install, const Manifest& local, const Manifest& server, MemoryZipReader* patch,
                 const UpdateHooks& hooks, const std::string& programFile)
{
    const std::vector<std::string> missing = MissingDigests(local, server);
    std::vector<std::string> deletions;
    std::vector<std::string> moves;
    for (const auto& [digest, path] : local)
    {
        const auto found = server.find(digest);
        if (found == server.end())
            deletions.push_back(digest);
        else if (found->second != path)
            moves.push_back(digest);
    }
    // A "notok" that changes nothing would restart into the same answer for ever.
    if (missing.empty() && deletions.empty() && moves.empty())
        throw std::runtime_error("Apply patch failed: the release equals the installation");
    if (!missing.empty() && patch == nullptr) throw std::runtime_error("Apply patch failed: no patch for missing files");

    // The patch must hold exactly the requested files, each once.
    std::map<std::string, std::string> wanted; // path -> digest
    for (const std::string& digest : missing)
        wanted[server.at(digest)] = digest;
    std::vector<ZipEntryInfo> entries;
    if (patch != nullptr && !missing.empty())
    {
        entries = patch->Entries();
        if (entries.size() != missing.size())
            throw std::runtime_error("Apply patch failed: " + std::to_string(entries.size()) + " entries for " +
                                     std::to_string(missing.size()) + " requested files");
        std::set<std::string> seen;
        for (const ZipEntryInfo& entry : entries)
            if (!wanted.contains(entry.name) || !seen.insert(entry.name).second)
                throw std::runtime_error("Apply patch failed: entry not requested '" + entry.name + "'");
    }

    const std::string staging = install + UpdateStagingFolder;
    const std::string backup = install + UpdateBackupFolder;
    RemoveOurFolder(staging);
    RemoveOurFolder(backup);
    Journal journal;
    try
    {
        if (::mkdir(staging.c_str(), 0700) != 0 || ::mkdir(backup.c_str(), 0700) != 0)
            throw std::runtime_error(std::string("cannot make the staging folders: ") + std::strerror(errno));

        // 1. Every new file is extracted and checked before anything else changes.
        struct Staged
        {
            std::string file;
            std::string target;
        };
        std::vector<Staged> staged;
        for (const ZipEntryInfo& entry : entries)
        {
            const std::string file = staging + std::to_string(staged.size());
            LogLine("I: {} ready to install file:{}", Word, install + entry.name);
            if (!patch->Locate(entry.name) || !patch->ExtractEntryToFile(entry, file))
                throw std::runtime_error("File extraction failure: " + entry.name);
            const std::string digest = BytesToHex(FileSha1(file));
            if (digest != wanted.at(entry.name))
                throw std::runtime_error("patch file " + entry.name + " has digest " + digest + ", not " +
                                         wanted.at(entry.name));
            // The new program must start, whatever the archive said of its mode.
            if (entry.name == programFile && ::chmod(file.c_str(), 0755) != 0)
                throw std::runtime_error("cannot make " + file + " executable: " + std::strerror(errno));
            staged.push_back({file, entry.name});
        }

        // 2. Nothing on the way to a file the update touches may be a link.
        for (const std::string& digest : deletions)
            CheckNoLink(install, local.at(digest));
        for (const std::string& digest : moves)
        {
            CheckNoLink(install, local.at(digest));
            CheckNoLink(install, server.at(digest));
        }
        for (const Staged& s : staged)
            CheckNoLink(install, s.target);

        if (hooks.beforeInstall) hooks.beforeInstall();

        // 3. What goes away or is replaced moves aside into the backup.
        std::map<std::string, std::string> aside; // relative path -> backup file
        auto moveAside = [&](const std::string& relative)
        {
            if (aside.contains(relative) || !Exists(install + relative)) return;
            if (hooks.beforeReplace) hooks.beforeReplace(install + relative);
            const std::string to = backup + std::to_string(aside.size());
            journal.Rename(install + relative, to);
            aside[relative] = to;
        };
        for (const std::string& digest : deletions)
        {
            LogLine("I: {} deleting:{}", Word, install + local.at(digest));
            moveAside(local.at(digest));
        }
        for (const std::string& digest : moves)
            moveAside(local.at(digest));
        for (const std::string& digest : moves)
            moveAside(server.at(digest));
        for (const Staged& s : staged)
            moveAside(s.target);

        // 4. Moved files to their new paths, then the new files into place.
        for (const std::string& digest : moves)
        {
            const std::string& from = local.at(digest);
            const std::string& to = server.at(digest);
            LogLine("I: {} moving from:{} to:{}", Word, install + from, install + to);
            journal.MakeParents(install, to);
            journal.Rename(aside.at(from), install + to);
            LogLine("I: {} moved:{}", Word, digest);
        }
        for (const Staged& s : staged)
        {
            journal.MakeParents(install, s.target);
            journal.Rename(s.file, install + s.target);
        }
    }
    catch (const std::exception& e)
    {
        LogLine("E: {} update failed, rolling back:{}", Word, e.what());
        journal.RollBack();
        RemoveOurFolder(staging);
        RemoveOurFolder(backup);
        throw std::runtime_error(std::string("Apply patch failed: ") + e.what());
    }
    for (const std::string& digest : deletions)
        LogLine("I: {} deleted:{}", Word, install + local.at(digest));
    RemoveOurFolder(backup);
    RemoveOurFolder(staging);
}
