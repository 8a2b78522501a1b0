// Runs Tarvoset's frame loop headless at one target rate for a while and reports how
// well it keeps the rate: achieved frames per second, the median and 99th-percentile
// deviation of the frame time from the target, and the CPU time used per second.
//
//     frame_pacing_bench <rate: 480, 10000 or 60> [seconds, default 5] [device]
//
// With "device" the loop is not headless: it draws every frame on the OpenGL device
// of a window on the display (or SDL's off-screen driver) and presents.
//
// 60 is the loop's own rate outside games (30 on a software renderer, which the
// figures then report as the target); the higher rates are the game rates, fixed here
// through the stress-test condition that selects them.

#include "Core/Clock.h"
#include "Core/FramePacing.h"
#include "Core/QRXGPUBench.h"
#include "Platform/Window.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string>
#include <vector>

namespace
{
double CpuSeconds()
{
    timespec ts{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

double Percentile(std::vector<double> values, double p)
{
    if (values.empty()) return 0.0;
    std::sort(values.begin(), values.end());
    const auto index = static_cast<std::size_t>(std::ceil(p * static_cast<double>(values.size()))) - 1;
    return values[std::min(index, values.size() - 1)];
}
} // namespace

int main(int argc, char** argv)
{
    if (argc < 2)
    {
        std::fprintf(stderr, "usage: %s <rate> [seconds]\n", argv[0]);
        return 2;
    }
    double rate = std::atof(argv[1]);
    const double seconds = argc > 2 ? std::atof(argv[2]) : 5.0;
    const bool device = argc > 3 && std::string(argv[3]) == "device";
    if (rate <= 0 || seconds <= 0) return 2;

    if (!StartWindowSystem(true)) return 1;
    AppOwner = std::make_unique<QRXGPUBench>();
    WindowDesc desc{"QRXHeadless", 1280, 720, WindowStyle::Overlapped, DefaultWindowProcedure, !device};
    desc.graphics = device;
    WindowHandle window = CreateAppWindow(desc);
    if (window == nullptr) return 1;
    if (device) ShowAppWindow(window, ShowCommand::Show);
    QRXGPUBench& app = *AppOwner;
    app.Initialize(window, 1280, 720, !device);
    if (rate != 60.0)
    {
        app.m_targetFrameRate = static_cast<float>(rate);
        app.m_stressTestRunning = true;
    }
    else
    {
        rate = FrameTargetRate(app.m_targetFrameRate, false, false, false, app.SoftwareRenderer());
    }

    // Settle the sleep statistics before measuring.
    const double warmUpEnd = QpcSeconds() + 0.5;
    while (QpcSeconds() < warmUpEnd)
        app.Tick();

    std::vector<double> frameEnds;
    frameEnds.reserve(static_cast<std::size_t>(rate * seconds * 1.5) + 16);
    const double cpuStart = CpuSeconds();
    const double start = QpcSeconds();
    frameEnds.push_back(start);
    while (frameEnds.back() - start < seconds)
    {
        app.Tick();
        frameEnds.push_back(QpcSeconds());
    }
    const double wall = frameEnds.back() - start;
    const double cpu = CpuSeconds() - cpuStart;

    const double target = 1.0 / rate;
    std::vector<double> deviations;
    for (std::size_t i = 1; i < frameEnds.size(); ++i)
        deviations.push_back(std::abs(frameEnds[i] - frameEnds[i - 1] - target) * 1e6);
    const double frames = static_cast<double>(frameEnds.size() - 1);

    std::printf("target %6.0f fps | achieved %9.2f fps (%+.2f%%) | deviation median %7.1f us, p99 %8.1f us | "
                "CPU %.3f s/s\n",
                rate, frames / wall, (frames / wall / rate - 1.0) * 100.0, Percentile(deviations, 0.5),
                Percentile(deviations, 0.99), cpu / wall);

    app.OnWindowDestroyed();
    AppOwner.reset();
    StopWindowSystem();
    return 0;
}
