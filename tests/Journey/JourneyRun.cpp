// journey_run: the journey of tests/Journey/Journey.h as a program, for figures taken
// from outside the program (bench/journey.sh). It makes every step and writes what it
// saw, with times on the system's monotonic clock (the clock of clock_gettime's
// CLOCK_MONOTONIC), into the output folder:
//
//     timeline.tsv   seconds <TAB> log|engine <TAB> a line of Tarvoset's log or of the
//                    run engine's progress, as it appeared
//     cpu.tsv        seconds <TAB> Tarvoset's processor seconds so far (all its threads)
//
//     journey_run --out DIR [--size 1280x720] [--shots DIR] [--env NAME=value]...
//                 [--full-engine] [--watch-cubes] [--patience N]
//
// --full-engine runs the engine as the program starts it (a real run's phase lengths)
// rather than in its fast mode. Exit code 0 when every step was made, 1 otherwise.
#include "tests/Journey/Journey.h"

#include <cstdio>
#include <fmt/format.h>
#include <fstream>
#include <iostream>

namespace
{
int Usage()
{
    std::cerr << "usage: journey_run --out DIR [--size WxH] [--shots DIR] [--env NAME=value]... "
                 "[--full-engine] [--watch-cubes] [--patience N]\n";
    return 2;
}
} // namespace

int main(int argc, char** argv)
{
    JourneyOptions options;
    options.programs = QRX_TEST_BIN_DIR;
    options.width = 1280;
    options.height = 720;
    std::filesystem::path out;
    for (int i = 1; i < argc; ++i)
    {
        const std::string word = argv[i];
        const auto value = [&]() -> std::string { return i + 1 < argc ? argv[++i] : ""; };
        if (word == "--out")
            out = value();
        else if (word == "--shots")
            options.screenshots = value();
        else if (word == "--env")
            options.environment.push_back(value());
        else if (word == "--full-engine")
            options.fastEngine = false;
        else if (word == "--watch-cubes")
            options.playCubes = false;
        else if (word == "--patience")
            options.patience = std::stod(value());
        else if (word == "--size")
        {
            const std::string size = value();
            if (std::sscanf(size.c_str(), "%dx%d", &options.width, &options.height) != 2) return Usage();
        }
        else
            return Usage();
    }
    if (out.empty()) return Usage();
    std::filesystem::create_directories(out);
    options.work = out / "work";
    options.progress = [](const std::string& line) { std::cout << "journey " << line << std::endl; };

    int code = 0;
    Journey journey(options);
    try
    {
        journey.Start();
        journey.Welcome();
        journey.PreBench();
        journey.Selection();
        journey.Engine();
        journey.CubesGame();
        journey.StressTest();
        journey.Upload();
        journey.ResultPage();
        journey.History();
        const int exit = journey.Exit();
        if (exit != 0)
        {
            std::cerr << "journey: Tarvoset ended with exit code " << exit << "\n";
            code = 1;
        }
    }
    catch (const std::exception& e)
    {
        std::cerr << e.what() << "\n";
        code = 1;
    }

    const double origin =
        std::chrono::duration<double>(journey.Origin().time_since_epoch()).count();
    std::ofstream timeline(out / "timeline.tsv");
    for (const SeenLine& line : journey.LogLines())
        timeline << fmt::format("{:.3f}\tlog\t{}\n", origin + line.at, line.text);
    for (const SeenLine& line : journey.EngineLines())
        timeline << fmt::format("{:.3f}\tengine\t{}\n", origin + line.at, line.text);
    std::ofstream cpu(out / "cpu.tsv");
    for (const CpuSample& sample : journey.CpuSamples())
        cpu << fmt::format("{:.3f}\t{:.3f}\n", origin + sample.at, sample.cpuSeconds);
    return code;
}
