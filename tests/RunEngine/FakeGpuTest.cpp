// A stand-in GPU test program for the run engine's tests. Copied into a test folder
// under a test's name (KALVOR, DRELIN, ...), it appends one line per start to
// "<own path>.calls": its working folder, "|", its arguments after the name joined by
// blanks. Then it plays "<own path>.scenario", one command per line:
//
//     line TEXT     a line of the result file "<name>.dat" in the working folder,
//                   written with CR LF; without any, no result file is written
//     exit CODE     the exit code (default 0)

#include <filesystem>
#include <fstream>
#include <string>

int main(int argc, char** argv)
{
    const std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe");
    {
        std::ofstream calls(self.string() + ".calls", std::ios::app | std::ios::binary);
        calls << std::filesystem::current_path().string() << "|";
        for (int i = 1; i < argc; ++i)
            calls << (i > 1 ? " " : "") << argv[i];
        calls << "\n";
    }

    int code = 0;
    std::string result;
    std::ifstream scenario(self.string() + ".scenario");
    for (std::string line; std::getline(scenario, line);)
    {
        if (line.rfind("line ", 0) == 0) result += line.substr(5) + "\r\n";
        if (line.rfind("exit ", 0) == 0) code = std::stoi(line.substr(5));
    }
    if (!result.empty()) std::ofstream(self.filename().string() + ".dat", std::ios::binary) << result;
    return code;
}
