// Services of the application object that the dispatcher, the interface and the window
// handlers share: the world reset, the start of a recorded-flight playback and the
// audio switch.

#include "Core/Assets.h"
#include "Core/CpuStress.h"
#include "Core/Log.h"
#include "Core/QRXGPUBench.h"
#include "Core/Sounds.h"
#include "Flow/PowerShellSession.h"
#include "Flow/SessionFlow.h"
#include "Network/Dictionary.h"

void QRXGPUBench::SetAudioOff(bool off)
{
    if (off == AudioOff) return;
    AudioOff = off;
    if (m_audioEngine) m_audioEngine->SetMasterVolume(off ? 0.0f : MasterVolume);
    LogLine("D: AudioOff:{}", AudioOff);
}

void QRXGPUBench::ResetWorld()
{
    SetAudioOff(false);
    m_playbackActive = m_playbackRunning = false;
    FrameHistory.clear();
    CurrentFrameRecord = {};
    PlayerHistory.clear();
    if (CubeScene) CubeScene->Randomize();
    if (Cockpit)
    {
        Cockpit->SetAutoPilotRoute(0);
        AutoPilotTime = 0.0;
        Cockpit->Reset();
    }
    if (Session) Session->ResetCounters();
    ResetFrameStats();
    ResetRoboships(false);
    if (SoundSlots[1]) SoundSlots[1]->Stop();
    m_explodingCubes = false;
    ShotMap.clear();
    ShotSoundMap.clear();
    if (ExplosionSet) ExplosionSet->Reset();
    GpuStressLevel = 0;
    CpuStressLevel = 0;
    StopCpuStress();
    ShellSession.reset();
}

void QRXGPUBench::StartPlayback(const std::string& path)
{
    SetAudioOff(false);
    PlayerHistory.clear();
    FrameHistory.clear();
    CurrentFrameRecord = {};

    // A file that cannot be read or decoded throws from here, before any playback
    // state has changed.
    const Recording recording = LoadRecordingBytes(ReadFile(path));
    LoadRecordingIntoHistory(recording, FrameHistory);

    m_playbackIndex = 0;
    m_playbackPlayerId = static_cast<int>(recording.playerId);
    m_playbackActive = m_playbackRunning = true;
    PlaybackPending = true;
}
