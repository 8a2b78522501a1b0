// The animated logo of the bench scene: a cube of six PBR icon models (CPU, GPU,
// SSD and RAM on the sides, the product logo and an arrow ring underneath) that turns
// the benchmarked component's face to the viewer, spins freely under the mouse while
// the flow is idle, pops icons in and out as components are chosen, and feeds the
// bench-scene explosion its plume.
//
//     ModelBenchIcons = std::make_unique<QRXModelBenchIcons>(device);   // logs "D: Build icon:..." x6
//     ModelBenchIcons->Update(dt, mouseX, mouseY, explosionOn);         // once a frame
//     ModelBenchIcons->Render(device, view, projection, states);
//
// Models come from "Media/QRX/Bench<code>.sdkmesh", lit by "PBR/specularIBL_B1.dds"
// and "PBR/diffuseIBL_B1.dds" with the "PBR/BI" surface maps. Files that cannot be
// read are logged ("E: Icons unavailable: ...") and the icons are not drawn; the
// animation runs all the same. Main thread only.
#pragma once

#include "Platform/Gfx.h"
#include "Platform/Math.h"
#include "Platform/Toolkit/CommonStates.h"
#include "Platform/Toolkit/Model.h"

#include <array>
#include <memory>
#include <string>

// Turns given by the user, in radians about the vertical and horizontal axes.
extern float IconTurnsAboutY, IconTurnsAboutX;
// "X<turns about y> Y<turns about x>", whole turns.
std::string FormatIconTurns();

class QRXModelBenchIcons
{
public:
    explicit QRXModelBenchIcons(Gfx::Device* device);
    ~QRXModelBenchIcons();
    QRXModelBenchIcons(const QRXModelBenchIcons&) = delete;
    QRXModelBenchIcons& operator=(const QRXModelBenchIcons&) = delete;

    void Update(double elapsed, float mouseX, float mouseY, bool explosionOn);
    void Render(Gfx::Device& context, const QRX::Math::Matrix& view, const QRX::Math::Matrix& projection,
                const Toolkit::CommonStates& states);
    bool HasModels() const { return m_icons[0].model != nullptr; }

    int iconMode = 0;           // 0-6, set by the application with iconModeTime = 0
    double iconModeTime = 0.0;  // seconds in the current mode
    // The selection panel's toggle timers (1.0 when a component is switched);
    // the application points this at its own.
    std::array<float, 4>* toggleTimers = nullptr;
    QRX::Math::Quaternion plumeOrientation = QRX::Math::QuaternionIdentity();
    QRX::Math::Float4 plumePosition{0, 0, -179, 0};
    QRX::Math::Float4 plumeTint{0, 1, 0, 0};
    QRX::Math::Matrix groupWorld = QRX::Math::MatrixIdentity();
    float arrSpin = 0;

private:
    struct Icon
    {
        std::unique_ptr<Toolkit::Model> model;
        QRX::Math::Matrix placement = QRX::Math::MatrixIdentity();
        QRX::Math::Float3 tangent, faceNormal;
    };
    void SetLights(const std::function<void(Toolkit::PBREffect&, int icon)>& setup);

    Gfx::Device* m_device = nullptr;
    std::array<Icon, 6> m_icons;
    std::vector<Gfx::TextureId> m_textures;
    double m_duration = 1.0;
};
