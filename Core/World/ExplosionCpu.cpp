/*
 * Moves a gas through a box of cells by one time step, in passes that hand their results on
 * through the grid's vectors. Velocity and density go from velocityA through B and C, then a
 * pressure field is relaxed and its slope taken off the velocity. The passes run strictly in turn,
 * since a cell reads neighbours that the pass before must have finished. A step starts and ends
 * with the current state in velocityA, and pressureB carries over to the next step.
 */
#include "Core/World/ExplosionCpu.h"

#include "Platform/Half.h"

#include <algorithm>
#include <cmath>
#include <thread>

namespace
{
using QRX::Math::Float4;

// Keeps 11 significant bits, so just above 1 the steps are 1/1024; sums inside a pass stay in full
// float until they are stored.
float H(float v)
{
    return QRX::HalfToFloat(QRX::FloatToHalf(v));
}
Float4 H(Float4 v)
{
    return {H(v.x), H(v.y), H(v.z), H(v.w)};
}
Float4 Mix(Float4 a, Float4 b, float t)
{
    return {a.x * (1 - t) + b.x * t, a.y * (1 - t) + b.y * t, a.z * (1 - t) + b.z * t, a.w * (1 - t) + b.w * t};
}
Float4 Min(Float4 a, Float4 b)
{
    return {std::min(a.x, b.x), std::min(a.y, b.y), std::min(a.z, b.z), std::min(a.w, b.w)};
}
Float4 Max(Float4 a, Float4 b)
{
    return {std::max(a.x, b.x), std::max(a.y, b.y), std::max(a.z, b.z), std::max(a.w, b.w)};
}
Float4 Clamp(Float4 v, Float4 lo, Float4 hi)
{
    return Min(Max(v, lo), hi);
}

// Returns when the last slice is done, so the join is the barrier between passes. Slices are dealt
// out in turn: with 16 slices and 8 threads, thread 3 takes 3 and 11. There are no locks, so f may
// write only cells of its own slice and nothing that another slice reads.
template <typename F> void ForSlices(const FluidGrid& g, int threads, F&& f)
{
    if (threads <= 1)
    {
        for (int z = 0; z < g.nz; ++z)
            f(z);
        return;
    }
    std::vector<std::thread> pool;
    for (int t = 0; t < threads; ++t)
        pool.emplace_back(
            [&, t]
            {
                for (int z = t; z < g.nz; z += threads)
                    f(z);
            });
    for (std::thread& th : pool)
        th.join();
}

// Cells outside the grid read as zero, so neighbour reads at the faces need no special case.
Float4 Cell(const FluidGrid& g, const std::vector<Float4>& v, int x, int y, int z)
{
    return g.Inside(x, y, z) ? v[g.Index(x, y, z)] : Float4{};
}

Float4 SampleAt(const FluidGrid& g, const std::vector<Float4>& v, float ax, float ay, float az)
{
    // Floor, because a cast rounds towards zero: for ax = -0.25 floor gives cell -1 and fraction
    // 0.75, a blend of a quarter of the zero outside and three quarters of cell 0.
    const float bx = std::floor(ax), by = std::floor(ay), bz = std::floor(az);
    const float fx = ax - bx, fy = ay - by, fz = az - bz;
    const int x = static_cast<int>(bx), y = static_cast<int>(by), z = static_cast<int>(bz);
    const Float4 c00 = Mix(Cell(g, v, x, y, z), Cell(g, v, x + 1, y, z), fx);
    const Float4 c10 = Mix(Cell(g, v, x, y + 1, z), Cell(g, v, x + 1, y + 1, z), fx);
    const Float4 c01 = Mix(Cell(g, v, x, y, z + 1), Cell(g, v, x + 1, y, z + 1), fx);
    const Float4 c11 = Mix(Cell(g, v, x, y + 1, z + 1), Cell(g, v, x + 1, y + 1, z + 1), fx);
    return Mix(Mix(c00, c10, fy), Mix(c01, c11, fy), fz);
}

float Scalar(const FluidGrid& g, const std::vector<float>& s, int x, int y, int z)
{
    return g.Inside(x, y, z) ? s[g.Index(x, y, z)] : 0.0f;
}
} // namespace

FluidGrid::FluidGrid(int x, int y, int z) : nx(x), ny(y), nz(z)
{
    const auto n = static_cast<std::size_t>(x) * y * z;
    velocityA.assign(n, {});
    velocityB.assign(n, {});
    velocityC.assign(n, {});
    divergence.assign(n, 0);
    pressureA.assign(n, 0);
    pressureB.assign(n, 0);
    display.assign(n, 0);
}

