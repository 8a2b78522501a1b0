// Device resources for the effect tests: the null back-end (calls recorded) or
// OpenGL off-screen, with the program folder (its App/ shaders and Media/QRX/ files
// as the build installs them) as the current folder.
#pragma once

#include "Core/Log.h"
#include "Plumbing/DeviceResources.h"

#include <filesystem>
#include <gtest/gtest.h>
#include <memory>

class EffectsFixture
{
public:
    explicit EffectsFixture(Gfx::Backend backend, int width = 64, int height = 64)
        : m_previous(std::filesystem::current_path())
    {
        std::filesystem::current_path(QRX_TEST_BIN_DIR);
        resources = std::make_unique<QRX::DeviceResources>();
        resources->SetBackend(backend);
        resources->SetWindow(nullptr, width, height);
        resources->SetAnnotationLog(&annotations);
        resources->CreateDeviceResources();
    }
    ~EffectsFixture()
    {
        resources.reset();
        std::filesystem::current_path(m_previous);
    }
    EffectsFixture(const EffectsFixture&) = delete;
    EffectsFixture& operator=(const EffectsFixture&) = delete;

    Gfx::Device& Device() { return *resources->GetD3DDevice(); }

    std::vector<std::string> annotations;
    std::unique_ptr<QRX::DeviceResources> resources;

private:
    std::filesystem::path m_previous;
};

// Where the tests leave their screenshots: the build's test folder.
inline std::filesystem::path ScreenshotPath(const std::string& name)
{
    const std::filesystem::path folder = std::filesystem::path(QRX_TEST_BIN_DIR) / ".." / "screenshots";
    std::filesystem::create_directories(folder);
    return folder / name;
}
