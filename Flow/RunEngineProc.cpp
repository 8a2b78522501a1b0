#include "Flow/RunEngineProc.h"

#include "Core/Log.h"
#include "Flow/SessionFlow.h"

QRXRunEngineProc::QRXRunEngineProc(boost::asio::io_context& io, SessionFlow& owner, std::string engineFolder)
    : m_io(io), m_owner(owner), m_engineFolder(std::move(engineFolder))
{
}

void QRXRunEngineProc::Launch()
{
    running = true;
    const std::string program = m_engineFolder + ProgramName;
    // Starting the engine process, reading its pipe and taking its result file come
    // with the launcher itself; until then a launch fails as a missing engine would.
    LogLine("E: Failed to launch {}, {}", program, "the engine launcher is not built");
    m_owner.SetState(SessionState::BenchmarksFailed);
    running = false;
}
