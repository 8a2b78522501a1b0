// A stand-in for TarvosetRunEngine that plays one scripted case for the launcher's
// tests. The case is the command word without its four flag digits:
//   ok        progress lines, a result file with a small run document, exit 0
//   exit1     progress lines, exit 1
//   nofile    progress lines, exit 0 without a result file
//   noprefix  a result file without the "rawBenchData=" prefix, exit 0
//   garbage   a result file whose payload does not inflate, exit 0
//   hang      a progress line, then sleeps far past any test's limit, as does a
//             benchmark it starts (its process id in "bench.pid")
//   tail      a line, then output without a line end, exit 1
//   late      a line, exit 1; a child it leaves behind writes one more line a
//             moment later
// Every case writes its process id to "engine.pid" in its working folder and exits
// with 3 when it finds a descriptor beyond 0-2 open (it inherited one) or a standard
// input that is not at its end.
#include "Core/ResultFile.h"

#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <fstream>
#include <string>
#include <unistd.h>

namespace
{
void Say(const char* line)
{
    std::fputs(line, stdout);
    std::fputs("\r\n", stdout);
    std::fflush(stdout);
}

bool OnlyStandardDescriptorsOpen()
{
    DIR* dir = ::opendir("/proc/self/fd");
    if (!dir) return true;
    const int own = ::dirfd(dir);
    bool only = true;
    while (const dirent* entry = ::readdir(dir))
    {
        if (entry->d_name[0] == '.') continue;
        const int fd = std::atoi(entry->d_name);
        if (fd > 2 && fd != own)
        {
            std::fprintf(stderr, "ScriptedEngine: inherited fd %d\n", fd);
            only = false;
        }
    }
    ::closedir(dir);
    return only;
}

void WriteResult(const std::string& content)
{
    std::ofstream("rawresults.dat", std::ios::binary) << content;
}
} // namespace

int main(int argc, char** argv)
{
    if (argc != 2) return 1;
    std::string word = argv[1];
    if (word.size() < 4) return 1;
    const std::string scenario = word.substr(0, word.size() - 4);
    std::ofstream("engine.pid") << ::getpid();

    char probe = 0;
    if (!OnlyStandardDescriptorsOpen() || ::read(0, &probe, 1) != 0) return 3;

    if (scenario == "tail")
    {
        Say("INFO: Starting CPU tests");
        std::fputs("Starting RAM tests", stdout);
        std::fflush(stdout);
        return 1;
    }
    if (scenario == "hang")
    {
        Say("INFO: Starting CPU tests");
        if (::fork() == 0)
        {
            std::ofstream("bench.pid") << ::getpid();
            ::sleep(600);
            ::_exit(0);
        }
        ::sleep(600);
        return 0;
    }
    if (scenario == "late")
    {
        Say("INFO: Starting CPU tests");
        if (::fork() == 0)
        {
            ::usleep(300000);
            Say("Starting RAM tests");
            ::_exit(0);
        }
        return 1;
    }
    Say("INFO: Starting CPU tests");
    Say("Starting RAM tests");
    Say("componentInfo of the machine");
    Say("INFO: Waiting for secondary benchmarks");
    if (scenario == "ok")
    {
        WriteResult(EncodeResultFile(
            R"({"components":[],"logs":{"runEngine":"x"},"systemInfo":{"cpuName":"Scripted"},"systemStates":{}})"));
        return 0;
    }
    if (scenario == "exit1") return 1;
    if (scenario == "nofile") return 0;
    if (scenario == "noprefix")
    {
        WriteResult("rawBenchDatX=" + EncodeResultFile("{}").substr(13));
        return 0;
    }
    if (scenario == "garbage")
    {
        WriteResult("rawBenchData=AAAAAAAAAAAAAAAAAAAA");
        return 0;
    }
    return 2;
}
