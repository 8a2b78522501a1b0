// Writes the tutorial recording "tutorial.dat": our own flight code flies the
// tutorial script and the recording is compressed with the shared dictionary.
//
//     MakeTutorial <dictionary file> <output file>

#include "Core/World/Pilots.h"
#include "Core/World/Tools/WriteFileAtomic.h"
#include "Network/Dictionary.h"

#include <cstdio>
#include <exception>

int main(int argc, char** argv)
{
    if (argc != 3)
    {
        std::fprintf(stderr, "usage: MakeTutorial <dictionary file> <output file>\n");
        return 2;
    }
    try
    {
        UseDictionaryFile(argv[1]);
        const Recording recording = FlyTutorialScript();
        if (!WriteFileAtomic(argv[2], CompressPayload(WriteRecording(recording))))
        {
            std::fprintf(stderr, "MakeTutorial: cannot write %s\n", argv[2]);
            return 1;
        }
    }
    catch (const std::exception& e)
    {
        std::fprintf(stderr, "MakeTutorial: %s\n", e.what());
        return 1;
    }
    return 0;
}
