#include "Flow/RunEngineProc.h"

#include "Core/Assets.h"
#include "Core/EventTrail.h"
#include "Core/Log.h"
#include "Core/ResultFile.h"
#include "Core/TextRating.h"
#include "Flow/InterfaceState.h"
#include "Flow/SessionFlow.h"
#include "Platform/UserFolders.h"

#include <boost/asio/read_until.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/process/args.hpp>
#include <boost/process/async.hpp>
#include <boost/process/async_pipe.hpp>
#include <boost/process/child.hpp>
#include <boost/process/exe.hpp>
#include <boost/process/extend.hpp>
#include <boost/process/io.hpp>
#include <boost/process/start_dir.hpp>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <fcntl.h>
#include <sys/resource.h>
#include <system_error>
#include <unistd.h>

namespace bp = boost::process;

namespace
{
std::atomic<int> EngineGroup{0};

std::string ResultFolderOf(const std::string& engineFolder)
{
    std::string folder = EngineResultFolder(engineFolder).string();
    if (!folder.empty() && !folder.ends_with('/')) folder += '/';
    return folder;
}

// Ends the engine and every benchmark it runs (its process group), and reaps it.
void EndEngine(boost::process::child& child)
{
    std::error_code ignored;
    if (!child.running(ignored)) return;
    int group = child.id();
    ::kill(-group, SIGKILL);
    EngineGroup.compare_exchange_strong(group, 0);
    child.terminate(ignored);
}

// A line longer than this is not a progress line: reading stops rather than
// growing the buffer without end.
constexpr std::size_t MaxLineBytes = 1 << 20;

// In the child between fork and exec: every descriptor above the standard three is
// marked close-on-exec, so the engine inherits only its standard input, output and
// error, whatever the program holds open (sockets, other children's pipes). Closing
// them instead would also close Boost.Process's own pipe that reports a failed exec.
struct InheritStandardOnly : bp::extend::handler
{
    template <typename Executor>
    void on_exec_setup(Executor&) const
    {
        // The engine leads a process group of its own, which its benchmarks join:
        // the launcher ends them all together.
        ::setpgid(0, 0);
        if (::close_range(3, ~0u, CLOSE_RANGE_CLOEXEC) == 0) return;
        // Kernels before 5.11: one call per possible descriptor (only async-signal-safe
        // calls here, the child of a threaded program).
        rlimit limit{};
        const int last = ::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < 65536
                             ? static_cast<int>(limit.rlim_cur)
                             : 65536;
        for (int fd = 3; fd < last; ++fd)
            ::fcntl(fd, F_SETFD, FD_CLOEXEC);
    }
};
} // namespace

struct QRXRunEngineProc::Run
{
    explicit Run(boost::asio::io_context& io) : pipe(io), timer(io) {}

    // Cleared when the run is replaced or the launcher goes, so that late
    // completions of this run change nothing.
    QRXRunEngineProc* launcher = nullptr;
    bp::async_pipe pipe;
    std::unique_ptr<bp::child> child;
    std::string lineBuffer;
    boost::asio::steady_timer timer;
    // The exit is kept until the output has ended.
    bool outputEnded = false;
    bool exited = false;
    bool exitHandled = false;
    int exitCode = 0;
    std::error_code exitError;
};

QRXRunEngineProc::QRXRunEngineProc(boost::asio::io_context& io, SessionFlow& owner, std::string engineFolder)
    : m_io(io), m_owner(owner), m_engineFolder(std::move(engineFolder)), m_resultFolder(ResultFolderOf(m_engineFolder))
{
}

void QRXRunEngineProc::SetEngineFolder(std::string folder)
{
    m_engineFolder = std::move(folder);
    m_resultFolder = ResultFolderOf(m_engineFolder);
}

int QRXRunEngineProc::RunningEngineGroup()
{
    return EngineGroup.load();
}

