/*
 * Starts an Xvfb child process on a free display number and ends it again. The constructor walks
 * the numbers, spawns a server and polls until a client connection succeeds; a server that exits
 * early moves it on to the next number, while a failed spawn or a timeout ends the search with a
 * message. m_pid links the constructor and Stop: above zero it is a child not yet reaped, -1 means
 * there is nothing to signal.
 */
#include "tests/XvfbServer.h"

#include <X11/Xlib.h>

#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

extern char** environ;

namespace
{
using namespace std::chrono_literals;

std::string SocketOf(int number)
{
    return "/tmp/.X11-unix/X" + std::to_string(number);
}

std::string LockOf(int number)
{
    return "/tmp/.X" + std::to_string(number) + "-lock";
}
} // namespace

XvfbServer::XvfbServer(int width, int height, const std::filesystem::path& log)
{
    // The process id spreads the starting points of concurrent programs over 100 to 299: pid 4321
    // starts at 221 and may go up to 399.
    for (int number = 100 + static_cast<int>(::getpid() % 200); number < 400; ++number)
    {
        const std::string socket = SocketOf(number);
        if (std::filesystem::exists(socket) || std::filesystem::exists(LockOf(number))) continue;
        const std::string name = ":" + std::to_string(number);
        // -noreset: the probe below is the server's first client, and its leaving must
        // not reset the server under the test's own.
        std::vector<std::string> args{"Xvfb", name, "-screen", "0",
                                      std::to_string(width) + "x" + std::to_string(height) + "x24",
                                      "-nolisten", "tcp", "-noreset"};
        // These pointers lead into the strings of args, so args must stay unchanged until the
        // spawn; the null entry ends the list.
        std::vector<char*> argv;
        for (auto& a : args)
            argv.push_back(a.data());
        argv.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
        // Appending keeps the output of earlier attempts. Descriptor 1 must be open before the
        // next action copies it to 2.
        posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
        posix_spawn_file_actions_adddup2(&actions, 1, 2);
        const int started = ::posix_spawnp(&m_pid, "Xvfb", &actions, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        if (started != 0)
        {
            m_pid = -1;
            m_failure = "Xvfb could not be started (is the xvfb package installed?)";
            return;
        }
        // The server takes connections a moment after its socket appears; another
        // server that won the race for this number makes ours end.
        bool ready = false;
        for (int i = 0; i < 200 && !ready; ++i)
        {
            // Without WNOHANG this would block for as long as the server runs. A match also reaps
            // the child, so its pid must not be signalled afterwards.
            if (::waitpid(m_pid, nullptr, WNOHANG) == m_pid)
            {
                m_pid = -1;
                break;
            }
            if (std::filesystem::exists(socket))
                if (::Display* probe = XOpenDisplay(name.c_str()))
                {
                    XCloseDisplay(probe);
                    ready = true;
                }
            if (!ready) std::this_thread::sleep_for(50ms);
        }
        if (!ready)
        {
            // -1 here means the loop saw the child end; a live one has used up its 200 waits of 50
            // ms.
            if (m_pid <= 0) continue; // it lost the number to another server
            Stop();
            m_failure = "Xvfb " + name + " took no connection within 10 s (see " + log.string() + ")";
            return;
        }
        m_number = number;
        m_name = name;
        return;
    }
    m_failure = "no Xvfb display could be started (see " + log.string() + ")";
}

void XvfbServer::Stop()
{
    m_name.clear();
    if (m_pid <= 0) return;
    ::kill(m_pid, SIGTERM);
    for (int i = 0; i < 100; ++i)
    {
        if (::waitpid(m_pid, nullptr, WNOHANG) == m_pid)
        {
            m_pid = -1;
            return;
        }
        std::this_thread::sleep_for(50ms);
    }
    ::kill(m_pid, SIGKILL);
    ::waitpid(m_pid, nullptr, 0);
    m_pid = -1;
    // A killed server leaves its lock and socket behind.
    if (m_number >= 0)
    {
        // The error code overloads keep a failed removal from throwing out of the destructor,
        // which calls Stop.
        std::error_code ignored;
        std::filesystem::remove(LockOf(m_number), ignored);
        std::filesystem::remove(SocketOf(m_number), ignored);
    }
}
