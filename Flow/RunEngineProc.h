// The launcher of the run engine TarvosetRunEngine, embedded in the session: it starts
// the engine for the selected components, hands the engine's output lines to
// SessionFlow::OnEngineLine and, after a clean exit, the decoded run document to the
// result upload.
//
//     session.launcher.Launch();   // by the dispatcher's StartEngine
//     if (session.launcher.running) ...
//
// Only the shape the session flow relies on is here so far: the engine process is not
// started. Launch takes the path of a failed start ("E: Failed to launch ..." and the
// flow state BenchmarksFailed), so the flow shows what a missing engine would show.
//
// Main thread only.
#pragma once

#include <boost/asio/io_context.hpp>
#include <string>

class SessionFlow;

class QRXRunEngineProc
{
public:
    static constexpr const char* ProgramName = "TarvosetRunEngine";

    QRXRunEngineProc(boost::asio::io_context& io, SessionFlow& owner, std::string engineFolder);

    // Starts a run of the selected components.
    void Launch();

    const std::string& EngineFolder() const { return m_engineFolder; }

    // A run was started and its result has not been handed over.
    bool running = false;

private:
    boost::asio::io_context& m_io;
    SessionFlow& m_owner;
    std::string m_engineFolder;
};
