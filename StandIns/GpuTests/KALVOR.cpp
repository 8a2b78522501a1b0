// KALVOR: stand-in GPU test "Plane" (a rolling checkered plain under fog). See StandInScene.h.
#include "StandIns/GpuTests/StandInScene.h"

int main(int argc, char** argv)
{
    return RunStandIn(argc, argv,
                      {.name = "KALVOR",
                       .makeMesh = [] { return MakeGrid(160); },
                       .instances = 1,
                       .additive = false,
                       .orbitRadius = 60.0f,
                       .eyeHeight = 14.0f,
                       .lookHeight = 0.0f,
                       .orbitSpeed = 0.15f,
                       .clearColour = {0.55f, 0.65f, 0.8f, 1}});
}
