// PLUSKA: stand-in GPU test "Galaxy" (a spiral galaxy of 60000 glowing stars, blended). See StandInScene.h.
#include "StandIns/GpuTests/StandInScene.h"

int main(int argc, char** argv)
{
    return RunStandIn(argc, argv,
                      {.name = "PLUSKA",
                       .makeMesh = MakeQuad,
                       .instances = 60000,
                       .additive = true,
                       .orbitRadius = 45.0f,
                       .eyeHeight = 25.0f,
                       .lookHeight = 0.0f,
                       .orbitSpeed = 0.1f,
                       .clearColour = {0, 0, 0.01f, 1}});
}
