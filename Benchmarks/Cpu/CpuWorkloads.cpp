// Built with -O0 (see CMakeLists.txt): the benchmark's scores count passes of
// exactly this code, so the compiler must not simplify it.
#include "Benchmarks/Cpu/CpuWorkloads.h"

#include <cctype>
#include <math.h>

// Packs three bytes into four 6-bit values and writes each as an alphabet character: 77, 97, 110
// become the values 19, 22, 5, 46.
std::string Base64Encode(const std::uint8_t* bytes, std::size_t count)
{
    std::string text;
    std::uint8_t group[3];
    std::uint8_t values[4];
    int held = 0;
    for (std::size_t n = 0; n < count; ++n)
    {
        group[held++] = bytes[n];
        if (held == 3)
        {
            values[0] = group[0] >> 2;
            values[1] = ((group[0] & 3) << 4) + (group[1] >> 4);
            values[2] = ((group[1] & 15) << 2) + (group[2] >> 6);
            values[3] = group[2] & 63;
            for (int k = 0; k < 4; ++k)
                text += Base64UrlAlphabet[values[k]];
            held = 0;
        }
    }
    // One byte left over gives two characters and two fills, two bytes give three and one. A 16
    // KiB block always comes here, as 16384 = 3 * 5461 + 1, and encodes to 21848 characters.
    if (held > 0)
    {
        for (int k = held; k < 3; ++k)
            group[k] = 0;
        values[0] = group[0] >> 2;
        values[1] = ((group[0] & 3) << 4) + (group[1] >> 4);
        values[2] = ((group[1] & 15) << 2) + (group[2] >> 6);
        for (int k = 0; k < held + 1; ++k)
            text += Base64UrlAlphabet[values[k]];
        for (int k = held; k < 3; ++k)
            text += Base64UrlFill;
    }
    return text;
}

bool IsBase64UrlChar(char c)
{
    // The cast matters: std::isalnum is undefined for a negative char.
    return std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_';
}

std::vector<std::uint8_t> Base64Decode(const std::string& text)
{
    std::vector<std::uint8_t> bytes;
    std::uint8_t group[4];
    int held = 0;
    for (std::size_t n = 0; n < text.size() && text[n] != Base64UrlFill && IsBase64UrlChar(text[n]); ++n)
    {
        group[held++] = static_cast<std::uint8_t>(text[n]);
        if (held == 4)
        {
            // Each character is replaced by its place in the alphabet, which undoes the encoder's
            // lookup: 19 and 22 give back (19 << 2) + 1 = 77.
            for (int k = 0; k < 4; ++k)
                group[k] = static_cast<std::uint8_t>(Base64UrlAlphabet.find(group[k]));
            bytes.push_back((group[0] << 2) + ((group[1] & 0x30) >> 4));
            bytes.push_back(((group[1] & 15) << 4) + ((group[2] & 0x3C) >> 2));
            bytes.push_back(((group[2] & 3) << 6) + group[3]);
            held = 0;
        }
    }
    // A group cut short yields one byte fewer than its characters: two characters carry 12 bits,
    // enough for one byte, and a single character yields none. The zeros filled in are already
    // values, so only the held characters are looked up.
    if (held > 0)
    {
        for (int k = held; k < 4; ++k)
            group[k] = 0;
        for (int k = 0; k < held; ++k)
            group[k] = static_cast<std::uint8_t>(Base64UrlAlphabet.find(group[k]));
        const std::uint8_t out[3] = {
            static_cast<std::uint8_t>((group[0] << 2) + ((group[1] & 0x30) >> 4)),
            static_cast<std::uint8_t>(((group[1] & 15) << 4) + ((group[2] & 0x3C) >> 2)),
            static_cast<std::uint8_t>(((group[2] & 3) << 6) + group[3]),
        };
        for (int k = 0; k < held - 1; ++k)
            bytes.push_back(out[k]);
    }
    return bytes;
}

float FloatKernel()
{
    double x = 32;
    x = tan(x) + x;
    x = sqrt(x) + x;
    x = cos(x) + x;
    x = log(x) + x;

    // Results nobody reads: volatile, so that every call is made.
    volatile float discard = 0;
    float c = 0;
    // Climbs in steps of 0.1 until c squared passes x, which takes 66 rounds to about 6.6. The
    // four maths calls in each round are the load; only c is kept.
    while (x >= static_cast<float>(c * c))
    {
        c = c + 0.1f;
        discard = static_cast<float>(sqrt(static_cast<double>(c + 0.2f)));
        discard = static_cast<float>(tan(static_cast<double>(c + 0.2f)));
        discard = static_cast<float>(sqrt(static_cast<double>(c)));
        discard = static_cast<float>(tan(static_cast<double>(c)));
    }
    (void)discard;

    // Newton's method for the square root of x, starting from c: the first step already gives
    // about 6.5442. c cannot be 0 here because the loop above runs at least once.
    float r = c;
    for (int k = 0; k < 10; ++k)
        r = (static_cast<float>(x) / r + r) / 2;
    return r;
}