void CpuFluidStep(FluidGrid& g, bool source, int threads)
{
    // Advect.
    ForSlices(g, threads,
              [&](int z)
              {
                  for (int y = 0; y < g.ny; ++y)
                      for (int x = 0; x < g.nx; ++x)
                      {
                          const Float4 v = g.velocityA[g.Index(x, y, z)];
                          Float4 moved = SampleAt(g, g.velocityA, static_cast<float>(x) - v.x,
                                                  static_cast<float>(y) - v.y, static_cast<float>(z) - v.z);
                          moved.w *= 0.985f;
                          g.velocityB[g.Index(x, y, z)] = H(moved);
                      }
              });
    // Back, then MacCormack's correction.
    ForSlices(g, threads,
              [&](int z)
              {
                  for (int y = 0; y < g.ny; ++y)
                      for (int x = 0; x < g.nx; ++x)
                      {
                          const Float4 v = g.velocityA[g.Index(x, y, z)];
                          Float4 back = SampleAt(g, g.velocityB, static_cast<float>(x) + v.x,
                                                 static_cast<float>(y) + v.y, static_cast<float>(z) + v.z);
                          // Undoes the fade of the forward pass, so that velocityC differs from
                          // velocityA by the sampling error and not by the lost density.
                          back.w *= 1.0f / 0.985f;
                          g.velocityC[g.Index(x, y, z)] = H(back);
                      }
              });
    ForSlices(g, threads,
              [&](int z)
              {
                  for (int y = 0; y < g.ny; ++y)
                      for (int x = 0; x < g.nx; ++x)
                      {
                          const std::size_t i = g.Index(x, y, z);
                          const Float4 start = g.velocityA[i];
                          // The round trip makes the sampling error about twice, so half of it is
                          // added back: a start of 1.0 that returned as 0.9 raises the result by
                          // 0.05. Writing velocityB in place works because this pass reads it only
                          // at its own index.
                          const Float4 corrected = g.velocityB[i] + (start - g.velocityC[i]) * 0.5f;
                          const int qx = static_cast<int>(std::floor(static_cast<float>(x) - start.x));
                          const int qy = static_cast<int>(std::floor(static_cast<float>(y) - start.y));
                          const int qz = static_cast<int>(std::floor(static_cast<float>(z) - start.z));
                          // The bounds are the eight cells the forward sample blended; without
                          // them the correction could overshoot and create peaks that none of
                          // these cells held. Bits 0, 1 and 2 of k step in x, y and z, so k = 5 is
                          // the corner (+1, 0, +1).
                          Float4 low = Cell(g, g.velocityA, qx, qy, qz), high = low;
                          for (int k = 1; k < 8; ++k)
                          {
                              const Float4 c = Cell(g, g.velocityA, qx + (k & 1), qy + ((k >> 1) & 1), qz + ((k >> 2) & 1));
                              low = Min(low, c);
                              high = Max(high, c);
                          }
                          g.velocityB[i] = H(Clamp(corrected, low, high));
                      }
              });
    // Both branches leave the advected state in velocityA, which the passes below read. The drift
    // along z that density causes belongs to the source pass, so a step without the source has
    // none.
    if (source)
        ForSlices(g, threads,
                  [&](int z)
                  {
                      const float n = static_cast<float>(g.nx);
                      for (int y = 0; y < g.ny; ++y)
                          for (int x = 0; x < g.nx; ++x)
                          {
                              Float4 v = g.velocityB[g.Index(x, y, z)];
                              const QRX::Math::Float3 offset{
                                  (static_cast<float>(x) + 0.5f) / static_cast<float>(g.nx) - 0.5f,
                                  (static_cast<float>(y) + 0.5f) / static_cast<float>(g.ny) - 0.5f,
                                  (static_cast<float>(z) + 0.5f) / static_cast<float>(g.nz) - 0.3f};
                              const float r = QRX::Math::Length(offset);
                              // Falls from 1 at the source's centre to 0 at a distance of 0.14. At
                              // r = 0.07 k is 0.5, and with 16 cells a side the outward push is
                              // 0.5 * 0.02 * 16 = 0.16 cells per step.
                              const float k = std::max(0.0f, 1.0f - r / 0.14f);
                              if (k > 0.0f)
                              {
                                  const float push = k * 0.02f * n;
                                  const float inv = 1.0f / std::max(r, 0.0001f);
                                  v.x += offset.x * inv * push;
                                  v.y += offset.y * inv * push;
                                  v.z += offset.z * inv * push;
                                  v.z += k * 0.01f * n;
                                  v.w = std::min(v.w + k * 0.6f, 4.0f);
                              }
                              v.z += v.w * 0.001f * n;
                              g.velocityA[g.Index(x, y, z)] = H(v);
                          }
                  });
    else
        std::swap(g.velocityA, g.velocityB);
    // Divergence.
    ForSlices(g, threads,
              [&](int z)
              {
                  const auto V = [&](int x, int y, int zz) { return Cell(g, g.velocityA, x, y, zz); };
                  for (int y = 0; y < g.ny; ++y)
                      for (int x = 0; x < g.nx; ++x)
                          g.divergence[g.Index(x, y, z)] =
                              H(0.5f * ((V(x + 1, y, z).x - V(x - 1, y, z).x) + (V(x, y + 1, z).y - V(x, y - 1, z).y) +
                                        (V(x, y, z + 1).z - V(x, y, z - 1).z)));
              });
    // Ten Jacobi relaxations, warm-started from the last step's pressure.
    for (int pass = 0; pass < 10; ++pass)
    {
        // Separate vectors for input and output keep the result independent of the order of cells
        // and threads. Pass 0 reads pressureB and pass 9 writes it, so the projection and the next
        // step find the newest pressure there; an odd number of passes would leave it in
        // pressureA.
        const std::vector<float>& in = pass % 2 == 0 ? g.pressureB : g.pressureA;
        std::vector<float>& out = pass % 2 == 0 ? g.pressureA : g.pressureB;
        ForSlices(g, threads,
                  [&](int z)
                  {
                      for (int y = 0; y < g.ny; ++y)
                          for (int x = 0; x < g.nx; ++x)
                          {
                              const float around = Scalar(g, in, x + 1, y, z) + Scalar(g, in, x - 1, y, z) +
                                                   Scalar(g, in, x, y + 1, z) + Scalar(g, in, x, y - 1, z) +
                                                   Scalar(g, in, x, y, z + 1) + Scalar(g, in, x, y, z - 1);
                              // Solves the cell's equation, six neighbours minus six times the
                              // centre equals the divergence, for the centre: with neighbours at
                              // zero and a divergence of 1.5 it gives -0.25.
                              out[g.Index(x, y, z)] = H((around - g.divergence[g.Index(x, y, z)]) * (1.0f / 6.0f));
                          }
                  });
    }
    // Projection.
    ForSlices(g, threads,
              [&](int z)
              {
                  const std::vector<float>& p = g.pressureB;
                  for (int y = 0; y < g.ny; ++y)
                      for (int x = 0; x < g.nx; ++x)
                      {
                          Float4 v = g.velocityA[g.Index(x, y, z)];
                          // Takes off the pressure slope: 0.4 on the right and 0.2 on the left
                          // lower v.x by 0.1. Density in w stays as it was.
                          v.x -= 0.5f * (Scalar(g, p, x + 1, y, z) - Scalar(g, p, x - 1, y, z));
                          v.y -= 0.5f * (Scalar(g, p, x, y + 1, z) - Scalar(g, p, x, y - 1, z));
                          v.z -= 0.5f * (Scalar(g, p, x, y, z + 1) - Scalar(g, p, x, y, z - 1));
                          g.velocityB[g.Index(x, y, z)] = H(v);
                          g.display[g.Index(x, y, z)] = H(v.w);
                      }
              });
    std::swap(g.velocityA, g.velocityB);
}

// Magnitudes are summed so that inflow in one cell cannot cancel outflow in another. The volume
// must have the grid's own size, since it is indexed by it.
double TotalDivergence(const FluidGrid& g, const std::vector<Float4>& v)
{
    double total = 0;
    for (int z = 0; z < g.nz; ++z)
        for (int y = 0; y < g.ny; ++y)
            for (int x = 0; x < g.nx; ++x)
                total += std::abs(0.5 * ((Cell(g, v, x + 1, y, z).x - Cell(g, v, x - 1, y, z).x) +
                                         (Cell(g, v, x, y + 1, z).y - Cell(g, v, x, y - 1, z).y) +
                                         (Cell(g, v, x, y, z + 1).z - Cell(g, v, x, y, z - 1).z)));
    return total;
}
