// MOXEN: the cube-map GPU test. Every frame renders the scanner room into the six
// faces of a 256 x 256 cube map in one instanced pass (a geometry shader sends
// instance i to face i), then draws the whole scene 48 times into the back buffer,
// each time from a cleared target, with a reflective sphere that mirrors the room
// through the cube map. The camera flies along a fixed line for the four seconds
// of the run; the frame rate goes to "MOXEN.dat".
//
// Data files beside the program: the effect "MOXEN.glsl" and the meshes
// "Scanner/ScannerRoom.mesh", "Scanner/ScannerMonitors.mesh",
// "Scanner/ScannerArm.mesh" and "misc/ReflectSphere.mesh". A missing one ends the
// run with exit code 4 and a damaged one with 8: a scene without its meshes would
// report a frame rate for drawing nothing.
#include "Benchmarks/Gpu/MoxenScene.h"

int main(int argc, char** argv)
{
    const auto scene = MakeMoxenScene();
    return GpuTest::Run(argc, argv, {"MOXEN", "CubeMapGS"}, *scene);
}
