// WaveBankGen: synthesises the application's sounds and writes the wave bank.
// Usage: WaveBankGen <out.xwb>
//
// Entries 0-26, mono, 22050 Hz, signed 16-bit. The looping entries (those the ten
// sound slots play: 4, 5, 15, 19, 21, 23, 24, 25) hold a whole number of periods of
// every partial, so they loop without a click. The file is written beside the
// target and renamed over it.
#include "Platform/WaveBankFile.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <numbers>
#include <vector>

namespace
{
constexpr std::uint32_t Rate = 22050;
constexpr double Tau = 2.0 * std::numbers::pi;

using Samples = std::vector<double>;

std::size_t Length(double seconds)
{
    return static_cast<std::size_t>(seconds * Rate);
}

// A note: sine with a few harmonics, a short attack and an exponential decay.
Samples Note(double frequency, double seconds, double decay, double brightness = 0.3)
{
    Samples out(Length(seconds));
    for (std::size_t i = 0; i < out.size(); ++i)
    {
        const double t = static_cast<double>(i) / Rate;
        const double envelope = std::min(1.0, t / 0.005) * std::exp(-t * decay);
        const double phase = Tau * frequency * t;
        out[i] = envelope * (std::sin(phase) + brightness * std::sin(2 * phase) + brightness * 0.5 * std::sin(3 * phase));
    }
    return out;
}

// A gliding tone from f0 to f1.
Samples Sweep(double f0, double f1, double seconds, double decay, bool square = false)
{
    Samples out(Length(seconds));
    double phase = 0.0;
    for (std::size_t i = 0; i < out.size(); ++i)
    {
        const double t = static_cast<double>(i) / Rate;
        const double f = f0 + (f1 - f0) * t / seconds;
        phase += Tau * f / Rate;
        const double wave = square ? (std::sin(phase) >= 0 ? 0.6 : -0.6) : std::sin(phase);
        out[i] = std::min(1.0, t / 0.003) * std::exp(-t * decay) * wave;
    }
    return out;
}

// Noise through a one-pole low-pass; `smooth` near 1 gives a darker sound.
Samples Noise(double seconds, double decay, double smooth, std::uint32_t seed)
{
    Samples out(Length(seconds));
    double state = 0.0;
    for (std::size_t i = 0; i < out.size(); ++i)
    {
        seed = seed * 1664525u + 1013904223u;
        const double white = static_cast<double>(seed >> 8) / double(1u << 24) * 2.0 - 1.0;
        state = smooth * state + (1.0 - smooth) * white;
        const double t = static_cast<double>(i) / Rate;
        out[i] = std::min(1.0, t / 0.002) * std::exp(-t * decay) * state * (1.0 / (1.0 - smooth * 0.9));
    }
    return out;
}

// A loop of `seconds` whose partials (cycles per loop, amplitude) repeat exactly.
Samples Loop(double seconds, const std::vector<std::pair<int, double>>& partials, int wobbleCycles = 0)
{
    Samples out(Length(seconds));
    const double n = static_cast<double>(out.size());
    for (std::size_t i = 0; i < out.size(); ++i)
    {
        const double x = static_cast<double>(i) / n;
        double v = 0.0;
        for (const auto& [cycles, amplitude] : partials)
            v += amplitude * std::sin(Tau * cycles * x);
        if (wobbleCycles > 0) v *= 0.8 + 0.2 * std::sin(Tau * wobbleCycles * x);
        out[i] = v;
    }
    return out;
}

Samples Then(Samples a, const Samples& b, double gapSeconds = 0.0)
{
    a.resize(a.size() + Length(gapSeconds), 0.0);
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

Samples Mix(Samples a, const Samples& b)
{
    if (b.size() > a.size()) a.resize(b.size(), 0.0);
    for (std::size_t i = 0; i < b.size(); ++i)
        a[i] += b[i];
    return a;
}

// Scales to `peak` of full scale, so every sound has its own loudness.
QRX::WaveBankEntry Finish(const Samples& s, double peak)
{
    double most = 1e-9;
    for (const double v : s)
        most = std::max(most, std::abs(v));
    QRX::WaveBankEntry entry;
    entry.sampleRate = Rate;
    entry.channels = 1;
    entry.samples.reserve(s.size());
    for (const double v : s)
        entry.samples.push_back(static_cast<std::int16_t>(std::lround(v / most * peak * 32767.0)));
    return entry;
}

std::vector<QRX::WaveBankEntry> MakeBank()
{
    // Cycles per loop for a loop of L seconds: frequency x L.
    const double loop = 2.0;
    std::vector<QRX::WaveBankEntry> bank(27);
    bank[0] = Finish(Then(Then(Then(Note(523.25, 0.12, 8), Note(659.26, 0.12, 8)), Note(783.99, 0.12, 8)),
                          Note(1046.5, 0.5, 5)),
                     0.7); // success
    bank[1] = Finish(Mix(Note(880, 0.8, 4), Then(Samples(Length(0.15)), Note(1318.5, 0.65, 4))), 0.6); // cleared
    bank[2] = Finish(Then(Then(Then(Note(440, 0.2, 10), Note(440, 0.2, 10), 0.8), Note(440, 0.2, 10), 0.8),
                          Note(880, 0.5, 6), 0.8),
                     0.6); // countdown
    bank[3] = Finish(Note(1760, 0.3, 12, 0.1), 0.5);                             // selection ping
    bank[4] = Finish(Loop(loop, {{220 * 2, 0.5}, {330 * 2, 0.3}, {440 * 2, 0.2}}, 1), 0.5); // auto-pilot
    bank[5] = Finish(Loop(loop, {{55 * 2, 1.0}, {110 * 2, 0.5}, {165 * 2, 0.33}, {220 * 2, 0.25}}), 0.6); // engine
    bank[6] = Finish(Then(Sweep(180, 150, 0.15, 2, true), Sweep(180, 150, 0.2, 2, true), 0.05), 0.6); // error
    bank[7] = Finish(Mix(Noise(0.35, 12, 0.6, 7), Sweep(120, 50, 0.3, 10)), 0.8);                     // hit
    bank[8] = Finish(Mix(Noise(1.2, 3.5, 0.85, 8), Sweep(80, 30, 1.0, 4)), 0.9);                      // explosion
    bank[9] = Finish(Noise(0.2, 20, 0.4, 9), 0.6);                                                     // remote hit
    bank[10] = Finish(Sweep(2200, 300, 0.25, 8), 0.5);                                                 // shot
    bank[11] = Finish(Sweep(1600, 200, 0.3, 6, true), 0.5);                                            // gunship shot
    bank[12] = Finish(Note(660, 0.15, 15), 0.4);
    bank[13] = Finish(Then(Note(659.26, 0.1, 14), Note(987.77, 0.18, 10)), 0.6); // confirm
    bank[14] = Finish(Then(Note(392, 0.25, 5), Note(261.63, 0.45, 4)), 0.6);     // failed
    bank[15] = Finish(Loop(loop, {{300 * 2, 0.6}, {301 * 2, 0.6}, {600 * 2, 0.2}}), 0.5); // roll hum
    bank[16] = Finish(Note(523.25, 0.15, 15), 0.4);
    bank[17] = Finish(Note(784, 0.15, 15), 0.4);
    bank[18] = Finish(Mix(Noise(0.02, 250, 0.1, 18), Note(2000, 0.02, 250, 0.0)), 0.7); // click
    bank[19] = Finish(Loop(loop, {{90 * 2, 0.3}, {137 * 2, 0.3}, {211 * 2, 0.3}, {293 * 2, 0.2}, {401 * 2, 0.2}}, 6),
                      0.5); // brake rumble
    bank[20] = Finish(Sweep(300, 120, 0.2, 12), 0.5); // miss
    bank[21] = Finish(Loop(loop, {{80 * 2, 1.0}, {160 * 2, 0.7}, {240 * 2, 0.5}, {320 * 2, 0.3}}, 8), 0.6); // rev
    bank[22] = Finish(Note(440, 0.15, 15), 0.4);
    bank[23] = Finish(Loop(loop, {{150 * 2, 0.5}, {225 * 2, 0.4}}, 2), 0.5);
    bank[24] = Finish(Loop(loop, {{100 * 2, 0.6}, {200 * 2, 0.3}, {250 * 2, 0.2}}, 3), 0.5); // proximity hum
    bank[25] = Finish(Loop(loop, {{400 * 2, 0.4}, {500 * 2, 0.3}, {600 * 2, 0.2}}, 4), 0.4); // turning whine
    bank[26] = Finish(Sweep(600, 150, 0.8, 2.5, true), 0.6);                                 // time up
    return bank;
}
} // namespace

int main(int argc, char** argv)
{
    if (argc != 2)
    {
        std::fprintf(stderr, "usage: WaveBankGen <out.xwb>\n");
        return 1;
    }
    const std::vector<std::uint8_t> bytes = QRX::EncodeWaveBank(MakeBank());
    const std::filesystem::path out = argv[1];
    const std::filesystem::path temporary = out.string() + ".tmp";
    {
        std::ofstream file(temporary, std::ios::binary | std::ios::trunc);
        file.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
        if (!file.flush())
        {
            std::fprintf(stderr, "WaveBankGen: cannot write %s\n", temporary.c_str());
            return 1;
        }
    }
    std::error_code error;
    std::filesystem::rename(temporary, out, error);
    if (error)
    {
        std::fprintf(stderr, "WaveBankGen: cannot write %s: %s\n", out.c_str(), error.message().c_str());
        return 1;
    }
    return 0;
}
