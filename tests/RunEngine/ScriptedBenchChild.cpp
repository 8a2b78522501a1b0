// A stand-in benchmark child for the run engine's tests. Copied into a test folder
// under a benchmark's name (QRXCPUBench, ...), it reads its request from standard
// input to the end, keeps it in "<own path>.request" (and appends it with a line feed
// to "<own path>.requests", for children started more than once) and then plays the
// scenario in "<own path>.scenario", one command per line:
//
//     out TEXT      writes TEXT and CR LF in one write
//     raw TEXT      writes TEXT in one write, no line end; \r \n \t \\ are escapes
//     fill N        writes N letters 'x' in one write
//     sleep MS      sleeps
//     fds           writes "R: " and a JSON array of its open fds above 2, CR LF
//     cwd           writes "R: " and its working folder, CR LF
//     pid           writes "R: " and its process id, CR LF
//     closeout      closes standard output and standard error
//     abort         ends by SIGABRT
//     exit CODE     ends with CODE
//     when TEXT     plays the lines up to the next "when" only if the request holds
//                   TEXT ("when" alone: always)
//
// Without an exit command it ends with 0 after the last line.

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <dirent.h>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <thread>
#include <unistd.h>
#include <vector>

namespace
{
void WriteAll(std::string_view text)
{
    while (!text.empty())
    {
        const ssize_t written = ::write(1, text.data(), text.size());
        if (written < 0)
        {
            if (errno == EINTR) continue;
            return;
        }
        text.remove_prefix(static_cast<std::size_t>(written));
    }
}

std::string Unescape(std::string_view text)
{
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i)
    {
        if (text[i] != '\\' || i + 1 == text.size())
        {
            out += text[i];
            continue;
        }
        switch (text[++i])
        {
        case 'r':
            out += '\r';
            break;
        case 'n':
            out += '\n';
            break;
        case 't':
            out += '\t';
            break;
        default:
            out += text[i];
            break;
        }
    }
    return out;
}

std::string OpenFds()
{
    std::string list = "[";
    DIR* dir = ::opendir("/proc/self/fd");
    if (dir == nullptr) return "null";
    const int own = ::dirfd(dir);
    while (const dirent* entry = ::readdir(dir))
    {
        if (entry->d_name[0] == '.') continue;
        const int fd = std::atoi(entry->d_name);
        if (fd <= 2 || fd == own) continue;
        if (list.size() > 1) list += ',';
        list += std::to_string(fd);
    }
    ::closedir(dir);
    return list + "]";
}
} // namespace

int main()
{
    const std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe");

    std::string request;
    char buffer[4096];
    for (;;)
    {
        const ssize_t got = ::read(0, buffer, sizeof buffer);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) break;
        request.append(buffer, static_cast<std::size_t>(got));
    }
    std::ofstream(self.string() + ".request", std::ios::binary) << request;
    {
        // One write with O_APPEND: children running at once do not mix their lines.
        const std::string entry = request + "\n";
        const int log =
            ::open((self.string() + ".requests").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
        if (log >= 0)
        {
            [[maybe_unused]] const ssize_t written = ::write(log, entry.data(), entry.size());
            ::close(log);
        }
    }

    // Read whole first, so that no file of the child's own is open while it plays.
    std::vector<std::string> scenario;
    {
        std::ifstream file(self.string() + ".scenario");
        for (std::string line; std::getline(file, line);)
            scenario.push_back(line);
    }
    bool playing = true;
    for (const std::string& line : scenario)
    {
        const std::size_t blank = line.find(' ');
        const std::string command = line.substr(0, blank);
        const std::string argument = blank == std::string::npos ? "" : line.substr(blank + 1);
        if (command == "when")
            playing = request.find(argument) != std::string::npos;
        else if (!playing)
            continue;
        else if (command == "out")
            WriteAll(argument + "\r\n");
        else if (command == "raw")
            WriteAll(Unescape(argument));
        else if (command == "fill")
            WriteAll(std::string(std::stoul(argument), 'x'));
        else if (command == "sleep")
            std::this_thread::sleep_for(std::chrono::milliseconds(std::stoi(argument)));
        else if (command == "fds")
            WriteAll("R: " + OpenFds() + "\r\n");
        else if (command == "cwd")
            WriteAll("R: " + std::filesystem::current_path().string() + "\r\n");
        else if (command == "pid")
            WriteAll("R: " + std::to_string(::getpid()) + "\r\n");
        else if (command == "closeout")
        {
            ::close(1);
            ::close(2);
        }
        else if (command == "abort")
            std::abort();
        else if (command == "exit")
            return std::stoi(argument);
    }
    return 0;
}
