/*
 * Measures memory latency by following a chain of indices through arrays that double in size. For
 * each size RunLatencyTests builds the array, times the chase and a bare counting loop, and passes
 * the result through LatencyAdjuster before it is reported and added to the reply. The sizes must
 * run upwards through 1 MiB: that step saves the chain which larger arrays stretch and the latency
 * which the adjuster later subtracts. Each chase also sets the iteration count for the next size.
 */
#include "Benchmarks/Common/LatencyTest.h"

#include <chrono>
#include <cstring>
#include <locale>
#include <memory>
#include <new>
#include <sstream>
#include <utility>
#include <vector>

namespace
{
// Where the running sums end, so that the reads that feed them are made.
volatile double LatencySink = 0;

std::locale UserLocale()
{
    try
    {
        // Throws std::runtime_error when the environment names a locale the system does not have.
        return std::locale("");
    }
    catch (const std::runtime_error&)
    {
        return std::locale::classic();
    }
}
} // namespace

std::string LatencySizeLabel(std::uint32_t kib)
{
    if (kib < 1024) return std::to_string(kib) + "KB";
    return std::to_string(kib / 1024) + "MB";
}

void BuildShuffledChain(std::uint32_t* elements, std::uint32_t count, std::mt19937& random)
{
    // Without the test a count of 0 would wrap to a huge size. Element 0 is written at the end in
    // any case, so the array needs room for at least one element.
    std::vector<std::uint32_t> order(count > 0 ? count - 1 : 0);
    for (std::uint32_t v = 1; v < count; ++v)
        order[v - 1] = v;
    for (std::size_t i = order.size(); i > 1; --i)
    {
        std::uniform_int_distribution<std::size_t> pick(0, i - 1);
        std::swap(order[i - 1], order[pick(random)]);
    }
    // Linking the shuffled order gives one cycle through everything; a plain random permutation
    // could fall into short cycles that touch only part of the array. For count 4 and order 2, 3,
    // 1 the links are 0 to 2, 2 to 3, 3 to 1 and 1 to 0.
    std::uint32_t current = 0;
    for (const std::uint32_t v : order)
    {
        elements[current] = v;
        current = v;
    }
    elements[current] = 0;
}

void StretchChain(std::uint32_t* elements, const std::uint32_t* base, std::uint32_t baseCount,
                  std::uint32_t stride)
{
    // With stride 2, base[3] = 1 becomes elements[6] = 2. The chain visits baseCount elements
    // whatever the stride; only the distance between them grows.
    for (std::uint32_t i = 0; i < baseCount; ++i)
        elements[std::size_t{i} * stride] = base[i] * stride;
}

namespace
{
double MonotonicMs()
{
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now().time_since_epoch()).count();
}
} // namespace

// Not inlined: inside the long test function the counter would be spilled to the
// stack, and its store and reload would add several cycles to every load timed.
__attribute__((noinline)) ChaseTiming ChaseChain(const std::uint32_t* elements, double iterations)
{
    const double t0 = MonotonicMs();
    // 64 bits wide, so that no zero-extension stands between one load and the next.
    std::size_t index = elements[0];
    // The loop makes one load more than asked: for 100 iterations it stops at i = 101. That real
    // count is returned and used as the divisor.
    double i = 0;
    do
    {
        index = elements[index];
        i += 1;
    } while (i <= iterations);
    const double t1 = MonotonicMs();
    return {t1 - t0, i, static_cast<std::uint32_t>(index)};
}

__attribute__((noinline)) double CountingLoopMs(double iterations, double& sink)
{
    // Has the same counter and end condition as ChaseChain, so both loops make the same number of
    // rounds.
    const double t2 = MonotonicMs();
    double j = 0;
    do
    {
        j += 1;
        // Keeps the count a real loop in a register: no closed form, no vectors.
        asm volatile("" : "+x"(j));
    } while (j <= iterations);
    sink += j;
    const double t3 = MonotonicMs();
    return t3 - t2;
}

double RescaleIterations(double iterations, double chaseMs)
{
    // A chase of 250 ms with 104857600 iterations gives 41943040 for the next size. The lower
    // limit of 1 ms means one step can raise the count at most a hundredfold.
    const double ms = chaseMs < 1 ? 1.0 : chaseMs;
    return iterations / (ms / 100);
}

double ChaseNanoseconds(double chaseMs, double cruftMs, double iterations)
{
    // A chase of 110 ms with 10 ms overhead and 50 million loads gives 2 ns.
    return (chaseMs - cruftMs) / 1000 * 1e9 / iterations;
}

LatencyStep MeasureLatencyStep(const std::function<ChaseTiming()>& chase, const std::function<double()>& countingMs)
{
    LatencyStep step;
    for (step.attempts = 1; step.attempts <= LatencyStepAttempts; ++step.attempts)
    {
        step.chase = chase();
        step.cruftMs = countingMs() / 2.5;
        if (step.chase.ms - step.cruftMs > 0)
        {
            step.ns = ChaseNanoseconds(step.chase.ms, step.cruftMs, step.chase.iterations);
            return step;
        }
    }
    // The loop ends with attempts one above the limit, so it is set back. The result then comes
    // from the last chase alone.
    step.attempts = LatencyStepAttempts;
    step.cruftMs = 0;
    step.ns = ChaseNanoseconds(step.chase.ms, 0, step.chase.iterations);
    return step;
}

