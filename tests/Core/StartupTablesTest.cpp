/*
 * Checks constants and name tables that other code reads by index or key, so a shifted entry or a
 * changed value shows up here.
 */
#include "Core/StartupTables.h"

#include <cmath>
#include <gtest/gtest.h>

using namespace QRX::Math;

TEST(StartupTables, QuaternionRangeIsTheSquareRootOfOneHalf)
{
    // The bits are compared because a tolerance would accept a neighbouring float.
    EXPECT_EQ(std::bit_cast<std::uint32_t>(QuaternionRange), 0x3F3504F3u);
    EXPECT_EQ(QuaternionRange, std::sqrt(0.5f));
}

TEST(StartupTables, BenchSceneRotationTurnsUpToMinusZ)
{
    const Float3 up{0, 1, 0};
    const Float3 rotated = Vector3Rotate(up, BenchSceneRotation);
    EXPECT_NEAR(rotated.x, 0.0f, 1e-6f);
    EXPECT_NEAR(rotated.y, 0.0f, 1e-6f);
    EXPECT_NEAR(rotated.z, -1.0f, 1e-6f);
    // The same turn through a matrix must agree with the direct quaternion rotation, which ties
    // the two conventions for sign and order together.
    const Float3 byMatrix = Vector3TransformNormal(up, MatrixRotationQuaternion(BenchSceneRotation));
    EXPECT_NEAR(byMatrix.z, -1.0f, 1e-6f);
    EXPECT_NEAR(byMatrix.y, 0.0f, 1e-6f);
}

TEST(StartupTables, NameTables)
{
    // Enumerators index these tables, so an enumerator added without its name would shift the
    // later ones.
    EXPECT_EQ(RequestKindNames[GCPostAimtrixResults], "GCPostAimtrixResults");
    EXPECT_EQ(RequestKindNames[CSPingSSL], "CSPingSSL");
    EXPECT_EQ(RequestKindNames[GCPostSelBenchmarks], "GCPostSelBenchmarks");
    EXPECT_EQ(AppCommandNames[ShowServerDialog], "ShowServerDialog");
    EXPECT_EQ(AppCommandNames[SwitchToEngine], "SwitchToEngine");
    EXPECT_EQ(AppCommandNames[AwaitSelectiveResults], "AwaitSelectiveResults");
    EXPECT_EQ(AppCommandNames[DisconnectGracefullyGS], "DisconnectGracefullyGS");
    EXPECT_EQ(AppCommandNames[StartExplodingCubes], "StartExplodingCubes");
    EXPECT_EQ(ShipTypeNames[QRX::Gunship], "Gunship");
    EXPECT_EQ(BenchIconCodes[4], "QRX");
    EXPECT_EQ(ResultUnits.at("RAM"), "GB/s, ns");
    EXPECT_EQ(ResultUnits.at("HDD"), "MB/s");
    // The size catches a unit added or dropped outside the two looked up above.
    EXPECT_EQ(ResultUnits.size(), 6u);
    EXPECT_EQ(AdapterName, "UndefinedGPU");
}
