// MOXEN's cube-map scene, apart from the program so that tests can draw it on any
// device: each frame one instanced pass renders the room into the six faces of a
// 256 x 256 cube map, then 48 passes draw the scene into the back buffer, each from
// a cleared target.
//
//     auto scene = MakeMoxenScene();
//     scene->OnCreateDevice(device, folder);   // MOXEN.glsl and the meshes
//     scene->OnResized(w, h); scene->OnFrameMove(t, dt); scene->OnFrameRender(device, t, dt);
//     scene->OnDestroyDevice();
//
// Single-threaded, like the device it draws on.
#pragma once

#include "Benchmarks/Gpu/GpuTestKit.h"

#include <memory>

std::unique_ptr<GpuTest::Scene> MakeMoxenScene();
