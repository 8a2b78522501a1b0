// WENTA: stand-in GPU test "Swarm" (a swarm of 20000 darting bodies). See StandInScene.h.
#include "StandIns/GpuTests/StandInScene.h"

int main(int argc, char** argv)
{
    return RunStandIn(argc, argv,
                      {.name = "WENTA",
                       .makeMesh = MakeTetrahedron,
                       .instances = 20000,
                       .additive = false,
                       .orbitRadius = 40.0f,
                       .eyeHeight = 12.0f,
                       .lookHeight = 3.0f,
                       .orbitSpeed = 0.25f,
                       .clearColour = {0.02f, 0.03f, 0.06f, 1}});
}
