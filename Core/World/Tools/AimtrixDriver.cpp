// Flies a ships level with the scripted roboship hunter and prints what came of
// it: kills, score, a digest of the final flight state, and the statuses of a
// shadow replay fed with the run's own positions. The same seed gives the same
// lines.
//
//     AimtrixDriver <seed> <seconds> [level] [dictionary file]

#include "Core/World/Pilots.h"
#include "Network/Dictionary.h"

#include <cstdio>
#include <exception>
#include <string>

int main(int argc, char** argv)
{
    if (argc < 3 || argc > 5)
    {
        std::fprintf(stderr, "usage: AimtrixDriver <seed> <seconds> [level] [dictionary file]\n");
        return 2;
    }
    try
    {
        const auto seed = static_cast<std::uint32_t>(std::stoul(argv[1]));
        const double seconds = std::stod(argv[2]);
        const int level = argc > 3 ? std::stoi(argv[3]) : 0;
        if (argc > 4) UseDictionaryFile(argv[4]);
        if (seconds < 0 || seconds > 3600 || level < 0 || level > 4)
        {
            std::fprintf(stderr, "AimtrixDriver: seconds 0-3600, level 0-4\n");
            return 2;
        }
        for (const std::string& line : FlyShipsLevel(seed, seconds, level).Lines())
            std::printf("%s\n", line.c_str());
    }
    catch (const std::exception& e)
    {
        std::fprintf(stderr, "AimtrixDriver: %s\n", e.what());
        return 1;
    }
    return 0;
}
