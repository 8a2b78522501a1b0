// QRXRunDocument: prints a run's result document as indented JSON.
// Usage: QRXRunDocument [result file]
// Without a file it reads the run engine's "App/RunEngine/rawresults.dat" below its
// own folder. Exit code 0 when the document was printed, 1 with a message otherwise.

#include "Core/ResultFile.h"
#include "Platform/Process.h"

#include <cstdio>
#include <exception>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>

int main(int argc, char** argv)
{
    if (argc > 2)
    {
        std::cerr << "usage: QRXRunDocument [result file]\n";
        return 1;
    }
    const std::filesystem::path path = argc == 2 ? std::filesystem::path(argv[1])
                                                 : Platform::ExecutableFolder() / "App" / "RunEngine" /
                                                       std::string(ResultFileName);
    std::ifstream in(path, std::ios::binary);
    if (!in)
    {
        std::cerr << "QRXRunDocument: cannot read " << path.string() << "\n";
        return 1;
    }
    const std::string content{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    try
    {
        std::cout << ReadableRunDocument(content);
    }
    catch (const std::exception& e)
    {
        std::cerr << "QRXRunDocument: " << path.string() << ": " << e.what() << "\n";
        return 1;
    }
    return 0;
}
