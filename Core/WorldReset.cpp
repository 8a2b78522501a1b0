// Services of the application object that the dispatcher, the interface and the window
// handlers share: the world reset, the start of a recorded-flight playback and the
// audio switch.

#include "Core/Assets.h"
#include "Core/CpuStress.h"
#include "Core/Log.h"
#include "Core/QRXGPUBench.h"
#include "Core/Sounds.h"
#include "Flow/SessionFlow.h"
#include "Network/Dictionary.h"

bool PlaybackPending = false;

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
    if (Players) Players->ClearSnapshots();
    if (CubeScene) CubeScene->Randomize();
    if (Cockpit)
    {
        Cockpit->SetAutoPilotRoute(0);
        AutoPilotTime = 0.0;
        Cockpit->Reset();
    }
    if (Session) Session->ResetCounters();
    ResetFrameStats();
    RemoveRobotPlayers();
    ClearRoboships();
    RoboshipKeepCount = 0;
    if (SoundSlots[1]) SoundSlots[1]->Stop();
    m_explodingCubes = false;
    ShotTable.clear();
    if (ExplosionSet) ExplosionSet->Reset();
    GpuStressLevel = 0;
    CpuStressLevel = 0;
    StopCpuStress();
    // The PreBench's shell session joins the reset with the PreBench window.
}

void QRXGPUBench::StartPlayback(const std::string& path)
{
    SetAudioOff(false);
    if (Players) Players->ClearSnapshots();
    FrameHistory.clear();

    // A file that cannot be read or decoded throws from here, before any playback
    // state has changed.
    Recording recording;
    ReadRecording(recording, DecompressPayload(ReadFile(path)));

    for (const RecordedFrame& frame : recording.frames)
    {
        if (Players) Players->PushSnapshot(frame.snapshot);
        FrameHistory.push_back(RecordingBlock{std::vector<std::uint8_t>(CockpitStateSize, 0), frame.inputs});
    }
    if (!FrameHistory.empty()) FrameHistory.front().cockpitState = recording.cockpitState;

    m_playbackIndex = 0;
    m_playbackPlayerId = recording.playerId;
    m_playbackActive = m_playbackRunning = true;
    PlaybackPending = true;
}
