// The launcher of the run engine TarvosetRunEngine, embedded in the session: it starts
// the engine for the selected components, hands the engine's output lines to
// SessionFlow::OnEngineLine and, after a clean exit, the decoded run document to the
// result upload (SessionFlow::SubmitResults).
//
//     session.launcher.Launch();   // by the dispatcher's StartEngine
//     if (session.launcher.running) ...
//
// The engine is started with an argument vector {engine folder + "TarvosetRunEngine",
// command word} (no shell), its working folder the folder it writes its result file in
// (the engine folder, or the user's own where that cannot be written:
// EngineResultFolder, Platform/UserFolders.h), as the leader of a process group of
// its own (ending the engine ends the benchmarks it runs), standard input
// closed, standard output on a pipe read line by line (CR LF) on the network client's
// io_context, and only the standard descriptors inherited. Everything happens in that
// context's handlers, which the frame loop polls on the main thread. The exit is
// handled after the last line of the output, so that a progress line read late never
// undoes what the exit decided.
//
// A run that cannot end well says so: the engine not starting, a non-zero exit, a
// missing result file, a result file without a run document, and an engine that runs
// past `runTimeLimitSeconds` (it is then killed) each log one "E: " line, push the
// console line "Benchmarks failed: <reason>", stamp the flow to BenchmarksFailed and
// leave `failure` set for the game flows to show. Nothing throws out of a handler.
//
// Main thread only.
#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/system/error_code.hpp>
#include <cstddef>
#include <memory>
#include <string>

class SessionFlow;

class QRXRunEngineProc
{
public:
    static constexpr const char* ProgramName = "TarvosetRunEngine";
    // An engine still running after this long is taken as hung. A full run with slow
    // drives takes some minutes; an hour is far beyond any working run.
    static constexpr double DefaultRunTimeLimitSeconds = 3600.0;

    QRXRunEngineProc(boost::asio::io_context& io, SessionFlow& owner, std::string engineFolder);
    // Ends a running engine (it is killed, as a child released while it runs is).
    ~QRXRunEngineProc();
    QRXRunEngineProc(const QRXRunEngineProc&) = delete;
    QRXRunEngineProc& operator=(const QRXRunEngineProc&) = delete;

    // Starts a run of the selected components (BenchSelection).
    void Launch();

    // The engine's command word for the current selection: `commandWordPrefix` and one
    // digit per component, CPU, GPU, SSD, RAM ("start1001").
    std::string CommandWord() const;

    const std::string& EngineFolder() const { return m_engineFolder; }
    // The engine's working folder, where its result file is read; ends in "/".
    const std::string& ResultFolder() const { return m_resultFolder; }
    // The network client's context, on which the engine's pipe and exit are read.
    boost::asio::io_context& IoContext() const { return m_io; }
    void SetEngineFolder(std::string folder);

    // The process group of the engine that runs now, 0 when none: for an end of the
    // program that cannot wait for the main thread. Any thread.
    static int RunningEngineGroup();

    // A run was started and its result has not been handed over.
    bool running = false;
    // Why the last run failed; empty while none did.
    std::string failure;
    // "start"; the engine's fast development word "rfd" runs every phase briefly.
    std::string commandWordPrefix = "start";
    double runTimeLimitSeconds = DefaultRunTimeLimitSeconds;

private:
    // One started engine: its process, output pipe, line buffer and time limit.
    struct Run;

    void ReadLine(const std::shared_ptr<Run>& run);
    void OnRead(const std::shared_ptr<Run>& run, const boost::system::error_code& error, std::size_t n);
    void OnExit(const std::shared_ptr<Run>& run, int code, const std::error_code& error);
    // The exit, once the engine's output has ended (or has not within a moment).
    void HandleExit(const std::shared_ptr<Run>& run);
    void OnTimeLimit(const std::shared_ptr<Run>& run);
    void ProcessPayload();
    void Fail(const std::string& reason);

    boost::asio::io_context& m_io;
    SessionFlow& m_owner;
    std::string m_engineFolder;
    std::string m_resultFolder;
    std::shared_ptr<Run> m_run;
};