QRXRunEngineProc::~QRXRunEngineProc()
{
    if (!m_run) return;
    m_run->launcher = nullptr;
    m_run->timer.cancel();
    // A child that still runs is ended with its process, as a released child is.
    if (m_run->child) EndEngine(*m_run->child);
    boost::system::error_code closeError;
    m_run->pipe.close(closeError);
}

std::string QRXRunEngineProc::CommandWord() const
{
    std::string word = commandWordPrefix;
    for (const bool flag : {BenchSelection.cpu, BenchSelection.gpu, BenchSelection.ssd, BenchSelection.ram})
        word += flag ? '1' : '0';
    return word;
}

void QRXRunEngineProc::Launch()
{
    running = true;
    failure.clear();
    if (m_run)
    {
        // The new child replaces the previous one; a previous engine still running is
        // ended, as its child object would end it.
        m_run->launcher = nullptr;
        m_run->timer.cancel();
        if (m_run->child) EndEngine(*m_run->child);
    }
    auto run = std::make_shared<Run>(m_io);
    run->launcher = this;
    m_run = run;

    const std::string program = m_engineFolder + ProgramName;
    const std::string word = CommandWord();
    std::string folderError;
    if (!PrepareUserFolder(m_resultFolder, folderError))
    {
        // Said before anything is measured.
        LogLine("E: Failed to launch {}, cannot write its results in {}: {}", program, m_resultFolder, folderError);
        Fail("the results cannot be written in " + m_resultFolder);
        boost::system::error_code ignored;
        std::move(run->pipe).sink().close(ignored);
        ReadLine(run);
        return;
    }
    try
    {
        // Argument vector, no shell; only the standard descriptors reach the engine (the
        // network client's sockets and the pipes of other children stay here).
        run->child = std::make_unique<bp::child>(
            bp::exe = program, bp::args = {word}, bp::std_in < bp::null, bp::std_out > run->pipe, bp::std_err > stderr,
            bp::start_dir = m_resultFolder, InheritStandardOnly{}, m_io,
            bp::on_exit = [run](int code, const std::error_code& error)
            {
                if (run->launcher) run->launcher->OnExit(run, code, error);
            });
        EngineGroup.store(run->child->id());
        LogLine("I: Started {} {}", program, word);
        run->timer.expires_after(std::chrono::duration_cast<std::chrono::steady_clock::duration>(
            std::chrono::duration<double>(runTimeLimitSeconds)));
        run->timer.async_wait(
            [run](const boost::system::error_code& error)
            {
                if (!error && run->launcher) run->launcher->OnTimeLimit(run);
            });
    }
    catch (const std::exception& e)
    {
        LogLine("E: Failed to launch {}, {}", program, e.what());
        Fail("the run engine could not be started");
        // Nothing will write to the pipe: its read then ends at once.
        boost::system::error_code ignored;
        std::move(run->pipe).sink().close(ignored);
    }
    ReadLine(run);
}

void QRXRunEngineProc::ReadLine(const std::shared_ptr<Run>& run)
{
    boost::asio::async_read_until(run->pipe, boost::asio::dynamic_buffer(run->lineBuffer, MaxLineBytes), "\r\n",
                                  [run](const boost::system::error_code& error, std::size_t n)
                                  {
                                      if (run->launcher) run->launcher->OnRead(run, error, n);
                                  });
}

void QRXRunEngineProc::OnRead(const std::shared_ptr<Run>& run, const boost::system::error_code& error, std::size_t n)
{
    if (!error)
    {
        std::string line = run->lineBuffer.substr(0, std::min(run->lineBuffer.size(), n >= 2 ? n - 2 : 0));
        run->lineBuffer.erase(0, std::min(run->lineBuffer.size(), n));
        try
        {
            m_owner.OnEngineLine(std::move(line));
        }
        catch (const std::exception& e)
        {
            LogLine("E: RunEngine line not handled: {}", e.what());
        }
        ReadLine(run);
        return;
    }
    run->outputEnded = true;
    // The engine closed its output: the end of every run.
    if (error == boost::asio::error::eof || error == boost::asio::error::broken_pipe)
        LogLine("I: RunEngine recv exit clean");
    else if (error != boost::asio::error::operation_aborted)
    {
        std::error_code runningError;
        const bool stillRunning = run->child && run->child->running(runningError);
        LogLine("E: RunEngine recv em:{} size:{} running:{}", error.message(), n,
                runningError ? std::string("running error") : fmt::format("{}", stillRunning));
    }
    if (run->exited) HandleExit(run);
}

