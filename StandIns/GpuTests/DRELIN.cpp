// DRELIN: stand-in GPU test "Cube" (a lattice of 4096 spinning cubes). See StandInScene.h.
#include "StandIns/GpuTests/StandInScene.h"

int main(int argc, char** argv)
{
    return RunStandIn(argc, argv,
                      {.name = "DRELIN",
                       .makeMesh = MakeCube,
                       .instances = 4096,
                       .additive = false,
                       .orbitRadius = 45.0f,
                       .eyeHeight = 18.0f,
                       .lookHeight = 0.0f,
                       .orbitSpeed = 0.3f,
                       .clearColour = {0.05f, 0.05f, 0.08f, 1}});
}
