// The explosion's simulation step in plain C++: the same seven passes and the same
// arithmetic as the compute shaders, with every stored value rounded to a half float
// as the GPU's volumes store it. The tests check the GPU against it, and bench/ sets
// its speed beside the GPU's.
//
//     FluidGrid grid(16, 16, 16);
//     CpuFluidStep(grid, true, 8);   // with the source, on 8 threads
//
// Layout as on the GPU: x fastest, then y, then z; velocity volumes hold (vx, vy, vz,
// density); the quarter-width volumes hold four cells of a row in one texel.
#pragma once

#include "Platform/Math.h"

#include <cstdint>
#include <vector>

struct FluidGrid
{
    FluidGrid(int x, int y, int z);

    int nx, ny, nz;
    std::vector<QRX::Math::Float4> velocityA, velocityB, velocityC;
    std::vector<float> divergence, pressureA, pressureB; // one value a cell
    std::vector<float> display;

    std::size_t Index(int x, int y, int z) const
    {
        return static_cast<std::size_t>(x) + static_cast<std::size_t>(nx) * (y + static_cast<std::size_t>(ny) * z);
    }
    bool Inside(int x, int y, int z) const { return x >= 0 && y >= 0 && z >= 0 && x < nx && y < ny && z < nz; }
};

// One step: advect, MacCormack, the source (when `source`) or a swap, divergence, ten
// Jacobi relaxations, projection, swap. `threads` splits the slices (1 = this thread).
void CpuFluidStep(FluidGrid& grid, bool source, int threads);

// Central-difference divergence of a velocity volume, summed in absolute value.
double TotalDivergence(const FluidGrid& grid, const std::vector<QRX::Math::Float4>& velocity);
