// An Xvfb server of a test's own, on a display number nobody uses, for the tests that
// need a display: started, waited for until it takes connections, ended with the
// object. Test programs that run at once each start their own: one that loses the
// race for a number (another server took it between our look and our start) tries
// the next.
//
//     XvfbServer xvfb(1280, 720);
//     if (!xvfb.Ready()) GTEST_SKIP() << xvfb.Failure();
//     ::setenv("DISPLAY", xvfb.Display().c_str(), 1);
//     ...
//     xvfb.Stop();   // the display goes away (also when the object goes)
//
// Not thread-safe.
#pragma once

#include <filesystem>
#include <string>
#include <sys/types.h>

class XvfbServer
{
public:
    // One screen of width x height at 24 bits; `log` receives the server's output.
    XvfbServer(int width, int height, const std::filesystem::path& log = "/dev/null");
    ~XvfbServer() { Stop(); }
    XvfbServer(const XvfbServer&) = delete;
    XvfbServer& operator=(const XvfbServer&) = delete;

    // The server takes connections.
    bool Ready() const { return !m_name.empty(); }
    // Its display name (":123"); empty when it is not ready.
    const std::string& Display() const { return m_name; }
    // Why it is not ready.
    const std::string& Failure() const { return m_failure; }

    // Ends the server: SIGTERM, then SIGKILL when it has not ended within 5 s.
    void Stop();

private:
    pid_t m_pid = -1;
    int m_number = -1;
    std::string m_name;
    std::string m_failure;
};