double LatencyAdjuster::Apply(std::uint32_t kib, double ns, bool& transitionNow)
{
    transitionNow = false;
    if (kib > LatencyBaseKib)
    {
        // Example with 4 ns at 1 MiB and 10 ns at the previous size: a raw 20 ns exceeds 16.5, so
        // this size gives 20 - 3 = 17 ns. A raw 80 ns at the next size gives (80 - 4) * 0.95 =
        // 72.2 ns. Once set, the transition is not taken back.
        if (m_transitioned)
        {
            ns = (ns - m_adjustment) * 0.95;
        }
        else if (ns > m_previous * 1.65)
        {
            m_transitioned = true;
            transitionNow = true;
            ns = ns - m_adjustment * 0.75;
        }
    }
    if (kib == LatencyBaseKib) m_adjustment = ns;
    m_previous = ns;
    return ns;
}

int RunLatencyTests(nlohmann::json& reply, bool debug, const LatencyTexts& texts, BenchConsole& console)
{
    std::ostringstream row;
    if (debug)
    {
        row.imbue(UserLocale());
        console.Line("Latency\tKBytes\tMillis\tCruftms\tIterations\tL3ADJ\tARRAY_LEN");
    }
    else
    {
        console.Line(std::string("B: INFO: Running ") + texts.subject + " latency tests ...");
    }
    // The monotonic clock ticks in nanoseconds: there is no timer period to request.

    // Never seeded: every run uses the same order for a size.
    std::mt19937 random;
    std::vector<std::uint32_t> base;
    double iterations = LatencyStartIterations;
    double sum = 0;
    LatencyAdjuster adjuster;

    for (std::uint32_t kib = LatencySmallestKib; kib <= LatencyLargestKib; kib *= 2)
    {
        // An element has 4 bytes, so 1 KiB holds 256 of them.
        const std::uint32_t count = kib * 256;
        const std::string label = LatencySizeLabel(kib);
        std::unique_ptr<std::uint32_t[]> elements;
        try
        {
            // A failure here ends the test, but the entries of the smaller sizes stay in the
            // reply.
            elements.reset(new std::uint32_t[count]);
        }
        catch (const std::bad_alloc& e)
        {
            console.Line("B: ERROR: Insufficient available memory, falied to allocate " +
                         std::to_string(kib) + "KB. Aborting Latency tests: " + e.what());
            return 1;
        }

        // Zeroed, so that every element read below has a value.
        std::memset(elements.get(), 0, std::size_t{count} * sizeof(std::uint32_t));
        if (kib <= LatencyBaseKib)
        {
            BuildShuffledChain(elements.get(), count, random);
            if (kib == LatencyBaseKib) base.assign(elements.get(), elements.get() + count);
        }
        else
        {
            if (kib % LatencyBaseKib != 0 || base.size() != LatencyBaseCount)
            {
                console.Line("B: ERROR: logical error encountered during latency tests, aborting.");
                return 1;
            }
            StretchChain(elements.get(), base.data(), LatencyBaseCount, kib / LatencyBaseKib);
        }

        // Needs 64 bits: the indices of the 1 MiB chain alone add up to 34359607296.
        std::uint64_t elementSum = 0;
        for (std::uint32_t k = 0; k < count; ++k)
            elementSum += elements[k];
        sum += static_cast<double>(elementSum);

        // Both loops see the same iteration count on every attempt, because it is rescaled only
        // after the step is done.
        const LatencyStep step = MeasureLatencyStep(
            [&] { return ChaseChain(elements.get(), iterations); },
            [&] { return CountingLoopMs(iterations, sum); });
        const ChaseTiming& chase = step.chase;
        sum += chase.lastIndex;
        iterations = RescaleIterations(iterations, chase.ms);

        bool transitionNow = false;
        const double ns = adjuster.Apply(kib, step.ns, transitionNow);
        if (transitionNow && !debug)
            console.Line("S: INFO: Transitioned into physical ram at " + label +
                         ", L3 Cache adjustment: " + StreamNumber(RoundTo(2, adjuster.Adjustment())) + " ns");

        const double value = RoundTo(2, ns);
        const std::string text = StreamNumber(value);
        if (debug)
        {
            row.str({});
            row << value << '\t' << static_cast<double>(kib) << '\t' << chase.ms << '\t' << step.cruftMs << '\t'
                << chase.iterations << '\t'
                << (adjuster.Transitioned() ? RoundTo(2, adjuster.Adjustment()) : 0.0) << '\t' << count;
            console.Line(row.str());
        }
        else if (texts.perSizeLines)
        {
            console.Line("C: INFO: " + label + " memory latency: " + text + " ns");
        }

        // Here the latency is stored as text, while the "benchmarks" entry below takes the number.
        AppendReplyEntry(reply, "stateData", label, text);
        if (kib == 131072)
        {
            AppendReplyEntry(reply, "benchmarks", "Latency" + label, value);
            if (texts.cpuLatencyLine) console.Line("C: INFO: CPU latency: " + text + " ns");
        }
    }
    LatencySink = LatencySink + sum;
    return 0;
}