void QRXRunEngineProc::OnExit(const std::shared_ptr<Run>& run, int code, const std::error_code& error)
{
    run->timer.cancel();
    EngineGroup.store(0);
    run->exited = true;
    run->exitCode = code;
    run->exitError = error;
    if (run->outputEnded)
    {
        HandleExit(run);
        return;
    }
    // The last lines may still be on their way; a program the engine left behind with
    // its output open is not waited for long.
    run->timer.expires_after(std::chrono::seconds(2));
    run->timer.async_wait(
        [run](const boost::system::error_code& waitError)
        {
            if (!waitError && run->launcher) run->launcher->HandleExit(run);
        });
}

void QRXRunEngineProc::HandleExit(const std::shared_ptr<Run>& run)
{
    if (run->exitHandled) return;
    run->exitHandled = true;
    run->timer.cancel();
    const int code = run->exitCode;
    const std::error_code& error = run->exitError;
    if (code != 0)
    {
        LogLine("I: RunEngine exit:{} em:{}, cannot continue", code, error.message());
        Fail(fmt::format("the run engine ended with exit code {}", code));
        return;
    }
    if (error)
    {
        LogLine("I: RunEngine exit:0 em:{}", error.message());
        EventTrail::Add("EngExi1");
    }
    else
    {
        LogLine("I: RunEngine exit clean");
        EventTrail::Add("EngExi0");
    }
    ProcessPayload();
}

void QRXRunEngineProc::OnTimeLimit(const std::shared_ptr<Run>& run)
{
    LogLine("E: RunEngine still running after {}s, ended", runTimeLimitSeconds);
    // No completion of this run may act after the failure.
    run->launcher = nullptr;
    if (run->child) EndEngine(*run->child);
    boost::system::error_code closeError;
    run->pipe.close(closeError);
    Fail("the run engine stopped answering");
}

void QRXRunEngineProc::ProcessPayload()
{
    const std::string path = m_resultFolder + std::string(ResultFileName);
    std::vector<std::uint8_t> bytes;
    try
    {
        bytes = ReadFile(path);
    }
    catch (const std::exception& e)
    {
        LogLine("E: RunEngine result missing: {}", e.what());
        Fail("the run engine left no result file");
        return;
    }
    // The prefix is compared, not cut blindly: a file without it is not a result file.
    const std::optional<std::string> document =
        DecodeResultFile(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
    if (!document || document->empty())
    {
        // The file stays for a look at what the engine wrote; the next run replaces it.
        LogLine("E: RunEngine result file {} holds no run document ({} bytes)", path, bytes.size());
        Fail("the result file holds no run document");
        return;
    }
    m_owner.runDocument.assign(document->begin(), document->end());
    std::error_code removeError;
    std::filesystem::remove(path, removeError);
    LogLine("I: RunEngine processed payload ok cleanup:{}", !removeError);
    try
    {
        m_owner.SubmitResults();
    }
    catch (const std::exception& e)
    {
        LogLine("E: Submitting results failed: {}", e.what());
    }
    running = false;
}

void QRXRunEngineProc::Fail(const std::string& reason)
{
    failure = reason;
    running = false;
    RunInProgress = false;
    m_owner.SetState(SessionState::BenchmarksFailed);
    m_owner.Show(StatusConsole, "Benchmarks failed: " + reason);
}
