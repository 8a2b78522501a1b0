/*
 * Spends its loops on memory traffic alone, moving 128 bytes per step through eight 16-byte SSE
 * registers. The read and copy loops share one prefetch helper; the read loop passes its values to
 * an empty asm statement, while the write and copy loops send theirs out with streaming stores and
 * end with one fence. No state is kept between calls.
 */
#include "Benchmarks/Ram/RamKernels.h"

#include <emmintrin.h>

namespace
{
// The loaded values are never used; this tells the compiler that they are, at
// no cost in instructions, so the eight loads per step stay.
inline void Keep(__m128i a, __m128i b, __m128i c, __m128i d, __m128i e, __m128i f, __m128i g, __m128i h)
{
    // The eight "x" constraints demand that all values sit in SSE registers at the same moment,
    // and volatile keeps the statement although it has no outputs.
    asm volatile("" : : "x"(a), "x"(b), "x"(c), "x"(d), "x"(e), "x"(f), "x"(g), "x"(h));
}

inline void PrefetchNext(const std::uint8_t* p)
{
    // The hints cover bytes 128 to 255 from p, the block the next step reads. In the last step
    // they point past the range; a prefetch hint does not fault on such an address.
    _mm_prefetch(reinterpret_cast<const char*>(p + 128), _MM_HINT_NTA);
    _mm_prefetch(reinterpret_cast<const char*>(p + 160), _MM_HINT_NTA);
    _mm_prefetch(reinterpret_cast<const char*>(p + 192), _MM_HINT_NTA);
    _mm_prefetch(reinterpret_cast<const char*>(p + 224), _MM_HINT_NTA);
}
} // namespace

void ReadKernel(const std::uint8_t* address, std::size_t count)
{
    const std::uint8_t* p = address;
    // The division drops a remainder: a count of 300 gives 2 steps and leaves the last 44 bytes
    // untouched.
    for (std::size_t step = count / 128; step > 0; --step, p += 128)
    {
        PrefetchNext(p);
        const auto* v = reinterpret_cast<const __m128i*>(p);
        Keep(_mm_load_si128(v + 0), _mm_load_si128(v + 1), _mm_load_si128(v + 2), _mm_load_si128(v + 3),
             _mm_load_si128(v + 4), _mm_load_si128(v + 5), _mm_load_si128(v + 6), _mm_load_si128(v + 7));
    }
}

void WriteKernel(std::uint8_t* address, std::size_t count)
{
    // Memory controllers can store zero lines faster than other data, so the
    // registers hold a fixed non-zero pattern, a different one in each.
    const __m128i r0 = _mm_set_epi64x(0x0123456789ABCDEFll, 0x1F2E3D4C5B6A7988ll);
    const __m128i r1 = _mm_set_epi64x(0x2233445566778899ll, 0x2A3B4C5D6E7F8091ll);
    const __m128i r2 = _mm_set_epi64x(0x3C4D5E6F708192A3ll, 0x3344556677889900ll);
    const __m128i r3 = _mm_set_epi64x(0x4B5A69788796A5B4ll, 0x4455667788990011ll);
    const __m128i r4 = _mm_set_epi64x(0x5A6B7C8D9EAFB0C1ll, 0x5566778899001122ll);
    const __m128i r5 = _mm_set_epi64x(0x6978879AA9B8C7D6ll, 0x6677889900112233ll);
    const __m128i r6 = _mm_set_epi64x(0x78695A4B3C2D1E0Fll, 0x7788990011223344ll);
    const __m128i r7 = _mm_set_epi64x(0x0F1E2D3C4B5A6978ll, 0x1122334455667788ll);
    std::uint8_t* p = address;
    for (std::size_t step = count / 128; step > 0; --step, p += 128)
    {
        auto* v = reinterpret_cast<__m128i*>(p);
        // A streaming store faults on an address that is not 16-byte aligned.
        _mm_stream_si128(v + 0, r0);
        _mm_stream_si128(v + 1, r1);
        _mm_stream_si128(v + 2, r2);
        _mm_stream_si128(v + 3, r3);
        _mm_stream_si128(v + 4, r4);
        _mm_stream_si128(v + 5, r5);
        _mm_stream_si128(v + 6, r6);
        _mm_stream_si128(v + 7, r7);
    }
    // Streaming stores are weakly ordered. Without the fence, a later store, such as a flag for
    // another thread, could become visible before them.
    _mm_sfence();
}

void CopyKernel(std::uint8_t* destination, const std::uint8_t* source, std::size_t count)
{
    const std::uint8_t* s = source;
    std::uint8_t* d = destination;
    for (std::size_t step = count / 128; step > 0; --step, s += 128, d += 128)
    {
        PrefetchNext(s);
        const auto* in = reinterpret_cast<const __m128i*>(s);
        // All eight loads come before the first store, so a block is read whole before any of it
        // is written. The names skip d, which is the destination pointer.
        const __m128i a = _mm_load_si128(in + 0);
        const __m128i b = _mm_load_si128(in + 1);
        const __m128i c = _mm_load_si128(in + 2);
        const __m128i e = _mm_load_si128(in + 3);
        const __m128i f = _mm_load_si128(in + 4);
        const __m128i g = _mm_load_si128(in + 5);
        const __m128i h = _mm_load_si128(in + 6);
        const __m128i k = _mm_load_si128(in + 7);
        auto* out = reinterpret_cast<__m128i*>(d);
        _mm_stream_si128(out + 0, a);
        _mm_stream_si128(out + 1, b);
        _mm_stream_si128(out + 2, c);
        _mm_stream_si128(out + 3, e);
        _mm_stream_si128(out + 4, f);
        _mm_stream_si128(out + 5, g);
        _mm_stream_si128(out + 6, h);
        _mm_stream_si128(out + 7, k);
    }
    _mm_sfence();
}
