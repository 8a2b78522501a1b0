// SORVA: stand-in GPU test "Stones" (a field of 3000 rough stones). See StandInScene.h.
#include "StandIns/GpuTests/StandInScene.h"

int main(int argc, char** argv)
{
    return RunStandIn(argc, argv,
                      {.name = "SORVA",
                       .makeMesh = MakeStone,
                       .instances = 3000,
                       .additive = false,
                       .orbitRadius = 35.0f,
                       .eyeHeight = 9.0f,
                       .lookHeight = 0.0f,
                       .orbitSpeed = 0.2f,
                       .clearColour = {0.5f, 0.55f, 0.6f, 1}});
}
