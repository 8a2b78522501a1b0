/*
 * Swaps the HUD's text objects for adapters over sprite batches and fonts, once the device and the
 * application's batch exist.
 */
#include "Core/SpriteHudText.h"

#include "Core/QRXGPUBench.h"

void UseSpriteHudText(QRXGPUBench& app)
{
    Gfx::Device* device = app.Resources().GetD3DDevice();
    if (!device || !app.m_spriteBatch) return;
    Toolkit::SpriteBatch& batch = *app.m_spriteBatch;
    if (app.m_fontSegoe18 && app.m_fontSegoe24 && app.m_fontSegoe30 && app.m_fontSegoe36)
    {
        app.m_hudText.batch = std::make_unique<SpriteHudBatch>(batch);
        app.m_hudText.segoe18 = std::make_unique<SpriteHudFont>(*app.m_fontSegoe18, batch);
        app.m_hudText.segoe24 = std::make_unique<SpriteHudFont>(*app.m_fontSegoe24, batch);
        app.m_hudText.segoe30 = std::make_unique<SpriteHudFont>(*app.m_fontSegoe30, batch);
        app.m_hudText.segoe36 = std::make_unique<SpriteHudFont>(*app.m_fontSegoe36, batch);
    }
    if (app.m_hudConsole && app.m_hudConsoleFont)
    {
        // The batch comes first because the font keeps a reference to it; moving the owning
        // pointers afterwards leaves both objects at their addresses.
        auto consoleBatch = std::make_unique<SpriteHudBatch>(std::make_unique<Toolkit::SpriteBatch>(*device));
        auto consoleFont = std::make_unique<SpriteHudFont>(*app.m_hudConsoleFont, consoleBatch->Batch());
        app.m_hudConsole->RestoreDevice(std::move(consoleBatch), std::move(consoleFont));
    }
}
