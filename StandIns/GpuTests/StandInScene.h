// The shared body of the stand-in GPU tests KALVOR, DRELIN, SORVA, WENTA and
// PLUSKA: each draws one instanced mesh with its own effect file for four seconds
// through the GPU test kit (same command line, exit codes and four-line result
// file as MOXEN). A test differs only in its StandInDesc: the mesh, how many
// instances its vertex shader places, blending and the camera's orbit.
//
// Its effect "<name>.glsl" lies beside the program and has VERTEX_SHADER and
// FRAGMENT_SHADER sections; "StandInCommon.glsl", put after its version line,
// declares for all of them this block (std140, row-major):
//     mat4 mViewProj; vec4 vEyeTime (eye xyz, seconds w); vec4 vRight; vec4 vUp;
//     vec4 vParams (x = instance count)
// and the vertex inputs Position (location 0, vec3) and Normal (location 1, vec3).
#pragma once

#include <array>
#include <cstdint>
#include <vector>

struct StandInVertex
{
    float position[3];
    float normal[3];
};

struct StandInMesh
{
    std::vector<StandInVertex> vertices;
    std::vector<std::uint32_t> indices;
};

struct StandInDesc
{
    const char* name; // program, result file "<name>.dat" and effect "<name>.glsl"
    StandInMesh (*makeMesh)();
    std::uint32_t instances;
    bool additive;                                        // additive blending without depth writes
    float orbitRadius, eyeHeight, lookHeight, orbitSpeed; // the camera circles the origin
    std::array<float, 4> clearColour;
};

int RunStandIn(int argc, char** argv, const StandInDesc& desc);

// Mesh helpers: a unit cube, a flat-shaded jittered stone, a tetrahedron, a
// quad in the xy plane (-1 to 1), and an n x n grid in the xz plane (-1 to 1).
StandInMesh MakeCube();
StandInMesh MakeStone();
StandInMesh MakeTetrahedron();
StandInMesh MakeQuad();
StandInMesh MakeGrid(int n);
