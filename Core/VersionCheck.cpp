#include "Core/EventTrail.h"
#include "Core/Log.h"
#include "Core/PayloadCodec.h"
#include "Core/QRXGPUBench.h"
#include "Core/Sounds.h"
#include "Core/TarvosetMain.h"
#include "Core/UserFiles.h"
#include "Core/WebReplies.h"
#include "Core/World/BenchIcons.h"
#include "Flow/PowerShellSession.h"
#include "Flow/SessionFlow.h"
#include "Network/Manifest.h"
#include "Network/MemoryZipReader.h"
#include "Network/NetClient.h"
#include "Network/Update.h"
#include "Network/Updater.h"
#include "Platform/DetachedProcess.h"
#include "Platform/StopRequests.h"

#include <filesystem>
#include <stdexcept>
#include <system_error>
#include <unistd.h>

namespace
{
constexpr const char* Word = "CheckVersion";

// The installation as this program run found it, and the release the service
// described in its "notok" reply.
Manifest LocalManifest;
Manifest ServerManifest;
bool FirstCheck = true;

void Fail()
{
    if (Session) Session->SetState(SessionState::AutoUpgradeFailed);
}

// Starts the installed program again and ends this run through the normal shutdown.
void Restart(const std::string& install)
{
    const std::string program = install + ProgramFileName;
    if (::access(program.c_str(), X_OK) != 0) throw std::runtime_error("cannot start " + program + ": not executable");
    LogLine("I: {} upgrade completed ok, restarting:{}", Word, program);
    const bool heldInstance = InstanceMutex != nullptr;
    ReleaseInstanceMutex();
    std::vector<std::string> arguments{program};
    if (HeadlessMode) arguments.emplace_back("headless");
    if (RightMonitorMode) arguments.emplace_back("monr");
    if (LeftMonitorMode) arguments.emplace_back("monl");
    std::string error;
    if (!Platform::StartDetached(program, arguments, install, &error))
    {
        // This run goes on (showing the failure, in a log still open), so it takes
        // its instance back.
        if (heldInstance) AcquireInstanceMutex();
        throw std::runtime_error("cannot start " + program + ": " + error);
    }
    // The new run keeps its own log; ours ends here, once the new one has started.
    LogFile.close();
    PostMainWindowClose();
}
} // namespace

std::string ManifestFilePath()
{
    const std::filesystem::path path = UserFile("User/manifest.dat");
    return path.is_absolute() ? path.string() : InstallDirectory() + path.generic_string();
}

bool RunUpdate(QRXGPUBench& application, bool genManifest,
               const std::map<std::string, std::string>* serverManifest, MemoryZipReader* patch)
{
    const std::string install = InstallDirectory();
    const std::string program = install + ProgramFileName;

    if (serverManifest == nullptr && patch == nullptr)
    {
        const std::string old = program + "_old";
        std::error_code error;
        if (std::filesystem::is_regular_file(old, error))
        {
            if (!std::filesystem::remove(old, error))
            {
                LogLine("E: {} failed to delete:{} error:{}", Word, old, error.message());
                Fail();
                return false;
            }
            LogLine("I: {} delete:{}", Word, old);
        }
        LocalManifest.clear();
        ServerManifest.clear();
        if (!std::filesystem::is_regular_file(program, error))
        {
            LogLine("E: {} failed to find exefile:{}", Word, program);
            Fail();
            return false;
        }
        AddFileToManifest(install, ProgramFileName, LocalManifest);
        // Reading every installed file takes seconds on a busy machine: a stop asked
        // for meanwhile leaves the rest unread, so that this frame ends and the quit
        // begins in time. The written manifest of "genManifest" is always whole.
        const ManifestFilter untilStopped = [](const std::string&) { return !CloseRequested(); };
        for (const char* root : {"App/", "Media/"})
        {
            if (!std::filesystem::is_directory(install + root, error))
            {
                LogLine("E: {} failed to build local manifest: {} not found", Word, root);
                Fail();
                return false;
            }
            AddFolderToManifest(install, root, LocalManifest, genManifest ? ManifestFilter() : untilStopped);
        }
        if (!genManifest && CloseRequested())
        {
            LogLine("I: {} left off: the program is ending", Word);
            LocalManifest.clear();
            return false;
        }

        try
        {
            const std::string document = SerialiseManifest(LocalManifest);
            const std::string tag = Sha1Hex(document);
            LogLine("D: {} manifest sha1:{}", Word, tag);
            if (genManifest)
            {
                WriteFileBytes(std::vector<std::uint8_t>(document.begin(), document.end()), ManifestFilePath());
                return true;
            }
            LogLine("I: Checking version");
            std::string body;
            if (FirstCheck)
            {
                FirstCheck = false;
                body += "pbpayload=" + EncodePayload(BuildPreBenchRequest()) + "&";
            }
            if (EventTrail::Record().TakeCount() > 0)
            {
                // How the user turned the benchmark icons goes with the trail.
                EventTrail::Add(FormatIconTurns());
                body += "cepayload=" + EncodePayload(EventTrail::Take()) + "&";
            }
            LogLine("D: Send version check with payload:{} tag:{}", !body.empty(), tag);
            std::make_shared<HttpsGCPostCheckVersion>(NetClient->IoContext(), &application, tag,
                                                      body.empty() ? nullptr : &body)
                ->Run(true);
        }
        catch (const std::exception& e)
        {
            LogLine("E: {} parse manifest exception: {}", Word, e.what());
            Fail();
            return false;
        }
        return true;
    }

    if (serverManifest != nullptr)
    {
        // The release decides which paths are written: it is checked whole first.
        CheckServerManifest(*serverManifest, ProgramFileName);
        ServerManifest = *serverManifest;
    }
    if (ServerManifest.empty()) throw std::runtime_error("Apply patch failed: no release manifest");

    const std::vector<std::string> missing = MissingDigests(LocalManifest, ServerManifest);
    if (!missing.empty() && patch == nullptr)
    {
        std::string paths;
        for (const std::string& digest : missing)
            paths += (paths.empty() ? "" : ", ") + ServerManifest.at(digest);
        LogLine("I: {} request patch files:{}", Word, paths);
        const std::string body = "payload=" + EncodePayload(PatchListDocument(ServerManifest, missing));
        std::make_shared<HttpsGCPostPatch>(NetClient->IoContext(), &application, &body)->Run(true);
        return true;
    }

    UpdateHooks hooks;
    hooks.beforeReplace = [&application](const std::string& path)
    {
        if (path.find(".xwb") == std::string::npos) return;
        LogLine("I: {} unlocking audio file prior to upgrade {}", Word, path);
        application.SetAudioOff(true);
        AppWaveBank.reset();
    };
    // The PreBench's shell must not run on while its installation changes.
    hooks.beforeInstall = []
    {
        if (!ShellSession) return;
        LogLine("I: {} ending the PreBench shell before the upgrade", Word);
        ShellSession.reset();
    };
    ApplyUpdate(install, LocalManifest, ServerManifest, patch, hooks, ProgramFileName);
    Restart(install);
    return true;
}

void RunUpdatePatch(QRXGPUBench& application, const std::vector<std::uint8_t>& archive)
{
    MemoryZipReader reader(archive);
    RunUpdate(application, false, nullptr, &reader);
    reader.Close();
}
